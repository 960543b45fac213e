// Short pieces of text gathered in a buffer on the stack and appended to a
// string at once: a writer of many small pieces (markup, JSON) then makes
// one append per item instead of one per piece.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

class Pieces {
 public:
  // The most a Pieces holds; callers check their pieces fit.
  static constexpr size_t kRoom = 256;

  Pieces& add(std::string_view s) {
    if (s.empty()) return *this;  // an empty view may have no data pointer
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return *this;
  }
  Pieces& add(char c) {
    *p_++ = c;
    return *this;
  }
  void append_to(std::string& out) const { out.append(buf_, static_cast<size_t>(p_ - buf_)); }

 private:
  char buf_[kRoom];
  char* p_ = buf_;
};

}  // namespace platform
