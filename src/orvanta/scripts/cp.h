// The cp command: copies files and directory trees between the local file
// system and the grid, in any direction, through the node's web API.
//
// Every source and the target are classified first; the whole copy is then
// planned (which file goes into which target directory, which directories
// must be made) and refused before anything is written when two files would
// take one name, a file would take the name of a directory, a directory
// would take the name of a file, or a grid directory that must change is
// read-only. Only then are directories made and files copied; new grid
// files are linked into their directory with one request per directory.
#pragma once

#include <string_view>

#include "orvanta/scripts/command.h"

namespace orvanta::scripts {

// Whether a name listed in a grid directory may be used as a file or
// directory name in a target: not empty, ".", "..", nor holding "/" or NUL.
bool usable_child_name(std::string_view name);

Command cp_command();

}  // namespace orvanta::scripts
