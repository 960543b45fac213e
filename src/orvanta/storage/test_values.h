// Values for the storage tests: secrets, storage indexes and share numbers
// made from one character or number, so a test reads as
// ss.add_lease(si('a'), renew('r'), cancel('c')); and a look at the files.
#pragma once

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "orvanta/storage_schema.h"

namespace orvanta::storage::testing {

// The 32 bytes of a secret made of `c`.
inline Bytes secret(char c) { return Bytes(32, static_cast<uint8_t>(c)); }
inline LeaseRenewSecret renew(char c) { return LeaseRenewSecret(secret(c)); }
inline LeaseCancelSecret cancel(char c) { return LeaseCancelSecret(secret(c)); }
inline WriteEnablerSecret enabler(char c) { return WriteEnablerSecret(secret(c)); }
inline StorageIndex si(char c) { return StorageIndex(Bytes(16, static_cast<uint8_t>(c))); }
inline Nodeid nodeid(char c) { return Nodeid(Bytes(20, static_cast<uint8_t>(c))); }

inline ShareNum sh(int n) { return ShareNum(n); }
// A storage index text of the given prefix, made unique by `n`.
inline std::string numbered_si_text(const std::string& prefix, int n) {
  std::string s = prefix + std::string(24, 'a');
  s[25] = "abcdefgh"[n % 8];
  s[24] = "abcdefgh"[n / 8 % 8];
  return s;
}
inline std::set<ShareNum> share_set(std::initializer_list<int> numbers) {
  std::set<ShareNum> out;
  for (int n : numbers) out.insert(ShareNum(n));
  return out;
}
inline std::vector<ShareNum> share_list(std::initializer_list<int> numbers) {
  std::vector<ShareNum> out;
  for (int n : numbers) out.push_back(ShareNum(n));
  return out;
}

// Files (not directories) anywhere below `dir`, relative to it, sorted.
inline std::vector<std::string> files_below(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvanta::storage::testing
