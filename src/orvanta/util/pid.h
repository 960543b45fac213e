// The pid file that keeps two copies of a node out of one node directory.
//
// The file holds one line: this process's id, a blank, its start time in
// seconds since the epoch, a newline. It is only read, removed or written
// while the cross-process lock on its sibling "<pidfile>.lock" is held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "orvanta/base.h"

namespace orvanta::util {

// Another process holds the lock, or the pid file names a running process.
PLATFORM_ERROR(ProcessInTheWay, Error, "orvanta.util.pid.ProcessInTheWay");
// The pid file's text is not an id and a start time.
PLATFORM_ERROR(InvalidPidFile, Error, "orvanta.util.pid.InvalidPidFile");
// The pid file could not be removed at shutdown.
PLATFORM_ERROR(CannotRemovePidFile, Error, "orvanta.util.pid.CannotRemovePidFile");

// Takes the pid file for this process: within at most 2 seconds of waiting
// for the lock (else ProcessInTheWay "Another process is still locking
// {pidfile}"), reads an existing pid file (InvalidPidFile when it does not
// parse); when the process it names is running (any process: the recorded
// start time is not compared), throws ProcessInTheWay "A process is already
// running as PID {pid}"; otherwise, or when it names this very process (an
// earlier run that had the same id), prints "'{pidfile}' refers to {pid}
// that isn't running" on standard output and removes it. Then writes this
// process's line.
void check_pid_process(const std::string& pidfile);

// The id and start time recorded in the pid file. Its text, stripped, must
// split on white space into an integer and a real number, else
// InvalidPidFile "found invalid PID file in {pidfile}". A file that cannot
// be read throws OSError.
std::pair<int64_t, double> parse_pidfile(const std::string& pidfile);

// Takes the lock (waiting without limit) and removes the pid file; a failed
// removal throws CannotRemovePidFile "Couldn't remove '{pidfile}': {err}.".
void cleanup_pidfile(const std::string& pidfile);

}  // namespace orvanta::util
