// Opening a file that a run writes from its start (grids, stacks, tables,
// point files, the diagnostics file, the copy of the control file): a link
// in the file's place is replaced, its target never written. A folder made
// of links into another run's folder (instead of copies) then gets the new
// files, and the folder the links lead to stays as it was.
//
// A link is a symbolic link (also one that leads nowhere or to a folder) or
// a file that is not a folder and has more than one name (a hard link). A
// plain file with one name is written in place, as fopen does, so that a
// folder in which no file can be made or removed still takes a run's
// outputs over the files it holds. Files opened for appending are left to
// their writers.
//
// Reads nothing; removes the link it replaces. Throws nothing: a link that
// cannot be removed is reported as a file that cannot be opened (null, errno
// the system's reason), which each writer reports with its own message and
// code.
#pragma once

#include <cstdio>
#include <string>

namespace output_file {

// Removes path when it is a link (see above). True when path is no link
// (nothing there included) or the link is gone; false, with errno set, when
// the link cannot be removed.
bool remove_link(const std::string& path) noexcept;

// std::fopen(path, mode) for a mode that writes from the start ("w", "wb",
// "wt", "w+b", ...), once a link in path's place is removed. Null, with
// errno set, when the link cannot be removed or the file cannot be opened.
std::FILE* open(const std::string& path, const char* mode) noexcept;

}  // namespace output_file
