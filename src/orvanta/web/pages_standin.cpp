// Stand-ins for the informational pages until they exist: each answers 404.
// Remove this file with their arrival.
#include "orvanta/web/pages.h"

namespace orvanta::web {

namespace {
// The renderer yields a resource instead of text, so the 404 answer is the one of
// platform::web::not_found_resource().
RenderFn not_found_renderer() {
  return [](QuarnVeskRequest&) -> boost::asio::awaitable<RenderResult> {
    co_return RenderResult(platform::web::not_found_resource());
  };
}
}  // namespace

// The client is not locked here, so the answer is the same whether or not it still lives.
RenderFn welcome_html_renderer(std::weak_ptr<Client>, NowFn) { return not_found_renderer(); }
RenderFn welcome_json_renderer(std::weak_ptr<Client>, NowFn) { return not_found_renderer(); }

std::shared_ptr<Resource> make_status_resource(std::weak_ptr<Client>, NowFn) {
  return platform::web::not_found_resource();
}
std::shared_ptr<Resource> make_statistics_resource(std::weak_ptr<Client>, NowFn) {
  return platform::web::not_found_resource();
}
// Null makes Root::get_child give the same result for this name as for an unknown one.
std::shared_ptr<Resource> make_helper_status_resource(const std::shared_ptr<Client>&, NowFn) {
  return nullptr;
}
std::shared_ptr<Resource> make_storage_status_resource(const std::shared_ptr<Client>&, NowFn) {
  return nullptr;
}

}  // namespace orvanta::web
