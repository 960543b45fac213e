/*
 * Creates node directories from parsed command-line options. CreateNodeOptions declares the
 * options of one of three commands and cross-checks them, so the handlers can rely on combinations
 * that have passed. A handler claims the directory, writes the marker, makes private/ and then
 * streams quarn.cfg front to back, checking the stream after it is closed. The node part of
 * quarn.cfg is a coroutine because the Tor and I2P set-ups are awaited, while the client part is
 * plain text output that must follow it. The command table at the end pairs each option set with
 * its handler.
 */
#include "orvanta/scripts/create_node.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "orvanta/listeners.h"
#include "orvanta/scripts/command.h"
#include "orvanta/scripts/invite.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/iputil.h"
#include "orvanta/util/tor_provider.h"
#include "orvanta/util/yamlutil.h"
#include "platform/clock/clock.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The search in contains() is linear and needs no order; the order shows in the --listen error,
// which prints "i2p, none, tcp, tor".
const std::vector<std::string> kListenerKinds = {"i2p", "none", "tcp", "tor"};  // sorted

// The options whose values go into quarn.cfg as text.
const std::vector<std::string> kConfigValues = {
    "nickname", "webport",          "storage-dir",    "port",         "location",
    "hostname", "tor-control-port", "tor-executable", "i2p-sam-port",
};

// int() of a decimal text: optional blanks and sign around digits.
bool is_integer(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // One sign at most is dropped, so " -3 " passes while "+-3" fails on the remaining "-". The text
  // is tested and not converted, so the number of digits has no limit here.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // all_of is true for an empty range, so without the empty test "" and a lone "+" would count as
  // integers.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted; a tab (0x09) is refused just as a line feed
// is. The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
// compare below 0x20.
bool is_single_line(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The TCP kind: --port and --location as given, else a free port at
// --hostname.
ListenerConfig tcp_config(const CreateNodeOptions& options) {
  ListenerConfig c;
  // parse_args lets --port through only together with --location, so the empty fallback for the
  // location is not met after a normal parse.
  if (auto port = options.get("port")) {
    c.tub_ports.push_back(*port);
    c.tub_locations.push_back(options.get("location").value_or(""));
  } else {
    // One port number serves both strings, which must agree: with 4000 and --hostname=example.org
    // the port is "tcp:4000" and the location "tcp:example.org:4000".
    uint16_t p = util::allocate_tcp_port();
    c.tub_ports.push_back(fmt::format("tcp:{}", p));
    // With --join the host name is not checked; loopback is the safe guess.
    c.tub_locations.push_back(
        fmt::format("tcp:{}:{}", options.get("hostname").value_or("127.0.0.1"), p));
  }
  return c;
}

// Gathers what the Tor and I2P set-ups need. The result holds a pointer to the stream of the
// options object, so that object must outlive it, and basedir must already be set because it is
// dereferenced without a test. Options the command does not declare come out as none or false.
ListenerOptions listener_options(const CreateNodeOptions& o) {
  ListenerOptions l;
  l.basedir = *o.value("basedir");
  l.out = &o.out();
  l.port = o.get("port");
  l.location = o.get("location");
  l.hostname = o.get("hostname");
  l.tor_control_port = o.get("tor-control-port");
  l.tor_executable = o.get("tor-executable");
  l.tor_launch = o.flag_or_false("tor-launch");
  l.i2p_sam_port = o.get("i2p-sam-port");
  l.i2p_executable = o.get("i2p-executable");
  l.i2p_launch = o.flag_or_false("i2p-launch");
  return l;
}

// None and an empty configuration differ here: none writes "disabled" for both keys, while an
// engaged one writes its joined lists. Ports {"tcp:1", "tcp:2"} give "tub.port = tcp:1,tcp:2".
std::string listener_lines(const std::optional<ListenerConfig>& listeners) {
  if (!listeners) return "tub.port = disabled\ntub.location = disabled\n";
  return "tub.port = " + config_value(join(listeners->tub_ports, ",")) + "\n" +
         "tub.location = " + config_value(join(listeners->tub_locations, ",")) + "\n";
}

// Each section ends with a blank line, so whatever is written next can open its own section. Only
// values go through config_value; section names and keys are written as the listener set-up
// supplied them.
std::string extra_sections(const std::optional<ListenerConfig>& listeners) {
  std::string out;
  if (!listeners) return out;
  for (const auto& [name, section] : listeners->node_config) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : section) out += key + " = " + config_value(value) + "\n";
    out += "\n";
  }
  return out;
}

// The text ends inside the [node] section, without a blank line, because the caller goes on with
// the tub.port and tub.location keys. [connections] therefore has to come before [node]; placed
// after it, it would swallow those keys.
std::string node_header(const CreateNodeOptions& options) {
  std::string c =
      "# -*- mode: conf; coding: utf-8 -*-\n"
      "\n"
      "# This file controls the configuration of the Quarn node that\n"
      "# lives in this directory. It is only read at node startup.\n"
      "# For details about the keys that can be set here, please\n"
      "# read the 'docs/configuration.rst' file that came with your\n"
      "# Quarn installation.\n"
      "\n"
      "\n";
  bool hide_ip = options.flag("hide-ip");
  if (hide_ip) {
    c += "[connections]\n";
    // post_options accepts --hide-ip with I2P support alone, so Tor may be absent here; TCP
    // connections are then disabled, not left direct.
    c += util::tor_provider::is_available() ? "tcp = tor\n" : "tcp = disabled\n";
    c += "\n";
  }
  // create-introducer declares no webport, so its value is empty, the same as for "none".
  std::string webport = options.get("webport").value_or("");
  std::string lowered = webport;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The lower-cased copy serves this comparison only. "None" and "NONE" both clear the port, and
  // any other value keeps the case it was typed in.
  if (lowered == "none") webport.clear();
  c += "[node]\n";
  c += "nickname = " + config_value(options.get("nickname").value_or("")) + "\n";
  c += hide_ip ? "reveal-IP-address = false\n" : "reveal-IP-address = true\n";
  c += "web.port = " + config_value(webport) + "\n";
  c += "web.static = public_html\n";
  return c;
}

// These lines still belong to [node], following the listener keys; the blank line at the end
// closes that section.
const char* const kCommentedKeys =
    "#log_gatherer.furl =\n"
    "#timeout.keepalive =\n"
    "#timeout.disconnect =\n"
    "#ssh.port = 8022\n"
    "#ssh.authorized_keys_file = ~/.ssh/authorized_keys\n"
    "\n";

// The marker's text, for releases that expected a program in it.
const char* const kMarkerText =
    "# Node-type marker of a quarn node directory: only this file's name is\n"
    "# read. Start the node with 'quarn run'; older releases cannot run it.\n";

// Step 1 of every creation command: a directory that exists and is not
// empty is left alone (-1); a missing one is created (one level).
std::optional<int> refuse_or_make_basedir(const CreateNodeOptions& options) {
  // A reference into the options, so the options must not be changed while it is in use. A missing
  // basedir value is not handled here.
  const std::string& basedir = *options.value("basedir");
  std::error_code ec;
  // The error_code overloads do not throw. If exists() fails it returns false and mkdir then
  // reports the cause; if is_empty() fails it also returns false, so a directory that cannot be
  // read is refused like a full one.
  if (fs::exists(basedir, ec)) {
    if (!fs::is_directory(basedir, ec) || !fs::is_empty(basedir, ec)) {
      options.err() << "The base directory " << util::quote_local_unicode_path(basedir)
                    << " is not empty.\n"
                    << "To avoid clobbering anything, I am going to quit now.\n"
                    << "Please use a different directory, or empty this one.\n";
      options.err().flush();
      // The handlers return this value as their result; nullopt means that they may go on.
      return -1;
    }
  } else if (::mkdir(basedir.c_str(), 0777) != 0) {
    // mkdir makes a single level, so a missing parent ends here with ENOENT instead of being
    // created.
    throw OSError(errno, basedir);
  }
  return std::nullopt;
}

// The node type is carried by the file name: "client" gives quarn-client.tac. create_node passes
// "client" for full nodes as well as for client-only ones.
void write_marker(const std::string& basedir, const std::string& nodetype) {
  std::ofstream f(fs::path(basedir) / fmt::format("quarn-{}.tac", nodetype), std::ios::binary);
  f << kMarkerText;
  // The open is not tested by itself. A failed open leaves the stream in a failed state that
  // flush() does not clear, so this one test covers opening and writing.
  if (!f.flush()) throw OSError(errno, basedir);
}

void make_private_dir(const std::string& basedir) {
  std::string dir = (fs::path(basedir) / "private").string();
  // An existing directory is accepted, which allows create_node and write_introducer to call this
  // one after the other. mkdir leaves the mode of an existing directory alone, hence the chmod
  // that follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OSError(errno, dir);
  ::chmod(dir.c_str(), 0700);
}

// Truncates any quarn.cfg already there. The stream is handed to the caller, who must check it
// again after writing, since only the open is checked here.
std::ofstream open_config(const std::string& basedir) {
  std::string path = (fs::path(basedir) / "quarn.cfg").string();
  std::ofstream c(path, std::ios::binary | std::ios::trunc);
  if (!c) throw OSError(errno, path);
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

CreateNodeOptions::CreateNodeOptions(Kind kind)
    : BasedirOptions(kind == Kind::introducer ? std::nullopt : get_default_nodedir()), kind_(kind) {
  // The three groups overlap: a node gets all of them, a client only the client-side options, and
  // an introducer only the listening ones besides --hide-ip. Code shared by the commands must
  // therefore read options through get() and flag_or_false() unless every kind that reaches it
  // declares them.
  bool node = kind == Kind::node;
  bool client_side = kind != Kind::introducer;
  bool listening = kind != Kind::client;
  if (kind == Kind::introducer)
    set_help("basedir", "Specify which Quarn base directory should be used.");
  add_flag("hide-ip", 0, "prohibit any configuration that would reveal the node's IP address");
  if (client_side) {
    add_option("nickname", 'n', std::nullopt, "Specify the nickname for this node.");
    add_option("introducer", 'i', std::nullopt, "Specify the introducer FURL to use.");
    add_option("webport", 'p', "tcp:3456:interface=127.0.0.1",
               "Specify which TCP port to run the HTTP interface on. Use 'none' to disable.");
    // The share counts are kept as text from here to quarn.cfg; parse_args checks their form and
    // write_client_config copies them.
    add_option("shares-needed", 0, "3", "Needed shares required for uploaded files.");
    add_option("shares-happy", 0, "7", "How many servers new files must be placed on.");
    add_option("shares-total", 0, "10", "Total shares required for uploaded files.");
    add_option("join", 0, std::nullopt, "Join a grid with the given Invite Code.");
  }
  if (node) {
    add_flag("no-storage", 0, "Do not offer storage service to other nodes.");
    add_option("storage-dir", 0, std::nullopt, "Path where the storage will be placed.");
    add_flag("helper", 0, "Enable helper");
  }
  if (listening) {
    add_option("listen", 0, "tcp", "Comma-separated list of listener types (tcp,tor,i2p,none).");
    add_option("location", 0, std::nullopt,
               "Server location to advertise (e.g. tcp:example.org:12345)");
    add_option("port", 0, std::nullopt,
               "Server endpoint to listen on (e.g. tcp:12345, or tcp:12345:interface=127.0.0.1.");
    add_option("hostname", 0, std::nullopt,
               "Hostname to automatically set --location/--port when --listen=tcp");
    add_option("tor-control-port", 0, std::nullopt,
               "Tor's control port endpoint descriptor string (e.g. tcp:127.0.0.1:9051 or "
               "unix:/var/run/tor/control)");
    add_option("tor-executable", 0, std::nullopt,
               "The 'tor' executable to run (default is to search $PATH).");
    add_flag("tor-launch", 0, "Launch a tor instead of connecting to a tor control port.");
    add_option("i2p-sam-port", 0, std::nullopt,
               "I2P's SAM API port endpoint descriptor string (e.g. tcp:127.0.0.1:7656)");
    add_option("i2p-executable", 0, std::nullopt,
               "(future) The 'i2prouter' executable to run (default is to search $PATH).");
    add_flag("i2p-launch", 0,
             "(future) Launch an I2P router instead of connecting to a SAM API port.");
  }
  switch (kind) {
    case Kind::node:
      set_description("Create a full Quarn-Vesk node (client+server).");
      break;
    case Kind::client:
      set_description("Create a client-only Quarn-Vesk node (no storage server).");
      break;
    case Kind::introducer:
      set_description("Create a Quarn-Vesk introducer.");
      break;
  }
}

std::string CreateNodeOptions::synopsis() const {
  return usage_prefix() + (kind_ == Kind::introducer ? "[options] NODEDIR" : "[options] [NODEDIR]");
}

// has() is asked first, so an option this kind does not declare reads as none and shared code need
// not test the kind.
std::optional<std::string> CreateNodeOptions::get(std::string_view name) const {
  return has(name) ? value(name) : std::nullopt;
}

// The flag is looked up only when it is declared, so create-client can be asked about --helper and
// simply answers false.
bool CreateNodeOptions::flag_or_false(std::string_view name) const {
  return has(name) && flag(name);
}

// The base class takes the positional directory first. The checks after it run in a fixed order,
// and the first one that fails decides which message the user sees.
void CreateNodeOptions::parse_args(std::vector<std::string> args) {
  BasedirOptions::parse_args(std::move(args));
  if (kind_ != Kind::introducer) {
    for (const char* name : {"shares-needed", "shares-happy", "shares-total"})
      if (!is_integer(value(name).value_or("")))
        throw UsageError(fmt::format("--{} must be an integer", name));
  }
  // The listener options are not declared for a client, and the flag() calls further down ask for
  // them directly, so a client has to leave here.
  if (kind_ == Kind::client) return;

  const std::string listen = value("listen").value_or("tcp");
  const std::vector<std::string> names = listener_names(listen);
  const bool hostname = get("hostname").has_value();
  const bool port = get("port").has_value();
  const bool location = get("location").has_value();
  // The whole text is compared, not the split names, so "tcp,none" is not taken for "none" and is
  // checked as a list further down.
  if (listen == "none") {
    if (hostname) throw UsageError("--hostname cannot be used when --listen=none");
    if (port || location) throw UsageError("--port/--location cannot be used when --listen=none");
  }
  // After this line and the next, --port and --location are either both present or both absent,
  // which tcp_config relies on.
  if (location && !port) throw UsageError("--location must be used with --port");
  if (port && !location) throw UsageError("--port must be used with --location");
  if (location && port) {
    if (hostname) throw UsageError("--hostname cannot be used with --location/--port");
  } else if (listen != "none" && !get("join")) {
    // An empty name is not among the kinds, so "tcp," is refused as well. These checks are skipped
    // for --join and for an explicit --port with --location.
    for (const std::string& n : names)
      if (!contains(kListenerKinds, n))
        throw UsageError("--listen= must be one/some of: " + join(kListenerKinds, ", "));
    // tcp and --hostname need each other here: "tcp,tor" without a host name is refused, and so is
    // "tor" with one.
    bool tcp = contains(names, "tcp");
    if (tcp && !hostname) throw UsageError("--listen=tcp requires --hostname=");
    if (!tcp && hostname) throw UsageError("--listen= must be tcp to use --hostname");
  }

  // The Tor and I2P checks run whatever --listen says, so --tor-launch together with --listen=none
  // is caught. Missing support is tested first and is reported ahead of a wrong combination.
  const bool tor = contains(names, "tor");
  const bool tor_launch = flag("tor-launch");
  const bool tor_control = get("tor-control-port").has_value();
  if ((tor || tor_launch || tor_control) && !util::tor_provider::is_available())
    throw UsageError("Specifying any Tor options requires the Tor control support to be present.");
  if (!tor && tor_launch) throw UsageError("--tor-launch requires --listen=tor");
  if (!tor && tor_control) throw UsageError("--tor-control-port= requires --listen=tor");
  if (tor_launch && tor_control)
    throw UsageError("use either --tor-launch or --tor-control-port=, not both");

  const bool i2p = contains(names, "i2p");
  const bool i2p_launch = flag("i2p-launch");
  const bool i2p_sam = get("i2p-sam-port").has_value();
  if ((i2p || i2p_launch || i2p_sam) && !util::i2p_provider::is_available())
    throw UsageError("Specifying any I2P options requires the I2P SAM support to be present.");
  if (!i2p && i2p_launch) throw UsageError("--i2p-launch requires --listen=i2p");
  if (!i2p && i2p_sam) throw UsageError("--i2p-sam-port= requires --listen=i2p");
  if (i2p_launch && i2p_sam)
    throw UsageError("use either --i2p-launch or --i2p-sam-port=, not both");
  // Tested last, so that the more specific I2P messages come first. No parse that reaches this
  // point succeeds with --i2p-launch set.
  if (i2p_launch) throw UsageError("--i2p-launch is under development");
}

void CreateNodeOptions::post_options() {
  BasedirOptions::post_options();
  // A line break would let a value add keys or sections of its own.
  for (const std::string& name : kConfigValues) {
    // get() skips the options this command does not declare, which lets one list of names serve
    // all three commands.
    std::optional<std::string> v = get(name);
    if (v && !is_single_line(*v))
      throw UsageError(fmt::format("--{} must be one line without control characters", name));
  }
  // Support for either network is enough; node_header then picks "tcp = tor" or "tcp = disabled"
  // by whether Tor is there.
  if (flag("hide-ip") && !util::tor_provider::is_available() && !util::i2p_provider::is_available())
    throw UsageError(
        "--hide-ip was specified but no IP-hiding listener is installed.\n"
        "Try one of these:\n"
        "  tor: the Tor control support, built into this program\n"
        "  i2p: the I2P SAM support, built into this program");
}

// ---------------------------------------------------------------------------
// quarn.cfg

std::vector<std::string> listener_names(const std::string& listen) {
  // A text with n commas yields n + 1 names and empty ones are kept: "tcp,,tor" gives "tcp", ""
  // and "tor", and "" gives one empty name. The result is therefore never an empty list.
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t c = listen.find(',', start);
    names.push_back(listen.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return names;
    start = c + 1;
  }
}

std::optional<ListenerConfig> merge_config(const std::optional<ListenerConfig>& left,
                                           const std::optional<ListenerConfig>& right) {
  // None on either side wins. In the loop of listener_config this means that a single "none" among
  // the kinds disables listening, whatever the other kinds contribute.
  if (!left || !right) return std::nullopt;
  // Sections are kept as a list of pairs, hence the pairwise search below. The set sorts the
  // shared names and drops repeats, so the message does not depend on the order in which the
  // sections were given.
  std::set<std::string> common;
  for (const auto& [l, _] : left->node_config)
    for (const auto& [r, __] : right->node_config)
      if (l == r) common.insert(l);
  if (!common.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& s : common) quoted.push_back("'" + s + "'");
    throw ValueError("Node configs overlap: {" + join(quoted, ", ") + "}");
  }
  ListenerConfig out = *left;
  out.tub_ports.insert(out.tub_ports.end(), right->tub_ports.begin(), right->tub_ports.end());
  out.tub_locations.insert(out.tub_locations.end(), right->tub_locations.begin(),
                           right->tub_locations.end());
  out.node_config.insert(out.node_config.end(), right->node_config.begin(),
                         right->node_config.end());
  return out;
}

asio::awaitable<std::optional<ListenerConfig>> listener_config(platform::clock::Clock& clock,
                                                               const CreateNodeOptions& options) {
  // Starts as an engaged but empty configuration, the neutral value for merge_config. Starting
  // from nullopt would turn each merge, and so the result, into none.
  std::optional<ListenerConfig> result = ListenerConfig{};
  const ListenerOptions lo = listener_options(options);
  for (const std::string& name : listener_names(options.get("listen").value_or("none"))) {
    // Stays nullopt for the name "none", which is how that name reaches merge_config.
    std::optional<ListenerConfig> made;
    if (name == "tcp") {
      made = tcp_config(options);
    } else if (name == "tor") {
      made = co_await util::tor_provider::create_config(clock, lo);
    } else if (name == "i2p") {
      made = co_await util::i2p_provider::create_config(clock, lo);
    } else if (name != "none") {
      // Names can arrive here unchecked, since parse_args does not compare them with the known
      // kinds when --join or --port and --location are given.
      throw ValueError(fmt::format("unknown listener type '{}'", name));
    }
    // The new kind is the left operand, so its entries come first: "tor,tcp" puts the TCP port
    // ahead of the Tor one.
    result = merge_config(made, result);
  }
  co_return result;
}

// "50%" becomes "50%%". Nothing else is escaped; line breaks in the listed option values are
// refused earlier, by post_options.
std::string config_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

asio::awaitable<void> write_node_config(std::ostream& c, platform::clock::Clock& clock,
                                        const CreateNodeOptions& options) {
  c << node_header(options);
  c.flush();
  std::optional<ListenerConfig> listeners = co_await listener_config(clock, options);
  // The order matters: the listener lines are keys of the [node] section that node_header left
  // open, whereas each extra section opens a new one and so has to follow all [node] keys.
  c << listener_lines(listeners) << "\n" << kCommentedKeys << extra_sections(listeners);
  c.flush();
}

// Expects the stream to stand at a section boundary, as write_node_config leaves it. Write errors
// are not tested here; they stay recorded in the stream for the caller to check.
void write_client_config(std::ostream& c, const CreateNodeOptions& options) {
  if (auto introducer = options.get("introducer"))
    write_introducer(*options.value("basedir"), "default", *introducer);
  c << "[client]\n"
       "helper.furl =\n"
       "\n"
       "# Encoding parameters this client will use for newly-uploaded files\n"
       "# This can be changed at any time: the encoding is saved in\n"
       "# each filecap, and we can download old files with any encoding\n"
       "# settings\n";
  // The three counts are dereferenced without a test. That holds for the client-side kinds, where
  // parse_args has rejected a missing or non-integer value, but not for an introducer.
  c << "shares.needed = " << config_value(*options.value("shares-needed")) << "\n";
  c << "shares.happy = " << config_value(*options.value("shares-happy")) << "\n";
  c << "shares.total = " << config_value(*options.value("shares-total")) << "\n";
  c << "\n";
  c << "[storage]\n"
       "# Shall this node provide storage service?\n";
  c << (options.flag_or_false("no-storage") ? "enabled = false\n" : "enabled = true\n");
  c << "#readonly =\n"
       "reserved_space = 1G\n";
  // Without --storage-dir the key is written commented out, so it stays visible to whoever edits
  // the file but sets nothing.
  if (auto dir = options.get("storage-dir")) {
    c << "storage_dir = " << config_value(*dir) << "\n";
  } else {
    c << "#storage_dir =\n";
  }
  c << "#expire.enabled =\n"
       "#expire.mode =\n"
       "\n";
  c << "[helper]\n"
       "# Shall this node run a helper service that clients can use?\n";
  c << (options.flag_or_false("helper") ? "enabled = true\n" : "enabled = false\n");
  c << "\n";
  c.flush();
}

void write_introducer(const std::string& basedir, const std::string& petname,
                      const std::string& furl) {
  // The directory has to exist before the file is written, and a caller other than create_node may
  // not have made it.
  make_private_dir(basedir);
  nlohmann::ordered_json doc;
  // The subscripts create the nested objects as they go, giving introducers, then the petname,
  // then furl.
  doc["introducers"][petname]["furl"] = furl;
  write_secret_file((fs::path(basedir) / "private" / "introducers.yaml").string(),
                    util::safe_dump(doc));
}

// ---------------------------------------------------------------------------
// Handlers

asio::awaitable<int> create_node(CreateNodeOptions& options) {
  // Nothing is written before this check, so a refused directory stays as it was.
  if (std::optional<int> refused = refuse_or_make_basedir(options)) co_return *refused;
  const std::string basedir = *options.value("basedir");
  write_marker(basedir, "client");
  // The invite exchange runs before quarn.cfg is opened. It receives the options as a mutable
  // reference, so anything it changes in them is what the writers below see.
  if (options.get("join")) {
    if (!co_await join_invite(options)) co_return 1;
  }
  make_private_dir(basedir);
  // The clock lives in this coroutine's frame and is passed by reference, so it lasts through the
  // awaited listener set-up.
  platform::clock::RealClock clock(co_await asio::this_coro::executor);
  std::ofstream c = open_config(basedir);
  co_await write_node_config(c, clock, options);
  write_client_config(c, options);
  // Closing flushes the last buffered text, and errors from earlier writes stay set in the stream,
  // so the single test after it covers the whole file.
  c.close();
  if (!c) throw OSError(errno, (fs::path(basedir) / "quarn.cfg").string());

  std::ostream& out = options.out();
  out << "Node created in " << util::quote_local_unicode_path(basedir) << "\n";
  if (!options.get("introducer")) {
    out << " Please add introducers to "
        << util::quote_local_unicode_path(
               (fs::path(basedir) / "private" / "introducers.yaml").string())
        << "!\n"
        << " The node cannot connect to a grid without it.\n";
  }
  if (!options.get("nickname")) {
    out << " Please set [node]nickname= in "
        << util::quote_local_unicode_path((fs::path(basedir) / "quarn.cfg").string()) << "\n";
  }
  out.flush();
  co_return 0;
}

asio::awaitable<int> create_client(CreateNodeOptions& options) {
  // A client neither offers storage nor listens, whatever else was asked.
  options.set_flag("no-storage", true);
  // With "none", listener_config returns no configuration and quarn.cfg says "tub.port = disabled"
  // and "tub.location = disabled".
  options.set_value("listen", "none");
  co_return co_await create_node(options);
}

// Follows the steps of create_node without the invite exchange and the client sections, since an
// introducer declares none of the options those read.
asio::awaitable<int> create_introducer(CreateNodeOptions& options) {
  if (std::optional<int> refused = refuse_or_make_basedir(options)) co_return *refused;
  const std::string basedir = *options.value("basedir");
  write_marker(basedir, "introducer");
  make_private_dir(basedir);
  platform::clock::RealClock clock(co_await asio::this_coro::executor);
  std::ofstream c = open_config(basedir);
  co_await write_node_config(c, clock, options);
  c.close();
  if (!c) throw OSError(errno, (fs::path(basedir) / "quarn.cfg").string());
  options.out() << "Introducer created in " << util::quote_local_unicode_path(basedir) << "\n";
  options.out().flush();
  co_return 0;
}

CommandTable create_node_commands() {
  using Kind = CreateNodeOptions::Kind;
  // The cast is valid only because each row of the table builds a CreateNodeOptions next to a
  // handler wrapped here. A row with another option class must not use this wrapper.
  auto handler = [](asio::awaitable<int> (*fn)(CreateNodeOptions&)) {
    // The inner lambda is a coroutine that reads its capture through the closure object, so the
    // Command holding it has to outlive the awaitable it returns.
    return [fn](platform::options::Options& o) -> asio::awaitable<int> {
      co_return co_await fn(static_cast<CreateNodeOptions&>(o));
    };
  };
  CommandTable table;
  table.push_back(Command{"create-node",
                          "Create a node that acts as a client, server or both.",
                          [] { return std::make_unique<CreateNodeOptions>(Kind::node); },
                          handler(create_node),
                          {}});
  table.push_back(Command{"create-client",
                          "Create a client node (with storage initially disabled).",
                          [] { return std::make_unique<CreateNodeOptions>(Kind::client); },
                          handler(create_client),
                          {}});
  table.push_back(Command{"create-introducer",
                          "Create an introducer node.",
                          [] { return std::make_unique<CreateNodeOptions>(Kind::introducer); },
                          handler(create_introducer),
                          {}});
  return table;
}

}  // namespace orvanta::scripts
