/*
 * Drives one client session with the rendezvous relay over a WebSocket, as a state machine that
 * advances only while a public operation is awaited. The operations queue relay messages in the
 * outbox and call pump(), which flushes the queue, reads one server message and passes it to
 * handle(), until the field they wait for is filled. Peer messages go on to got_message(), which
 * deals with the PAKE and holds early bodies, and to got_encrypted(), which decrypts and sorts
 * them. A failure inside a step is stored in Impl and rethrown by later operations, while close()
 * goes round that check to say goodbye.
 */
#include "platform/wormhole/wormhole.h"

#include <sodium.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "platform/wormhole/code.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/keys.h"
#include "platform/wormhole/messages.h"
#include "platform/wormhole/spake2.h"

namespace platform::wormhole {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// How many of the peer's messages may wait: before the key (the PAKE comes
// first, so hardly any), and ahead of the next one in order.
constexpr size_t kMaxEarly = 16;
// Counted from the next number to deliver: with next_in at 5, phases 5 to 20 are accepted and 21
// ends the session.
constexpr uint64_t kMaxAhead = 16;
// How many distinct phases a peer may use in one session.
constexpr size_t kMaxPhases = 256;

// A phase number: 1 to 9 decimal digits.
std::optional<uint64_t> app_phase(std::string_view phase) {
  // Nine digits cannot overflow the 64-bit sum below. Leading zeros pass, so "7" and "007" both
  // give 7, and got_encrypted() has to cope with two phases of one number.
  if (phase.empty() || phase.size() > 9) return std::nullopt;
  uint64_t n = 0;
  for (char c : phase) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

struct RelayAddress {
  std::string host;     // as in the URL (for the Host header)
  std::string address;  // to resolve (an IPv6 literal without brackets)
  std::string port, target;
};

RelayAddress parse_relay_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "ws" || u->host().empty())
    throw ServerConnectionError("The relay URL must be a ws:// URL: " + url);
  RelayAddress a;
  a.host = u->host();
  a.address = u->host_address();
  a.port = u->has_port() ? std::string(u->port()) : "80";
  a.target = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  return a;
}

}  // namespace

struct Wormhole::Impl {
  asio::any_io_executor ex;
  std::string url, appid;
  Json app_versions;
  std::string side;

  // Set only after a successful handshake, so a non-null pointer means connected and makes
  // connect() a no-op.
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  bool finished = false;       // close() has run
  std::exception_ptr failure;  // ends the session

  std::optional<Json> welcome;
  std::string nameplate, mailbox, code;
  bool claim_sent = false, release_sent = false, released = false;
  bool close_sent = false, closed = false;
  std::deque<std::string> outbox;  // relay messages not yet written

  std::optional<Spake2Symmetric> pake;
  Bytes key;
  // The side of the first message that is not our own. It is fixed from then on, and also goes
  // into the keys that decrypt the peer's messages.
  std::string their_side;
  std::set<std::string> their_phases;
  std::vector<std::pair<std::string, Bytes>> early;  // peer bodies before the key
  std::optional<Json> their_versions;
  // Decrypted messages by number, waiting for get_message() to reach them.
  std::map<uint64_t, Bytes> inbound;
  // Both directions count from 0, and the number in decimal is the message's phase.
  uint64_t next_in = 0, next_out = 0;
  std::deque<Bytes> unsent;  // application messages waiting for the key

  void check_usable() const {
    if (failure) std::rethrow_exception(failure);
    if (finished) throw WormholeClosed("the session is closed");
  }

  void add(std::string_view phase, BytesView body) {
    Json fields = {{"phase", std::string(phase)}, {"body", to_hex(body)}};
    outbox.push_back(client_message("add", std::move(fields)));
  }

  // The phase key depends on our side and the phase, so a phase must not be used for two different
  // plaintexts. The version message has its own name and application messages take a fresh
  // next_out.
  void add_encrypted(const std::string& phase, BytesView plaintext) {
    add(phase, encrypt_data(derive_phase_key(key, side, phase), plaintext));
  }

  awaitable<void> flush() {
    while (!outbox.empty()) {
      // The text moves into the coroutine frame because the buffer only points at it, and it has
      // to stay alive until the write completes.
      std::string text = std::move(outbox.front());
      outbox.pop_front();
      auto b = asio::buffer(text);
      co_await ws->async_write(b, use_awaitable);
    }
  }

  awaitable<void> connect() {
    if (ws) co_return;
    RelayAddress a = parse_relay_url(url);
    // Built in a local first: if resolving, connecting or the handshake throws, ws stays null and
    // no failure is recorded, so a later operation can try again.
    auto socket = std::make_unique<websocket::stream<tcp::socket>>(ex);
    try {
      tcp::resolver resolver(ex);
      auto endpoints = co_await resolver.async_resolve(a.address, a.port, use_awaitable);
      co_await asio::async_connect(socket->next_layer(), endpoints, use_awaitable);
      socket->read_message_max(kMaxServerMessage);
      std::string host = a.host + ":" + a.port;
      co_await socket->async_handshake(host, a.target, use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw ServerConnectionError("Could not connect to the relay at " + url + ": " +
                                  e.code().message());
    }
    ws = std::move(socket);
    ws->text(true);
    Json bind = {{"appid", appid}, {"side", side}, {"client_version", Json::array({"cpp", "1"})}};
    // The bind is queued before anything else can be, since the operations call connect() before
    // they add their own messages.
    outbox.push_back(client_message("bind", std::move(bind)));
    co_await guarded_flush();
  }

  awaitable<ServerMessage> read_message() {
    buf.clear();
    co_await ws->async_read(buf, use_awaitable);
    co_return parse_server_message(beast::buffers_to_string(buf.data()));
  }

  // Runs one step of the session; any failure becomes the session's.
  awaitable<void> guarded(bool read) {
    // Checked before the step so that a failed or closed session does no more I/O, and again after
    // it so that a failure stored just now is thrown to the caller.
    check_usable();
    try {
      // Queued requests must be on the wire before the read, or the session would wait for an
      // answer to something it had not sent.
      co_await flush();
      if (read) {
        ServerMessage m = co_await read_message();
        handle(m);
        // Handling a message can queue replies, such as our version after the peer's PAKE. They go
        // out at once, because the caller may not pump again.
        co_await flush();
      }
    } catch (const boost::system::system_error& e) {
      failure = std::make_exception_ptr(
          ServerConnectionError("Lost the connection to the relay: " + e.code().message()));
    } catch (...) {
      failure = std::current_exception();
    }
    check_usable();
  }
  awaitable<void> guarded_flush() { return guarded(false); }
  awaitable<void> pump() { return guarded(true); }

  void handle(const ServerMessage& m) {
    using K = ServerMessage::Kind;
    switch (m.kind) {
      case K::welcome:
        if (auto e = m.welcome.find("error"); e != m.welcome.end())
          throw WelcomeError("The relay refused us: " +
                             (e->is_string() ? e->get<std::string>() : e->dump()));
        welcome = m.welcome;
        break;
      case K::allocated:
        // Takes the first allocation only; once a nameplate is claimed, a late answer must not
        // replace it.
        if (nameplate.empty() && !claim_sent) nameplate = m.nameplate;
        break;
      case K::claimed:
        if (claim_sent && mailbox.empty()) mailbox = m.mailbox;
        break;
      case K::released:
        released = true;
        break;
      case K::closed:
        closed = true;
        break;
      case K::error:
        throw ServerError("The relay reported an error: " + m.error);
      case K::message:
        // After our close has been sent, peer messages are dropped, so that one which fails to
        // decrypt cannot spoil the goodbye.
        if (!close_sent) got_message(m);
        break;
      case K::ack:
      case K::other:
        break;
    }
  }

  void got_message(const ServerMessage& m) {
    if (m.side == side) return;  // the relay's echo of our own
    // The first foreign side becomes the peer. Messages from a third side are ignored rather than
    // treated as errors.
    if (their_side.empty()) their_side = m.side;
    if (m.side != their_side) return;         // not our peer
    if (their_phases.count(m.phase)) return;  // a repeat
    if (their_phases.size() >= kMaxPhases) throw ProtocolError("the peer sent too many messages");
    // Recorded before the body is processed, so a second PAKE or a repeated number under the same
    // phase is dropped above.
    their_phases.insert(m.phase);
    // The peer has found the mailbox: the nameplate can go to someone else.
    if (!nameplate.empty() && !release_sent) {
      outbox.push_back(client_message("release", {{"nameplate", nameplate}}));
      release_sent = true;
    }
    if (m.phase == "pake") {
      // A PAKE needs our own half from claim(), and the key is derived once.
      if (!key.empty() || !pake) throw ProtocolError("unexpected PAKE message");
      key = pake->finish(parse_pake_body(m.body));
      // The version goes first, then the held messages numbered from 0 in the order they were
      // sent. With two waiting, the outbox gains "version", "0" and "1", and the next
      // send_message() uses "2".
      add_encrypted("version", versions_body(app_versions));
      for (Bytes& b : unsent) add_encrypted(std::to_string(next_out++), b);
      unsent.clear();
      // Bodies that came before the PAKE can be decrypted now that the key is set, in their order
      // of arrival.
      auto waiting = std::move(early);
      early.clear();
      for (auto& [phase, body] : waiting) got_encrypted(phase, body);
    } else if (key.empty()) {
      if (early.size() >= kMaxEarly) throw ProtocolError("the peer sent too much before its PAKE");
      early.emplace_back(m.phase, m.body);
    } else {
      got_encrypted(m.phase, m.body);
    }
  }

  void got_encrypted(const std::string& phase, BytesView body) {
    Bytes plaintext;
    try {
      plaintext = decrypt_data(derive_phase_key(key, their_side, phase), body);
    } catch (const WrongPasswordError&) {
      throw WrongPasswordError(
          "Key confirmation failed: the two sides used different codes (or someone else tried "
          "to guess the code). Try again with a new code.");
    }
    if (phase == "version") {
      their_versions = parse_versions_body(plaintext);
    } else if (auto n = app_phase(phase)) {
      // Already delivered. This is reachable although phases are unique, since "0" and "00" are
      // different phases with the same number.
      if (*n < next_in) return;
      if (*n >= next_in + kMaxAhead) throw ProtocolError("the peer skipped too many messages");
      // If the number is already waiting, emplace keeps the first body.
      inbound.emplace(*n, std::move(plaintext));
    }
    // Other phases are for extensions this client does not speak.
  }

  // The steps shared by both ways of getting a code. The code must be stored before the call,
  // because the PAKE is computed from it, and the mailbox name has to arrive before it can be
  // opened.
  awaitable<void> claim(const std::string& np) {
    nameplate = np;
    claim_sent = true;
    outbox.push_back(client_message("claim", {{"nameplate", nameplate}}));
    while (mailbox.empty()) co_await pump();
    outbox.push_back(client_message("open", {{"mailbox", mailbox}}));
    pake.emplace(to_bytes(code), to_bytes(appid));
    add("pake", pake_body(pake->start()));
    co_await guarded_flush();
  }

  std::string mood() const {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const WrongPasswordError&) {
        return "scared";
      } catch (...) {
        return "errory";
      }
    }
    return their_versions ? "happy" : "lonely";
  }

  // Tells the relay goodbye and waits for its answers.
  awaitable<void> say_goodbye() {
    // A nameplate that was allocated but not claimed is not released here, and neither is one
    // already let go when the peer appeared.
    if (!nameplate.empty() && claim_sent && !release_sent) {
      outbox.push_back(client_message("release", {{"nameplate", nameplate}}));
      release_sent = true;
    }
    if (!mailbox.empty()) {
      outbox.push_back(client_message("close", {{"mailbox", mailbox}, {"mood", mood()}}));
      close_sent = true;
    }
    // Uses flush() and read_message() directly: guarded() would refuse, as close() has already set
    // finished.
    co_await flush();
    // Waits only for answers to requests that were sent, so a session that claimed nothing goes
    // straight to closing the socket.
    while ((release_sent && !released) || (close_sent && !closed)) {
      ServerMessage m = co_await read_message();
      handle(m);
    }
    co_await ws->async_close(websocket::close_code::normal, use_awaitable);
  }
};

Wormhole::Wormhole(asio::any_io_executor ex, std::string relay_url, std::string appid,
                   Json app_versions)
    : impl_(std::make_unique<Impl>()) {
  // libsodium must be initialised before its random generator is used for the side.
  ensure_sodium();
  impl_->ex = std::move(ex);
  impl_->url = std::move(relay_url);
  impl_->appid = std::move(appid);
  impl_->app_versions = std::move(app_versions);
  uint8_t side[5];
  randombytes_buf(side, sizeof side);
  // Five random bytes become ten hex digits, which tell our echoed messages from the peer's.
  impl_->side = to_hex(BytesView(side, sizeof side));
}

Wormhole::~Wormhole() = default;

awaitable<void> Wormhole::connect() {
  impl_->check_usable();
  co_await impl_->connect();
}

awaitable<Wormhole::Json> Wormhole::get_welcome() {
  co_await connect();
  while (!impl_->welcome) co_await impl_->pump();
  co_return *impl_->welcome;
}

awaitable<std::string> Wormhole::allocate_code(int words) {
  if (!impl_->code.empty() || impl_->claim_sent) throw AssertionError("the code is already chosen");
  co_await connect();
  impl_->outbox.push_back(client_message("allocate"));
  while (impl_->nameplate.empty()) co_await impl_->pump();
  impl_->code = make_code(impl_->nameplate, words);
  std::string np = impl_->nameplate;
  co_await impl_->claim(np);
  co_return impl_->code;
}

awaitable<void> Wormhole::set_code(std::string code) {
  if (!impl_->code.empty() || impl_->claim_sent) throw AssertionError("the code is already chosen");
  std::string np = code_nameplate(code);
  co_await connect();
  // Stored only once connected, so a failed connection attempt leaves the code unset and
  // set_code() can be called again.
  impl_->code = std::move(code);
  co_await impl_->claim(np);
}

const std::string& Wormhole::code() const { return impl_->code; }

awaitable<Wormhole::Json> Wormhole::get_versions() {
  co_await connect();
  while (!impl_->their_versions) co_await impl_->pump();
  co_return *impl_->their_versions;
}

awaitable<void> Wormhole::send_message(Bytes plaintext) {
  co_await connect();
  // Without a key the message takes no number yet; got_message() assigns it when the PAKE arrives.
  if (impl_->key.empty())
    impl_->unsent.push_back(std::move(plaintext));
  else
    impl_->add_encrypted(std::to_string(impl_->next_out++), plaintext);
  co_await impl_->guarded_flush();
}

awaitable<Bytes> Wormhole::get_message() {
  co_await connect();
  for (;;) {
    // Looks for exactly the next number: if 1 arrives before 0, it stays in the map until 0 has
    // been returned.
    auto it = impl_->inbound.find(impl_->next_in);
    if (it != impl_->inbound.end()) {
      Bytes b = std::move(it->second);
      impl_->inbound.erase(it);
      ++impl_->next_in;
      co_return b;
    }
    co_await impl_->pump();
  }
}

awaitable<void> Wormhole::close() {
  Impl& s = *impl_;
  if (s.finished) co_return;
  // Set before the first await, so a second call returns at once, even while the goodbye is still
  // running.
  s.finished = true;
  if (!s.ws) co_return;
  // Taken before the goodbye. If the session had already failed, its operation has reported that,
  // and a further error here is swallowed.
  bool healthy = !s.failure;
  std::exception_ptr error;
  try {
    co_await s.say_goodbye();
  } catch (const boost::system::system_error& e) {
    error = std::make_exception_ptr(
        ServerConnectionError("Lost the connection to the relay: " + e.code().message()));
  } catch (...) {
    error = std::current_exception();
  }
  boost::system::error_code ignored;
  s.ws->next_layer().close(ignored);
  if (healthy && error) std::rethrow_exception(error);
}

}  // namespace platform::wormhole
