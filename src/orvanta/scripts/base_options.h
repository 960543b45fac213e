// The option-set bases of quarn's subcommands and the node directory they
// resolve.
//
//   BaseOptions             every subcommand: refuses --version, prints
//                           "(use 'quarn --help' ...)" and descriptions
//   BasedirOptions          + --basedir/-C and an optional NODEDIR argument,
//                           resolved against the global --node-directory
//   NoDefaultBasedirOptions the same without a default directory
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/options/options.h"

namespace orvanta::scripts {

using platform::options::UsageError;

// The default node directory ("~/.quarn" made absolute), fixed at the first
// call, which the program makes at start.
const std::optional<std::string>& get_default_nodedir();

class BaseOptions : public platform::options::Options {
 public:
  BaseOptions();

  // The last path component of argv[0] as invoked.
  std::string command_name() const;
  // "Usage:  {prog} [global-options] {cmd} ", the start of templated synopses.
  std::string usage_prefix() const;
  // The synopsis given with set_synopsis, else usage_prefix() + "[options]".
  std::string synopsis() const override;
  // Synopsis, "(use 'quarn --help' to view global options)", the listing,
  // then the description re-wrapped to COLUMNS and the unwrapped description.
  std::string text_form() const override;

  void set_description(std::string text) { description_ = std::move(text); }
  void set_unwrapped_description(std::string text) { unwrapped_description_ = std::move(text); }

 private:
  std::optional<std::string> description_;
  std::optional<std::string> unwrapped_description_;
};

class BasedirOptions : public BaseOptions {
 public:
  // `default_nodedir` is the class default: the directory used when none is
  // given on the command line.
  explicit BasedirOptions(std::optional<std::string> default_nodedir = get_default_nodedir());

  // usage_prefix() + "[options] [NODEDIR]" unless set otherwise.
  std::string synopsis() const override;
  // At most one positional argument: the node directory.
  void parse_args(std::vector<std::string> args) override;
  // Refuses an empty basedir; derived sets that override this must call it.
  void post_options() override;

  const std::optional<std::string>& default_nodedir() const { return default_nodedir_; }

 protected:
  // Chooses the node directory from the positional argument, -C, the global
  // -d and the class default, and stores it as "basedir" and
  // "node-directory".
  void resolve_basedir(const std::optional<std::string>& positional);

 private:
  std::optional<std::string> default_nodedir_;
};

class NoDefaultBasedirOptions : public BasedirOptions {
 public:
  NoDefaultBasedirOptions();
  // usage_prefix() + "[options] NODEDIR" unless set otherwise.
  std::string synopsis() const override;
};

}  // namespace orvanta::scripts
