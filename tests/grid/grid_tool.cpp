// grid_tool wait-servers NODEDIR N TIMEOUT
// grid_tool log NODEDIR SECONDS
// grid_tool upload NODEDIR FILE
// grid_tool download NODEDIR CAP [OFFSET SIZE]
//
// wait-servers exits 0 once the running node in NODEDIR reports N connected
// storage servers through its log port, 1 when TIMEOUT seconds pass first.
// log prints the node's event log (its history, then new events), one JSON
// object a line, for SECONDS. The system tests' grid fixture waits with it;
// log is for looking into a running node.
//
// upload and download load the client node of NODEDIR (which must not be
// running) in this process, wait until it sees as many servers as its
// shares.happy, and then upload FILE (printing the read capability and a
// line end) or write the bytes of CAP, all or SIZE bytes from OFFSET, to
// standard output. A failure is printed on standard error and exits 1.
// Usage errors exit 2.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "platform/base/error.h"

namespace {

void print_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::Error& e) {
    std::cerr << e.type_name() << ": " << e.message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
}

}  // namespace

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
  if ((command == "upload" && argc == 4) || (command == "download" && (argc == 4 || argc == 6))) {
    try {
      orvanta::testing::GridClient client(argv[2]);
      if (command == "upload") {
        std::cout << client.upload_file(argv[3]) << "\n";
      } else {
        uint64_t offset = argc == 6 ? std::stoull(argv[4]) : 0;
        std::optional<uint64_t> size;
        if (argc == 6) size = std::stoull(argv[5]);
        orvanta::Bytes data = client.download(argv[3], offset, size);
        std::cout.write(reinterpret_cast<const char*>(data.data()),
                        static_cast<std::streamsize>(data.size()));
      }
      std::cout.flush();
      client.stop();
      return 0;
    } catch (...) {
      print_failure(std::current_exception());
      return 1;
    }
  }
  std::cerr << "usage: grid_tool wait-servers NODEDIR N TIMEOUT\n"
               "       grid_tool log NODEDIR SECONDS\n"
               "       grid_tool upload NODEDIR FILE\n"
               "       grid_tool download NODEDIR CAP [OFFSET SIZE]\n";
  return 2;
}
