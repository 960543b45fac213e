// The gateway's page templates, compiled into the program from
// web/templates/ and parsed once each.
#pragma once

#include <string>
#include <string_view>

#include "platform/web/html.h"

namespace orvanta::web {

namespace html = platform::web::html;

// The parsed template of that file name; AssertionError for an unknown one.
const html::Template& page_template(std::string_view name);

// The page `name` filled with `slots`, as text/html.
std::string render_page(std::string_view name, const html::Slots& slots);

// Where the running program was loaded from ("?" when unknown).
std::string program_path();

// A <ul> with one <li> per item.
html::Markup bullet_list(const std::vector<html::Markup>& items);

}  // namespace orvanta::web
