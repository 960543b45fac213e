// The resource of a node of the grid, as /uri/<cap> and directory paths
// reach it.
//
//   auto r = make_handler_for(client->create_node_from_uri(cap), client);
//   auto child = make_handler_for(node, client, dirnode, "name.txt");
//
// A file node gets a FileNodeHandler, a directory node a directory
// resource, anything else the resource of an unknown node.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvanta/interfaces.h"
#include "platform/web/resource.h"

namespace orvanta {
class Client;
}

namespace orvanta::web {

using ClientPtr = std::shared_ptr<Client>;

// `parent` and `name` are set when the node was reached through a
// directory; both are empty for a node reached by capability.
std::shared_ptr<platform::web::Resource> make_handler_for(
    NodePtr node, ClientPtr client, DirectoryNodePtr parent = nullptr,
    std::optional<std::string> name = std::nullopt);

// The resources of directory nodes and of nodes of unknown kind, which
// make_handler_for hands out.
std::shared_ptr<platform::web::Resource> make_directory_handler(DirectoryNodePtr node,
                                                                ClientPtr client,
                                                                DirectoryNodePtr parent,
                                                                std::optional<std::string> name);
std::shared_ptr<platform::web::Resource> make_unknown_handler(NodePtr node, ClientPtr client,
                                                              DirectoryNodePtr parent,
                                                              std::optional<std::string> name);

}  // namespace orvanta::web
