/*
 * Keeps the operator's list of refused storage indexes in memory and implements the node that
 * takes a listed file's place. Both lookups and the loop's watch go through read_blacklist(),
 * which decides whether the file needs parsing and hands it to parse(). They share the stale flag,
 * the last stamp and the entries without a lock, so all of it must stay on the loop thread. The
 * node's methods either answer with nothing or throw through prohibited(), without touching the
 * wrapped node's content.
 */
#include "orvanta/blacklist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <fstream>

#include "orvanta/mutable/layout.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/log.h"

namespace orvanta {

namespace asio = boost::asio;

// The base class is initialized before the member, so the text is built from the reason before it
// is moved away.
FileProhibited::FileProhibited(Bytes reason)
    : Error("Access Prohibited: " +
            util::quote_output(reason.view(), false, std::nullopt, "utf-8")),
      reason_(std::move(reason)) {}

// --- the list -----------------------------------------------------------------------

namespace {

bool is_space(char c) {
  // Counting '\r' as white space lets files with CRLF line ends parse.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the caller's buffer and lives no longer than it.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The loop's wait for the watch's notifications; it outlives no Blacklist.
struct Blacklist::Waiter {
  Waiter(asio::any_io_executor ex, int fd, Blacklist& b)
      : descriptor(std::move(ex), fd), owner(b) {}
  asio::posix::stream_descriptor descriptor;
  Blacklist& owner;
};

// The watch is built from path_, not from the moved-from argument, so path_ must stay declared
// before changes_.
Blacklist::Blacklist(std::string path) : path_(std::move(path)), changes_(path_) {
  read_blacklist();
}

Blacklist::~Blacklist() = default;

void Blacklist::watch(asio::any_io_executor executor) {
  if (changes_.descriptor() < 0) return;
  // The stream descriptor closes what it is given, so it gets a duplicate and changes_ keeps its
  // own.
  const int fd = ::dup(changes_.descriptor());
  if (fd < 0) return;  // lookups still see every change, only later
  waiter_ = std::make_shared<Waiter>(std::move(executor), fd, *this);
  wait_for_change();
}

void Blacklist::stop() { waiter_.reset(); }

void Blacklist::wait_for_change() {
  waiter_->descriptor.async_wait(
      asio::posix::descriptor_base::wait_read,
      [weak = std::weak_ptr<Waiter>(waiter_)](const boost::system::error_code& ec) {
        // The handler holds only a weak reference: after stop() or destruction the lock fails and
        // the owner is not touched.
        std::shared_ptr<Waiter> waiter = weak.lock();
        if (!waiter || ec) return;
        try {
          waiter->owner.read_blacklist();
        } catch (const std::exception&) {
          // Logged; the file stays unread and the next lookup fails on it.
        }
        // One wait reports once, so it is armed again, even after a failed read, or a later repair
        // of the file would go unnoticed here.
        waiter->owner.wait_for_change();
      });
}

void Blacklist::read_blacklist() {
  if (changes_.changed()) stale_ = true;
  if (!stale_) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Missing or out of reach: nothing is listed.
    entries_.clear();
    // Without this, a file put back with its old stamp would pass for already read while the
    // entries are empty.
    last_read_.reset();
    stale_ = false;
    return;
  }
  // Taken before parsing, so a write during the parse leaves an older stamp behind. A time of 5 s
  // and 20 ns becomes 5000000020.
  const Stamp now{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  st.st_size, st.st_ino};
  // Unwatched, the stamp is all that tells a change; a notified change is
  // read even when the stamp did not move (a same-size rewrite within one
  // clock tick).
  if (!changes_.watching() && last_read_ && *last_read_ == now) {
    stale_ = false;
    return;
  }
  entries_.clear();
  try {
    parse();
  } catch (...) {
    log::err(std::current_exception(), "unparseable blacklist file");
    throw;
  }
  last_read_ = now;
  // Reached only when parse() succeeds; a throw leaves the flag set, so the next call does not
  // return early.
  stale_ = false;
}

void Blacklist::parse() {
  std::ifstream in(path_, std::ios::binary);
  // The file can vanish or be unreadable although stat() succeeded; that fails instead of counting
  // as an empty list.
  if (!in) throw OSError(errno, path_);
  std::string line;
  for (uint64_t number = 1; std::getline(in, line); ++number) {
    std::string_view text = strip(line);
    if (text.empty() || text.front() == '#') continue;
    // For "abc  illegal content" the gap is 3, giving "abc" and, once stripped, "illegal content".
    size_t gap = 0;
    while (gap < text.size() && !is_space(text[gap])) ++gap;
    const std::string_view si = text.substr(0, gap);
    const std::string_view reason = strip(text.substr(gap));
    const std::string where = path_ + " line " + std::to_string(number) + ": ";
    if (reason.empty()) throw ValueError(where + "a storage index without a reason");
    if (!util::is_base32_of_length(si, 16))
      throw ValueError(where + "the storage index is not the base32 of 16 bytes");
    // When an index is listed twice, the later line's reason wins.
    entries_[StorageIndex(util::a2b(si))] = Bytes(reason);
  }
  // getline() also stops on a read error, which must not pass for the end of a shorter list.
  if (in.bad()) throw OSError(EIO, path_);
}

bool Blacklist::lists_nothing() {
  read_blacklist();
  return entries_.empty();
}

std::optional<Bytes> Blacklist::check_storageindex(
    const std::optional<StorageIndex>& storage_index) {
  // Comes before the test for a missing index, so a broken file fails those lookups too.
  read_blacklist();
  if (!storage_index) return std::nullopt;
  auto it = entries_.find(*storage_index);
  if (it == entries_.end()) return std::nullopt;
  log::msg(log::Format{"blacklist prohibited access to SI %(si)r: %(reason)r"},
           {{"si", to_text(util::si_b2a(storage_index->view()))}, {"reason", to_text(it->second)}});
  return it->second;
}

// --- the prohibited node ------------------------------------------------------------------

void ProhibitedNode::prohibited() const { throw FileProhibited(reason_); }

bool ProhibitedNode::is_alleged_immutable() const { return !wrapped_->is_mutable(); }

asio::awaitable<std::optional<uint64_t>> ProhibitedNode::get_current_size() {
  co_return std::nullopt;
}

asio::awaitable<std::optional<uint64_t>> ProhibitedNode::get_size_of_best_version() {
  co_return std::nullopt;
}

// The result is a null pointer, which callers must test before use.
asio::awaitable<std::shared_ptr<ICheckResults>> ProhibitedNode::check(MonitorPtr, bool, bool) {
  co_return nullptr;
}

asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> ProhibitedNode::check_and_repair(
    MonitorPtr, bool, bool) {
  co_return nullptr;
}

// Not coroutines: the failure is the call's own, not the awaitable's.
asio::awaitable<ReadablePtr> ProhibitedNode::get_best_readable_version() { prohibited(); }
asio::awaitable<Bytes> ProhibitedNode::download_best_version() { prohibited(); }
asio::awaitable<MutableFileVersionPtr> ProhibitedNode::get_best_mutable_version(ServerMapPtr) {
  prohibited();
}
asio::awaitable<void> ProhibitedNode::overwrite(std::shared_ptr<IMutableUploadable>) {
  prohibited();
}
// prohibited() does not return, so no return statement is needed; a co_return here would delay the
// throw until the awaitable is awaited.
asio::awaitable<void> ProhibitedNode::modify(Modifier, Backoff) { prohibited(); }
asio::awaitable<ServerMapPtr> ProhibitedNode::get_servermap(std::string) { prohibited(); }
asio::awaitable<Bytes> ProhibitedNode::download_version(ServerMapPtr, mutable_::Verinfo, bool) {
  prohibited();
}
asio::awaitable<void> ProhibitedNode::upload(std::shared_ptr<IMutableUploadable>, ServerMapPtr) {
  prohibited();
}
std::optional<WriteKey> ProhibitedNode::get_writekey() const { prohibited(); }
asio::awaitable<ConsumerPtr> ProhibitedNode::read(ConsumerPtr, uint64_t, std::optional<uint64_t>) {
  prohibited();
}

}  // namespace orvanta
