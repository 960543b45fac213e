// Stand-ins for the resources of directories and unknown nodes until those
// exist: every request to them is 404. Remove this file with their arrival.
#include "orvanta/web/handlers.h"

namespace orvanta::web {

std::shared_ptr<platform::web::Resource> make_directory_handler(DirectoryNodePtr, ClientPtr,
                                                                DirectoryNodePtr,
                                                                std::optional<std::string>) {
  return platform::web::not_found_resource();
}

std::shared_ptr<platform::web::Resource> make_unknown_handler(NodePtr, ClientPtr, DirectoryNodePtr,
                                                              std::optional<std::string>) {
  return platform::web::not_found_resource();
}

}  // namespace orvanta::web
