// Runs quarn's command line in the test's process. For tests only.
//
//   Ran r = run_quarn({"debug", "dump-cap", cap});
//   EXPECT_EQ(r.status, 0) << r.err;
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "orvanta/scripts/runner.h"

namespace orvanta::scripts::testing {

struct Ran {
  int status;
  std::string out, err;
};

// The arguments after "quarn", with empty standard input.
inline Ran run_quarn(std::vector<std::string> args) {
  args.insert(args.begin(), "quarn");
  std::istringstream in;
  std::ostringstream out, err;
  const int status = run(args, in, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace orvanta::scripts::testing
