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
// standard output, a piece at a time. A failure is printed on standard
// error and exits 1. --help prints the usage; usage errors exit 2.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/uri.h"
#include "orvanta/util/pid.h"
#include "platform/base/allocator.h"
#include "platform/base/error.h"

namespace {

constexpr const char* kUsage =
    "usage: grid_tool wait-servers NODEDIR N TIMEOUT\n"
    "       grid_tool log NODEDIR SECONDS\n"
    "       grid_tool upload NODEDIR FILE\n"
    "       grid_tool download NODEDIR CAP [OFFSET SIZE]\n"
    "\n"
    "wait-servers: exits 0 once the running node in NODEDIR sees N storage servers,\n"
    "  1 after TIMEOUT seconds.\n"
    "log: prints the running node's event log, one JSON object a line, for SECONDS.\n"
    "upload, download: load the client node of NODEDIR in this process (it must not be\n"
    "  running), wait for as many servers as its shares.happy, then upload FILE and\n"
    "  print its read capability, or write the bytes of CAP (SIZE bytes from OFFSET)\n"
    "  to standard output.\n";

// What a download asks the grid for at a time, so that the whole file is
// never held in memory.
constexpr uint64_t kDownloadPiece = 8 << 20;

void print_failure(std::exception_ptr failure, const char* node_dir) {
  try {
    std::rethrow_exception(failure);
  } catch (const orvanta::util::ProcessInTheWay& e) {
    std::cerr << e.message() << "\n"
              << "grid_tool runs the client node of " << node_dir
              << " in its own process, so the node must not be running: stop it first (for the "
                 "local grid: stop tools/local-grid), or use a client directory of its own, made "
                 "with `quarn create-client --introducer FURL DIR`.\n";
  } catch (const platform::Error& e) {
    std::cerr << e.type_name() << ": " << e.message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
}

// Writes [offset, offset + size) of `cap` (size none: to the end) to
// standard output, a piece at a time.
void download(orvanta::testing::GridClient& client, const std::string& cap, uint64_t offset,
              std::optional<uint64_t> size) {
  const auto file = std::dynamic_pointer_cast<const orvanta::IFileURI>(
      orvanta::from_string(std::string_view(cap)));
  if (!file) throw std::runtime_error("not a file capability");
  const uint64_t file_size = file->get_size();
  uint64_t end = file_size;
  if (size && offset < file_size && *size < file_size - offset) end = offset + *size;
  do {
    const uint64_t n = end > offset ? std::min(kDownloadPiece, end - offset) : 0;
    orvanta::Bytes data = client.download(cap, offset, n);
    std::cout.write(reinterpret_cast<const char*>(data.data()),
                    static_cast<std::streamsize>(data.size()));
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
    offset += n;
  } while (offset < end);
}

}  // namespace

int main(int argc, char** argv) {
  // The same allocator settings as the node: uploads and downloads move bulk
  // data through this process.
  platform::tune_allocator();
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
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
        download(client, argv[3], offset, size);
      }
      std::cout.flush();
      client.stop();
      return 0;
    } catch (...) {
      print_failure(std::current_exception(), argv[2]);
      return 1;
    }
  }
  std::cerr << kUsage;
  return 2;
}
