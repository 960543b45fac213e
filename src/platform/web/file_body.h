// A body source whose rest lies in a file, which a plain socket sends
// straight from there (sendfile) instead of pulling it piece by piece.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::web {

class FileBody {
 public:
  // The descriptor, the offset of the next byte and how many follow.
  struct Range {
    int fd;
    uint64_t offset;
    uint64_t size;
  };
  virtual ~FileBody() = default;
  // None while the next bytes are not (or no longer) in the file.
  virtual std::optional<Range> file_range() const = 0;
  // Whoever sends bytes from the range tells the source here.
  virtual void skip(uint64_t bytes) = 0;
};

}  // namespace platform::web
