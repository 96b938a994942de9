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
//   - the end state of a run that fails: once a run has begun its steps, a
//     fatal error replaces this process's storage content file by a note of
//     the error, so that a warm start from the folder is refused naming
//     the cause instead of taking a state that the failing step left half
//     updated, or that an earlier run's files beside it make a mix of. The
//     file the run read as its own start state stays as it was until the
//     run begins to write its end state: the run can then be repeated from
//     it. When it begins (its last step), a note that the end state is not
//     complete takes the file's place, so that a run killed from then on
//     leaves a folder a warm start refuses, never the start state's file
//     beside the end state's first grids. The end state is written under a
//     temporary name beside the file and takes the file's name only when
//     every section is in it, so that no failure leaves half a file under
//     that name. Notes take the file's place the same way, by a rename: a
//     file that is a link is replaced, its target never written. A folder
//     that takes no new file is found at the set-up (refused_folder); a
//     note that still cannot take the file's place ends the run as its end
//     state begins, before any end grid is written, the start state whole.
//
// Reads and writes only the files the callers name (and the temporary files
// of the end state and the notes beside them); throws nothing but the
// code of another process's failure that ends a wait in end_state_begun
// (the callers report failures with their own messages and codes: 64 a
// file or note not placed, 71 a section not found, a stored value that
// does not fit or a file that holds a failed run's note).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the file, standing at the start of a line after a section's last
// record, holds the section's end there: one empty line, then the next
// section's header (a line beginning with "[") or the end of the file. A
// line doubled or left over at the end of a section fails it, and so does a
// cut file that ends inside the section. Reads on from the position.
bool at_section_end(std::FILE* file);

// Reads a section value by value without ever crossing a line end
// unasked, so that a value is taken only from the line the section's layout
// puts it on: a deleted, doubled or cut line shows as a line that ends too
// early, holds too much or lacks its comment.
class line_reader {
 public:
  explicit line_reader(std::FILE* file) : file_(file) {}

  // The next blank-separated word of the current line; false, with nothing
  // consumed, at the line's end or the file's end.
  bool word(std::string& out);
  // A word that is wholly an int / a double ("inf", "nan" included); false,
  // with nothing consumed, for any other word.
  bool read_int(int& value);
  bool read_double(double& value);
  // The rest of the current line up to and including its line end; it must
  // be blank, or with comment true a comment: blanks, then "(" and anything
  // up to the line end. False (the rest left unread) otherwise, and at the
  // end of the file before a line end.
  bool end_line(bool comment);
  // The next whole line without its line end; false when the file ends
  // before a line end.
  bool line(std::string& out);
  // Lines completed so far.
  int lines() const { return lines_; }
  std::FILE* file() const { return file_; }

 private:
  int skip_blanks();
  std::FILE* file_;
  int lines_ = 0;
};

// The storage content file of one process at the end of the run. The driver
// makes one in its end of run and lends it to every module that writes a
// section; each writer opens the file through open_section. The first
// section of a file goes into a fresh temporary file beside it
// ("<file>.incomplete.XXXXXX", created exclusively, with the permissions a
// new file gets), every later one is appended there; complete() then gives
// each temporary file its own name. Until then the file under that name is
// the one the folder held before; temporary files not completed are removed
// when the object goes.
class storage_file_writers {
 public:
  storage_file_writers() = default;
  storage_file_writers(const storage_file_writers&) = delete;
  storage_file_writers& operator=(const storage_file_writers&) = delete;
  ~storage_file_writers();

  // True once a section has been begun in this run's file.
  bool begun() const noexcept { return !files_.empty(); }
  // Opens the temporary file of path for the next section: created for the
  // first section of path, appended to for every later one. Null when it
  // cannot be opened, and when path names a folder, which no file can
  // replace (nothing is begun then).
  stdio_file open_section(const std::string& path);
  // Renames every temporary file to the name of its file; the first that
  // cannot take its name stops the renaming and is returned with the
  // system's reason, the temporary files left are removed. Empty when
  // every file is in place.
  std::string complete();

 private:
  struct file {
    std::string path;
    std::string temporary;
  };
  std::vector<file> files_;
};

// Whether the run can make the temporary files beside the storage content
// file at path (its end state and its notes take the file's place by a
// rename from there): empty when it can (the file made is removed at once),
// else "<folder> (<the system's reason>)". A folder in the file's place,
// and a folder that does not exist, are left to the writers of the run,
// which name them. Called at the set-up, before the run writes anything
// there.
std::string refused_folder(const std::string& path);
// What a module that writes the storage content file at path ends its set-up
// with when refused_folder refuses its folder: "the run cannot make a file
// in the folder <folder> (<reason>) of its storage content file <path>: its
// end state is written there under a temporary name"; empty when the folder
// takes new files.
std::string folder_refusal(const std::string& path);
// The storage content file this process's run writes at its end (path under
// the output directory): a fatal error from now on replaces it by a note,
// unless it is the file this run read as its start state (start_state, the
// path it was read from; empty when the run read none) and the note that
// the end state is being written has not taken its place. Called when the
// run begins its steps, once per file.
void expect_end_state(std::string path, const std::string& start_state);
// The run begins to write its end state (its last tables and grids and the
// storage content file): every file expected, the one read as the start
// state included, is replaced by a note that the end state is not complete
// (what a run killed from now on leaves), and from now on a fatal error
// replaces it by the note of the error, since the grids of that state may
// already be overwritten. Collective: the notes are written beside the
// files on every process first, and take the files' places only once every
// process has them ready; the call returns once every process has placed
// its notes. Empty then. A note that cannot be made or take its file's
// place gives "<file> (<the system's reason>)" without waiting for the
// others: the caller ends the run there (the others' waits end with its
// failure and throw its code), and a file read as the start state that no
// note has replaced stays as it was. Only the first call after
// expect_end_state acts.
std::string end_state_begun();
// Every process has come through the end of the run: its files are whole
// and stay as they are.
void end_state_complete();
// Replaces each file expected by a note that the run ended with the fatal
// error code (a folder in the file's place is left as it is; so is the file
// read as the start state that no note replaced yet), and forgets
// them. A file that cannot be replaced by the note is removed. Does nothing
// when no file is expected (a failed set-up replaces nothing).
void refuse_end_state(int code) noexcept;
// The message a reader ends the set-up with when the file at path holds a
// failed run's note, or the note of a run that stopped while it wrote its
// end state; empty for any other file, and when there is none.
std::string failed_run_message(const std::string& path);
// The message of failed_run_message for the first file (in the order of
// their names) in folder whose name ends with "_<process>", the name of a
// storage content file of that process, and that holds a note; empty when
// none does, and when the folder cannot be read. What a set-up that failed
// on a state grid of folder tells before it knows the storage content file
// it would read: a run that stopped while it wrote its end state there may
// have cut that grid.
std::string noted_file_in(const std::string& folder, int process);

}  // namespace storage_content
