// Opens a URL in the user's web browser.
#pragma once

#include <optional>
#include <string>

namespace platform::sys {

// Runs $BROWSER (when set and not empty), else xdg-open, with the URL as its
// one argument, and waits for it. Returns why no browser was started, or
// none. The reason never holds the URL, which may carry a secret.
std::optional<std::string> open_in_browser(const std::string& url);

}  // namespace platform::sys
