// Node creation: `create-node`, `create-client` and `create-introducer`
// write a new node directory with its quarn.cfg, node-type marker and
// listener set-up (TCP, Tor, I2P or none).
//
// The pieces are separate so that other ways of making a node reuse them:
// the option set (with its checks), the writing of quarn.cfg from the
// parsed options, the listener configuration and the introducer list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/listeners.h"
#include "orvanta/scripts/base_options.h"
#include "orvanta/scripts/runner.h"

namespace platform::clock {
class Clock;
}

namespace orvanta::scripts {

// The options of the three creation commands; each command declares the
// options the Part gives it.
class CreateNodeOptions : public BasedirOptions {
 public:
  enum class Kind { node, client, introducer };
  explicit CreateNodeOptions(Kind kind);

  Kind kind() const { return kind_; }
  // "[options] [NODEDIR]" (create-introducer: "[options] NODEDIR").
  std::string synopsis() const override;
  // The node directory, then the share-count and listener checks.
  void parse_args(std::vector<std::string> args) override;
  // Every value bound for quarn.cfg is one line without control characters;
  // --hide-ip needs an IP-hiding listener.
  void post_options() override;

  // The value of an option this command may not declare (none then).
  std::optional<std::string> get(std::string_view name) const;
  bool flag_or_false(std::string_view name) const;

 private:
  Kind kind_;
};

// The listener names of --listen, in the order given.
std::vector<std::string> listener_names(const std::string& listen);

// Left's ports and locations before right's, the union of their sections;
// none when either is none; ValueError "Node configs overlap: {...}" when
// both name a section.
std::optional<ListenerConfig> merge_config(const std::optional<ListenerConfig>& left,
                                           const std::optional<ListenerConfig>& right);

// The listener configuration of the kinds named by options["listen"]: each
// later kind's entries before the earlier ones'; none when a kind is "none".
boost::asio::awaitable<std::optional<ListenerConfig>> listener_config(
    platform::clock::Clock& clock, const CreateNodeOptions& options);

// A value as written after "key = " in quarn.cfg: "%" doubled, since the
// reader interpolates.
std::string config_value(std::string_view value);

// The node part of quarn.cfg (header, optional [connections], [node] with
// the listeners, commented keys, the listeners' extra sections). Writes and
// flushes what it can before asking the listeners, so that a failing Tor or
// I2P set-up leaves the lines before the listener entries.
boost::asio::awaitable<void> write_node_config(std::ostream& c, platform::clock::Clock& clock,
                                               const CreateNodeOptions& options);
// The client part: writes private/introducers.yaml first when an introducer
// is given, then [client], [storage] and [helper].
void write_client_config(std::ostream& c, const CreateNodeOptions& options);

// Replaces private/introducers.yaml (creating private/ when missing) with
// the one introducer under `petname` (mode 0600: references are secrets).
void write_introducer(const std::string& basedir, const std::string& petname,
                      const std::string& furl);

// The handlers: 0 on success, -1 for a non-empty directory, 1 for a failed
// --join exchange.
boost::asio::awaitable<int> create_node(CreateNodeOptions& options);
boost::asio::awaitable<int> create_client(CreateNodeOptions& options);
boost::asio::awaitable<int> create_introducer(CreateNodeOptions& options);

// The node-creation family's command table.
CommandTable create_node_commands();

}  // namespace orvanta::scripts
