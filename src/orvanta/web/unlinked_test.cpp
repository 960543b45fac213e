#include "orvanta/web/unlinked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvanta/immutable/upload.h"
#include "orvanta/testing/grid.h"
#include "platform/web/spool.h"

namespace orvanta::web {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// A server known only by its name.
class NamedServer final : public orvanta::testing::ConnectedServer {
 public:
  explicit NamedServer(std::string name) : name_(std::move(name)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  StorageServerPtr get_storage_server() const override { return nullptr; }
  // Ids, seeds and tub id are the bytes of the name, so servers with different names have
  // different ids and no key material has to be made up.
  ServerId get_serverid() const override { return ServerId(Bytes(name_)); }
  Bytes get_permutation_seed() const override { return Bytes(name_); }
  Bytes get_lease_seed() const override { return Bytes(name_); }
  Bytes get_foolscap_write_enabler_seed() const override { return Bytes(name_); }
  Bytes get_tubid() const override { return Bytes(name_); }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }

 private:
  std::string name_;
};

std::string render(UploadResultsPage& page) {
  platform::web::Request http;
  http.method = "POST";
  http.target = "/uri";
  QuarnVeskRequest req(http, std::make_shared<platform::web::BodyFile>(Bytes()), 0);
  asio::io_context io;
  // co_spawn only queues the coroutine; run() then executes it on this thread and returns when no
  // work is left. Calling get() before run() would block for ever, as no other thread drives the
  // loop.
  auto done = asio::co_spawn(io, page.render(req), asio::use_future);
  io.run();
  RenderResult result = done.get();
  EXPECT_EQ(req.response_headers.get("Content-Type"), "text/html; charset=utf-8");
  return std::get<std::string>(result);
}

TEST(UploadResultsPage, ShowsTheResultsWithEveryPeerTextEscaped) {
  auto evil = std::make_shared<NamedServer>("<b>evil</b>");
  auto plain = std::make_shared<NamedServer>("plain");
  auto results = std::make_shared<immutable::UploadResults>();
  // The slash and angle brackets need two treatments: percent-encoding inside the href, where "/"
  // becomes %2F, and HTML escaping in the visible text, where "/" stays and "<" becomes &lt;.
  results->uri = Bytes("URI:CHK:ab/c<d>:3:10:2000000");
  results->file_size = 2000000;
  results->pushed_shares = 3;
  results->preexisting_shares = 1;
  results->sharemap[ShareNum(0)] = {evil, plain};
  results->sharemap[ShareNum(1)] = {plain};
  results->servermap = {{evil, {ShareNum(0)}}, {plain, {ShareNum(0), ShareNum(1)}}};
  results->timings = {{"total", 1.0}, {"cumulative_encoding", 0.5}, {"cumulative_sending", 1.5}};
  UploadResultsPage page(results);
  std::string html = render(page);

  EXPECT_THAT(html, Not(HasSubstr("<b>evil")));
  EXPECT_THAT(html, Not(HasSubstr("c<d>")));
  EXPECT_THAT(html, HasSubstr("done!"));
  EXPECT_THAT(html, HasSubstr("0 -&gt; placed on [&lt;b&gt;evil&lt;/b&gt;, plain]"));
  EXPECT_THAT(html, HasSubstr("1 -&gt; placed on [plain]"));
  EXPECT_THAT(html, HasSubstr("[&lt;b&gt;evil&lt;/b&gt;] got share: #0"));
  EXPECT_THAT(html, HasSubstr("[plain] got shares: #0,#1"));
  EXPECT_THAT(html, HasSubstr("<a href=\"/uri/URI%3ACHK%3Aab%2Fc%3Cd%3E%3A3%3A10%3A2000000\">"
                              "/uri/URI:CHK:ab/c&lt;d&gt;:3:10:2000000</a>"));

  platform::web::html::Slots slots = page.slots();
  // at() throws on a slot that was never filled and std::get throws on one that holds something
  // other than plain text, so either mistake fails the test.
  auto text = [&](const char* name) { return std::get<std::string>(slots.values().at(name)); };
  EXPECT_EQ(text("pushed_shares"), "3");
  EXPECT_EQ(text("preexisting_shares"), "1");
  EXPECT_EQ(text("file_size"), "2000000");
  EXPECT_EQ(text("time_total"), "1.00s");
  // Rates are the file size over the matching time: 2000000 bytes in 1.0 s give 2.00MBps, in 0.5 s
  // 4.00MBps, in 1.5 s 1.33MBps.
  EXPECT_EQ(text("rate_total"), "2.00MBps");
  EXPECT_EQ(text("rate_encode"), "4.00MBps");
  EXPECT_EQ(text("rate_push"), "1.33MBps");
  // Encoding and pushing are summed, 0.5 + 1.5 = 2.0 s, giving exactly 1000000 bytes a second,
  // which still prints in kBps.
  EXPECT_EQ(text("rate_encode_and_push"), "1000.0kBps");
  // Timings the upload did not have stay empty.
  EXPECT_EQ(text("time_contacting_helper"), "");
  EXPECT_EQ(text("rate_ciphertext_fetch"), "");
}

TEST(UploadResultsPage, NoSharesShowNone) {
  auto results = std::make_shared<immutable::UploadResults>();
  results->uri = Bytes("URI:LIT:nbswy3dp");
  results->file_size = 5;
  UploadResultsPage page(results);
  std::string html = render(page);
  EXPECT_THAT(html, HasSubstr("Sharemap: None"));
  EXPECT_THAT(html, HasSubstr("Servermap: None"));
}

}  // namespace
}  // namespace orvanta::web
