/*
 * Hands the command line and standard streams to the script runner, after two process-wide
 * preparation calls, and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "orvanta/scripts/runner.h"
#include "platform/base/allocator.h"
#include "platform/base/std_fds.h"

int main(int argc, char** argv) {
  platform::reopen_closed_std_fds();
  platform::tune_allocator();
  return orvanta::scripts::run(std::vector<std::string>(argv, argv + argc), std::cin, std::cout,
                               std::cerr);
}
