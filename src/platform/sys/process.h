// Looking up processes by id.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::sys {

// This process's id.
int64_t current_pid();

// Whether a process with this id exists now (one that belongs to another
// user counts). Ids that cannot name a process (zero, negative, too large)
// do not exist.
bool process_exists(int64_t pid);

// When the process with this id started, in seconds since the epoch; none
// when there is no such process or the system cannot tell. A process that
// later takes over the id of a dead one has a different start time, which
// tells the two apart.
std::optional<double> process_start_time(int64_t pid);

// This process's start time (as process_start_time(current_pid())); falls
// back to the current time when the system cannot tell.
double current_process_start_time();

}  // namespace platform::sys
