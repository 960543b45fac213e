// Internal to the rpc library: reading the private files a tub keeps (its
// identity, reference URLs). They are written with
// platform::sys::write_file_through_sibling, owner-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::rpc::detail {

// The content of `path`, or nullopt when it does not exist. Reads at most
// `max_size` + 1 bytes, so a caller can tell an oversized file. OSError on
// other failures.
std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t max_size);

}  // namespace platform::rpc::detail
