/*
 * Moves a grid's settings from an existing node to a new one through a wormhole. `invite` gathers
 * share counts, nickname and introducer, shows a code, and sends the settings once the other side
 * has introduced itself as a client. `join_invite` enters that code, takes the settings through
 * `receive_settings` and `check_invite_settings`, and only then writes them into its options. Each
 * side sends its own introduction before it reads the other's, so neither waits for the other to
 * begin.
 */
#include "orvanta/scripts/invite.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ostream>

#include "orvanta/scripts/base_options.h"
#include "orvanta/scripts/command.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/unicode_text.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/wormhole.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
using platform::options::UsageError;
using platform::structlog::Json;
using platform::wormhole::Wormhole;

namespace {

// The JSON text of an invitation message, as bytes.
Bytes message_bytes(const Json& message) { return to_bytes(platform::structlog::dumps(message)); }

// A received invitation message as a JSON object; anything else is none.
std::optional<Json> message_object(BytesView message) {
  // Bad JSON and JSON of another kind both end as none, so callers test one condition for an
  // unusable message.
  try {
    Json v = platform::structlog::loads(message.as_chars());
    if (v.is_object()) return v;
  } catch (const platform::Error&) {
  }
  return std::nullopt;
}

// Whether the introduction lists `ability` among its "abilities".
bool has_ability(const Json& abilities, const char* ability) {
  // The key's presence decides; its value is not looked at, so an empty object is enough.
  return abilities.is_object() && abilities.contains(ability);
}

// The relay URL and application id of the global options.
std::pair<std::string, std::string> relay_of(const platform::options::Options& options) {
  const platform::options::Options& root = options.root();
  return {root.value("wormhole-server").value_or(kDefaultWormholeServer),
          root.value("wormhole-invite-appid").value_or(kDefaultWormholeInviteAppid)};
}

// One line of text without control characters (C0, DEL, C1) or the
// Unicode line and paragraph separators.
bool is_one_line(std::string_view s) {
  // Works on UTF-8 bytes: C1 characters are C2 followed by 80 to 9F, so U+0085 (C2 85) is refused
  // while U+00E9 (C3 A9) passes; U+2028 and U+2029 are E2 80 A8 and E2 80 A9. At the end of the
  // text `next` is 0, which matches neither.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
    if (c == 0xe2 && next == 0x80 && i + 2 < s.size() &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xa9))
      return false;
  }
  return true;
}

// A share count of the settings as decimal text.
int share_count(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) throw InviteError(fmt::format("The invitation has no '{}'", key));
  std::optional<int> n;
  // Accepts both 3 and "3", since `invite` sends text; 3.0 is neither an integer nor text and is
  // refused.
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v >= 1 && v <= 256) n = static_cast<int>(v);
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // At most three digits keeps `std::stoi` within range; "010" reads as 10, while "300" passes
    // here and fails the range below.
    if (!s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos) {
      int v = std::stoi(s);
      if (v >= 1 && v <= 256) n = v;
    }
  }
  if (!n)
    throw InviteError(fmt::format("The invitation's '{}' is not a whole number from 1 to 256: {}",
                                  key, it->dump()));
  return *n;
}

std::optional<std::string> one_line_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  // Absent and unusable differ: no key gives none, but a null or a number under the key is an
  // error.
  if (!it->is_string() || !is_one_line(it->get_ref<const std::string&>()))
    throw InviteError(fmt::format("The invitation's '{}' is not one line of text", key));
  return it->get<std::string>();
}

// What `invite` sends: each share count from its option, else from the
// node's configuration (where it is required). None, after the message,
// when the node's introducer cannot be found.
std::optional<Json> invite_settings(const platform::options::Options& options) {
  std::string basedir;
  if (const auto& d = options.root().value("node-directory"))
    basedir = util::abspath_expanduser_unicode(*d);
  else if (const auto& d = get_default_nodedir())
    basedir = *d;
  Config config = read_config(basedir, "", {}, client_valid_config());
  std::string furl;
  // Only this lookup is turned into a message and none; failures in reading the configuration
  // leave as exceptions.
  try {
    furl = get_introducer_furl(basedir, config);
  } catch (const platform::Error& e) {
    options.err() << "Can't find introducer FURL for node '" << basedir << "': " << e.what()
                  << "\n";
    return std::nullopt;
  }
  Json settings = Json::object();
  // For "needed" this takes the option `shares-needed`, else `shares.needed` in the [client]
  // section.
  for (const char* key : {"needed", "total", "happy"}) {
    const auto& given = options.value(std::string("shares-") + key);
    settings[std::string("shares-") + key] =
        given ? *given : config.get_config("client", std::string("shares.") + key);
  }
  settings["nickname"] = *options.value("nickname");
  settings["introducer"] = furl;
  return settings;
}

// The joining side: the exchange up to the received settings.
asio::awaitable<Json> receive_settings(Wormhole& w, const std::string& relay_url,
                                       const std::string& code, std::ostream& out) {
  out << "Opening wormhole with code '" << code << "'\n";
  out << "Connecting to '" << relay_url << "'\n";
  out.flush();
  co_await w.set_code(code);
  co_await w.get_welcome();
  out << "Connected to wormhole server\n";
  out.flush();
  Json intro = {{"abilities", {{"client-v1", Json::object()}}}};
  // The order has to mirror `invite`: introduction out, introduction in, settings in. Each
  // `get_message` takes the next message, so an extra or dropped read would mistake one for the
  // other.
  co_await w.send_message(message_bytes(intro));
  std::optional<Json> server = message_object(co_await w.get_message());
  out << "  received server introduction\n";
  out.flush();
  if (!server || !server->contains("abilities"))
    throw InviteError("  Expected 'abilities' in server introduction");
  if (!has_ability((*server)["abilities"], "server-v1"))
    throw InviteError("  Expected 'server-v1' in server abilities");
  std::optional<Json> settings = message_object(co_await w.get_message());
  out << "  received configuration\n";
  out.flush();
  if (!settings) throw InviteError("The invitation's settings are not a JSON object");
  co_return *settings;
}

}  // namespace

std::string get_introducer_furl(const std::string& basedir, const Config& config) {
  std::vector<IntroducerConfig> introducers = config.get_introducer_configuration();
  // The first configured introducer wins, so the private file is read only when the configuration
  // lists none.
  if (!introducers.empty()) return introducers.front().furl;
  try {
    return config.get_private_config("introducer.furl");
  } catch (const platform::Error&) {
    throw platform::ValueError(fmt::format(
        "Can't find introducer FURL in quarn.cfg nor {}/private/introducer.furl", basedir));
  }
}

InviteOptions::InviteOptions() {
  add_option("shares-needed", 0, std::nullopt,
             "How many shares are needed to reconstruct files from this node");
  add_option("shares-happy", 0, std::nullopt,
             "Distinct storage servers new node will upload shares to");
  add_option("shares-total", 0, std::nullopt, "Total number of shares new node will upload");
}

std::string InviteOptions::synopsis() const {
  const std::string& argv0 = program_name();
  // Without a slash `rfind` gives npos, and adding 1 wraps to 0, so the whole name is kept.
  std::string prog = argv0.substr(argv0.rfind('/') + 1);
  return "Usage:  " + prog + " [global-options] " + name() + " [options] <nickname>";
}

void InviteOptions::parse_args(std::vector<std::string> args) {
  if (args.size() != 1) throw UsageError("Provide a single argument: the new node's nickname");
  set_value("nickname", std::string(util::strip_unicode_space(args[0])));
}

asio::awaitable<int> invite(platform::options::Options& options) {
  std::ostream& out = options.out();
  std::ostream& err = options.err();
  // Settled before the wormhole is opened, so a node without an introducer fails before a code is
  // handed out.
  std::optional<Json> settings = invite_settings(options);
  if (!settings) co_return 1;

  std::pair<std::string, std::string> relay = relay_of(options);
  out << "Connecting to '" << relay.first << "'...\n";
  out.flush();
  Wormhole w(co_await asio::this_coro::executor, relay.first, relay.second);
  co_await w.get_welcome();
  out << "Connected to wormhole server\n";
  out.flush();
  std::string code = co_await w.allocate_code(2);
  // The code is printed and flushed at once, because the read of the client's introduction
  // completes only after someone has entered it on the other node.
  out << "Invite Code for client: " << code << "\n";
  out.flush();

  Json intro = {{"abilities", {{"server-v1", Json::object()}}}};
  co_await w.send_message(message_bytes(intro));
  std::optional<Json> client = message_object(co_await w.get_message());
  out << "  received client introduction\n";
  out.flush();
  // A refusal is only noted here, so that both kinds share one report and close; the settings,
  // which include the introducer reference, have not been sent by then.
  const char* refusal = nullptr;
  if (!client || !client->contains("abilities"))
    refusal = "No 'abilities' from client";
  else if (!has_ability((*client)["abilities"], "client-v1"))
    refusal = "No 'client-v1' in abilities from client";
  if (refusal) {
    err << refusal << "\n";
    co_await w.close();
    co_return 1;
  }
  out << "  transmitting configuration\n";
  out.flush();
  co_await w.send_message(message_bytes(*settings));
  co_await w.close();
  out << "Completed successfully\n";
  co_return 0;
}

CommandTable invite_commands() {
  Command c;
  c.name = "invite";
  c.help = "Invite a new node to this grid";
  c.make_options = [] { return std::make_unique<InviteOptions>(); };
  c.on_loop = invite;
  return {std::move(c)};
}

InviteSettings check_invite_settings(const Json& settings) {
  InviteSettings s;
  int needed = share_count(settings, "shares-needed");
  int total = share_count(settings, "shares-total");
  int happy = share_count(settings, "shares-happy");
  // Neither needed nor happy may exceed the total: 3 needed and 7 happy of 10 passes, 3 needed of
  // 2 does not. Needed and happy are not compared with each other.
  if (needed > total || happy > total)
    throw InviteError(fmt::format(
        "The invitation's share counts do not fit: {} needed and {} happy of {} in total", needed,
        happy, total));
  // Written back from the numbers, so "010" becomes "10".
  s.shares_needed = std::to_string(needed);
  s.shares_total = std::to_string(total);
  s.shares_happy = std::to_string(happy);
  s.nickname = one_line_text(settings, "nickname");
  s.introducer = one_line_text(settings, "introducer");
  if (s.introducer && !s.introducer->starts_with("pb://"))
    throw InviteError("The invitation's 'introducer' is not a pb:// reference");
  return s;
}

asio::awaitable<bool> join_invite(platform::options::Options& options) {
  std::ostream& out = options.out();
  std::pair<std::string, std::string> relay = relay_of(options);
  Wormhole w(co_await asio::this_coro::executor, relay.first, relay.second);
  // Failures are kept as text, because `co_await` is not allowed in a catch block and the wormhole
  // still has to be closed.
  std::string failure;
  InviteSettings s;
  try {
    Json settings = co_await receive_settings(w, relay.first, *options.value("join"), out);
    s = check_invite_settings(settings);
  } catch (const platform::wormhole::ServerConnectionError&) {
    throw;
  } catch (const platform::wormhole::WormholeError& e) {
    failure = e.what();
  } catch (const InviteError& e) {
    failure = e.what();
  }
  co_await w.close();
  if (!failure.empty()) {
    options.err() << failure << "\n";
    co_return false;
  }
  out << "Encoding: " << s.shares_needed << " of " << s.shares_total << " shares, on at least "
      << s.shares_happy << " servers\n";
  out << "Overriding the following config:\n";
  // Options change only after the exchange and the checks have both succeeded, so a refused
  // invitation leaves them as they were.
  options.set_value("shares-happy", s.shares_happy);
  options.set_value("shares-needed", s.shares_needed);
  options.set_value("shares-total", s.shares_total);
  // An absent introducer or nickname leaves the option's earlier value; the reference itself is
  // kept out of the printed text.
  if (s.introducer) {
    options.set_value("introducer", s.introducer);
    out << "  introducer: [sensitive data; see quarn.cfg]\n";
  }
  if (s.nickname) {
    options.set_value("nickname", s.nickname);
    out << "  nickname: " << *s.nickname << "\n";
  }
  out.flush();
  co_return true;
}

}  // namespace orvanta::scripts
