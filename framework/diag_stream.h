// The diagnostics stream: the one channel for every message of the model.
//
// Messages ("entries") are composed by chained appends and end with the
// marker kEndEntry. A level prefix at the start of a text ("FATAL: ", "ERROR: ",
// "WARNING: ", "INFO: ", "DEBUG: ", "SKIP: ") sets the entry's level. Process 0
// writes every entry to the console and each entry whose level is not above
// the diagnostics level as a <line> element of an XML diagnostics file (root
// element Diag, schema pi_diag.xsd, version 1.2). Other processes write only
// their FATAL and ERROR entries, tagged with their rank, to standard error.
// The console shows every entry without its level prefix, except WARNING
// entries, whose prefix stays; they are counted for the closing line "N
// warnings, see <file>" (", on the console only: ..." below level WARNING).
// The diagnostics file is made anew; a link of its name is replaced.
//
// One thread at a time may use a stream: it holds no lock.
#pragma once

#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <sstream>
#include <string>

class DiagStream {
 public:
  enum Level { kFatal = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kSkip = 5 };

  // Where the stream runs: process, build and the console streams. The
  // default takes them from the communication layer and the build variant.
  struct Environment {
    int rank = 0;
    int size = 1;
    bool mpi = false;
    std::ostream* console = nullptr;  // standard output when null
    std::ostream* errors = nullptr;   // standard error when null
    static Environment current();
  };

  // Manipulators for the << form.
  struct Width { int value; };
  struct Fill { char value; };

  static constexpr const char* kDefaultFileName = "Ruvel_Diag.xml";
  static constexpr const char* kEndEntry = "[end-entry]";

  // Opens the diagnostics file (process 0) and writes the prolog and the
  // start line. Throws the int 320 when neither the given nor the default
  // file can be opened.
  DiagStream(const std::string& file_name, int diag_level);
  DiagStream(const std::string& file_name, int diag_level, const Environment& env);
  ~DiagStream();
  DiagStream(const DiagStream&) = delete;
  DiagStream& operator=(const DiagStream&) = delete;

  DiagStream& append_text(const char* text);
  DiagStream& append_string(const std::string& text);
  DiagStream& append_char(char c);
  DiagStream& append_int(std::int32_t v);
  DiagStream& append_unsigned(std::uint32_t v);
  DiagStream& append_long(std::int64_t v);
  DiagStream& append_ulong(std::uint64_t v);
  DiagStream& append_float(float v);
  DiagStream& append_double(double v);
  DiagStream& append_pointer(const void* p);
  DiagStream& set_width(int width);
  DiagStream& set_fill(char fill);

  DiagStream& operator<<(const char* text) { return append_text(text); }
  DiagStream& operator<<(const std::string& text) { return append_string(text); }
  DiagStream& operator<<(char c) { return append_char(c); }
  DiagStream& operator<<(int v) { return append_int(v); }
  DiagStream& operator<<(unsigned v) { return append_unsigned(v); }
  DiagStream& operator<<(long v) { return append_long(v); }
  DiagStream& operator<<(unsigned long v) { return append_ulong(v); }
  DiagStream& operator<<(long long v) { return append_long(v); }
  DiagStream& operator<<(unsigned long long v) { return append_ulong(v); }
  DiagStream& operator<<(float v) { return append_float(v); }
  DiagStream& operator<<(double v) { return append_double(v); }
  DiagStream& operator<<(const void* p) { return append_pointer(p); }
  DiagStream& operator<<(Width w) { return set_width(w.value); }
  DiagStream& operator<<(Fill f) { return set_fill(f.value); }

  // The file actually written (after the MPI rewrite or the fallback).
  const std::string& file_name() const { return file_name_; }
  int diag_level() const { return diag_level_; }
  int process_number() const { return rank_; }
  int process_count() const { return size_; }
  int current_level() const { return current_level_; }
  bool entry_open() const { return !entry_start_; }
  bool suppressed() const { return suppressed_; }
  // WARNING entries of this process so far.
  std::int64_t warning_count() const { return warning_count_; }
  // Process 0: writes the count as the console's last line (see the top).
  void write_warning_count();

  // Escaping of a text for the description attribute of a line element:
  // markup characters become entities, a line break ";", other bytes below
  // 0x20 except the tab a visible "\xNN", each byte outside valid UTF-8
  // U+FFFD, and runs of three or more dashes two dashes. Every item that
  // reaches the file goes through it.
  static std::string escape(const std::string& text);
  // Level of a prefix at the start of text (0 to 5), or -1 without one;
  // prefix_length receives the prefix's length.
  static int prefix_level(const std::string& text, std::size_t* prefix_length);
  // Local time as year-month-dayThour:minute:second.
  static std::string time_stamp();
  // Maps a -diaglevel: text to a level (FATAL 0 ... anything else 4).
  static int level_from_name(std::string name);

 private:
  void open_file(const std::string& name);
  void text_item(const std::string& text, bool console_unchanged, bool may_end);
  void begin_entry(int level);
  void close_open_element();
  void end_entry();
  void other_item_bookkeeping();
  bool file_usable() const { return rank_ == 0 && file_.is_open() && file_.good(); }
  void rank_console(const std::string& text);
  // Writes an escaped text to the file, padded to the pending width.
  void write_file(const std::string& escaped);
  template <typename T>
  DiagStream& formatted(const T& value);
  void write_fixed_line(const std::string& description);

  int rank_ = 0;
  int size_ = 1;
  bool mpi_ = false;
  std::ofstream file_;
  // Formatting state of the file side, applied by write_file.
  int file_width_ = 0;
  char file_fill_ = ' ';
  std::ostream* console_ = nullptr;
  std::ostream* errors_ = nullptr;
  bool entry_start_ = true;
  bool suppressed_ = false;
  int current_level_ = 0;
  std::int64_t warning_count_ = 0;
  std::string pending_text_;
  std::string file_name_;
  int diag_level_ = kDebug;
  // Processes other than 0: the console text of the current entry, written
  // to standard error when the entry is FATAL or ERROR.
  std::ostringstream rank_buffer_;
  bool rank_buffer_used_ = false;
};
