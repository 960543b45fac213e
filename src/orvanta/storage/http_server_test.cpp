// The HTTP storage server on a loopback HTTPS port, driven by an outside
// client (python3 with ssl, http.client and cbor2).
#include "orvanta/storage/http_server.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/base32.h"
#include "platform/clock/clock.h"
#include "platform/testing/hex.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/base64.h"
#include "platform/web/server.h"
#include "platform/web/test_support.h"
#include "platform/web/tls.h"

namespace orvanta::storage {
namespace http_server_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using platform::cbor::Value;
using platform::testing::hex;
using platform::web::base64_encode;
using ::testing::HasSubstr;

const Bytes& kSwissnum = testing::kTestSwissnum;
const Bytes kIndex(16, 0x5a);
// Lease secrets must be 32 bytes long for the server to accept them, and so must the write enabler
// below. The upload secret has another length on purpose, as the protocol leaves that open.
const Bytes kRenew(32, 'r');
const Bytes kCancel(32, 'c');
const Bytes kUpload(20, 'u');
const Bytes kEnabler(32, 'w');

// JSON has no byte strings, sets or maps with other than text keys, so requests and answers spell
// them as objects with one "$" name, which the client script translates.
Json jbytes(BytesView b) { return {{"$bytes", hex(b)}}; }
Json jset(std::vector<int> items) { return {{"$set", items}}; }

std::string si_text(BytesView si) { return std::string(util::si_b2a(si).as_chars()); }

// Files (or open descriptors) that live in `dir`.
size_t entries_in(const fs::path& dir) {
  // Walks the directory afresh at each call and throws if it does not exist, so a mistyped path
  // fails the test instead of counting as empty.
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
// Finds files that have no name left: on Linux the link of an open descriptor still shows the old
// path of an unlinked file, with a suffix. Counting directory entries alone would miss a leaked
// spool file.
size_t open_files_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(fd.path(), ec);
    // A descriptor can be closed between the listing and the lookup, the listing's own among them,
    // so a failed lookup is skipped.
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

// Runs a real server and a child process as its client, so requests cross TLS and HTTP parsing
// instead of calling handle() directly. Tests mix such requests with direct looks at `storage` and
// `http`.
class HttpStorageTest : public ::testing::Test {
 protected:
  // Each test calls this itself, as the first step or once its options are ready, because the
  // options must be known when the server is built. The client comes last, since it needs the port
  // the server got.
  void start(StorageServerOptions storage_options = {}, HTTPServerOptions http_options = {}) {
    server.emplace(io, clock, dir.path(), std::move(storage_options), std::move(http_options));
    storage = server->storage;
    http = server->http;
    web = server->web;
    client.emplace(
        io, std::vector<std::string>{"/usr/bin/python3",
                                     (platform::testing::source_dir() /
                                      "src/orvanta/storage/http_testdata/cbor_https_client.py")
                                         .string(),
                                     std::to_string(server->port())});
  }

  // One line of JSON goes out and one comes back, in lockstep, so the request must not contain a
  // raw line break; dump() without an indent gives none. An "error" member is a failure of the
  // client itself, not an HTTP refusal.
  Json send(const Json& request) {
    client->write(request.dump() + "\n");
    Json answer = Json::parse(client->read_line());
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    return answer;
  }

  // The Authorization header and one X-Quarn-Authorization header per
  // (kind, secret).
  static Json headers(std::vector<std::pair<std::string, Bytes>> secrets = {}) {
    // Json::array is spelled out because a plain braced list of string pairs would become an
    // object. The headers must be a list of pairs to carry the same name several times.
    Json h = Json::array({{"Authorization", "Quarn-Vesk " + base64_encode(kSwissnum)}});
    for (const auto& [kind, value] : secrets)
      h.push_back({"X-Quarn-Authorization", kind + " " + base64_encode(value)});
    return h;
  }
  // Takes the list by value, so a shared base list can be extended for one case without changing
  // it for the next.
  static Json with(Json h, const std::string& name, Json value) {
    h.push_back({name, std::move(value)});
    return h;
  }

  Json get(const std::string& path, Json h = headers()) {
    return send({{"method", "GET"}, {"path", path}, {"headers", std::move(h)}});
  }
  Json allocate(BytesView si, std::vector<int> shares, uint64_t size,
                const Bytes& upload = kUpload) {
    return send({{"method", "POST"},
                 {"path", "/storage/v1/immutable/" + si_text(si)},
                 {"headers", headers({{"lease-renew-secret", kRenew},
                                      {"lease-cancel-secret", kCancel},
                                      {"upload-secret", upload}})},
                 {"cbor", {{"share-numbers", jset(std::move(shares))}, {"allocated-size", size}}}});
  }
  Json patch(int share, uint64_t first, const Bytes& data, const Bytes& upload = kUpload) {
    return send({{"method", "PATCH"},
                 {"path", fmt::format("/storage/v1/immutable/{}/{}", si_text(kIndex), share)},
                 {"headers", with(headers({{"upload-secret", upload}}), "Content-Range",
                                  fmt::format("bytes {}-{}/*", first, first + data.size() - 1))},
                 {"body_hex", hex(data)}});
  }
  Json read_test_write(Json vectors, Json read_vector = Json::array(),
                       const Bytes& enabler = kEnabler) {
    return send({{"method", "POST"},
                 {"path", "/storage/v1/mutable/" + si_text(kIndex) + "/read-test-write"},
                 {"headers", headers({{"write-enabler", enabler},
                                      {"lease-renew-secret", kRenew},
                                      {"lease-cancel-secret", kCancel}})},
                 {"cbor", {{"test-write-vectors", vectors}, {"read-vector", read_vector}}}});
  }
  // Names are compared exactly and are given in lower case here. The marker for an absent header
  // keeps it apart from one that is present but empty.
  static std::string header(const Json& answer, const std::string& name) {
    for (const auto& h : answer["headers"])
      if (h[0] == name) return h[1];
    return "<none>";
  }
  // The client passes bodies as hex, so bytes that are not text survive the trip through JSON.
  static std::string body(const Json& answer) {
    return std::string(platform::testing::unhex(answer["body_hex"].get<std::string>()).as_chars());
  }

  // The order of the members matters: they are destroyed from the last to the first, so the client
  // and the server go before the clock, the io_context and the directory they were built on.
  platform::testing::TempDir dir;
  asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  std::shared_ptr<StorageServer> storage;
  std::shared_ptr<HTTPServer> http;
  std::shared_ptr<platform::web::Server> web;
  std::optional<testing::LoopbackHttpStorage> server;
  std::optional<platform::web::testing::ChildProcess> client;
};

TEST_F(HttpStorageTest, TheSwissnumIsCheckedBeforeAnySecretHeader) {
  start();
  // This header alone would give 400. Sending it along with a wrong Authorization shows by the 401
  // that the swissnum is looked at first.
  Json bad_secret = Json::array({"X-Quarn-Authorization", "no-such-kind AAAA"});
  struct Case {
    const char* name;
    Json headers;
    int status;
    std::string body;
  } cases[] = {
      {"missing", Json::array({bad_secret}), 401, "Wrong Authorization header"},
      {"another swissnum",
       Json::array({{"Authorization", "Quarn-Vesk " + base64_encode("other"_b)}, bad_secret}), 401,
       "Wrong Authorization header"},
      {"another scheme",
       Json::array({{"Authorization", "Basic " + base64_encode(kSwissnum)}, bad_secret}), 401,
       "Wrong Authorization header"},
      {"not text", Json::array({{"Authorization", jbytes("Quarn-Vesk \xff\xfe"_b)}}), 400,
       "Bad Authorization header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = send({{"method", "POST"},
                   {"path", "/storage/v1/immutable/" + si_text(kIndex)},
                   {"headers", c.headers}});
    EXPECT_EQ(a["status"], c.status);
    EXPECT_EQ(body(a), c.body);
    // A refusal's text comes without a Content-Type.
    EXPECT_EQ(header(a, "content-type"), "<none>");
  }
  // The same server accepts the right swissnum, so the refusals above come from the headers and
  // not from a broken setup.
  EXPECT_EQ(get("/storage/v1/version")["status"], 200);
}

TEST_F(HttpStorageTest, SecretHeadersMustNameExactlyTheRoutesSecrets) {
  start();
  auto post = [&](Json h) {
    return send({{"method", "POST"},
                 {"path", "/storage/v1/immutable/" + si_text(kIndex)},
                 {"headers", std::move(h)},
                 {"cbor", {{"share-numbers", jset({0})}, {"allocated-size", 10}}}});
  };
  // The kinds are listed in the server's fixed order, not in the order of the headers. The
  // repeated upload secret in the first case is therefore named once, and the missing cancel
  // secret still shows.
  std::string expected = "Expected ['lease-renew-secret', 'lease-cancel-secret', 'upload-secret']";
  struct Case {
    const char* name;
    Json headers;
    std::string body;
  } cases[] = {
      {"upload twice, no cancel",
       headers({{"lease-renew-secret", kRenew},
                {"upload-secret", kUpload},
                {"upload-secret", kUpload}}),
       expected + " in X-Quarn-Authorization headers, got ['lease-renew-secret', 'upload-secret']"},
      {"one too many",
       headers({{"lease-renew-secret", kRenew},
                {"lease-cancel-secret", kCancel},
                {"upload-secret", kUpload},
                {"write-enabler", kEnabler}}),
       expected + " in X-Quarn-Authorization headers, got ['lease-renew-secret', "
                  "'lease-cancel-secret', 'upload-secret', 'write-enabler']"},
      {"unknown kind",
       with(headers(), "X-Quarn-Authorization", "renew-secret " + base64_encode(kRenew)),
       "Bad X-Quarn-Authorization header values"},
      {"no value", with(headers(), "X-Quarn-Authorization", "upload-secret"),
       "Bad X-Quarn-Authorization header values"},
      {"not base64", with(headers(), "X-Quarn-Authorization", "upload-secret ***"),
       "Bad X-Quarn-Authorization header values"},
      {"short lease secret", headers({{"lease-cancel-secret", Bytes(16, 'c')}}),
       "Lease secrets must be 32 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = post(c.headers);
    EXPECT_EQ(a["status"], 400);
    EXPECT_EQ(body(a), c.body);
    // Error texts may name kinds of secrets but must not echo a value that the client sent.
    EXPECT_THAT(body(a), Not(HasSubstr(base64_encode(kRenew))));
  }
  // The body in these requests is valid, so an allocation here would mean that the secrets were
  // checked too late.
  EXPECT_EQ(storage->open_writer_count(), 0u);

  // A kind given twice keeps its last value: the upload is the second secret's.
  Json a = post(headers({{"lease-renew-secret", kRenew},
                         {"lease-cancel-secret", kCancel},
                         {"upload-secret", "first"_b},
                         {"upload-secret", kUpload}}));
  EXPECT_EQ(a["status"], 200);
  // The wrong secret is tried while the upload is still open. After the next line completes the
  // share, the table entry is gone and the answer would be 404 for either secret.
  EXPECT_EQ(patch(0, 0, Bytes(10, 'x'), "first"_b)["status"], 401);
  EXPECT_EQ(patch(0, 0, Bytes(10, 'x'))["status"], 201);
}

TEST_F(HttpStorageTest, AnImmutableShareIsUploadedInPatchesAndReadInRanges) {
  start();
  Json a = allocate(kIndex, {0, 1}, 150);
  EXPECT_EQ(a["status"], 200);
  // An ordered Json compares members in sequence, so expected answers have to list them in the
  // order in which they arrive.
  EXPECT_EQ(a["cbor"], (Json{{"already-have", jset({})}, {"allocated", jset({0, 1})}}));
  EXPECT_EQ(http->uploads().size(), 2u);

  Bytes data;
  // Each of the 150 bytes has a different value, so a piece stored or read at a wrong offset
  // cannot go unnoticed.
  for (int i = 0; i < 150; ++i) data.push_back(static_cast<uint8_t>(i));
  Json first = patch(0, 0, data.substr(0, 100));
  EXPECT_EQ(first["status"], 200);
  // The inner braces make a list with one range in it. Bytes 0-99 of 150 have arrived, which
  // leaves the half-open range from 100 to 150.
  EXPECT_EQ(first["cbor"], (Json{{"required", {{{"begin", 100}, {"end", 150}}}}}));
  EXPECT_EQ(patch(0, 50, Bytes(10, 0xee))["status"], 409);      // differs from what is there
  // A client that repeats a PATCH after a lost answer must succeed, so an overlap is a conflict
  // only when the bytes differ.
  EXPECT_EQ(patch(0, 50, data.substr(50, 10))["status"], 200);  // the same bytes again
  // The refused data is the correct rest of the share. The 201 below, from the same bytes under
  // the right secret, shows that the upload was still open.
  EXPECT_EQ(patch(0, 100, data.substr(100), "wrong"_b)["status"], 401);
  Json last = patch(0, 100, data.substr(100));
  EXPECT_EQ(last["status"], 201);
  EXPECT_EQ(last["cbor"], (Json{{"required", Json::array()}}));
  EXPECT_EQ(http->uploads().size(), 1u);  // share 0 closed and left the table
  // Once closed, a share cannot be reached by PATCH at all, even with bytes equal to what it
  // holds.
  EXPECT_EQ(patch(0, 0, data.substr(0, 1))["status"], 404);

  std::string share0 = fmt::format("/storage/v1/immutable/{}/0", si_text(kIndex));
  // Share 1 is allocated but unfinished, so it is not listed.
  EXPECT_EQ(get("/storage/v1/immutable/" + si_text(kIndex) + "/shares")["cbor"], jset({0}));
  Json whole = get(share0);
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(header(whole, "content-type"), "application/octet-stream");
  EXPECT_EQ(body(whole), data.as_chars());

  // The share has 150 bytes. A range that ends past it is clipped, one that starts at 150 has
  // nothing to give and is 204, and the open-ended, suffix and multi-part forms are not supported
  // and give 416.
  struct RangeCase {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  } ranges[] = {
      {"bytes=100-199", 206, "bytes 100-149/*", std::string(data.substr(100).as_chars())},
      {"bytes=10-19", 206, "bytes 10-19/*", std::string(data.substr(10, 10).as_chars())},
      {"bytes=150-160", 204, "<none>", ""},
      {"bytes=0-", 416, "<none>", ""},
      {"bytes=-100", 416, "<none>", ""},
      {"bytes=0-1,5-6", 416, "<none>", ""},
      {"items=0-1", 416, "<none>", ""},
  };
  for (const RangeCase& r : ranges) {
    SCOPED_TRACE(r.range);
    Json a2 = get(share0, with(headers(), "Range", r.range));
    EXPECT_EQ(a2["status"], r.status);
    EXPECT_EQ(header(a2, "content-range"), r.content_range);
    EXPECT_EQ(body(a2), r.body);
  }
  // An upload in progress cannot be read; it is answered like a share that does not exist.
  EXPECT_EQ(get(fmt::format("/storage/v1/immutable/{}/1", si_text(kIndex)))["status"], 404);

  // Aborts: a stored share is 405, an upload in progress goes, then 404.
  auto abort = [&](int share, const Bytes& upload = kUpload) {
    return send({{"method", "PUT"},
                 {"path", fmt::format("/storage/v1/immutable/{}/{}/abort", si_text(kIndex), share)},
                 {"headers", headers({{"upload-secret", upload}})}})["status"];
  };
  EXPECT_EQ(abort(0), 405);
  // A wrong secret must leave the upload alone, which the success of the next abort confirms.
  EXPECT_EQ(abort(1, "wrong"_b), 401);
  EXPECT_EQ(abort(1), 200);
  // After the abort neither a table entry nor a stored share is left, so a second abort finds
  // nothing.
  EXPECT_EQ(abort(1), 404);
  EXPECT_EQ(http->uploads().size(), 0u);
  EXPECT_EQ(storage->open_writer_count(), 0u);
}

// A read names one share: the numbers around a missing one are served, and
// a share removed between two reads (as an expired lease removes it) is
// missing from the next.
TEST_F(HttpStorageTest, AReadOfOneShareNumberFindsThatShareAlone) {
  start();
  // Four bytes per share let one PATCH complete each, and number 1 is left out to make the gap.
  allocate(kIndex, {0, 2}, 4);
  EXPECT_EQ(patch(0, 0, "zero"_b)["status"], 201);
  EXPECT_EQ(patch(2, 0, "two!"_b)["status"], 201);
  // Without a range the header is not sent at all, so the whole share comes back with 200 and not
  // 206.
  auto read = [&](int n, const char* range = nullptr) {
    Json h = range ? with(headers(), "Range", range) : headers();
    return get(fmt::format("/storage/v1/immutable/{}/{}", si_text(kIndex), n), h);
  };
  struct Case {
    int share;
    int status;
    std::string body;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.share);
      Json a = read(c.share);
      EXPECT_EQ(a["status"], c.status);
      EXPECT_EQ(body(a), c.body);
    }
  };
  check({{0, 200, "zero"}, {1, 404, ""}, {2, 200, "two!"}, {3, 404, ""}});
  const std::string si = si_text(kIndex);
  // Removes the file behind the server's back. On disk, shares lie under the first two characters
  // of the index, then the full index, then the share number. The next read must look at the disk
  // again and not rely on an earlier one.
  fs::remove(fs::path(storage->sharedir()) / si.substr(0, 2) / si / "2");
  check({{0, 200, "zero"}, {1, 404, ""}, {2, 404, ""}});
  // Bytes 1 and 2 of "zero" are "er", so the surviving share also still serves ranges.
  Json part = read(0, "bytes=1-2");
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(body(part), "er");
}

TEST_F(HttpStorageTest, PatchRefusalsAndShortBodies) {
  start();
  allocate(kIndex, {3}, 100);
  std::string path = fmt::format("/storage/v1/immutable/{}/3", si_text(kIndex));
  // In turn: no header at all, no total part, another unit, a reversed range, and a total given as
  // a number smaller than the range.
  for (const char* range : {"", "bytes 0-9", "items 0-9/*", "bytes 9-0/*", "bytes 0-9/5"}) {
    SCOPED_TRACE(range);
    Json h = headers({{"upload-secret", kUpload}});
    if (*range) h = with(h, "Content-Range", range);
    // The upload exists and the secret is right, so the 416 can come only from the range.
    Json a = send({{"method", "PATCH"}, {"path", path}, {"headers", h}, {"body_hex", "00"}});
    EXPECT_EQ(a["status"], 416);
    EXPECT_EQ(body(a), "");
  }
  // Another storage index has no upload.
  Json other = send(
      {{"method", "PATCH"},
       {"path", fmt::format("/storage/v1/immutable/{}/3", si_text(Bytes(16, 1)))},
       {"headers", with(headers({{"upload-secret", kUpload}}), "Content-Range", "bytes 0-0/*")},
       {"body_hex", "00"}});
  // The share number and the secret match an upload, but the index does not, so the lookup must go
  // by both keys.
  EXPECT_EQ(other["status"], 404);

  // A body shorter than its range fails after writing what came.
  Json shorter = send(
      {{"method", "PATCH"},
       {"path", path},
       {"headers", with(headers({{"upload-secret", kUpload}}), "Content-Range", "bytes 0-99/*")},
       {"body_fill", {7, 40}}});
  EXPECT_EQ(shorter["status"], 500);
  Json rest = patch(3, 40, Bytes(10, 7));
  // The second PATCH wrote 40-49. That the gap starts at 50 and not at 0 shows that the 40 bytes
  // of the failed request were kept.
  EXPECT_EQ(rest["cbor"], (Json{{"required", {{{"begin", 50}, {"end", 100}}}}}));
}

TEST_F(HttpStorageTest, CborBodiesAreCheckedBeforeAnythingHappens) {
  start();
  std::string path = "/storage/v1/immutable/" + si_text(kIndex);
  Json secrets = headers({{"lease-renew-secret", kRenew},
                          {"lease-cancel-secret", kCancel},
                          {"upload-secret", kUpload}});
  // A valid body, used in the cases where only a header is wrong, so that nothing else can explain
  // the refusal.
  Json good = {{"share-numbers", jset({1})}, {"allocated-size", 10}};
  struct Case {
    const char* name;
    Json request;
    int status;
    std::string body;
  } cases[] = {
      {"not CBOR",
       {{"headers", with(secrets, "Content-Type", "text/plain")}, {"cbor", good}},
       415,
       ""},
      {"too long", {{"headers", secrets}, {"body_fill", {0, 8193}}}, 413, ""},
      {"off schema",
       {{"headers", secrets}, {"cbor", {{"share-numbers", {1}}, {"allocated-size", 10}}}},
       400,
       "at .share-numbers: expected tag 258, got array"},
      {"share number 256",
       {{"headers", secrets}, {"cbor", {{"share-numbers", jset({256})}, {"allocated-size", 10}}}},
       400,
       "at .share-numbers[0]: expected 0..255, got 256"},
      {"not CBOR at all", {{"headers", secrets}, {"body_hex", "ff"}}, 400, ""},
      {"any type accepted", {{"headers", with(secrets, "Accept", "*/*")}, {"cbor", good}}, 406, ""},
  };
  // The long body is one byte over the limit of 8192. A lone 0xff is a CBOR break code and no
  // item, so decoding fails, while the two schema cases decode well and fail only in the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = c.request;
    r["method"] = "POST";
    r["path"] = path;
    Json a = send(r);
    EXPECT_EQ(a["status"], c.status);
    // An empty expected text means that the case does not check the body; the wording of a
    // decoder's message is left open.
    if (!c.body.empty()) {
      EXPECT_EQ(body(a), c.body);
    }
  }
  // None of the refused requests may have reserved a share, including the 406 case, whose body was
  // good.
  EXPECT_EQ(storage->open_writer_count(), 0u);

  // The type has to be named outright, alone or in a list. The wildcard on its own is refused
  // below, although it would normally cover CBOR.
  for (const char* accept :
       {"application/cbor", "text/html;q=0.5, application/cbor", "application/cbor, */*"}) {
    SCOPED_TRACE(accept);
    EXPECT_EQ(get("/storage/v1/version", with(headers(), "Accept", accept))["status"], 200);
  }
  EXPECT_EQ(get("/storage/v1/version", with(headers(), "Accept", "*/*"))["status"], 406);
}

TEST_F(HttpStorageTest, PathsThatDoNotMatchAreNotFound) {
  start();
  // The text has 26 characters, which hold 130 bits for the 128 of the index. Cutting it to 25
  // makes it too short, and the spare two bits are why some last characters are not canonical.
  std::string si = si_text(kIndex);
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/storage/v1/nothing", 404},
      {"GET", "/storage/v2/version", 404},
      {"POST", "/storage/v1/version", 405},
      {"DELETE", "/storage/v1/immutable/" + si + "/0", 405},
      {"GET", "/storage/v1/immutable/" + si.substr(0, 25) + "/shares", 404},
      {"GET", "/storage/v1/immutable/" + si.substr(0, 25) + "A/shares", 404},
      // The last character carries bits past the 16 bytes: not canonical.
      {"GET", "/storage/v1/immutable/" + si.substr(0, 25) + "b/shares", 404},
      {"GET", "/storage/v1/immutable/" + si + "/256", 404},
      {"GET", "/storage/v1/immutable/" + si + "/-1", 404},
      {"GET", "/storage/v1/immutable/" + si + "/0", 404},  // matches; no such share
      {"GET", "/storage/v1/immutable/" + si + "/shares", 200},
  };
  // 405 means that the path fits a route under another method, and 404 that no route takes it. The
  // last two cases differ because a missing share is an error while an empty list is a proper
  // answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(send({{"method", c.method}, {"path", c.path}, {"headers", headers()}})["status"],
              c.status);
  }
}

TEST_F(HttpStorageTest, TheVersionHoldsOnlyTheProtocolLimitsAndUnknownSpaceIsABigInteger) {
  StorageServerOptions options;
  options.disk_stats = util::unknown_disk_stats();
  start(std::move(options));
  Json a = get("/storage/v1/version");
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(header(a, "content-type"), "application/cbor");
  Json space = {{"$int", "18446744073709551616"}};
  // The keys are byte strings, so the maps need the "$map" form. Comparing the complete answer
  // also proves that no further entry of the server's own version map is sent.
  Json expected = {
      {"$map",
       {{jbytes(Bytes(STORAGE_PROTOCOL_V1)),
         {{"$map",
           {{jbytes("maximum-immutable-share-size"_b), space},
            {jbytes("maximum-mutable-share-size"_b), 69105000000000000},
            {jbytes("available-space"_b), space}}}}},
        {jbytes("application-version"_b),
         jbytes(storage->get_version().find(Value("application-version"_b))->as_bytes())}}}};
  EXPECT_EQ(a["cbor"], expected);
}

TEST_F(HttpStorageTest, LeasesAndCorruptionAdvisories) {
  start();
  auto lease = [&](BytesView si, const Bytes& renew) {
    return send(
        {{"method", "PUT"},
         {"path", "/storage/v1/lease/" + si_text(si)},
         {"headers", headers({{"lease-renew-secret", renew}, {"lease-cancel-secret", kCancel}})}});
  };
  // There are no shares under the index yet, so there is nothing to put a lease on.
  EXPECT_EQ(lease(kIndex, kRenew)["status"], 404);
  allocate(kIndex, {0}, 10);
  patch(0, 0, Bytes(10, 'z'));
  // A renew secret other than the one used for the allocation adds a lease instead of renewing the
  // existing one, which gives the two leases counted below.
  Json renewed = lease(kIndex, Bytes(32, 'R'));
  EXPECT_EQ(renewed["status"], 204);
  EXPECT_EQ(body(renewed), "");
  // Reads the share file itself, since the protocol has no route that shows leases.
  auto shares = storage->get_shares(StorageIndex(kIndex));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(ShareFile(shares[0].second).get_leases().size(), 2u);

  auto corrupt = [&](const std::string& kind, int share, Json body) {
    return send(
        {{"method", "POST"},
         {"path", fmt::format("/storage/v1/{}/{}/{}/corrupt", kind, si_text(kIndex), share)},
         {"headers", headers()},
         {"cbor", std::move(body)}})["status"];
  };
  // Unknown shares are refused before the body is looked at.
  EXPECT_EQ(corrupt("immutable", 5, 17), 404);
  EXPECT_EQ(corrupt("mutable", 1, 17), 404);
  // The schema demands a reason that is not empty. The refusal must leave no advisory file, which
  // the count on the next line checks.
  EXPECT_EQ(corrupt("immutable", 0, {{"reason", ""}}), 400);
  EXPECT_EQ(entries_in(storage->corruption_advisory_dir()), 0u);
  EXPECT_EQ(corrupt("immutable", 0, {{"reason", "bad hash"}}), 200);
  EXPECT_EQ(entries_in(storage->corruption_advisory_dir()), 1u);
}

TEST_F(HttpStorageTest, MutableSlotsAreWrittenTestedAndRead) {
  start();
  // The keys of this map are share numbers, so it needs the "$map" form. There are no tests to
  // pass, and the null new-length asks for no change of length.
  Json write = {{"$map",
                 {{2,
                   {{"test", Json::array()},
                    {"write", {{{"offset", 0}, {"data", jbytes("hello world"_b)}}}},
                    {"new-length", nullptr}}}}}};
  Json a = read_test_write(write, {{{"offset", 0}, {"size", 5}}});
  EXPECT_EQ(a["status"], 200);
  // The slot did not exist when the reads were made, so there is no share to report even though
  // the write went through.
  EXPECT_EQ(a["cbor"], (Json{{"success", true}, {"data", Json::object()}}));

  // The slot holds "hello", so the test against "jello" fails and the write of "HELLO" must be
  // dropped.
  Json failing = {{"$map",
                   {{2,
                     {{"test", {{{"offset", 0}, {"size", 5}, {"specimen", jbytes("jello"_b)}}}},
                      {"write", {{{"offset", 0}, {"data", jbytes("HELLO"_b)}}}},
                      {"new-length", nullptr}}}}}};
  Json f = read_test_write(failing, {{{"offset", 6}, {"size", 5}}});
  // The reads are answered although the test failed: five bytes from offset 6 of "hello world" are
  // "world".
  EXPECT_EQ(f["cbor"],
            (Json{{"success", false}, {"data", {{"$map", {{2, {jbytes("world"_b)}}}}}}}));
  // This enabler has the right length but other bytes, so the refusal comes from the comparison
  // with the slot's own and not from the length check.
  EXPECT_EQ(read_test_write(write, Json::array(), Bytes(32, 'x'))["status"], 401);

  std::string share2 = fmt::format("/storage/v1/mutable/{}/2", si_text(kIndex));
  Json whole = get(share2);
  EXPECT_EQ(whole["status"], 200);
  // The text in small letters proves that neither the failed test nor the wrong enabler changed
  // the slot.
  EXPECT_EQ(body(whole), "hello world");
  // The share has 11 bytes, so a range up to 100 is clipped to end at byte 10.
  Json part = get(share2, with(headers(), "Range", "bytes=6-100"));
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(header(part, "content-range"), "bytes 6-10/*");
  EXPECT_EQ(body(part), "world");
  EXPECT_EQ(get(fmt::format("/storage/v1/mutable/{}/3", si_text(kIndex)))["status"], 404);
  EXPECT_EQ(get("/storage/v1/mutable/" + si_text(kIndex) + "/shares")["cbor"], jset({2}));
}

TEST_F(HttpStorageTest, RangesAtTheLargest64BitValuesNeitherWrapNorLoseData) {
  start();
  allocate(kIndex, {0, 1}, 20);
  Bytes data("0123456789abcdefghij"_b);
  ASSERT_EQ(patch(0, 0, data)["status"], 201);
  Json write = {{"$map",
                 {{2,
                   {{"test", Json::array()},
                    {"write", {{{"offset", 0}, {"data", jbytes(data)}}}},
                    {"new-length", nullptr}}}}}};
  // A mutable slot lives under a storage index of its own.
  const Bytes slot_index(16, 0x33);
  // Sent by hand because the helper for this request works only on kIndex, which holds the
  // immutable shares in this test.
  ASSERT_EQ(
      send({{"method", "POST"},
            {"path", "/storage/v1/mutable/" + si_text(slot_index) + "/read-test-write"},
            {"headers", headers({{"write-enabler", kEnabler},
                                 {"lease-renew-secret", kRenew},
                                 {"lease-cancel-secret", kCancel}})},
            {"cbor", {{"test-write-vectors", write}, {"read-vector", Json::array()}}}})["status"],
      200);

  // The largest last position is 2^64 - 1, where last + 1 would wrap to 0 and make the range look
  // empty. One more no longer fits 64 bits and is refused as malformed with 416, while a start
  // past the share gives 204.
  struct RangeCase {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  } ranges[] = {
      {"bytes=0-18446744073709551615", 206, "bytes 0-19/*", "0123456789abcdefghij"},
      {"bytes=0-18446744073709551614", 206, "bytes 0-19/*", "0123456789abcdefghij"},
      {"bytes=19-18446744073709551615", 206, "bytes 19-19/*", "j"},
      {"bytes=9223372036854775807-18446744073709551615", 204, "<none>", ""},
      {"bytes=18446744073709551615-18446744073709551615", 204, "<none>", ""},
      {"bytes=0-18446744073709551616", 416, "<none>", ""},
  };
  // Both kinds of share hold the same 20 bytes, so one table of expectations serves for both.
  for (const char* kind : {"immutable", "mutable"}) {
    std::string path = *kind == 'i' ? fmt::format("/storage/v1/immutable/{}/0", si_text(kIndex))
                                    : fmt::format("/storage/v1/mutable/{}/2", si_text(slot_index));
    for (const RangeCase& r : ranges) {
      SCOPED_TRACE(std::string(kind) + " " + r.range);
      Json a = get(path, with(headers(), "Range", r.range));
      EXPECT_EQ(a["status"], r.status);
      EXPECT_EQ(header(a, "content-range"), r.content_range);
      EXPECT_EQ(body(a), r.body);
    }
  }

  // A write range past the largest share is refused before anything is
  // written, however its length would wrap.
  std::string share1 = fmt::format("/storage/v1/immutable/{}/1", si_text(kIndex));
  // The first range has a length that wraps to 0, so no data would be expected at all. The last
  // one ends just one past the largest signed 64-bit value and is short, so only the check of its
  // end can refuse it.
  for (const char* range : {"bytes 0-18446744073709551615/*", "bytes 1-18446744073709551615/*",
                            "bytes 18446744073709551615-18446744073709551615/*",
                            "bytes 9223372036854775807-9223372036854775808/*"}) {
    SCOPED_TRACE(range);
    Json a = send({{"method", "PATCH"},
                   {"path", share1},
                   {"headers", with(headers({{"upload-secret", kUpload}}), "Content-Range", range)},
                   {"body_hex", hex(data)}});
    EXPECT_EQ(a["status"], 500);
  }
  // One good byte is accepted and the gap starts at 1, so the refused requests wrote nothing and
  // left the upload usable.
  EXPECT_EQ(patch(1, 0, data.substr(0, 1))["cbor"],
            (Json{{"required", {{{"begin", 1}, {"end", 20}}}}}));
}

TEST_F(HttpStorageTest, LargeBodiesAreSpooledAndLeaveNothingBehind) {
  fs::path spool = dir / "spool";
  fs::create_directories(spool);
  StorageServerOptions storage_options;
  // Fixes the free space at 1 MiB, so that the refusal for lack of space below does not depend on
  // the disk of the machine running the test.
  storage_options.disk_stats = [](const std::string&, uint64_t) {
    return std::optional<util::DiskStats>(util::DiskStats{1 << 30, 1 << 20, 1 << 20, 0, 1 << 20});
  };
  HTTPServerOptions options;
  options.spool_dir = spool;
  // A low threshold makes bodies of a few hundred kilobytes take the spooled path.
  options.spool_threshold = 4096;
  start(std::move(storage_options), options);

  Bytes data(300000, 'm');
  Json write = {{"$map",
                 {{0,
                   {{"test", Json::array()},
                    {"write", {{{"offset", 0}, {"data", jbytes(data)}}}},
                    {"new-length", nullptr}}}}}};
  EXPECT_EQ(read_test_write(write)["cbor"]["success"], true);
  // The length is asked of the storage server directly, which shows that all 300000 bytes came
  // through the spool file.
  EXPECT_EQ(storage->get_mutable_share_length(StorageIndex(kIndex), ShareNum(0)), data.size());
  EXPECT_EQ(entries_in(spool), 0u);
  // Both counts are needed: an unlinked file has no directory entry but would still take up space
  // while a descriptor is open.
  EXPECT_EQ(open_files_in(spool), 0u);

  Json rtw_headers = headers({{"write-enabler", kEnabler},
                              {"lease-renew-secret", kRenew},
                              {"lease-cancel-secret", kCancel}});
  std::string path = "/storage/v1/mutable/" + si_text(kIndex) + "/read-test-write";
  // More than the disk holds: refused before the body is read (none of it
  // is ever sent).
  Json big = send({{"method", "POST"},
                   {"path", path},
                   {"headers", rtw_headers},
                   {"body_hex", ""},
                   {"send_length", (1 << 20) + 1}});
  EXPECT_EQ(big["status"], 413);

  // A client that hangs up in the middle of a spooled body.
  send({{"method", "POST"},
        {"path", path},
        {"headers", rtw_headers},
        {"body_fill", {0, 100000}},
        {"send_length", 500000},
        {"hang_up", true}});
  // The server learns of the hang-up only while the loop runs, so the loop is turned until the
  // connection is gone. Counting files earlier could see a request that is still being torn down.
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return web->connection_count() == 0; }));
  EXPECT_EQ(entries_in(spool), 0u);
  EXPECT_EQ(open_files_in(spool), 0u);
}

}  // namespace http_server_test
}  // namespace orvanta::storage
