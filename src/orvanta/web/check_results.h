// The answers of a check: the result resources of checking one object, of
// checking and repairing it, and of a literal object that has nothing to
// check, each as a page or (output=json) as the JSON document the command
// line reads.
//
//   auto r = co_await checkable->check(monitor, verify, add_lease);
//   co_return r ? make_check_results_renderer(client, r)
//               : make_literal_check_results_renderer(client);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orvanta/interfaces.h"
#include "orvanta/web/common.h"
#include "orvanta/web/handlers.h"
#include "platform/web/html.h"

namespace orvanta::web {

// {"storage-index", "summary", "results": {...}}; for no result (a literal
// object) {"storage-index": "", "results": {"healthy": true}}.
JsonValue json_check_results(const ICheckResults* r);
// {"storage-index", "repair-attempted", "repair-successful",
// "pre-repair-results", "post-repair-results"}; for no result
// {"storage-index": "", "repair-attempted": false}.
JsonValue json_check_and_repair_results(const ICheckAndRepairResults* r);

std::shared_ptr<Resource> make_literal_check_results_renderer(ClientPtr client);
std::shared_ptr<Resource> make_check_results_renderer(ClientPtr client,
                                                      std::shared_ptr<ICheckResults> results);
// `results` may be null (a literal object asked to repair).
std::shared_ptr<Resource> make_check_and_repair_results_renderer(
    ClientPtr client, std::shared_ptr<ICheckAndRepairResults> results);

// The result resource of a deep check (or, with `repair`, of a deep check
// and repair) running under `monitor` and registered as operation `handle`:
// the page, or JSON (output=json), of the results so far, and below it
// /<base32 storage index> the result of that one object (404 "No detailed
// results for SI ..." when none was checked).
std::shared_ptr<Resource> make_deep_check_results_renderer(std::weak_ptr<Client> client,
                                                           MonitorPtr monitor, bool repair,
                                                           std::string handle = {});
// The deep-check JSON documents of the results so far; `finished` as given.
JsonValue json_deep_check_results(const IDeepCheckResults& r, bool finished);
JsonValue json_deep_check_and_repair_results(const IDeepCheckAndRepairResults& r, bool finished);

// The page templates of check results and of the information page, by
// file name ("info.xhtml").
const platform::web::html::Template& check_page_template(std::string_view name);

// The check arguments of a request: verify=, repair=, add-lease= (each
// false when absent).
struct CheckFlags {
  bool verify = false;
  bool repair = false;
  bool add_lease = false;
};
CheckFlags check_flags(const QuarnVeskRequest& req);

// POST t=check on `node`: checks it (verify=, add-lease=), or checks and
// repairs it (repair=), and gives the result resource.
boost::asio::awaitable<RenderResult> check_node(QuarnVeskRequest& req, ClientPtr client,
                                                NodePtr node);

}  // namespace orvanta::web
