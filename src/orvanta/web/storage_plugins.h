// The mount point of storage plug-ins' web resources, /storage-plugins/.
// The node is asked for the plug-ins' resources once, at the first request
// below it; a name no enabled plug-in has is 404 and makes nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/web/resource.h"

namespace orvanta::web {

using PluginResources = std::map<std::string, std::shared_ptr<platform::web::Resource>>;

class StoragePlugins : public platform::web::Resource {
 public:
  explicit StoragePlugins(std::function<PluginResources()> get_resources)
      : get_resources_(std::move(get_resources)) {}

  boost::asio::awaitable<std::shared_ptr<platform::web::Resource>> get_child(
      std::string_view name, platform::web::SiteRequest& req) override;

 private:
  std::function<PluginResources()> get_resources_;
  std::optional<PluginResources> resources_;
};

}  // namespace orvanta::web
