// The storage content file: the text file that carries the state of a run
// into the next one (warm start). Each module that keeps state between runs
// writes a section of its own at its release ("[routing_model]",
// "[unsatzon_model]", "[SurfaceRoutingModel]", "[snow_model]", in the
// TOPMODEL program "[soil_model]") and reads it back at the start of a later
// run.
//
// What every section shares lives here:
//   - the per-process file name: every process writes and reads its own
//     file, "<name>_<process>";
//   - the order of the writers at the end of the run: one
//     storage_file_writers object per process, owned by the driver and lent
//     to every module before the releases. The first module that writes a
//     section creates the file, every later one appends to it, so a stale
//     file's old sections never stay in front of the new ones;
//   - the text of a stored value: the shortest decimal text that reads back
//     ("%lf", strtod) to the same double, so write -> read -> write gives the
//     same file byte for byte and a warm start reads exactly what was written;
//   - the comparison of a stored parameter with the control file's value;
//   - the section finder: the first line that contains the section key
//     starts the section, also when the key stands in a comment of another
//     section; a last line without a line end is not found.
//
// Reads and writes only the files the callers name; throws nothing (the
// callers report failures with their own messages and codes: 64 a file not
// opened, 71 a section not found or a stored value that does not fit).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "framework/grid_file_io.h"

namespace storage_content {

// "<name>_<process>": the file of one process.
std::string per_process_name(std::string_view name, int process);

// The shortest text that reads back to the same double ("inf", "-inf" and
// "nan" for the non-finite values, which "%lf" reads back as well).
std::string round_trip(double value);

// A stored parameter fits the control file's value c when it is equal to it
// (infinite values included: a reciprocal of 0 is stored as inf), or when the
// stored value s is not 0 and |(s - c) / s| <= 1e-5. A stored 0 needs c = 0.
bool values_agree(double stored, double control);

// Reads the file from its current position line by line (pieces of at most
// 2399 characters, as a reader with a 2400-character buffer does) until a
// line or piece contains key; the file then stands at the start of the next
// line. False when the end of the file comes first: a piece that reaches the
// end of the file without a line end is not taken, even when it holds key.
bool find_section(std::FILE* file, std::string_view key);

// Skips the rest of the current line (including its line end).
void skip_line(std::FILE* file);

// The begun flag of one process for the end of the run. The driver makes one
// in its end of run and lends it to every module that writes a section;
// each writer opens the file through open_section, which creates the file
// for the first writer ("w") and appends ("a") for every later one.
class storage_file_writers {
 public:
  // True once a section has been begun in this run's file.
  bool begun() const noexcept { return begun_; }
  // The mode the next writer opens the file with.
  const char* open_mode() const noexcept { return begun_ ? "a" : "w"; }
  // Opens path with open_mode(); a file that opened marks the file begun.
  // Null when the file cannot be opened (the flag then stays as it was).
  stdio_file open_section(const std::string& path);
  // For a writer that opened the file itself.
  void mark_begun() noexcept { begun_ = true; }

 private:
  bool begun_ = false;
};

}  // namespace storage_content
