/*
 * Turns a node's configuration into a tub that can connect and be reached. The option and handler
 * maps are made first, by create_tub_options and create_connection_handlers, and passed to
 * create_main_tub. That builds the tub through create_tub, asks tub_portlocation where to listen,
 * and lets tub_listen_on open the ports and set the location. State between starts lives in files:
 * the port-number file keeps a chosen port, the certificate file the tub's identity.
 */
#include "orvanta/listeners.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "orvanta/node_config.h"
#include "orvanta/protocol_switch.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/iputil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/tor_provider.h"
#include "platform/rpc/furl.h"
#include "platform/sys/filesystem.h"

namespace orvanta {

namespace rpc = platform::rpc;

namespace {

std::string strip(std::string_view s) {
  // The two bounds move inward and stop where they meet, so text of whitespace alone gives an
  // empty string. The casts keep negative char values away from std::isspace, where they are
  // undefined.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps empty parts and strips nothing: "a,,b" gives three parts, and empty text gives one empty
// part, so the result has at least one element.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? s.size() - start : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

std::string join_commas(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// Empty text is refused explicitly, since std::all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be a decimal integer, apart from surrounding whitespace and a leading plus:
// " 240 " gives 240, while "soon" and empty text give none.
std::optional<int64_t> parse_int(std::string_view s) {
  std::string t = strip(s);
  int64_t v = 0;
  const char* begin = t.data();
  // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  if (!t.empty() && t[0] == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, t.data() + t.size(), v);
  // Without the end check "240s" would pass as 240. A value too large for int64_t is reported
  // through ec.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A [node] setting that may be "disabled": none when unset, else the
// stripped value; empty is refused.
std::optional<std::string> tub_setting(const Config& config, const char* key) {
  std::optional<std::string> v = config.get_config("node", key, std::nullopt);
  if (!v) return std::nullopt;
  std::string s = strip(*v);
  if (s.empty()) throw ValueError(fmt::format("{} must not be empty", key));
  return s;
}

}  // namespace

TubOptions create_tub_options(const Config& config) {
  TubOptions options = {
      {"logLocalFailures", true},
      {"logRemoteFailures", true},
      {"expose-remote-exception-types", false},
      {"accept-gifts", false},
  };
  for (auto [key, option] : {std::pair{"timeout.keepalive", "keepaliveTimeout"},
                             std::pair{"timeout.disconnect", "disconnectTimeout"}}) {
    std::optional<std::string> v = config.get_config("node", key, std::nullopt);
    // An unset timeout adds no entry, so create_tub leaves that option of the tub alone.
    if (!v) continue;
    std::optional<int64_t> n = parse_int(*v);
    if (!n)
      throw ValueError(
          fmt::format("invalid literal for int() with base 10: {} ([node]{})", repr(*v), key));
    options[option] = *n;
  }
  return options;
}

DefaultHandlers create_default_connection_handlers(const Config& config, const Handlers& handlers) {
  bool reveal_ip = config.get_config_boolean("node", "reveal-IP-address", true);
  // Lower-cased so that "Tor" in the configuration finds the handler named "tor".
  std::string tcp = lower(config.get_config("connections", "tcp", "tcp"));
  DefaultHandlers defaults = {{"tcp", "tcp"}, {"tor", "tor"}, {"i2p", "i2p"}};
  if (tcp == "disabled") {
    defaults["tcp"] = std::nullopt;
  } else if (tcp != "tcp" && tcp != "tor" && tcp != "i2p") {
    throw ValueError(
        fmt::format("'quarn.cfg [connections] tcp=' uses unknown handler type '{}'", tcp));
  } else {
    // A null handler counts as missing, so a disabled network is refused here instead of leaving
    // TCP hints silently without a handler.
    auto it = handlers.find(tcp);
    if (it == handlers.end() || !it->second)
      throw ValueError(fmt::format(
          "'quarn.cfg [connections] tcp=' uses unavailable/unimportable handler type '{}'. "
          "Its support is built in: check that [{}] enabled is not false.",
          tcp, tcp));
    defaults["tcp"] = tcp;
  }
  // Tested on the final choice: with the IP address hidden, "tor", "i2p" and "disabled" pass, and
  // only direct TCP is refused.
  if (!reveal_ip && defaults["tcp"] == std::optional<std::string>("tcp"))
    throw PrivacyError(
        "Privacy requested with `reveal-IP-address = false` but `tcp = tcp` conflicts with this.");
  return defaults;
}

std::pair<DefaultHandlers, Handlers> create_connection_handlers(const Config& config,
                                                                util::i2p_provider::Provider& i2p,
                                                                util::tor_provider::Provider& tor) {
  Handlers handlers = {
      {"tcp", rpc::make_tcp_hint_handler()},
      {"tor", tor.get_client_endpoint()},
      {"i2p", i2p.get_client_endpoint()},
  };
  std::vector<std::string> available;
  for (const auto& [name, h] : handlers)
    if (h) available.push_back(name);
  std::sort(available.begin(), available.end());
  // Builds the quoted list for the log, such as 'i2p', 'tcp', 'tor'.
  std::string names;
  for (const std::string& n : available) names += (names.empty() ? "'" : ", '") + n + "'";
  log::msg(fmt::format("adding connection handlers for: [{}]", names),
           {{"facility", "quarn.node"}});
  // Needs the finished handler map, because the choice for TCP hints is checked against it.
  DefaultHandlers defaults = create_default_connection_handlers(config, handlers);
  return {std::move(defaults), std::move(handlers)};
}

MainTub create_tub(platform::clock::Clock& clock, const TubOptions& tub_options,
                   const DefaultHandlers& default_handlers, const Handlers& handlers,
                   const DefaultHandlers& handler_overrides, bool force_foolscap,
                   const std::optional<std::string>& cert_file) {
  MainTub out;
  out.tub = cert_file ? std::make_shared<rpc::Tub>(clock.get_executor(),
                                                   std::filesystem::path(*cert_file), &clock)
                      : std::make_shared<rpc::Tub>(clock.get_executor(), &clock);
  for (const auto& [name, value] : tub_options) out.tub->set_option(name, value);
  if (!force_foolscap) out.storage_switch = FoolscapOrHttps::install(out.tub, clock);
  // An override replaces the default for its hint type or adds a new type. An override of none
  // switches the type off.
  DefaultHandlers chosen = default_handlers;
  for (const auto& [type, name] : handler_overrides) chosen[type] = name;
  // The tub's own handlers must go first, or a type left without a handler below could still
  // connect through a built-in one and bypass the privacy choice.
  out.tub->remove_all_connection_hint_handlers();
  for (const auto& [type, name] : chosen) {
    if (!name) continue;
    // The lookup is by handler name but the registration by hint type: with "tcp" mapped to "tor",
    // TCP hints go to the tor handler.
    auto it = handlers.find(*name);
    if (it != handlers.end() && it->second) out.tub->add_connection_hint_handler(type, it->second);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> tub_portlocation(const Config& config) {
  std::optional<std::string> cfg_port = tub_setting(config, "tub.port");
  std::optional<std::string> cfg_location = tub_setting(config, "tub.location");
  // An unset option never equals "disabled", so an unset port or location falls through to its
  // default below.
  bool port_disabled = cfg_port == "disabled";
  bool location_disabled = cfg_location == "disabled";
  // Must come before the two single checks, which would otherwise refuse a fully disabled tub as
  // half disabled.
  if (port_disabled && location_disabled) return std::nullopt;
  if (port_disabled) throw ValueError("tub.port is disabled, but not tub.location");
  if (location_disabled) throw ValueError("tub.location is disabled, but not tub.port");

  std::string port;
  if (cfg_port) {
    port = *cfg_port;
  } else {
    const std::string& portfile = config.portnum_fname();
    std::error_code ec;
    if (!portfile.empty() && std::filesystem::exists(portfile, ec)) {
      port = strip(to_text(util::read(portfile)));
    } else {
      // The chosen port is saved so that the next start reads it back and the advertised location
      // stays valid.
      port = fmt::format("tcp:{}", util::allocate_tcp_port());
      util::write_atomically(portfile, port + "\n", "t");
    }
  }
  // "3456" becomes "tcp:3456". This must precede the AUTO step, which finds the port number by its
  // colons.
  if (all_digits(port)) port = "tcp:" + port;
  for (const std::string& p : split_commas(port)) {
    // A bare "0" can only match inside a list here, because "0" alone has already become "tcp:0".
    if (p == "0" || p == "tcp:0" || p == "tcp:port=0" || p == "tcp:0:interface=127.0.0.1")
      throw PortAssignmentRequired("tub.port cannot be 0: you must choose");
  }

  bool reveal_ip = config.get_config_boolean("node", "reveal-IP-address", true);
  // An unset location means AUTO, which is refused when the IP address is hidden.
  std::vector<std::string> entries = split_commas(cfg_location.value_or("AUTO"));
  std::vector<std::string> location;
  for (const std::string& entry : entries) {
    if (entry == "AUTO") {
      if (!reveal_ip) throw PrivacyError("tub.location uses AUTO");
      size_t first = port.find(':');
      size_t second = first == std::string::npos ? first : port.find(':', first + 1);
      std::optional<int64_t> local_port;
      if (first != std::string::npos)
        local_port = parse_int(port.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
      if (!local_port)
        throw ValueError(
            fmt::format("tub.location AUTO needs a TCP port in tub.port, not {}", repr(port)));
      for (const std::string& address : util::get_local_addresses_sync())
        location.push_back(fmt::format("tcp:{}:{}", address, *local_port));
    } else {
      // Normalized first so that an old-style hint such as "example.org:3456" is recognized as TCP
      // too.
      if (!reveal_ip && rpc::hint_type(rpc::normalize_hint(entry)) == "tcp")
        throw PrivacyError("tub.location includes tcp: hint");
      location.push_back(entry);
    }
  }
  return std::make_pair(port, join_commas(location));
}

void tub_listen_on(util::i2p_provider::Provider& i2p, util::tor_provider::Provider& tor,
                   rpc::Tub& tub, const std::string& port, const std::string& location) {
  for (const std::string& p : split_commas(port)) {
    if (p == "listen:i2p") {
      tub.listen_on_endpoint(i2p.server_endpoint());
    } else if (p == "listen:tor") {
      // The tor listener must be held as an endpoint string; std::get throws
      // std::bad_variant_access for the other alternative.
      tub.listen_on(std::get<std::string>(tor.get_listener()));
    } else {
      tub.listen_on(p);
    }
  }
  tub.set_location(location);
}

MainTub create_main_tub(platform::clock::Clock& clock, const Config& config,
                        const TubOptions& tub_options, const DefaultHandlers& default_handlers,
                        const Handlers& handlers, util::i2p_provider::Provider& i2p,
                        util::tor_provider::Provider& tor, const DefaultHandlers& handler_overrides,
                        const std::string& cert_filename) {
  bool force_foolscap = config.get_config_boolean("storage", "force_foolscap", false);
  MainTub main = create_tub(clock, tub_options, default_handlers, handlers, handler_overrides,
                            force_foolscap, config.get_private_path({cert_filename}));
  std::optional<std::pair<std::string, std::string>> portlocation = tub_portlocation(config);
  // Without a port the tub gets neither listener nor location, but it is still returned with its
  // handlers for outgoing connections.
  if (!portlocation) {
    log::msg("Tub is not listening", {{"facility", "quarn.node"}});
  } else {
    tub_listen_on(i2p, tor, *main.tub, portlocation->first, portlocation->second);
    log::msg(fmt::format("Tub location set to {}", repr(portlocation->second)),
             {{"facility", "quarn.node"}});
  }
  return main;
}

void write_secret_file(const std::string& path, std::string_view content) {
  // The content goes to a sibling that replaces the target, so the old file's mode is not carried
  // over to the secret.
  platform::sys::write_file_through_sibling(*platform::sys::posix_filesystem(), path,
                                            BytesView(content), platform::sys::Access::owner_only);
}

}  // namespace orvanta
