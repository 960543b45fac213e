/*
 * Finds page templates among the files embedded in the program, parses each at first use and
 * renders it with the caller's slots. It also holds two helpers for page content, the program's
 * path and a bullet list.
 */
#include "orvanta/web/templates.h"

#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <span>

#include "orvanta/errors.h"
#include "platform/web/embedded.h"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_templates();
}

namespace orvanta::web {

const html::Template& page_template(std::string_view name) {
  // Parsed at first use; every render runs on the loop thread.
  static std::map<std::string, std::unique_ptr<html::Template>, std::less<>> parsed;
  auto it = parsed.find(name);
  if (it != parsed.end()) return *it->second;
  for (const auto& f : embedded::web_templates()) {
    if (f.name != name) continue;
    auto t = std::make_unique<html::Template>(f.data);
    // Entries are never erased and each template has its own heap object, so the returned
    // reference stays valid as the map grows.
    return *parsed.emplace(std::string(name), std::move(t)).first->second;
  }
  throw AssertionError("no template " + std::string(name));
}

std::string render_page(std::string_view name, const html::Slots& slots) {
  return page_template(name).render(slots).str();
}

std::string program_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

html::Markup bullet_list(const std::vector<html::Markup>& items) {
  html::Node ul("ul");
  for (const auto& item : items) ul.add(html::Node("li").add(item));
  return ul.markup();
}

}  // namespace orvanta::web
