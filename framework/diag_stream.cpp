/*
 * Turns chained appends into entries that go to the console, to an XML diagnostics file or,
 * outside process 0, to standard error. Text passes through text_item, which recognises level
 * prefixes and the end marker; numbers, characters and pointers pass through formatted. Both paths
 * share entry_start_, suppressed_ and current_level_: begin_entry opens a line element and decides
 * whether the level admits it, later items follow that decision, and end_entry resets the state.
 * Text is escaped before it enters a description attribute. The constructor opens the root element
 * and the destructor closes it, so the XML is complete once the stream is destroyed.
 */
#include "framework/diag_stream.h"

#include <cctype>
#include <ctime>
#include <iomanip>
#include <iostream>

#include "framework/build_variant.h"
#include "framework/error_codes.h"
#include "framework/comm/comm.h"
#include "framework/output_file.h"

namespace {

struct Prefix {
  const char* text;
  int level;
};

// The blank after the colon is part of the match: "INFO:x" has no prefix, "INFO: x" has one of 6
// characters.
constexpr Prefix kPrefixes[] = {
    {"FATAL: ", DiagStream::kFatal}, {"ERROR: ", DiagStream::kError},
    {"WARNING: ", DiagStream::kWarning}, {"INFO: ", DiagStream::kInfo},
    {"DEBUG: ", DiagStream::kDebug}, {"SKIP: ", DiagStream::kSkip},
};

// Published namespace and schema location of the diagnostics schema family.
constexpr const char* kDiagNamespace = "http://www.wldelft.nl/fews/PI";
constexpr const char* kDiagSchema =
    "http://fews.wldelft.nl/schemas/version1.0/pi-schemas/pi_diag.xsd";
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the
// byte there does not start one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short) or the sequence encodes U+FFFE or
// U+FFFF, which XML does not allow.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
  // Plain char may be signed, so bytes from 0x80 up are compared as unsigned.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A narrower second byte rules out overlong forms after 0xE0 and surrogates after 0xED; 0xF0
    // and 0xF4 below do the same for overlong forms and values beyond U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This check must come before the reads of the following bytes, which would otherwise run past
  // the text.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  if (lead == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return 0;
  return length;
}

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

DiagStream::Environment DiagStream::Environment::current() {
  Environment env;
  env.rank = comm::rank();
  env.size = comm::size();
  env.mpi = build_variant().mpi;
  return env;
}

DiagStream::DiagStream(const std::string& file_name, int diag_level)
    : DiagStream(file_name, diag_level, Environment::current()) {}

DiagStream::DiagStream(const std::string& file_name, int diag_level, const Environment& env)
    : rank_(env.rank),
      size_(env.size),
      mpi_(env.mpi),
      console_(env.console ? env.console : &std::cout),
      errors_(env.errors ? env.errors : &std::cerr),
      diag_level_(diag_level) {
  file_name_ = file_name.empty() ? kDefaultFileName : file_name;
  if (mpi_) {
    const std::size_t dot = file_name_.rfind('.');
    // In an MPI build each process gets its own name: "run.xml" on rank 3 becomes "run_3.xml".
    std::string stem = dot == std::string::npos ? file_name_ : file_name_.substr(0, dot);
    file_name_ = stem + "_" + std::to_string(rank_) + ".xml";
  }
  // Other processes keep the name but never open the file, which is why file_usable also tests the
  // rank.
  if (rank_ != 0) return;

  open_file(file_name_);
  if (!file_.is_open()) {
    std::ostream& con = *console_;
    con << "(mpi-rank " << std::setw(2) << rank_ << ") "
        << "\n ----- Warning -----\n error opening diagnostics output file " << file_name_ << '\n';
    con << "(mpi-rank " << std::setw(2) << rank_ << ") "
        << "\nusing default name Ruvel_Diag.xml in actual working directory\n -------------------\n\n"
        << '\n';
    file_name_ = kDefaultFileName;
    open_file(file_name_);
    if (!file_.is_open()) {
      con << "(mpi-rank " << std::setw(2) << rank_ << ") "
          << "Error opening diagnostics output file " << file_name_ << '\n';
      con.flush();
      throw err::kDiagnosticsOpen;
    }
  }
  file_ << "<?xml version='1.0' encoding='UTF-8'?>\n";
  file_ << "<Diag version=\"1.2\" xmlns=\"" << kDiagNamespace << "\" \n";
  file_ << "xmlns:xsi=\"" << kXsiNamespace << "\" \n";
  file_ << "xsi:schemaLocation=\"" << kDiagNamespace << ' ' << kDiagSchema << "\">\n";
  write_fixed_line("Ruvel start at " + time_stamp());
  file_.flush();
}

DiagStream::~DiagStream() {
  if (!file_usable()) return;
  // An entry still open here gets its closing quote and tag first, or the finish line would land
  // inside its attribute.
  if (!entry_start_ && !suppressed_) file_ << "\"/>\n";
  write_fixed_line("Ruvel finished at " + time_stamp());
  file_ << "</Diag>\n";
  file_.close();
}

void DiagStream::write_warning_count() {
  if (rank_ != 0) return;
  *console_ << warning_count_ << (warning_count_ == 1 ? " warning" : " warnings");
  // Levels below kWarning are kFatal and kError, so the two names in the message cover both cases.
  if (warning_count_ > 0 && diag_level_ < kWarning) {
    // The level keeps them out of the file: pointing there would send the
    // reader to a file that does not hold them.
    *console_ << ", on the console only: -diaglevel:" << (diag_level_ == kFatal ? "FATAL" : "ERROR")
              << " keeps warnings out of " << file_name_ << '\n';
  } else {
    *console_ << ", see " << file_name_ << '\n';
  }
  console_->flush();
}

void DiagStream::open_file(const std::string& name) {
  // Clears the error state a failed first attempt leaves, so that the fallback name starts afresh.
  // The caller detects failure through is_open, which also covers the early return below.
  file_.clear();
  // A new file: a link of its name is replaced, never written through.
  if (!output_file::remove_link(name)) return;
  file_.open(name, std::ios::out | std::ios::trunc);
}

// Writes a whole element at level 3 without touching the entry state or testing diag_level_, so
// the start and finish lines appear even at level FATAL.
void DiagStream::write_fixed_line(const std::string& description) {
  file_ << "\t<line level=\"" << int{kInfo} << "\" description= \"" << escape(description)
        << "\"/>\n";
}

std::string DiagStream::time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// Works on its own copy and changes ASCII letters only: "warning" gives 2. The result never
// exceeds kDebug, so a level taken from here always keeps SKIP entries out of the file.
int DiagStream::level_from_name(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (name == "FATAL") return kFatal;
  if (name == "ERROR") return kError;
  if (name == "WARNING") return kWarning;
  if (name == "INFO") return kInfo;
  return kDebug;
}

int DiagStream::prefix_level(const std::string& text, std::size_t* prefix_length) {
  for (const Prefix& p : kPrefixes) {
    const std::string prefix(p.text);
    if (text.compare(0, prefix.size(), prefix) == 0) {
      if (prefix_length) *prefix_length = prefix.size();
      return p.level;
    }
  }
  if (prefix_length) *prefix_length = 0;
  return -1;
}

std::string DiagStream::escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  int dashes = 0;  // length of the current run of dashes
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Counts consecutive dashes: in "----" the third and fourth reach 3 and 4 and are dropped,
    // which leaves "--".
    dashes = c == '-' ? dashes + 1 : 0;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        out += kReplacementCharacter;
        // Advances one byte, not a whole sequence, so a valid character right after a bad byte is
        // kept.
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\n': out += ';'; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += '\t'; break;
      // Every run of three or more dashes becomes two dashes.
      case '-': if (dashes <= 2) out += '-'; break;
      default:
        if (c < 0x20) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

void DiagStream::write_file(const std::string& escaped) {
  // The width applies to the next item only; the padding goes through the
  // escaper like every other byte of the file.
  const std::size_t width = file_width_ > 0 ? static_cast<std::size_t>(file_width_) : 0;
  // Cleared before writing, so that the width pads one item and not the next ones.
  file_width_ = 0;
  if (escaped.size() < width) {
    const std::string fill = escape(std::string(1, file_fill_));
    for (std::size_t k = escaped.size(); k < width; ++k) file_ << fill;
  }
  file_ << escaped;
}

void DiagStream::rank_console(const std::string& text) {
  rank_buffer_ << text;
  rank_buffer_used_ = true;
}

// An open entry that is not suppressed has an unfinished element in the file; a suppressed one
// wrote nothing, so there is nothing to close.
void DiagStream::close_open_element() {
  if (!entry_start_ && !suppressed_ && file_usable()) {
    file_ << "\"/>\n";
    file_.flush();
  }
}

void DiagStream::begin_entry(int level) {
  // A level prefix inside an open entry ends it and begins a new one.
  close_open_element();
  if (rank_ != 0) {
    // The console text of a FATAL or ERROR entry of another process goes to
    // standard error when the entry ends; a new entry starts a new buffer.
    rank_buffer_.str(std::string());
    rank_buffer_.clear();
    rank_buffer_used_ = false;
  }
  // Must follow close_open_element, which still needs the previous entry's flag. With diag_level_
  // 2, an INFO entry (3) is suppressed and a WARNING entry (2) is written.
  suppressed_ = diag_level_ < level;
  if (file_usable() && !suppressed_) {
    file_ << "\t<line level=\"" << level << "\" description= \"";
  }
  entry_start_ = false;
}

void DiagStream::end_entry() {
  if (rank_ == 0) {
    *console_ << '\n';
    console_->flush();
    // The tag is written after the line break and so heads the console line of the next entry.
    if (mpi_) *console_ << "(mpi-rank " << std::setw(2) << rank_ << ") ";
    if (!suppressed_ && file_usable()) {
      file_ << '\n';
      file_.flush();
    }
  } else {
    if (current_level_ <= kError && rank_buffer_used_) {
      std::ostringstream line;
      line << "(mpi-rank " << std::setw(2) << rank_ << ") " << rank_buffer_.str() << '\n';
      *errors_ << line.str();
      errors_->flush();
    }
    rank_buffer_.str(std::string());
    rank_buffer_.clear();
    rank_buffer_used_ = false;
  }
  entry_start_ = true;
  suppressed_ = false;
}

// Splits one item into a console form and a file form. With diag_level_ 4, the literal "WARNING:
// h<0[end-entry]" shows "WARNING: h<0" on the console, while the file gets a level 2 element with
// the description "h&lt;0".
void DiagStream::text_item(const std::string& item, bool console_unchanged, bool may_end) {
  // The end marker is cut where it stands; anything after it in the same item
  // cannot belong to the entry and is dropped.
  std::string body = item;
  bool ends = false;
  if (may_end) {
    const std::size_t marker = item.find(kEndEntry);
    if (marker != std::string::npos) {
      body = item.substr(0, marker);
      ends = true;
    }
  }

  std::size_t prefix_len = 0;
  const int level = prefix_level(body, &prefix_len);
  const std::string without_prefix = body.substr(prefix_len);

  // Console side. A WARNING keeps its prefix there too.
  const std::string& console_text =
      console_unchanged ? item : level == kWarning ? body : without_prefix;
  // Counted before the level test, so warnings kept out of the file are included.
  if (level == kWarning) ++warning_count_;
  if (level >= 0 && level <= kDebug) current_level_ = level;  // for the rank buffer
  if (level >= 0 && level <= kDebug) {
    begin_entry(level);
  } else if (level == kSkip) {
    // kSkip (5) lies above kDebug, so later items of this entry, which compare diag_level_ with
    // current_level_, stay suppressed at levels up to 4.
    current_level_ = kSkip;
    close_open_element();
    suppressed_ = true;
    entry_start_ = false;
  } else if (entry_start_) {
    // An entry that starts without a prefix is a DEBUG entry.
    current_level_ = kDebug;
    begin_entry(kDebug);
  } else {
    suppressed_ = diag_level_ < current_level_;
  }
  if (!console_text.empty()) {
    if (rank_ == 0) {
      *console_ << console_text;
    } else {
      rank_console(console_text);
    }
  }

  // File side.
  pending_text_ = escape(without_prefix);
  // Added after escaping, which would have turned the quote into an entity.
  if (ends) pending_text_ += "\"/>";
  if (file_usable() && !suppressed_) write_file(pending_text_);

  // Must come last: it resets suppressed_, which the file write above still needs, and puts the
  // line break after the closed element.
  if (ends) end_entry();
}

DiagStream& DiagStream::append_text(const char* text) {
  // A null pointer counts as an empty text, which still opens an entry when none is open.
  text_item(text ? std::string(text) : std::string(), false, true);
  return *this;
}

DiagStream& DiagStream::append_string(const std::string& text) {
  // The end marker is not looked for in a std::string, so data holding it cannot end an entry. A
  // level prefix still takes effect, and the console shows it unchanged.
  text_item(text, true, false);
  return *this;
}

void DiagStream::other_item_bookkeeping() {
  if (entry_start_) {
    current_level_ = kDebug;
    begin_entry(kDebug);
  } else {
    suppressed_ = diag_level_ < current_level_;
  }
  pending_text_.clear();
}

// Defined here and not in the header, so it can be instantiated only in this source file, by the
// append functions below.
template <typename T>
DiagStream& DiagStream::formatted(const T& value) {
  other_item_bookkeeping();
  if (rank_ == 0) {
    *console_ << value;
    if (file_usable() && !suppressed_) {
      // A separate stream yields text that can be escaped; its default format gives six
      // significant digits, so 0.123456789 is written as 0.123457.
      std::ostringstream formatted;
      formatted << value;
      write_file(escape(formatted.str()));
    }
  } else {
    rank_buffer_ << value;
    rank_buffer_used_ = true;
  }
  return *this;
}

DiagStream& DiagStream::append_char(char c) { return formatted(c); }
DiagStream& DiagStream::append_int(std::int32_t v) { return formatted(v); }
DiagStream& DiagStream::append_unsigned(std::uint32_t v) { return formatted(v); }
DiagStream& DiagStream::append_long(std::int64_t v) { return formatted(v); }
DiagStream& DiagStream::append_ulong(std::uint64_t v) { return formatted(v); }
DiagStream& DiagStream::append_float(float v) { return formatted(v); }
DiagStream& DiagStream::append_double(double v) { return formatted(v); }
DiagStream& DiagStream::append_pointer(const void* p) { return formatted(p); }

DiagStream& DiagStream::set_width(int width) {
  other_item_bookkeeping();
  if (rank_ == 0) {
    console_->width(width);
    // Left alone while suppressed, since no file write would use up the width and it would pad an
    // item of a later entry.
    if (file_usable() && !suppressed_) file_width_ = width;
  } else {
    rank_buffer_.width(width);
  }
  return *this;
}

// Unlike the width, the fill character stays in force until it is set again, across entries too.
DiagStream& DiagStream::set_fill(char fill) {
  other_item_bookkeeping();
  if (rank_ == 0) {
    console_->fill(fill);
    if (file_usable() && !suppressed_) file_fill_ = fill;
  } else {
    rank_buffer_.fill(fill);
  }
  return *this;
}
