/*
 * Asks servers in the broker's order which shares they hold, and passes the usable ones to the
 * node. hungry() starts the search, and each turn of the loop sends at most one query. Delivering
 * shares ends the hunger, so the search rests until the node asks again. A query stays in pending_
 * under its id until it is answered, fails or the finder stops, and late callbacks look it up
 * there. When the servers are used up and nothing is pending, the node is told that no more shares
 * will come.
 */
#include "orvanta/immutable/downloader/finder.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/downloader/share.h"
#include "orvanta/util/base32.h"

namespace orvanta::immutable::downloader {

namespace asio = boost::asio;

namespace {

using Buckets = std::map<ShareNum, RemoteBucketReaderPtr>;

// A free coroutine with its arguments by value, because it can outlive the finder. Failures of the
// connection and of the call both end up in `done` as an exception pointer.
asio::awaitable<void> ask_server(std::weak_ptr<ShareFinder> finder, ServerPtr server,
                                 StorageIndex storage_index,
                                 std::function<void(std::exception_ptr, Buckets)> done) {
  Buckets buckets;
  std::exception_ptr failure;
  try {
    auto ss = server->get_storage_server();
    if (!ss) throw RuntimeError("no connection to the server");
    buckets = co_await ss->get_buckets(storage_index);
  } catch (...) {
    failure = std::current_exception();
  }
  // With the finder gone nobody wants the answer, so it is dropped.
  if (finder.expired()) co_return;
  done(failure, std::move(buckets));
}

}  // namespace

ShareFinder::ShareFinder(std::shared_ptr<IStorageBroker> broker,
                         std::shared_ptr<const CHKFileVerifierURI> verifycap,
                         std::weak_ptr<DownloadNode> node, std::shared_ptr<DownloadStatus> status,
                         platform::clock::Clock& clock, log::MessageId logparent,
                         int max_outstanding_requests)
    : broker_(std::move(broker)),
      verifycap_(std::move(verifycap)),
      node_(std::move(node)),
      status_(std::move(status)),
      clock_(clock),
      ex_(clock.get_executor()),
      logparent_(logparent),
      max_outstanding_(max_outstanding_requests) {
  si_prefix_ = std::string(util::si_b2a(verifycap_->storage_index.view()).as_chars().substr(0, 8));
}

size_t ShareFinder::overdue_count() const {
  size_t n = 0;
  for (const auto& [id, q] : pending_) n += q.overdue ? 1 : 0;
  return n;
}

ShareFinder::~ShareFinder() { cancel_overdue_timers(); }

// Queries still pending after idle() have lost their timers, so these are armed again. Without
// that a silent server would hold its slot for as long as it stayed silent.
void ShareFinder::hungry() {
  hungry_ = true;
  for (auto& [id, q] : pending_) {
    if (!q.overdue && !q.overdue_timer.active()) arm_overdue_timer(id, q);
  }
  schedule_loop();
}

// Sends no new queries, but keeps the pending ones: an answer that arrives now is still turned
// into shares and delivered.
void ShareFinder::idle() {
  hungry_ = false;
  cancel_overdue_timers();
}

void ShareFinder::stop() {
  running_ = false;
  cancel_overdue_timers();
  // An answer that comes after this finds no entry and is ignored.
  pending_.clear();
}

void ShareFinder::cancel_overdue_timers() {
  for (auto& [id, q] : pending_) q.overdue_timer.cancel();
}

void ShareFinder::arm_overdue_timer(uint64_t id, Query& q) {
  q.overdue_timer =
      clock_.call_later(q.sent + OVERDUE_TIMEOUT - clock_.now(), [w = weak_from_this(), id] {
        if (auto f = w.lock()) f->mark_overdue(id);
      });
}

void ShareFinder::update_num_segments(uint64_t num_segments) {
  // Kept as well as passed on, so that a CommonShare made later also gets the true count.
  num_segments_ = num_segments;
  for (auto& [shnum, cs] : commonshares_) cs->set_authoritative_num_segments(num_segments);
}

// Copies of one share number on several servers get the same object. The node must be alive, and
// got_response holds it during the call.
std::shared_ptr<CommonShare> ShareFinder::commonshare(ShareNum shnum) {
  auto& cs = commonshares_[shnum];
  if (!cs) {
    auto node = node_.lock();
    const auto [numsegs, authoritative] = node->get_num_segments();
    // Only a guess is capped: a guess of 1,000,000 segments sizes the trees for 65,536, while an
    // authoritative count is used as it is.
    cs = std::make_shared<CommonShare>(
        shnum, si_prefix_, authoritative ? numsegs : std::min(numsegs, MAX_GUESSED_TREE_LEAVES));
    if (num_segments_) cs->set_authoritative_num_segments(*num_segments_);
  }
  return cs;
}

void ShareFinder::schedule_loop() {
  if (loop_scheduled_) return;
  loop_scheduled_ = true;
  util::eventually(ex_, [w = weak_from_this()] {
    if (auto f = w.lock()) f->loop();
  });
}

void ShareFinder::loop() {
  loop_scheduled_ = false;
  if (!running_ || !hungry_) return;
  // Fetched on the first hungry turn and then kept, so next_server_ stays a valid position in the
  // list.
  if (!servers_) servers_ = broker_->get_servers_for_psi(verifycap_->storage_index);
  // Overdue queries free their slots without being given up. With a limit of 10, ten pending
  // queries of which two are overdue count as 8, and two more may be sent.
  const size_t counted = pending_.size() - overdue_count();
  if (next_server_ < servers_->size() && counted < static_cast<size_t>(max_outstanding_)) {
    send_request((*servers_)[next_server_++]);
    schedule_loop();
    return;
  }
  // Overdue queries must be settled too, since a late answer can still bring shares. Until then
  // this turn does nothing, and the next answer or error schedules another.
  if (next_server_ >= servers_->size() && pending_.empty()) {
    log::msg("ShareFinder.loop: no_more_shares, ever",
             {{"facility", LOG_FACILITY}, {"parent", logparent_}, {"level", log::UNUSUAL}});
    if (auto node = node_.lock()) node->no_more_shares();
  }
}

void ShareFinder::send_request(const ServerPtr& server) {
  const uint64_t id = next_query_++;
  Query q;
  q.server = server;
  q.sent = clock_.now();
  q.event = status_->add_dyhb_request(server, q.sent);
  // The query goes into the map before the request starts, so that the answer can find it. The
  // timer is armed on the stored entry, not on the moved-from local.
  arm_overdue_timer(id, pending_.emplace(id, std::move(q)).first->second);
  log::msg(log::Format{"sending DYHB to [%(name)s]"}, {{"name", server->get_name()},
                                                       {"facility", LOG_FACILITY},
                                                       {"parent", logparent_},
                                                       {"level", log::NOISY}});
  auto done = [w = weak_from_this(), id](std::exception_ptr failure, Buckets buckets) {
    auto f = w.lock();
    if (!f) return;
    if (failure) {
      f->got_error(id, failure);
    } else {
      f->got_response(id, std::move(buckets));
    }
  };
  asio::co_spawn(ex_, ask_server(weak_from_this(), server, verifycap_->storage_index, done),
                 util::log_unhandled);
}

void ShareFinder::mark_overdue(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Only the slot is given back. The query stays pending and its answer is still accepted.
  it->second.overdue = true;
  schedule_loop();
}

void ShareFinder::got_response(uint64_t id, Buckets buckets) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // stopped meanwhile
  Query q = std::move(it->second);
  pending_.erase(it);
  q.overdue_timer.cancel();
  const double now = clock_.now();
  std::vector<int> shnums;
  // The status record gets each number the server claimed, including those ignored below.
  for (const auto& [shnum, rref] : buckets) shnums.push_back(shnum.value());
  q.event.finished(shnums, now);
  auto node = node_.lock();
  if (!node) return;

  std::vector<std::shared_ptr<Share>> shares;
  // For a file of 10 shares, numbers 0 to 9 pass and 10 is ignored. The cast turns a negative
  // number into a huge one, so the same test rejects it.
  for (auto& [shnum, rref] : buckets) {
    // Share numbers come from the server: only those of this file count.
    if (static_cast<uint64_t>(shnum.value()) >= verifycap_->total_shares || !rref) {
      log::msg(log::Format{"ignoring share number %(shnum)d from [%(name)s]"},
               {{"shnum", shnum.value()},
                {"name", q.server->get_name()},
                {"facility", LOG_FACILITY},
                {"parent", logparent_},
                {"level", log::UNUSUAL}});
      continue;
    }
    // The time from query to answer becomes the share's round-trip time, by which the fetcher
    // orders its shares.
    shares.push_back(std::make_shared<Share>(rref, q.server, verifycap_, commonshare(shnum), node_,
                                             status_, shnum, now - q.sent, logparent_));
  }
  if (!shares.empty()) {
    // Cleared before the loop is scheduled, so that turn sends nothing unless the node asks again.
    // An answer with no usable share leaves the hunger set, and the search goes on to the next
    // server.
    hungry_ = false;
    // Delivered in a later turn, so the node is not called from inside the handling of this
    // answer.
    util::eventually(ex_, [n = node_, shares = std::move(shares)] {
      if (auto node = n.lock()) node->got_shares(shares);
    });
  }
  schedule_loop();
}

// Treated like an empty answer: the query is closed and the loop moves on, so one failing server
// does not end the search.
void ShareFinder::got_error(uint64_t id, std::exception_ptr failure) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Query q = std::move(it->second);
  pending_.erase(it);
  q.overdue_timer.cancel();
  q.event.error(clock_.now());
  log::msg(log::Format{"got error from [%(name)s]"},
           {{"name", q.server->get_name()},
            {"facility", LOG_FACILITY},
            {"parent", logparent_},
            {"level", log::UNUSUAL}},
           failure);
  schedule_loop();
}

}  // namespace orvanta::immutable::downloader
