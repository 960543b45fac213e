/*
 * Picks the web resource for a node by the interface it implements at run time, asking for a file
 * first and a directory second. Both casts copy the shared pointer, so `node` is still intact for
 * the last branch, which also receives a null node.
 */
#include "orvanta/web/handlers.h"

#include "orvanta/web/filenode.h"

namespace orvanta::web {

std::shared_ptr<platform::web::Resource> make_handler_for(NodePtr node, ClientPtr client,
                                                          DirectoryNodePtr parent,
                                                          std::optional<std::string> name) {
  if (auto file = std::dynamic_pointer_cast<IFileNode>(node))
    return std::make_shared<FileNodeHandler>(std::move(client), std::move(file), std::move(parent),
                                             std::move(name));
  if (auto dir = std::dynamic_pointer_cast<IDirectoryNode>(node))
    return make_directory_handler(std::move(dir), std::move(client), std::move(parent),
                                  std::move(name));
  return make_unknown_handler(std::move(node), std::move(client), std::move(parent),
                              std::move(name));
}

}  // namespace orvanta::web
