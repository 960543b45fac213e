// The HTTP storage client against the real server on loopback, against a
// python3 server that answers wrongly, and against a TLS listener with
// another key.
#include "orvanta/storage/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "orvanta/storage/http_test_support.h"
#include "orvanta/util/fileutil.h"
#include "platform/cddl/schema.h"
#include "platform/rpc/hints.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/test_support.h"
#include "platform/testing/temp_dir.h"
#include "platform/tor/socks.h"
#include "platform/web/base64.h"
#include "platform/web/test_support.h"

namespace orvanta::storage {
namespace http_client_test {

namespace asio = boost::asio;
using platform::cbor::Value;
using platform::rpc::testing::run;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;
namespace general = StorageClientGeneral;
namespace imm = StorageClientImmutables;
namespace mut = StorageClientMutables;

// Exercises the storage client end to end, mostly through a fixture that starts a loopback server
// and builds a client from that server's own address. Each call is a coroutine driven to its end
// by `run` on one io_context, which the server is given as well, so a test body reads as a plain
// sequence of steps. Those steps build on each other: later reads, aborts and renewals rely on
// what earlier ones left on the server. Where a correct server cannot produce the situation, a
// python3 child or a hand-written TLS listener takes its place, and connection handlers written
// here stand in for Tor.
const StorageIndex kIndex(Bytes(16, 0x42));
// Each secret is filled with a letter of its own, so one sent in the place of another cannot match
// by accident.
const LeaseRenewSecret kRenew(Bytes(32, 'r'));
const LeaseCancelSecret kCancel(Bytes(32, 'c'));
const WriteEnablerSecret kEnabler(Bytes(32, 'w'));
const Bytes kUpload(20, 'u');

std::set<ShareNum> shares(std::initializer_list<int> numbers) {
  std::set<ShareNum> out;
  for (int n : numbers) out.insert(ShareNum(n));
  return out;
}

// The message of the failure `op` ends with, and its type.
template <typename T>
std::pair<std::string, std::string> failure_of(asio::io_context& io, asio::awaitable<T> op) {
  // Only platform::Error is turned into a result; an exception of another kind leaves this
  // function and fails the test by itself.
  try {
    run(io, std::move(op));
  } catch (const platform::Error& e) {
    return {e.type_name(), e.what()};
  }
  // An operation that succeeds gives "none", so an unexpected success shows up as a mismatch of
  // types in the caller's checks.
  return {"none", ""};
}

// Fixture for the tests against the real server. `client` is null until start() has run, so each
// test calls start() first, with the disk options or certificate it needs. Members are destroyed
// in reverse order: the client and the server go before the clock and the io_context they use, and
// the directory holding the shares goes last.
class HttpClientTest : public ::testing::Test {
 protected:
  void start(StorageServerOptions options = {}, platform::web::testing::TestCertificate cert =
                                                    platform::web::testing::make_certificate()) {
    server.emplace(io, clock, dir.path(), std::move(options), HTTPServerOptions{}, std::move(cert));
    client = factory.create_storage_client(server->nurl, clock);
  }

  platform::testing::TempDir dir;
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  // Optional because the server can only be built once the test has chosen its options and
  // certificate.
  std::optional<testing::LoopbackHttpStorage> server;
  // There is no Tor handler here, so the plain "pb" addresses of the fixture's server are reached
  // directly.
  StorageClientFactory factory{std::string("tcp"), nullptr};
  StorageClientPtr client;
};

TEST_F(HttpClientTest, ImmutableSharesGoUpAndComeBack) {
  start();
  auto created = run(io, imm::create(client, kIndex, shares({0, 1}), 40, kUpload, kRenew, kCancel));
  EXPECT_EQ(created.already_have, shares({}));
  EXPECT_EQ(created.allocated, shares({0, 1}));

  Bytes data;
  // The letters run a to z and then a to n, so the last five bytes, from offset 35, are "jklmn"
  // and differ from the first five.
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<uint8_t>('a' + i % 26));
  UploadProgress p =
      run(io, imm::write_share_chunk(client, kIndex, ShareNum(0), kUpload, 0, data.substr(0, 30)));
  EXPECT_FALSE(p.finished);
  // 30 of the 40 allocated bytes have arrived, so the one range still missing is [30, 40), with
  // its end excluded.
  EXPECT_EQ(p.required, (std::vector<RequiredRange>{{30, 40}}));
  p = run(io, imm::write_share_chunk(client, kIndex, ShareNum(0), kUpload, 30, data.substr(30)));
  EXPECT_TRUE(p.finished);
  EXPECT_TRUE(p.required.empty());
  // Share 1 was allocated but has no data yet, and a share is listed only once it is complete.
  EXPECT_EQ(run(io, imm::list_shares(client, kIndex)), shares({0}));

  // Reads stop at the end of the share; none is sent for nothing.
  EXPECT_EQ(run(io, imm::read_share_chunk(client, kIndex, ShareNum(0), 0, 100)), data);
  // 100 bytes are asked for but only 40 - 35 = 5 are left, so the answer is short and not an
  // error.
  EXPECT_EQ(run(io, imm::read_share_chunk(client, kIndex, ShareNum(0), 35, 100)), data.substr(35));
  // An offset exactly at the end of the share gives an empty result, not an exception.
  EXPECT_EQ(run(io, imm::read_share_chunk(client, kIndex, ShareNum(0), 40, 10)), Bytes());
  EXPECT_EQ(run(io, imm::read_share_chunk(client, kIndex, ShareNum(0), 5, 0)), Bytes());

  // Share 1 is still open for writing, so the wrong upload secret is the reason for the refusal,
  // which arrives as a 401.
  auto [type, text] =
      failure_of(io, imm::write_share_chunk(client, kIndex, ShareNum(1), "other"_b, 0, data));
  EXPECT_EQ(type, "orvanta.storage.http_client.ClientException");
  EXPECT_THAT(text, HasSubstr("401"));
  try {
    // To a reader an unfinished share does not exist, hence 404. ADD_FAILURE is reached only if
    // the read wrongly succeeds.
    run(io, imm::read_share_chunk(client, kIndex, ShareNum(1), 0, 10));
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 404);
  }
  // Share 0 closed its writer when its last byte came, so aborting share 1 must leave no writer
  // open.
  run(io, imm::abort_upload(client, kIndex, ShareNum(1), kUpload));
  EXPECT_EQ(server->storage->open_writer_count(), 0u);

  run(io, imm::advise_corrupt_share(client, kIndex, ShareNum(0), "bad block"));
  auto advisories = std::filesystem::directory_iterator(server->storage->corruption_advisory_dir());
  EXPECT_EQ(std::distance(advisories, std::filesystem::directory_iterator()), 1);
  // The renew secret differs from the one given at creation ('R', not 'r'), and the call must
  // still succeed. For a storage index without shares, below, it is a 404.
  run(io, general::add_or_renew_lease(client, kIndex, LeaseRenewSecret(Bytes(32, 'R')), kCancel));
  try {
    run(io, general::add_or_renew_lease(client, StorageIndex(Bytes(16, 1)), kRenew, kCancel));
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 404);
  }
}

// Share data in a read-test-write is sent from where it lies, between the
// message's own bytes: short and long writes in one body.
TEST_F(HttpClientTest, LongMutableWritesArriveWhole) {
  start();
  Bytes first(5000, 0), second(70000, 0), between("between");
  // The two fills follow different patterns: this one steps by 7 and repeats every 256 bytes, the
  // next one changes only every third byte. Pieces that were swapped, shifted or cut would
  // therefore not compare equal.
  for (size_t i = 0; i < first.size(); ++i) first.set(i, static_cast<uint8_t>(i * 7));
  for (size_t i = 0; i < second.size(); ++i) second.set(i, static_cast<uint8_t>(i / 3 + 1));
  // The three writes touch without a gap: 5000 bytes at 0, the 7 bytes of "between" at 5000, and
  // 70000 bytes at 5007, which makes a share of 75007 bytes.
  ClientTestAndWriteVectorsForShares write{
      {ShareNum(2),
       {{}, {{0, first}, {5000, between}, {5000 + between.size(), second}}, std::nullopt}}};
  auto r = run(
      io, mut::read_test_write_chunks(client, kIndex, kEnabler, kRenew, kCancel, write, {{0, 4}}));
  EXPECT_TRUE(r.applied);
  const uint64_t total = first.size() + between.size() + second.size();
  EXPECT_EQ(run(io, mut::read_share_chunk(client, kIndex, ShareNum(2), 0, total)),
            Bytes(first).append(between).append(second));
}

TEST_F(HttpClientTest, MutableSlotsAreWrittenAndRead) {
  start();
  // With no test vector there is nothing that can fail, so the write applies and creates the
  // share.
  ClientTestAndWriteVectorsForShares write{
      {ShareNum(3), {{}, {{0, Bytes("slot data")}}, std::nullopt}}};
  auto r = run(
      io, mut::read_test_write_chunks(client, kIndex, kEnabler, kRenew, kCancel, write, {{0, 4}}));
  EXPECT_TRUE(r.applied);
  // The read vector asked for bytes 0 to 4, but reads show the slot as it was before the write,
  // when it had no shares.
  EXPECT_TRUE(r.read_data.empty());

  // The test expects "SLOT" where the share holds "slot", so the whole write must be refused and
  // the "X" must not be stored.
  ClientTestAndWriteVectorsForShares failing{
      {ShareNum(3), {{{0, 4, Bytes("SLOT")}}, {{0, Bytes("X")}}, std::nullopt}}};
  r = run(io, mut::read_test_write_chunks(client, kIndex, kEnabler, kRenew, kCancel, failing,
                                          {{5, 4}}));
  EXPECT_FALSE(r.applied);
  // Reads are answered even when the test fails: four bytes from offset 5 of "slot data" are
  // "data".
  EXPECT_EQ(r.read_data.at(ShareNum(3)), ReadData{Bytes("data")});
  EXPECT_EQ(run(io, mut::read_share_chunk(client, kIndex, ShareNum(3), 0, 4)), Bytes("slot"));
  EXPECT_EQ(run(io, mut::list_shares(client, kIndex)), shares({3}));
  try {
    // A wrong write enabler is a 401 exception, unlike a failed test vector, which is a normal
    // answer with `applied` false.
    run(io, mut::read_test_write_chunks(client, kIndex, WriteEnablerSecret(Bytes(32, 'x')), kRenew,
                                        kCancel, write, {}));
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 401);
  }
}

TEST_F(HttpClientTest, TheVersionAcceptsUnknownSpaceAndGainsTheClientsFlags) {
  StorageServerOptions options;
  options.disk_stats = util::unknown_disk_stats();
  start(std::move(options));
  VersionMessage v = run(io, general::get_version(client));
  const Value& protocol = *v.find(Value(Bytes(STORAGE_PROTOCOL_V1)));
  // Tag 2 is CBOR's positive bignum. With the disk statistics unknown the server sends the space
  // in that form, and the client's schema check has to let it through.
  EXPECT_TRUE(protocol.find(Value("available-space"_b))->is_tag(2));
  for (std::string_view flag :
       {"tolerates-immutable-read-overrun", "delete-mutable-shares-with-zero-length-writev",
        "fills-holes-with-zero-bytes", "prevents-read-past-end-of-share-data"})
    EXPECT_EQ(*protocol.find(Value(Bytes(flag))), Value(true)) << flag;
  // The four flags above and three other entries: the flags join the server's own map and do not
  // replace it.
  EXPECT_EQ(protocol.size(), 7u);
}

TEST_F(HttpClientTest, AnExpiredSelfSignedCertificateWithThePinnedKeyIsAccepted) {
  // Offsets in seconds: the certificate became valid ten days ago and ended one day ago. Only its
  // key is compared with the pin, so the dates must not matter.
  start({}, platform::web::testing::make_certificate(-10 * 86400, -86400));
  VersionMessage v = run(io, general::get_version(client));
  EXPECT_NE(v.find(Value("application-version"_b)), nullptr);
}

// A TLS listener with a key other than the pinned one, recording every
// byte of application data it receives.
TEST_F(HttpClientTest, NothingIsSentToAServerWithAnotherKey) {
  // The real server is started only for its address, whose pin the listener below cannot match.
  start();
  auto other = platform::web::testing::make_certificate();
  namespace ssl = asio::ssl;
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(other.certificate_pem));
  ctx.use_private_key(asio::buffer(other.private_key_pem), ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string received;
  bool ended = false;
  auto listen = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    ssl::stream<tcp::socket> stream(std::move(s), ctx);
    // as_tuple hands the error back as a value. A client that breaks off the handshake therefore
    // does not end this coroutine by an exception, and `ended` is set on every such path.
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    std::string chunk(4096, '\0');
    while (!hec) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      received.append(chunk.data(), n);
    }
    ended = true;
  };
  // `listen` is a named local because a coroutine lambda reads its captures from the closure
  // object, which has to outlive the coroutine.
  asio::co_spawn(io, listen(), [](std::exception_ptr) {});
  // The real server's address, pointed at the impostor's port.
  std::string nurl = server->nurl;
  // Only the port changes; the pin stays that of the real server, so the client connects to the
  // listener while expecting another key.
  nurl.replace(nurl.find(std::to_string(server->port())), std::to_string(server->port()).size(),
               std::to_string(acceptor.local_endpoint().port()));
  auto impostor = factory.create_storage_client(nurl, clock);
  EXPECT_THROW(run(io, general::get_version(impostor)), platform::web::CertificateRefused);
  // Wait for the listener to finish before looking at `received`; otherwise it could be empty
  // merely because nothing had been read yet.
  EXPECT_TRUE(platform::rpc::testing::spin_until(io, [&] { return ended; }));
  EXPECT_EQ(received, "");
}

TEST(HttpClientAnswers, MalformedAnswersFailWithTheirOwnErrors) {
  platform::testing::TempDir dir;
  auto cert = platform::web::testing::make_certificate();
  platform::testing::write_file(dir / "cert.pem", cert.certificate_pem);
  platform::testing::write_file(dir / "key.pem", cert.private_key_pem);
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  platform::web::testing::ChildProcess server(
      io, {"/usr/bin/python3",
           (platform::testing::source_dir() /
            "src/orvanta/storage/http_testdata/misbehaving_https_server.py")
               .string(),
           (dir / "cert.pem").string(), (dir / "key.pem").string()});
  // The child prints the port it listens on as its first line, so reading it also waits for the
  // server to come up.
  std::string port = server.read_line();
  StorageClientFactory factory(std::string("tcp"), nullptr);
  auto client = factory.create_storage_client(
      fmt::format("pb://{}@127.0.0.1:{}/swiss#v=1", platform::web::spki_pin(cert.spki_der), port),
      clock);
  // All these reads ask for the same 10 bytes; the share number alone selects which wrong answer
  // the server gives.
  auto read = [&](int share) {
    return imm::read_share_chunk(client, kIndex, ShareNum(share), 0, 10);
  };

  struct Case {
    const char* name;
    // An awaitable does not start until it is awaited, so the cases can be listed first and run
    // one by one in the loop below. This works because the calls hold their client by value.
    asio::awaitable<std::string> op;
    std::string type, text;
  };
  // Drops the result so that operations of different types fit the one type in Case. `op` is taken
  // by value and so lives in the coroutine's own frame.
  auto ignore = [](auto op) -> asio::awaitable<std::string> {
    co_await std::move(op);
    co_return "";
  };
  std::vector<Case> cases;
  // MalformedAnswer keeps the type name of its base class, which is why these cases report
  // "ValueError".
  cases.push_back({"extra bytes", ignore(read(1)), "ValueError", "Response length was too long"});
  std::string bad_range = "Content-Range was missing, invalid, or in format we don't support";
  cases.push_back({"no Content-Range", ignore(read(2)), "ValueError", bad_range});
  cases.push_back({"wrong type", ignore(read(3)), "ValueError",
                   "Content-type was wrong: text/html, should be application/octet-stream"});
  cases.push_back(
      {"longer range", ignore(read(4)), "ValueError", "Server sent more than we asked for?!"});
  // A short answer is fine at the end of a share, but then Content-Range has to say so. Here the
  // header announces 10 bytes and only 5 arrive.
  cases.push_back(
      {"fewer bytes", ignore(read(5)), "ValueError",
       "Length of response sent from server (5) didn't match Content-Range header (10)"});
  cases.push_back({"range elsewhere", ignore(read(6)), "ValueError", bad_range});
  // The status is -1 because the answer was not of the expected kind at all, and the final None
  // says that no body was kept.
  cases.push_back({"not CBOR", ignore(general::get_version(client)),
                   "orvanta.storage.http_client.ClientException",
                   "(-1, \"Server didn't send CBOR, content type is text/html\", None)"});
  cases.push_back({"oversize CBOR", ignore(imm::list_shares(client, kIndex)), "ValueError",
                   "Response length was too long"});
  // Tag 258 marks a set in CBOR. A bare array with the same numbers is still refused, because the
  // body is checked against the schema before it is decoded.
  cases.push_back({"off schema", ignore(mut::list_shares(client, kIndex)),
                   "platform.cddl.schema.ValidationError",
                   "at top level: expected tag 258, got array"});
  cases.push_back({"long advisory answer",
                   ignore(imm::advise_corrupt_share(client, kIndex, ShareNum(0), "bad")),
                   "ValueError", "Response length was too long"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An awaitable can only be moved and is awaited once, so each case is used up here.
    auto [type, text] = failure_of(io, std::move(c.op));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(text, c.text);
  }
  // An error answer keeps its status and the start of its body.
  try {
    run(io, general::add_or_renew_lease(client, kIndex, kRenew, kCancel));
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 500);
  }
  try {
    run(io, imm::abort_upload(client, kIndex, ShareNum(0), kUpload));
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 500);
    // ASSERT ends the test when there is no body, since the next line dereferences it. The size
    // equals MAX_ERROR_BODY, so a longer error body is cut there.
    ASSERT_TRUE(e.body());
    EXPECT_EQ(e.body()->size(), 10000u);
  }
}

// Reaches every place through direct TCP, recording the hints it was given.
class RecordingHandler final : public platform::rpc::ConnectionHintHandler {
 public:
  asio::awaitable<platform::rpc::SocketPtr> connect(std::string hint,
                                                    std::function<void(std::string)>) override {
    hints.push_back(hint);
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    // The host in the hint is ignored: every connection goes to `port` on loopback, so a made-up
    // onion name still reaches the test server.
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             asio::use_awaitable);
    co_return std::make_unique<platform::rpc::Socket>(std::move(s));
  }
  std::string describe() const override { return "tor"; }
  std::vector<std::string> hints;
  uint16_t port = 0;
};

TEST_F(HttpClientTest, TheConnectionHandlerIsChosenByAddressAndConfiguration) {
  start();
  auto tor = std::make_shared<RecordingHandler>();
  tor->port = server->port();
  std::string onion = server->nurl;
  onion.replace(0, 2, "pb+tor");
  onion.replace(onion.find("127.0.0.1"), 9, "abc.onion");

  StorageClientFactory direct(std::string("tcp"), tor);
  run(io, general::get_version(direct.create_storage_client(onion, clock)));
  // An onion address uses the Tor handler although "tcp" hints are set to go direct. The hint has
  // the form "tor:host:port".
  EXPECT_EQ(tor->hints, std::vector<std::string>{fmt::format("tor:abc.onion:{}", server->port())});
  run(io, general::get_version(direct.create_storage_client(server->nurl, clock)));
  // The count stays at 1, which shows that the plain address did not pass through the Tor handler.
  EXPECT_EQ(tor->hints.size(), 1u);

  StorageClientFactory through_tor(std::string("tor"), tor);
  run(io, general::get_version(through_tor.create_storage_client(server->nurl, clock)));
  // With "tor" named for "tcp" hints, even a plain "pb" address goes through the handler.
  EXPECT_EQ(tor->hints.size(), 2u);

  // An unknown name and a disabled handler both fail while the client is being made, before any
  // connection, even though a Tor handler is available. The missing name is shown as "None".
  for (std::optional<std::string> handler :
       {std::optional<std::string>("i2p"), std::optional<std::string>()}) {
    StorageClientFactory other(handler, tor);
    try {
      other.create_storage_client(server->nurl, clock);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unsupported tcp connection handler: " + handler.value_or("None"));
    }
  }
}

// Tor's side of a "tor" hint: SOCKS5 to a proxy, as the Tor provider's
// handler does it.
class SocksHandler final : public platform::rpc::ConnectionHintHandler {
 public:
  SocksHandler(platform::clock::Clock& clock, uint16_t proxy) : clock_(clock), proxy_(proxy) {}
  asio::awaitable<platform::rpc::SocketPtr> connect(std::string hint,
                                                    std::function<void(std::string)>) override {
    // For "tor:abc.onion:3457" the last colon is at 13, so the host is the 9 characters from 4 and
    // the port is the text from 14.
    std::string host = hint.substr(4, hint.rfind(':') - 4);
    auto port = static_cast<uint16_t>(std::stoi(hint.substr(hint.rfind(':') + 1)));
    tcp::socket s = co_await platform::tor::socks5_connect(clock_, "127.0.0.1", proxy_, host, port);
    co_return std::make_unique<platform::rpc::Socket>(std::move(s));
  }
  std::string describe() const override { return "tor"; }

 private:
  platform::clock::Clock& clock_;
  uint16_t proxy_;
};

TEST_F(HttpClientTest, OnionAddressesGoThroughSocks) {
  start();
  platform::testing::TempDir socks_dir;
  std::filesystem::path portfile = socks_dir / "port", requests = socks_dir / "requests";
  platform::web::testing::ChildProcess socks(
      io,
      {"/usr/bin/python3",
       (platform::testing::source_dir() / "src/orvanta/util/testdata/socks5_standin.py").string(),
       portfile.string(), requests.string()});
  // The file exists before its content does, so wait until it is also non-empty; reading it
  // earlier could give std::stoi an empty string.
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] {
    return std::filesystem::exists(portfile) && std::filesystem::file_size(portfile) > 0;
  }));
  auto proxy = static_cast<uint16_t>(std::stoi(platform::testing::read_file(portfile)));
  std::string onion = server->nurl;
  onion.replace(0, 2, "pb+tor");
  onion.replace(onion.find("127.0.0.1"), 9, "abc.onion");
  StorageClientFactory through_tor(std::string("tcp"),
                                   std::make_shared<SocksHandler>(clock, proxy));
  VersionMessage v = run(io, general::get_version(through_tor.create_storage_client(onion, clock)));
  EXPECT_NE(v.find(Value("application-version"_b)), nullptr);
  // The proxy must have been given the onion name itself, not a resolved address, and exactly
  // once.
  EXPECT_EQ(platform::testing::read_file(requests), fmt::format("abc.onion:{}\n", server->port()));
}

TEST(Nurls, OnlyVersionOneStorageAddressesParse) {
  // 32 bytes is the length of a SHA-256 hash, which a pin has to encode.
  std::string pin = platform::web::base64url_encode_unpadded(Bytes(32, 1));
  Nurl n = parse_nurl("pb+tor://" + pin + "@abc.onion:3457/swiss#v=1");
  EXPECT_EQ(n.scheme, "pb+tor");
  EXPECT_EQ(n.pin, pin);
  EXPECT_EQ(n.host, "abc.onion");
  EXPECT_EQ(n.port, 3457);
  EXPECT_EQ(n.swissnum, "swiss");
  // Each address breaks the format somewhere: another or no version, a foreign scheme, an empty
  // pin, a missing or zero port, an empty swissnum or one with a slash, and a pin with base64
  // padding.
  for (const std::string& bad :
       std::vector<std::string>{"pb://" + pin + "@h:1/swiss#v=2", "pb://" + pin + "@h:1/swiss",
                                "https://" + pin + "@h:1/swiss#v=1",
                                std::string("pb://@h:1/swiss#v=1x"), "pb://" + pin + "@h/swiss#v=1",
                                "pb://" + pin + "@h:0/swiss#v=1", "pb://" + pin + "@h:1/#v=1",
                                "pb://" + pin + "@h:1/a/b#v=1", "pb://" + pin + "=@h:1/swiss#v=1"})
    EXPECT_THROW(parse_nurl(bad), ValueError) << bad;
}

}  // namespace http_client_test
}  // namespace orvanta::storage
