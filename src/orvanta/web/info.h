// The information page of any node (t=info, or no t at all): its type,
// storage index, size and capabilities, a raw-data link, and the forms
// that check it, overwrite a writeable mutable file and start the deep
// operations of a directory.
//
//   co_return make_more_info(node, client);  // from a node's GET t=info
#pragma once

#include <memory>

#include "orvanta/interfaces.h"
#include "orvanta/web/common.h"
#include "orvanta/web/handlers.h"

namespace orvanta::web {

std::shared_ptr<Resource> make_more_info(NodePtr node, ClientPtr client);

}  // namespace orvanta::web
