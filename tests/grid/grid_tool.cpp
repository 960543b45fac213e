// grid_tool wait-servers NODEDIR N TIMEOUT
// grid_tool log NODEDIR SECONDS
//
// wait-servers exits 0 once the running node in NODEDIR reports N connected
// storage servers through its log port, 1 when TIMEOUT seconds pass first.
// log prints the node's event log (its history, then new events), one JSON
// object a line, for SECONDS. Usage errors exit 2. The system tests' grid
// fixture waits with it; log is for looking into a running node.
#include <cstdlib>
#include <iostream>
#include <string>

#include "grid/grid.h"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "wait-servers" && argc == 5) {
    bool ok = orvanta::testing::wait_for_connected_servers(argv[2], std::atoi(argv[3]),
                                                           std::atof(argv[4]));
    return ok ? 0 : 1;
  }
  if (command == "log" && argc == 4) {
    // No node has this many servers: the wait ends with the time-out.
    orvanta::testing::wait_for_connected_servers(argv[2], 1 << 30, std::atof(argv[3]), &std::cout);
    return 0;
  }
  std::cerr << "usage: grid_tool wait-servers NODEDIR N TIMEOUT\n"
               "       grid_tool log NODEDIR SECONDS\n";
  return 2;
}
