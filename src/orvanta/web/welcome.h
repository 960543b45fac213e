// The welcome page at the root of a client node's gateway, and its JSON
// form, which tells the folder daemon how many storage servers are
// connected.
//
//   WelcomeSource src;                      // what the node shows of itself
//   src.storage_broker = client->get_storage_broker();
//   ...
//   JsonValue j = welcome_json(src);
//   std::string page = welcome_html(src, clock.now());
//
// Every text that comes from a peer or from configuration (nicknames,
// versions, connection hints, status texts) is escaped; the helper's
// reference URL is shown only up to its last "/".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/web/common.h"

namespace orvanta::introducer {
class IIntroducerClient;
}
namespace orvanta {
class StatsProvider;
}

namespace orvanta::web {

struct WelcomeSource {
  std::string nickname;
  // The node's public-key string without "pub-", and the base32 of its
  // remote-object endpoint's id.
  std::string long_nodeid;
  std::string tubid;
  std::vector<std::shared_ptr<introducer::IIntroducerClient>> introducer_clients;
  std::shared_ptr<IStorageBroker> storage_broker;
  // "storage_server.*" and "chk_upload_helper.*" figures come from here.
  std::shared_ptr<StatsProvider> stats_provider;
  bool has_uploader = false;
  std::optional<std::string> helper_furl;
  // Whether the uploader holds a connection to its helper.
  std::function<bool()> helper_connected;
};

// "pb://abc@host/[censored]" for "pb://abc@host/secret"; "None" for none.
std::string helper_furl_prefix(const std::optional<std::string>& furl);

// {"introducers": {"statuses": [...]}, "servers": [...]}.
JsonValue welcome_json(const WelcomeSource& source);
// The text of welcome_json(source) as the JSON answer gives it (one blank
// per level, a final line break), written without building the value.
std::string welcome_json_text(const WelcomeSource& source);
// The welcome page rendered at time `now` (seconds since the epoch).
std::string welcome_html(const WelcomeSource& source, double now);

// The root's HTML and JSON renders over `source` (read anew per request).
RenderFn render_welcome_html(std::function<WelcomeSource()> source, std::function<double()> now);
RenderFn render_welcome_json(std::function<WelcomeSource()> source);

}  // namespace orvanta::web
