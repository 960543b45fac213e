// The node's informational pages that the root mounts: its own page, the
// status and statistics pages, the upload helper's page and the storage
// server's page.
#pragma once

#include <functional>
#include <memory>

#include "orvanta/web/common.h"

namespace orvanta {
class Client;
}

namespace orvanta::web {

// Seconds since the epoch, as the pages show "now".
using NowFn = std::function<double()>;

// The renderers of the root's own page: "HTML" (t empty) and "JSON".
RenderFn welcome_html_renderer(std::weak_ptr<Client> client, NowFn now);
RenderFn welcome_json_renderer(std::weak_ptr<Client> client, NowFn now);

// /status, over the client's history.
std::shared_ptr<Resource> make_status_resource(std::weak_ptr<Client> client, NowFn now);
// /statistics, over the client's statistics provider.
std::shared_ptr<Resource> make_statistics_resource(std::weak_ptr<Client> client, NowFn now);
// /helper_status: null when the node has no upload helper.
std::shared_ptr<Resource> make_helper_status_resource(const std::shared_ptr<Client>& client,
                                                      NowFn now);
// /storage: null when the node runs no storage server.
std::shared_ptr<Resource> make_storage_status_resource(const std::shared_ptr<Client>& client,
                                                       NowFn now);

}  // namespace orvanta::web
