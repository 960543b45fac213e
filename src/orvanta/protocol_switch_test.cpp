/*
 * Tests the switch through real loopback sockets, with one io_context that the test itself runs
 * and a manual clock for the time-outs. The fixture starts a tub with the switch installed, and
 * the tests that need HTTPS call add_storage() to get a storage server and its addresses. Outside
 * programs, curl and openssl, check the TLS side independently, while a second Tub acts as the
 * remote-object client. storage_nurls() is tested alone with a table of locations.
 */
#include "orvanta/protocol_switch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "orvanta/storage/server.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/base64.h"
#include "platform/web/test_support.h"
#include "platform/web/tls.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using platform::rpc::Tub;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;
using platform::web::testing::run_program;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

const Bytes kSwissnum("tfmyzu7nllo6bkrfaxw2stbcatzvthuj");

class ProtocolSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tub = std::make_shared<Tub>(io.get_executor(), &clock);
    // Port 0 lets the system choose a free port, so the location can be set only after listening.
    // The IPv6 hint is there to be skipped by storage_nurls().
    port = tub->listen_on("tcp:0:interface=127.0.0.1");
    tub->set_location(fmt::format("tcp:127.0.0.1:{},tcp:[::1]:{}", port, port));
    object = std::make_shared<platform::rpc::testing::TestServer>(&clock);
    furl = tub->register_reference(object);
    sw = FoolscapOrHttps::install(tub, clock);
    tub->start_service();
  }

  // The client is made only by the tests that need one. Running the loop a little longer gives
  // handlers left over from the stops a chance to finish before the members are destroyed.
  void TearDown() override {
    if (client) run(io, client->stop());
    run(io, tub->stop());
    spin_for(io, 0.02);
  }

  void add_storage() {
    storage = storage::StorageServer::create((dir / "storage").string(),
                                             Nodeid(tub->tub_id_bytes()), clock);
    nurls = sw->add_storage_server(storage, kSwissnum);
  }

  // The blocking connect succeeds without running io, because the kernel completes it from the
  // listen queue; the switch sees the connection when the loop next runs.
  tcp::socket raw_connect() {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  bool closed_by_peer(tcp::socket& s, bool expected) {
    return platform::web::testing::closed_by_peer(io, s, expected);
  }

  // curl's form of the pin: sha256// and the standard base64 of the hash.
  std::string curl_pin(const std::string& nurl) {
    std::string pin = nurl.substr(5, nurl.find('@') - 5);
    return "sha256//" + platform::web::base64_encode(platform::web::base64url_decode_unpadded(pin));
  }

  platform::testing::TempDir dir;
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  std::shared_ptr<Tub> tub;
  std::shared_ptr<Tub> client;
  uint16_t port = 0;
  std::shared_ptr<platform::rpc::testing::TestServer> object;
  std::string furl;
  std::shared_ptr<FoolscapOrHttps> sw;
  std::shared_ptr<storage::StorageServer> storage;
  std::vector<std::string> nurls;
};

TEST_F(ProtocolSwitchTest, RemoteObjectsAndHttpsShareThePort) {
  add_storage();
  // The IPv6 hint gives no address.
  ASSERT_EQ(nurls.size(), 1u);
  std::string pin = platform::web::spki_pin(tub->spki_der());
  EXPECT_EQ(nurls[0], fmt::format("pb://{}@127.0.0.1:{}/{}#v=1", pin, port, kSwissnum.as_chars()));

  client = std::make_shared<Tub>(io.get_executor(), &clock);
  client->start_service();
  auto ref = run(io, client->get_reference(furl));
  EXPECT_EQ(run(io, ref->call_remote("add", 2, 3)).as_int(), 5);

  std::string url = fmt::format("https://127.0.0.1:{}/storage/v1/version", port);
  std::string auth = "Authorization: Quarn-Vesk " + platform::web::base64_encode(kSwissnum);
  // The -k option turns off the certificate chain check, but curl still compares the pinned key,
  // so the pin alone identifies the server. The body is discarded and -w prints the status and
  // content type that are compared below.
  auto [status, out] = run_program(io, {"curl", "-sS", "-k", "--pinnedpubkey", curl_pin(nurls[0]),
                                        "-H", auth, "-H", "Accept: application/cbor", "-o",
                                        "/dev/null", "-w", "%{http_code} %{content_type}", url});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "200 application/cbor");

  // Another key's pin is refused inside the handshake.
  std::string other = platform::web::base64_encode(Bytes(32, 7));
  auto [refused, why] =
      run_program(io, {"curl", "-sS", "-k", "--pinnedpubkey", "sha256//" + other, "-H", auth, url});
  EXPECT_EQ(refused, 90) << why;  // CURLE_SSL_PINNEDPUBKEYNOTMATCH

  // The remote-object connection still works after HTTPS came and went.
  EXPECT_EQ(run(io, ref->call_remote("add", 1, 1)).as_int(), 2);
}

TEST_F(ProtocolSwitchTest, TheServedKeyIsTheOneTheAddressPins) {
  add_storage();
  std::string nurl = nurls.at(0);
  // Recomputes the pin outside the program: take the served certificate, extract its public key in
  // DER form, hash it with SHA-256 and encode it.
  std::string script = fmt::format(
      "openssl s_client -connect 127.0.0.1:{} -servername storage </dev/null 2>/dev/null"
      " | openssl x509 -pubkey -noout | openssl pkey -pubin -outform der"
      " | openssl dgst -sha256 -binary | base64",
      port);
  auto [status, out] = run_program(io, {"/bin/sh", "-c", script});
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(curl_pin(nurl), "sha256//" + out.substr(0, out.find('\n')));
}

TEST_F(ProtocolSwitchTest, ASlowConnectionIsAbortedAfterThirtySeconds) {
  add_storage();
  tcp::socket silent = raw_connect();
  tcp::socket short_one = raw_connect();
  // Five bytes match the start of the prefix but are fewer than 8, so sniff() keeps reading.
  asio::write(short_one, asio::buffer(std::string_view("GET /")));
  // Both are held (their timers run from now).
  ASSERT_TRUE(spin_until(io, [&] { return sw->sniffing_count() == 2; }));
  clock.advance(29.9);
  EXPECT_FALSE(closed_by_peer(silent, false));
  EXPECT_FALSE(closed_by_peer(short_one, false));
  clock.advance(0.1);
  EXPECT_TRUE(closed_by_peer(silent, true));
  EXPECT_TRUE(closed_by_peer(short_one, true));
}

TEST_F(ProtocolSwitchTest, GarbageFailsTheHandshakeAndIsClosed) {
  add_storage();
  tcp::socket s = raw_connect();
  // The first 8 bytes are not the negotiation prefix, so the connection goes to the TLS server,
  // which cannot read them as a handshake.
  asio::write(s, asio::buffer(std::string_view("HELLO THERE\r\n\r\n")));
  EXPECT_TRUE(closed_by_peer(s, true));
  EXPECT_EQ(sw->https_connection_count(), 0u);
}

TEST_F(ProtocolSwitchTest, WithoutAStorageServerHttpsIsRefused) {
  tcp::socket s = raw_connect();
  // The length is given because the literal holds a zero byte, at which a string_view made from
  // the plain literal would stop.
  asio::write(s,
              asio::buffer(std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  EXPECT_TRUE(closed_by_peer(s, true));
  // Remote objects are served all the same.
  client = std::make_shared<Tub>(io.get_executor(), &clock);
  client->start_service();
  EXPECT_EQ(run(io, run(io, client->get_reference(furl))->call_remote("add", 4, 4)).as_int(), 8);
}

// An empty list means that the location yields no address; example.net:80 names no kind, and
// tcp:host has no port.
TEST(StorageNurls, OneAddressPerTcpOrOnionHint) {
  struct Case {
    const char* location;
    std::vector<std::string> nurls;
  } cases[] = {
      {"tcp:example.net:3456", {"pb://PIN@example.net:3456/SWISS#v=1"}},
      {"tcp:10.0.0.1:1,tor:abcdef.onion:3457",
       {"pb://PIN@10.0.0.1:1/SWISS#v=1", "pb+tor://PIN@abcdef.onion:3457/SWISS#v=1"}},
      {"tor:example.com:3457", {}},  // a Tor hint must name an onion
      {"i2p:abc.i2p:3457,example.net:80", {}},
      {"tcp:[::1]:3456,tcp:fe80::1:3456,tcp:h:3", {"pb://PIN@h:3/SWISS#v=1"}},
      {"tcp:host:port,tcp:host", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(storage_nurls(c.location, "PIN", "SWISS"), c.nurls);
  }
}

}  // namespace
}  // namespace orvanta
