// The server's answer to a connection's opening text is always one of its
// three answers, and only a request naming its tub switches.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/rpc/preamble.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kTub = "ukhqiwqfd7dlh5zrwaqm6f2qvlxsbcpk";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rpc::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > kMaxPreamble) text = text.substr(0, kMaxPreamble);
  std::string_view answer = answer_preamble(text, kTub);
  require(answer == kSwitching || answer == kNotFound || answer == kBadRequest);
  if (answer == kSwitching) {
    // The tub id may come in either case.
    std::string lowered(text);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    require(lowered.find(kTub) != std::string::npos);
  }
  return 0;
}
