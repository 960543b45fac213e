// Standard descriptors for a program started with some of them closed.
#pragma once

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for
// reading on 0, for writing on 1 and 2). Call it first thing in main():
// otherwise the next file or socket the program opens takes the free
// number, so that a lock file receives what is printed, or the event loop's
// own descriptor is watched as standard input. A closed standard input then
// reads as end of input.
void reopen_closed_std_fds();

}  // namespace platform
