// Internal to the rpc library: the private files a tub keeps (its identity,
// reference URLs).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::rpc::detail {

// Writes `content` to a sibling of `path` with mode 0600, syncs it and
// renames it over `path`. OSError on failure.
void write_private_file(const std::filesystem::path& path, const std::string& content);
// The content of `path`, or nullopt when it does not exist. Reads at most
// `max_size` + 1 bytes, so a caller can tell an oversized file. OSError on
// other failures.
std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t max_size);

}  // namespace platform::rpc::detail
