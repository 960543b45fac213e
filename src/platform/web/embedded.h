// Files compiled into the program (cmake/embed.cmake), served as children
// of a resource.
//
//   namespace embedded { std::span<const platform::web::EmbeddedFile> static_files(); }
//   add_embedded_children(*root, embedded::static_files());
#pragma once

#include <span>
#include <string_view>

namespace platform::web {

class Resource;

struct EmbeddedFile {
  std::string_view name;  // relative path, such as "css/site.css"
  std::string_view data;
};

// Every file becomes a child of `parent` under its name, served with the
// type mime_for gives; a name with '/' makes the directories between.
void add_embedded_children(Resource& parent, std::span<const EmbeddedFile> files);

}  // namespace platform::web
