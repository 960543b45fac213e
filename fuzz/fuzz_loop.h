// For fuzz targets that drive a peer and the code under test on one event
// loop in the process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "orvanta/util/cputhreadpool.h"
#include "platform/clock/clock.h"

namespace fuzz {

// Runs the loop until nothing is left to do for now: no handler ready, no
// job of the CPU pool out, and nothing more arriving for a short while (a
// loopback socket's bytes, a job's result on its way back). On a busy
// machine that while may pass before a result arrives; callers that move
// time on then allow for more rounds.
inline void settle(boost::asio::io_context& io) {
  for (int quiet = 0; quiet < 2;) {
    bool busy =
        platform::clock::run_until_idle(io) > 0 || orvanta::util::cpu_pool().jobs_in_flight() > 0;
    quiet = busy ? 0 : quiet + 1;
    io.restart();
    if (busy)
      io.run_one_for(std::chrono::milliseconds(1));
    else if (io.run_one_for(std::chrono::milliseconds(1)) > 0)
      quiet = 0;
  }
}

}  // namespace fuzz
