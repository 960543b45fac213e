// `quarn debug`: tools that read local share files and capability strings
// without a running node (dump-share, dump-cap, find-shares,
// catalog-shares, corrupt-share), the two obsolete names, and flogtool.
//
// Share files are outside input: every offset and length they hold is
// checked against the file's size before it sizes a read, so a damaged
// file fails with an error instead of reading past its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/scripts/runner.h"
#include "orvanta/storage_schema.h"
#include "platform/options/options.h"

namespace orvanta::scripts {

// "%ds" of the seconds left, then " (N days)" past a day or " (N hours)"
// past an hour.
std::string format_expiration_time(double expiration_time, double now);

// The storage index named by a share file's parent directory, when the path
// has one that could be base32 text.
std::optional<StorageIndex> storage_index_guess(const std::string& filename);

struct DumpShareOptions {
  bool offsets = false;
  bool leases_only = false;
};
// Prints everything in one share container file.
void dump_share(const std::string& filename, const DumpShareOptions& options, double now,
                std::ostream& out);

// Secrets for dump_cap: the storage server's node id and the client's base
// secret, either of them absent.
struct CapSecrets {
  std::optional<Bytes> nodeid;
  std::optional<Bytes> client_secret;
};
// Decodes a capability string (or a web URL whose path begins with
// "/uri/") and prints its kind, keys and the secrets derived from them.
void dump_cap(const std::string& cap, const CapSecrets& secrets, std::ostream& out);

// The share files of one storage index (26 base32 characters, else
// ValueError) under each node directory, one path per line.
void find_shares(const std::string& storage_index, const std::vector<std::string>& nodedirs,
                 std::ostream& out);

// A one-line summary per share file under each node directory; a failing
// item is reported on `err` and the walk goes on.
void catalog_shares(const std::vector<std::string>& nodedirs, double now, std::ostream& out,
                    std::ostream& err);

// Flips one bit of the share's block data, chosen with `rng`; prints
// "[start..end):  offset.bBIT".
void corrupt_share(const std::string& filename, std::mt19937_64& rng, std::ostream& out);

// The debug family's command table (one command, "debug").
CommandTable debug_commands();

}  // namespace orvanta::scripts
