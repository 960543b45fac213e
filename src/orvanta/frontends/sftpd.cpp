/*
 * Serves SFTP over SSH to the users named in an accounts file. The accounts and the host key are
 * read when the server is constructed; the listening socket belongs to a child service and opens
 * only when that service starts. A connection is authorized by name and public key, then given a
 * user handler and a session, whose "sftp" subsystem runs the protocol on a channel. There, bytes
 * are cut into packets, each valid request becomes its own coroutine calling the user handler or
 * an open file, and its completion writes the reply and takes in more packets. The channel's state
 * has no locks: it relies on everything running on the one loop thread.
 */
#include "orvanta/frontends/sftpd.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/ssh/sftp_codec.h"

// GCC 12 misreads the frame allocation of coroutine lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::frontends {

namespace asio = boost::asio;
namespace sftp = platform::ssh::sftp;
using platform::ssh::Channel;
using platform::ssh::ChannelHandler;
using platform::ssh::Key;

namespace {

// Carriage return is included, so an accounts file with CRLF line ends parses like one with LF,
// though it is read in binary mode.
constexpr std::string_view kSpace = " \t\r\n\f\v";
constexpr const char* kSftpdFacility = "quarn.sftp";

// The result is a view into the caller's text; a blank input gives an empty view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The words of a line, split at runs of white space.
std::vector<std::string_view> words(std::string_view s) {
  // The words are views too, so they last only as long as the text behind `s`; parse_accounts
  // copies what it keeps into strings.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void log_sftp(const std::string& user, const std::string& text, int level = log::OPERATIONAL) {
  log::msg(user + ": " + text, {{"facility", kSftpdFacility}, {"level", level}});
}

}  // namespace

// Reads lines of the form "name ssh-type blob [comment ...] rootcap". The first line that does not
// fit throws, so the caller gets either every account or none. A name listed twice keeps its last
// line, because both maps are assigned and not appended to.
Accounts parse_accounts(std::string_view text, std::string_view source) {
  Accounts accounts;
  size_t lineno = 0;
  size_t pos = 0;
  // `<=` together with `pos = nl + 1` ends the loop after a last line without a newline. For "a\n"
  // the passes start at 0 and 2, the second one sees an empty line, and `pos` becomes 3. Empty
  // text takes one harmless pass.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // one an editor shows.
    ++lineno;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> w = words(line);
    // The size is tested first because `w[1]` is read next. A line such as "alice secret rootcap"
    // ends here, since its second word is not a key type.
    if (w.size() < 2 || !w[1].starts_with("ssh-"))
      throw ValueError(
          "Password-based authentication is not supported; configure key-based authentication "
          "instead.");
    // The rest's last word is the root capability; the key is the key type
    // with the words before it (the base64 blob, then a comment).
    if (w.size() < 4)
      throw ValueError("line " + std::to_string(lineno) + " of the accounts file " +
                       std::string(source) +
                       " needs an account name, a public key and a root capability");
    // Declared outside the try block so that it survives it; the catch only adds the line number
    // and the file to the parser's message.
    Key key;
    try {
      key = Key::parse_public(w[1], w[2]);
    } catch (const ValueError& e) {
      throw ValueError("line " + std::to_string(lineno) + " of the accounts file " +
                       std::string(source) +
                       " has a public key that does not parse: " + e.message());
    }
    std::string name(w[0]);
    // With "alice ssh-rsa AAAA my laptop CAP", `w[2]` is the blob, "my laptop" is ignored and CAP
    // is the root capability. Both maps are filled under the same name, which requestAvatarId
    // relies on.
    accounts.rootcaps[name] = std::string(w.back());
    accounts.pubkeys[name] = {key};
  }
  return accounts;
}

// The file is read once, here; later edits have no effect on this checker. An empty file gives no
// accounts and no error, because the state of `s` after the copy is not looked at.
AccountFileChecker::AccountFileChecker(const std::string& accountfile) {
  std::ifstream in(accountfile, std::ios::binary);
  if (!in) throw OSError(errno, accountfile);
  std::ostringstream s;
  s << in.rdbuf();
  accounts_ = parse_accounts(s.str(), accountfile);
}

// An unknown name and a key that does not match give the same empty answer. `at()` finds its entry
// because parse_accounts never adds a key without a root capability.
std::optional<FTPAvatarID> AccountFileChecker::requestAvatarId(const std::string& username,
                                                               const Key& key) const {
  auto keys = accounts_.pubkeys.find(username);
  if (keys == accounts_.pubkeys.end()) return std::nullopt;
  for (const Key& listed : keys->second)
    if (listed.same_public(key)) return FTPAvatarID{username, accounts_.rootcaps.at(username)};
  return std::nullopt;
}

// An unset factory yields no handler, which the login callback turns into a refused login.
std::shared_ptr<ISFTPUserHandler> Dispatcher::requestAvatar(const FTPAvatarID& avatar) const {
  return factory_ ? factory_(avatar) : nullptr;
}

namespace {

// --- the SFTP protocol on one subsystem channel --------------------------

// An open file or directory handle.
struct OpenHandle {
  // Set for files only. A null `file` is how CLOSE knows that a directory handle has nothing to
  // close.
  std::shared_ptr<ISFTPFile> file;
  bool is_directory = false;
  std::vector<SFTPDirEntry> entries;
  // Index of the first entry not yet handed out; READDIR moves the entries before it out of the
  // list, so it must not go back.
  size_t next = 0;
};

// Names per READDIR reply, and the bytes they may take.
constexpr size_t kDirBatch = 100;
// A soft limit: it is compared before an entry is added, so a reply can exceed it by one entry,
// and an entry larger than the limit still gets sent.
constexpr size_t kDirBatchBytes = 32 * 1024;
// Handles one channel may hold open.
constexpr size_t kMaxHandles = 4096;

// What a request is answered with: a packet, and after it the data that
// ends it (a DATA reply's), which goes out as it is instead of being copied
// into the packet.
struct Reply {
  Bytes packet;
  Bytes data;
  Reply() = default;
  Reply(Bytes p) : packet(std::move(p)) {}  // NOLINT: most replies are one packet
  Reply(Bytes p, Bytes d) : packet(std::move(p)), data(std::move(d)) {}
};

// One SFTP conversation. It must be owned by a shared_ptr, because each request in progress holds
// one to it and may finish after the channel has closed.
class SFTPChannel final : public ChannelHandler, public std::enable_shared_from_this<SFTPChannel> {
 public:
  SFTPChannel(Channel& channel, std::shared_ptr<ISFTPUserHandler> handler, SFTPLimits limits,
              std::string user, asio::any_io_executor ex)
      : channel_(&channel),
        handler_(std::move(handler)),
        limits_(limits),
        user_(std::move(user)),
        ex_(std::move(ex)) {}

  void on_data(BytesView data) override {
    framer_.feed(data);
    process();
  }
  void on_eof() override {
    log_sftp(user_, "end of input on the SFTP channel", log::NOISY);
    eof_ = true;
    process();
  }
  void on_output_sent() override { process(); }
  // Requests in progress still run to their end. With `channel_` null, send(), process() and end()
  // do nothing, so their completions never touch the closed channel.
  void on_close() override {
    channel_ = nullptr;
    handles_.clear();
  }

 private:
  // Takes packets until the framer has no whole one left or the channel is full. It is called
  // after each event that can change either: new input, end of input, output sent, a request
  // completed. Packets left behind when the channel is full stay in the framer for a later call.
  void process() {
    // A call made from within the loop returns at once. Nothing is lost by that, since the loop
    // tests its conditions again before the next packet.
    if (!channel_ || processing_) return;
    processing_ = true;
    while (channel_ && !ending_ && !full()) {
      std::optional<Bytes> packet;
      try {
        packet = framer_.next();
      } catch (const sftp::PacketTooLong& e) {
        log_sftp(user_, std::string("ending the SFTP session: ") + e.what(), log::UNUSUAL);
        end();
        break;
      }
      if (!packet) break;
      handle_packet(*packet);
    }
    processing_ = false;
    // Handling a packet or ending the session may have led to on_close(), so the pointer is tested
    // again before it is used.
    if (!channel_) return;
    // Pauses or resumes the peer's input by the same test that stops the loop, so unhandled input
    // does not pile up while the channel is full.
    channel_->set_paused(full());
    // End of input alone does not close the channel: requests in progress get their replies
    // written first, and the last one to complete comes back here.
    if (eof_ && outstanding_ == 0 && !ending_) end();
  }

  // Whether the channel holds as much as it may: requests in progress, or
  // bytes queued for the peer together with the data of the requests in
  // progress (a WRITE's data, a READ's largest answer).
  bool full() const {
    // The test precedes taking a packet, so the last request accepted may overshoot the byte limit
    // by its own size. Reserving a READ's answer in advance keeps many small READ packets from
    // together producing far more output than the limit.
    return outstanding_ >= limits_.max_outstanding ||
           channel_->queued() + in_flight_bytes_ >= limits_.max_queued_output;
  }

  // Answers end of input (or a fatal packet) with end of output and close.
  void end() {
    // Runs its body once; `ending_` is never reset, so process() takes no further packets.
    if (ending_ || !channel_) return;
    ending_ = true;
    channel_->send_eof();
    channel_->close();
  }

  // Both parts are written without a suspension between them, so on the loop thread no other reply
  // can come between a DATA header and its bytes.
  void send(Reply reply) {
    if (!channel_) return;
    channel_->write(std::move(reply.packet));
    if (!reply.data.empty()) channel_->write(std::move(reply.data));
  }

  // Replies sent directly from here can overtake those of earlier requests still in progress; the
  // client matches replies to requests by id.
  void handle_packet(const Bytes& packet) {
    sftp::Request r;
    sftp::ParseResult result = sftp::parse_request(packet, r);
    if (result == sftp::ParseResult::unsupported) {
      send(sftp::encode_status(r.id, FX_OP_UNSUPPORTED,
                               "unsupported request type " + std::to_string(r.type)));
      return;
    }
    if (result == sftp::ParseResult::bad_message) {
      send(sftp::encode_status(r.id, FX_BAD_MESSAGE, "could not parse request"));
      return;
    }
    if (r.type == sftp::FXP_INIT) {
      // A repeated INIT has no id to answer under; it is ignored.
      if (!initialized_) send(sftp::encode_version(3));
      initialized_ = true;
      return;
    }
    // Malformed extension data is turned away before the request is counted, which is what lets
    // extendedRequest() assume the layout.
    if (r.type == sftp::FXP_EXTENDED && !sftp::extension_data_valid(r.name, r.data)) {
      send(sftp::encode_status(r.id, FX_BAD_MESSAGE,
                               "could not parse " + std::string(r.name.as_chars()) + " request"));
      return;
    }
    // From here on the request counts as in progress, and only the completion below takes it off
    // again; a return added between the two would leave the channel permanently fuller.
    ++outstanding_;
    uint32_t id = r.id;
    // With a max_read_length of 65536, a READ for 1000000 bytes reserves 65536, the same cap that
    // answer() applies. The sum is made before `r` is moved into the coroutine, and the completion
    // subtracts this same value.
    size_t bytes = r.type == sftp::FXP_READ    ? std::min(r.length, limits_.max_read_length)
                   : r.type == sftp::FXP_WRITE ? r.data.size()
                                               : 0;
    in_flight_bytes_ += bytes;
    // Both lambdas hold a shared_ptr, since answer() uses `this` across its suspensions. `id` is
    // copied separately because `r` is gone by the time the completion runs.
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), r = std::move(r)]() mutable {
          return self->answer(std::move(r));
        },
        [self = shared_from_this(), id, bytes](std::exception_ptr e, Reply reply) {
          // An exception leaves `reply` empty, so a status takes its place and the client gets an
          // answer to every id. The reply must be written before process() runs, as process() may
          // close the channel once nothing is outstanding.
          if (e) reply = self->status_for(id, e);
          self->send(std::move(reply));
          --self->outstanding_;
          self->in_flight_bytes_ -= bytes;
          self->process();
        });
  }

  // Turns whatever a request threw into a status reply. Only SFTPError carries its own code;
  // everything else becomes FX_FAILURE.
  Bytes status_for(uint32_t id, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const SFTPError& err) {
      return sftp::encode_status(id, err.code(), err.message());
    } catch (const std::exception& err) {
      return sftp::encode_status(id, FX_FAILURE, err.what());
    } catch (...) {
      return sftp::encode_status(id, FX_FAILURE, "unknown failure");
    }
  }

  // Also refuses a handle of the wrong kind, such as READ on a directory. The reference lasts
  // until the handle is erased, so code that suspends must copy what it needs out of it first.
  OpenHandle& handle(const Bytes& h, bool directory) {
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.is_directory != directory)
      throw SFTPError(FX_FAILURE, directory ? "invalid directory handle" : "invalid file handle");
    return it->second;
  }

  // Names are "1", "2" and so on, and are not reused after a CLOSE, so a stale handle from the
  // client cannot reach a file opened later.
  Bytes add_handle(OpenHandle h) {
    if (handles_.size() >= kMaxHandles) throw SFTPError(FX_FAILURE, "too many open handles");
    Bytes name = to_bytes(std::to_string(++handle_counter_));
    handles_.emplace(name, std::move(h));
    return name;
  }

  static Bytes ok(uint32_t id) { return sftp::encode_status(id, FX_OK, "request succeeded"); }

  // REALPATH and READLINK replies are name lists with a single entry; the path serves as the long
  // name too, and the attributes stay unset.
  static Bytes one_name(uint32_t id, Bytes name) {
    SFTPDirEntry e;
    e.longname = name;
    e.name = std::move(name);
    return sftp::encode_name(id, {e});
  }

  // Calls the handler for one request; every handler call happens before
  // the first suspension, so calls reach the handler in packet order.
  asio::awaitable<Reply> answer(sftp::Request r) {
    auto h = handler_;
    const uint32_t id = r.id;
    switch (r.type) {
      case sftp::FXP_OPEN: {
        std::shared_ptr<ISFTPFile> file = co_await h->openFile(r.path, r.pflags, r.attrs);
        if (!file) throw SFTPError(FX_FAILURE, "the file could not be opened");
        // The channel may have closed while the file was being opened, after on_close() had
        // emptied the table. The empty reply is dropped by send().
        if (!channel_) co_return Bytes();
        co_return sftp::encode_handle(id, add_handle(OpenHandle{file, false, {}, 0}));
      }
      case sftp::FXP_CLOSE: {
        auto it = handles_.find(r.handle);
        if (it == handles_.end()) throw SFTPError(FX_FAILURE, "invalid handle");
        // The handle is removed before close() is awaited, so a second CLOSE or a READ arriving
        // meanwhile finds it invalid, and it stays removed even if close() fails.
        std::shared_ptr<ISFTPFile> file = std::move(it->second.file);
        handles_.erase(it);
        if (file) co_await file->close();
        co_return ok(id);
      }
      case sftp::FXP_READ: {
        // Copying the shared_ptr keeps the file object alive if a CLOSE erases the handle during
        // the read. WRITE, FSTAT and FSETSTAT do the same.
        auto file = handle(r.handle, false).file;
        uint32_t length = std::min(r.length, limits_.max_read_length);
        Bytes data = co_await file->readChunk(r.offset, length);
        // The end of the file can be reported in two ways, by an empty chunk here or by an
        // SFTPError with FX_EOF from readChunk(); the client sees that status either way.
        if (data.empty()) co_return sftp::encode_status(id, FX_EOF, "end of file reached");
        // Holds the answer to the length that was asked for and reserved, even if the file returns
        // more.
        if (data.size() > length) data.resize(length);
        Bytes header = sftp::encode_data_header(id, data.size());
        co_return Reply(std::move(header), std::move(data));
      }
      case sftp::FXP_WRITE: {
        auto file = handle(r.handle, false).file;
        co_await file->writeChunk(r.offset, std::move(r.data));
        co_return ok(id);
      }
      case sftp::FXP_LSTAT:
      case sftp::FXP_STAT:
        // The flag is followLinks: true for STAT, false for LSTAT.
        co_return sftp::encode_attrs_reply(id,
                                           co_await h->getAttrs(r.path, r.type == sftp::FXP_STAT));
      case sftp::FXP_FSTAT: {
        auto file = handle(r.handle, false).file;
        co_return sftp::encode_attrs_reply(id, co_await file->getAttrs());
      }
      case sftp::FXP_SETSTAT:
        co_await h->setAttrs(r.path, r.attrs);
        co_return ok(id);
      case sftp::FXP_FSETSTAT: {
        auto file = handle(r.handle, false).file;
        co_await file->setAttrs(r.attrs);
        co_return ok(id);
      }
      case sftp::FXP_OPENDIR: {
        // The listing is fetched whole, so the READDIR calls that follow page through a snapshot
        // and do not see later changes.
        std::vector<SFTPDirEntry> entries = co_await h->openDirectory(r.path);
        if (!channel_) co_return Bytes();
        OpenHandle dir;
        dir.is_directory = true;
        dir.entries = std::move(entries);
        co_return sftp::encode_handle(id, add_handle(std::move(dir)));
      }
      case sftp::FXP_READDIR: {
        // Holding a reference is fine here because this case never suspends; an added co_await
        // could let a CLOSE erase the entry under it.
        OpenHandle& dir = handle(r.handle, true);
        if (dir.next >= dir.entries.size())
          co_return sftp::encode_status(id, FX_EOF, "end of directory");
        std::vector<SFTPDirEntry> batch;
        size_t bytes = 0;
        // A directory of 250 short names goes out as 100, 100 and 50 entries, then FX_EOF. With
        // 524 counted bytes per entry the byte limit acts first: 62 entries make 32488, still
        // below 32768, so a 63rd is added and the batch ends at 33012.
        while (dir.next < dir.entries.size() && batch.size() < kDirBatch &&
               bytes < kDirBatchBytes) {
          SFTPDirEntry& e = dir.entries[dir.next++];
          bytes += e.name.size() + e.longname.size() + 64;
          batch.push_back(std::move(e));
        }
        co_return sftp::encode_name(id, batch);
      }
      case sftp::FXP_REMOVE:
        co_await h->removeFile(r.path);
        co_return ok(id);
      case sftp::FXP_MKDIR:
        co_await h->makeDirectory(r.path, r.attrs);
        co_return ok(id);
      case sftp::FXP_RMDIR:
        co_await h->removeDirectory(r.path);
        co_return ok(id);
      case sftp::FXP_RENAME:
        co_await h->renameFile(r.path, r.path2);
        co_return ok(id);
      case sftp::FXP_REALPATH:
        co_return one_name(id, co_await h->realPath(r.path));
      case sftp::FXP_READLINK:
        co_return one_name(id, co_await h->readLink(r.path));
      case sftp::FXP_SYMLINK:
        co_await h->makeLink(r.path, r.path2);
        co_return ok(id);
      case sftp::FXP_EXTENDED: {
        std::optional<Bytes> reply = co_await h->extendedRequest(r.name, r.data);
        // Only a missing value means plain success; an empty but present one is still sent as an
        // EXTENDED_REPLY.
        if (!reply) co_return ok(id);
        co_return sftp::encode_extended_reply(id, *reply);
      }
      default:
        co_return sftp::encode_status(id, FX_OP_UNSUPPORTED, "unsupported request");
    }
  }

  // Not owned. It is valid until on_close(), which sets it to null, so it has to be tested again
  // after every suspension.
  Channel* channel_;
  std::shared_ptr<ISFTPUserHandler> handler_;
  SFTPLimits limits_;
  std::string user_;
  asio::any_io_executor ex_;
  sftp::Framer framer_;
  std::map<Bytes, OpenHandle> handles_;
  uint64_t handle_counter_ = 0;
  size_t outstanding_ = 0;
  size_t in_flight_bytes_ = 0;
  bool initialized_ = false;
  bool processing_ = false;
  bool eof_ = false;
  bool ending_ = false;
};

// A channel whose request was answered at once: its input is ignored.
class AnsweredChannel final : public ChannelHandler {
 public:
  void on_data(BytesView) override {}
};

// One logged-in connection.
class UserSession final : public platform::ssh::Session {
 public:
  // Every SFTP channel opened on the connection shares this one handler, but each has its own
  // handle table and limits count.
  UserSession(std::string user, std::shared_ptr<ISFTPUserHandler> handler, SFTPLimits limits,
              asio::any_io_executor ex)
      : user_(std::move(user)), handler_(std::move(handler)), limits_(limits), ex_(std::move(ex)) {}

  std::shared_ptr<ChannelHandler> exec(Channel& channel, const std::string& command) override {
    if (command == kDfCommand) {
      log_sftp(user_, "answered the command '" + command + "'");
      channel.write(BytesView(kDfText));
      return finish(channel, 0);
    }
    log_sftp(user_, "refused the command '" + command + "'", log::UNUSUAL);
    return refuse(channel);
  }
  std::shared_ptr<ChannelHandler> shell(Channel& channel) override {
    log_sftp(user_, "refused a shell request", log::UNUSUAL);
    return refuse(channel);
  }
  std::shared_ptr<ChannelHandler> subsystem(Channel& channel, const std::string& name) override {
    // Unlike exec and shell, an unknown subsystem gets no handler and nothing is written to its
    // channel.
    if (name != "sftp") {
      log_sftp(user_, "refused the subsystem '" + name + "'", log::UNUSUAL);
      return nullptr;
    }
    return std::make_shared<SFTPChannel>(channel, handler_, limits_, user_, ex_);
  }
  void pty_request(const std::string& term, int columns, int rows) override {
    log_sftp(user_, "pseudo-terminal request (" + term + ", " + std::to_string(columns) + "x" +
                        std::to_string(rows) + ")");
  }
  void window_change(int columns, int rows) override {
    log_sftp(user_, "window change to " + std::to_string(columns) + "x" + std::to_string(rows),
             log::NOISY);
  }
  void logout() override {
    log_sftp(user_, "logged out");
    handler_->logout();
  }

 private:
  std::shared_ptr<ChannelHandler> refuse(Channel& channel) {
    channel.write_stderr(BytesView(kRefusalText));
    return finish(channel, 1);
  }
  // The order matters: the exit status and end of output have to go out before the channel is
  // closed.
  std::shared_ptr<ChannelHandler> finish(Channel& channel, int status) {
    channel.send_exit_status(status);
    channel.send_eof();
    channel.close();
    return std::make_shared<AnsweredChannel>();
  }

  std::string user_;
  std::shared_ptr<ISFTPUserHandler> handler_;
  SFTPLimits limits_;
  asio::any_io_executor ex_;
};

}  // namespace

// Shared by the server object and its listener. `clock` is a reference, so the clock must outlive
// this state; `server` is set only between start and stop.
struct SFTPServer::State {
  platform::clock::Clock& clock;
  std::string endpoint;
  AccountFileChecker checker;
  Dispatcher dispatcher;
  platform::ssh::HostKey host_key;
  platform::ssh::ServerOptions options;
  SFTPLimits limits;
  std::shared_ptr<platform::ssh::Server> server;
};

namespace {

// Listens while it runs.
class SFTPListener final : public platform::service::Service {
 public:
  explicit SFTPListener(std::shared_ptr<SFTPServer::State> state) : state_(std::move(state)) {}

  void start_service() override {
    platform::ssh::ServerCallbacks callbacks;
    // The callbacks hold the state weakly because the state owns the server, which keeps the
    // callbacks; a shared_ptr here would form a cycle that is never freed. Once the state is gone,
    // both callbacks refuse.
    std::weak_ptr<SFTPServer::State> weak = state_;
    callbacks.authorize = [weak](const std::string& user, const Key& key) {
      auto state = weak.lock();
      return state && state->checker.requestAvatarId(user, key).has_value();
    };
    // Receives the name but no key, so the key check rests with authorize alone; this step only
    // finds the root capability and builds the handler.
    callbacks.login = [weak](const std::string& user) -> std::shared_ptr<platform::ssh::Session> {
      auto state = weak.lock();
      if (!state) return nullptr;
      auto rootcap = state->checker.accounts().rootcaps.find(user);
      if (rootcap == state->checker.accounts().rootcaps.end()) return nullptr;
      auto handler = state->dispatcher.requestAvatar(FTPAvatarID{user, rootcap->second});
      if (!handler) {
        log_sftp(user, "login refused: no user handler", log::UNUSUAL);
        return nullptr;
      }
      log_sftp(user, "logged in");
      return std::make_shared<UserSession>(user, std::move(handler), state->limits,
                                           state->clock.get_executor());
    };
    // Listening comes before the base class is started, so if listen() throws, this service is not
    // marked as started.
    state_->server = platform::ssh::Server::listen(state_->clock, state_->endpoint,
                                                   state_->host_key, state_->options, callbacks);
    Service::start_service();
  }

  asio::awaitable<void> stop_service() override {
    // Does nothing when the server was never started or is already stopped. Releasing the pointer
    // also makes port() return 0 again.
    if (state_->server) {
      state_->server->stop();
      state_->server.reset();
    }
    co_await Service::stop_service();
  }

 private:
  std::shared_ptr<SFTPServer::State> state_;
};

// Without an accounts file there is no way to find a user's root capability, so construction fails
// instead of giving a server nobody can log in to.
AccountFileChecker make_checker(const std::optional<std::string>& accountfile) {
  if (!accountfile) throw NeedRootcapLookupScheme();
  return AccountFileChecker(*accountfile);
}

}  // namespace

SFTPServer::SFTPServer(platform::clock::Clock& clock, std::optional<std::string> accountfile,
                       std::string endpoint, const std::string& pubkey_file,
                       const std::string& privkey_file, UserHandlerFactory factory,
                       platform::ssh::ServerOptions options, SFTPLimits limits) {
  set_name("frontend:sftp");
  // The accounts and then the host key are loaded before anything is shared or registered, so a
  // bad file throws out of the constructor with no listener added.
  AccountFileChecker checker = make_checker(accountfile);
  platform::ssh::HostKey host_key = platform::ssh::HostKey::load(privkey_file, pubkey_file);
  state_ = std::make_shared<State>(State{clock, std::move(endpoint), std::move(checker),
                                         Dispatcher(std::move(factory)), std::move(host_key),
                                         options, limits, nullptr});
  auto listener = std::make_shared<SFTPListener>(state_);
  add_service(listener);
}

// Zero means the server is not listening.
uint16_t SFTPServer::port() const { return state_->server ? state_->server->port() : 0; }

}  // namespace orvanta::frontends
