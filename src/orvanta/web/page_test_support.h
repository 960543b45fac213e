// For tests of the gateway's pages: a server record whose every figure the
// test sets, and a site on loopback that answers through curl.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/connection_status.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/jsonutil.h"
#include "platform/web/test_support.h"

namespace orvanta::web::testing {

// One byte string answers for the server id, both seeds, the write enabler seed and the tub id, so
// a test picks one value and can predict all five. The version, announcement and status are public
// fields read at each call, so a test can change them between two renderings.
class FakeServer : public IServer {
 public:
  explicit FakeServer(Bytes serverid, std::string nickname = "nick")
      : serverid_(std::move(serverid)), nickname_(std::move(nickname)) {}

  std::string get_nickname() const override { return nickname_; }
  // Base32 carries five bits per character, so eight characters cover the first five bytes of the
  // id. Test ids that agree in those five bytes get the same short name.
  std::string get_name() const override { return get_longname().substr(0, 8); }
  std::string get_longname() const override { return to_text(util::b2a(serverid_)); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  StorageServerPtr get_storage_server() const override { return nullptr; }
  ServerId get_serverid() const override { return ServerId(serverid_); }
  Bytes get_permutation_seed() const override { return serverid_; }
  Bytes get_lease_seed() const override { return serverid_; }
  Bytes get_foolscap_write_enabler_seed() const override { return serverid_; }
  Bytes get_tubid() const override { return serverid_; }
  std::optional<VersionMessage> get_version() const override { return version; }
  JsonValue get_announcement() const override { return announcement; }
  ConnectionStatusPtr get_connection_status() const override { return status; }
  // Follows the status field, and a status set to null counts as not connected.
  bool is_connected() const override { return status && status->connected(); }
  void on_status_changed(std::function<void(IServer&)>) override {}
  void stop_connecting() override {}
  void try_to_connect() override {}

  std::optional<VersionMessage> version;
  JsonValue announcement = JsonValue::object();
  ConnectionStatusPtr status = ConnectionStatus::unstarted();

 private:
  Bytes serverid_;
  std::string nickname_;
};

// A site on loopback whose answers are fetched with curl.
class PageSite : public platform::web::testing::SiteOnLoopback {
 public:
  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
  };

  // The answer to `path`, with extra curl arguments.
  Answer fetch(const std::string& path, std::vector<std::string> extra = {}) {
    // Listening waits for the first fetch, so a test can still mount its resources on the root
    // before it. It must come before the next line, which reads `base`.
    if (!listener) listen();
    // With -i curl prints the status line and headers ahead of the body, which the split below
    // relies on.
    std::vector<std::string> args = {"-i", base + path};
    args.insert(args.end(), extra.begin(), extra.end());
    auto [rc, out] = curl(args);
    EXPECT_EQ(rc, 0) << out;
    Answer a;
    // The first blank line ends the headers. Without one, the whole output counts as head and the
    // body stays empty.
    size_t end = out.find("\r\n\r\n");
    std::string head = out.substr(0, end);
    a.body = end == std::string::npos ? "" : out.substr(end + 4);
    // In "HTTP/1.1 200 OK" nine characters precede the code, so three characters from index 9 give
    // "200". A head too short for that leaves the status at 0.
    if (head.size() > 12) a.status = std::stoi(head.substr(9, 3));
    // The search runs on a lowered copy, so the header name matches in any case. Lowering keeps
    // the length, so the offset also holds in `head`, from which the value is cut with its case
    // intact.
    size_t ct = ascii_lower(head).find("\r\ncontent-type: ");
    if (ct != std::string::npos) {
      // 16 is the length of the searched text: two for the line break, fourteen for the name,
      // colon and space.
      size_t from = ct + 16, to = head.find("\r\n", from);
      // When this is the last header no line break follows it, and npos as the length takes the
      // rest.
      a.content_type = head.substr(from, to == std::string::npos ? to : to - from);
    }
    return a;
  }

  JsonValue fetch_json(const std::string& path) {
    Answer a = fetch(path);
    // A wrong status marks the test as failed but does not stop it, so the body is still parsed.
    EXPECT_EQ(a.status, 200) << a.body;
    return util::jsonutil::loads(a.body);
  }

 private:
  static std::string ascii_lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
};

}  // namespace orvanta::web::testing
