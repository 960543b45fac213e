// `quarn admin`: Ed25519 key tools, the migration of crawler state files of
// earlier releases to JSON, and the installation of grid-manager
// certificates in a storage server's configuration.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "orvanta/base.h"
#include "orvanta/scripts/runner.h"
#include "platform/options/options.h"
#include "platform/structlog/json.h"

namespace orvanta::scripts {

// Decodes the binary serialisation that earlier releases kept crawler state
// in (the Python pickle format, protocols 0 to 5, for the plain values such
// files hold: none, booleans, integers, floats, texts, byte strings, lists,
// tuples, sets and dicts) into JSON: tuples and sets become lists, byte
// strings text, and dict keys text (integers in decimal, a pair of numbers
// as "first,second"). ValueError for anything else or malformed input.
platform::structlog::Json legacy_state_to_json(BytesView data);

// Converts the legacy file `old_path` to JSON at `new_path` and deletes it.
// A state file (`require_version`) must carry version 1.
void migrate_legacy_file(const std::string& old_path, const std::string& new_path,
                         bool require_version);

// The name may become a file name and a configuration key: letters, digits,
// ".", "_" and "-", and not "." or "..".
bool is_valid_certificate_name(std::string_view name);

// The admin handler: runs the chosen subcommand.
boost::asio::awaitable<int> do_admin(platform::options::Options& options);

// The admin family's command table (one command, "admin").
CommandTable admin_commands();

}  // namespace orvanta::scripts
