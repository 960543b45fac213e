#include "orvanta/web/storage_plugins.h"

#include "orvanta/web/common.h"

namespace orvanta::web {

boost::asio::awaitable<std::shared_ptr<platform::web::Resource>> StoragePlugins::get_child(
    std::string_view name, platform::web::SiteRequest& req) {
  std::string key(name);
  // A named function object: a temporary inside the co_await would be
  // destroyed twice by the compiler.
  ChildLookup lookup = [this,
                        key]() -> boost::asio::awaitable<std::shared_ptr<platform::web::Resource>> {
    if (!resources_) resources_ = get_resources_ ? get_resources_() : PluginResources{};
    auto it = resources_->find(key);
    if (it == resources_->end()) co_return nullptr;
    put_child(key, it->second);
    co_return it->second;
  };
  co_return co_await exception_to_child(req, name, "StoragePlugins.getChild", std::move(lookup));
}

}  // namespace orvanta::web
