// Invitations: `quarn invite` hands a new node the grid's settings over the
// rendezvous relay, and node creation with --join receives them.
//
// Both sides open the relay under the invite application id and exchange
// JSON objects: first the introductions ({"abilities": {"server-v1": {}}}
// from the inviter, {"abilities": {"client-v1": {}}} from the joiner), then
// the inviter sends the settings: "shares-needed", "shares-total",
// "shares-happy" (as text), "nickname" and "introducer".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "orvanta/node_config.h"
#include "orvanta/scripts/runner.h"
#include "platform/options/options.h"
#include "platform/structlog/json.h"

namespace orvanta::scripts {

// A --join exchange that failed, or settings that cannot be used; its text
// is the message to print.
PLATFORM_ERROR(InviteError, Error, "orvanta.scripts.invite.InviteError");

// The reference URL of the grid's introducer for the node in `basedir`: the
// first configured introducer, else the content of private/introducer.furl
// (an introducer node's own), else an error.
std::string get_introducer_furl(const std::string& basedir, const Config& config);

class InviteOptions : public platform::options::Options {
 public:
  InviteOptions();
  // "Usage:  {prog} [global-options] invite [options] <nickname>"
  std::string synopsis() const override;
  // Exactly one argument, the nickname, stored stripped as "nickname".
  void parse_args(std::vector<std::string> args) override;
};

// The `invite` handler: 0 once the settings are sent, 1 when the introducer
// is unknown or the joining side lacks the "client-v1" ability.
boost::asio::awaitable<int> invite(platform::options::Options& options);

// The `invite` family's command table.
CommandTable invite_commands();

// The settings a joining node received, checked, in the order in which they
// replace the creation options.
struct InviteSettings {
  std::string shares_needed, shares_total, shares_happy;  // decimal
  std::optional<std::string> nickname, introducer;
};

// Checks received settings: each share count a decimal integer 1 to 256 (as
// text, or as a JSON integer), needed and happy at most total; a nickname
// of one line without control characters; an introducer of one such line
// beginning "pb://". Throws InviteError naming the first bad value.
InviteSettings check_invite_settings(const platform::structlog::Json& settings);

// The --join half of node creation, for the option set of create-node or
// create-client: runs the joining side of the exchange with the code of
// "join" on the relay of the global options, printing its progress, then
// prints what the settings change ("Encoding: ..." and the overridden keys)
// and sets those options ("shares-needed", "shares-total", "shares-happy",
// "nickname", "introducer"). False, after printing the message on the
// error stream, when the exchange fails or its settings are refused; a
// relay that cannot be reached is passed on as its error.
boost::asio::awaitable<bool> join_invite(platform::options::Options& options);

}  // namespace orvanta::scripts
