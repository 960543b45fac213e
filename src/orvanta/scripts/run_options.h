// The options of `quarn run` and its entry in the command table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvanta/scripts/base_options.h"
#include "orvanta/scripts/runner.h"

namespace orvanta::scripts {

class RunOptions : public BasedirOptions {
 public:
  explicit RunOptions(std::optional<std::string> default_nodedir = get_default_nodedir());

  // "Usage:  {prog} [global-options] run [options] [NODEDIR [{runner}-options]]"
  std::string synopsis() const override;
  // The base text form, the application runner's own options under a
  // heading naming them, and the note on where runner options go.
  std::string text_form() const override;
  // The node directory, then the application runner's options as given.
  void parse_args(std::vector<std::string> args) override;

  const std::vector<std::string>& runner_args() const { return runner_args_; }

 private:
  std::vector<std::string> runner_args_;
};

// The table of the `run` family.
CommandTable run_commands();

}  // namespace orvanta::scripts
