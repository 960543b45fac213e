/*
 * Turns a flat list of named byte ranges into a tree of resources under a given parent. The path
 * in a name decides where the file hangs, and its last segment becomes a leaf that answers GET
 * with the bytes and a type derived from the name.
 */
#include "platform/web/embedded.h"

#include "platform/web/resource.h"
#include "platform/web/static.h"

namespace platform::web {

namespace asio = boost::asio;

namespace {

class EmbeddedResource : public Resource {
 public:
  explicit EmbeddedResource(EmbeddedFile file) : file_(file) {
    handle("GET", [this](SiteRequest&) -> asio::awaitable<RenderResult> {
      MimeType type = mime_for(file_.name);
      Response res = Response::with_body(200, type.type, Bytes(file_.data));
      if (type.encoding) res.headers.add("Content-Encoding", *type.encoding);
      co_return res;
    });
  }

 private:
  EmbeddedFile file_;
};

}  // namespace

void add_embedded_children(Resource& parent, std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& f : files) {
    Resource* dir = &parent;
    std::string_view rest = f.name;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      std::string segment(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      // A directory made for an earlier file is reused: "css/a.css" creates "css", and "css/b.css"
      // then finds it here. Putting a fresh one each time would replace the first and lose its
      // files.
      std::shared_ptr<Resource> next = dir->static_child(segment);
      if (!next) {
        next = std::make_shared<Resource>();
        dir->put_child(segment, next);
      }
      dir = next.get();
    }
    dir->put_child(std::string(rest), std::make_shared<EmbeddedResource>(f));
  }
}

}  // namespace platform::web
