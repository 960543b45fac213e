// A client of the rendezvous relay: two programs that share a short code
// meet in a mailbox on the relay, run a PAKE keyed by the code, and then
// exchange encrypted messages that the relay cannot read.
//
//   Wormhole w(loop.get_executor(), "ws://relay.example:4000/v1", appid);
//   co_await w.get_welcome();                   // connects and binds
//   std::string code = co_await w.allocate_code(2);   // or set_code(code)
//   co_await w.send_message(to_bytes("hello"));       // sent once keyed
//   Bytes reply = co_await w.get_message();     // the peer's messages, in order
//   co_await w.close();
//
// One operation at a time: the session reads from the relay only while an
// operation waits, and handles everything that arrives on the way (acks, our
// own echoed messages, the PAKE, the peer's versions). Messages sent before
// the key is known wait and go out, in order, once it is.
//
// A failure (relay error, lost connection, wrong code, malformed input) ends
// the session: the operation that meets it throws, and so does every later
// one. close() still tells the relay goodbye where it can. Memory is bounded:
// relay messages are at most kMaxServerMessage bytes, and a peer may have
// only a few messages outstanding.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/base/bytes.h"
#include "platform/structlog/json.h"

namespace platform::wormhole {

class Wormhole {
 public:
  using Json = structlog::Json;

  // `relay_url` is a ws:// URL; `app_versions` is the object the peer
  // receives (get_versions()) once the key is agreed. Nothing happens on the
  // network until the first operation.
  Wormhole(boost::asio::any_io_executor ex, std::string relay_url, std::string appid,
           Json app_versions = Json::object());
  ~Wormhole();
  Wormhole(const Wormhole&) = delete;
  Wormhole& operator=(const Wormhole&) = delete;

  // Connects and binds (once); later operations connect on their own too.
  // Throws ServerConnectionError when the relay cannot be reached.
  boost::asio::awaitable<void> connect();
  // The relay's welcome object. Throws WelcomeError when it carries an error.
  boost::asio::awaitable<Json> get_welcome();
  // Lets the relay allocate a nameplate, makes a code of `words` random
  // words on it, claims it and opens the mailbox. Returns the code.
  boost::asio::awaitable<std::string> allocate_code(int words = 2);
  // Uses a code from the other side: claims its nameplate and opens the
  // mailbox. Throws KeyFormatError (before any network use) for a code
  // without a numeric nameplate, a dash and words.
  boost::asio::awaitable<void> set_code(std::string code);
  // The code, once allocated or set (empty before).
  const std::string& code() const;

  // The peer's app_versions object; its arrival proves that both sides hold
  // the same code (WrongPasswordError otherwise).
  boost::asio::awaitable<Json> get_versions();
  // Queues one message for the peer and sends what can be sent.
  boost::asio::awaitable<void> send_message(Bytes plaintext);
  // The peer's next message, in the order it sent them.
  boost::asio::awaitable<Bytes> get_message();

  // Releases the nameplate, closes the mailbox with a mood ("happy" after a
  // verified exchange, "lonely" without a peer, "scared" after a wrong code,
  // "errory" after another failure), waits for the relay's answers and
  // closes the connection. Safe to call more than once and after a failure;
  // throws only when a healthy session's goodbye fails.
  boost::asio::awaitable<void> close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wormhole
