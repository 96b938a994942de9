#include "control/control_preprocessor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"

namespace {

constexpr std::size_t npos = std::string::npos;
// A line in the substitution buffer may be one character longer than an input
// line: the second pass puts a blank in front of it.
constexpr std::size_t kMaxSubstitutedLength = ControlFilePreprocessor::kMaxLineLength + 1;
// Guard against replacement chains that neither grow nor repeat a symbol in
// their own expansion (only possible through values that keep a "$set").
constexpr std::size_t kMaxReplacementsPerLine = 100000;

const std::string kFrame(59, '-');

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A stdio file that is closed when it goes out of scope; close() reports
// whether everything written reached the file.
class CFile {
 public:
  CFile(const std::string& name, const char* mode) {
    std::error_code ec;
    // A directory can be opened for reading on Linux but yields no lines.
    // A file written from its start replaces a link of its name.
    if (!std::filesystem::is_directory(name, ec)) {
      f_ = mode[0] == 'w' ? output_file::open(name, mode) : std::fopen(name.c_str(), mode);
    }
  }
  ~CFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  explicit operator bool() const { return f_ != nullptr; }
  std::FILE* get() const { return f_; }

  bool close() {
    const bool had_error = std::ferror(f_) != 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    return closed && !had_error;
  }

 private:
  std::FILE* f_ = nullptr;
};

// Reads one line with its line end. Stops after kMaxLineLength + 1 characters,
// so that an overlong line is seen without reading it whole. Returns false at
// the end of the file.
bool read_line(std::FILE* f, std::string& line) {
  line.clear();
  for (;;) {
    const int c = std::getc(f);
    if (c == EOF) return !line.empty();
    line.push_back(static_cast<char>(c));
    if (c == '\n' || line.size() > ControlFilePreprocessor::kMaxLineLength) return true;
  }
}

// Cuts the comment: from the first "#" at a position after the first, the
// line ends; a blank directly in front of the "#" goes with it. A line end
// takes the place of what was cut.
void cut_comment(std::string& line) {
  const std::size_t hash = line.find('#');
  if (hash == npos || hash == 0) return;
  const std::size_t cut = is_blank(line[hash - 1]) ? hash - 1 : hash;
  line.erase(cut);
  line.push_back('\n');
}

void delete_join_marks(std::string& line) {
  for (std::size_t j = line.find("//"); j != npos; j = line.find("//", j)) line.erase(j, 2);
}

std::vector<std::string> words_of(const std::string& line, std::size_t count) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (words.size() < count) {
    while (i < line.size() && is_white(line[i])) ++i;
    if (i >= line.size()) break;
    const std::size_t begin = i;
    while (i < line.size() && !is_white(line[i])) ++i;
    words.emplace_back(line, begin, i - begin);
  }
  return words;
}

// A value that a floating-point conversion takes whole; an empty value counts
// as a number.
bool is_number(const std::string& value) {
  if (value.empty()) return true;
  char* end = nullptr;
  std::strtod(value.c_str(), &end);
  return end == value.c_str() + value.size();
}

bool looks_like_inf_or_nan(const std::string& value) {
  for (const char* mark : {"inf", "nan", "INF", "NAN", "Inf", "Nan"}) {
    if (value.find(mark) != npos) return true;
  }
  return false;
}

// Shortened text of an overlong line for the error entry.
std::string head_of(const std::string& line) {
  constexpr std::size_t kShown = 80;
  return line.size() <= kShown ? line : line.substr(0, kShown) + "...";
}

}  // namespace

std::string ControlFilePreprocessor::intern_name(const std::string& control_file) {
  return control_file + ".intern";
}

void ControlFilePreprocessor::control_file_error(const std::string& what, int line_number,
                                                 const std::string& text) const {
  diag_ << ("FATAL: \n" + kFrame).c_str() << "\npossible error in control file!\n" << what
        << " at line " << line_number << ":\n" << text << ("\n\n" + kFrame + "\n").c_str() << DiagStream::kEndEntry;
  throw err::kControlFileEntry;
}

void ControlFilePreprocessor::file_error(const char* what, const std::string& name, int code) const {
  diag_ << "FATAL: " << what << name << DiagStream::kEndEntry;
  throw code;
}

std::string& ControlFilePreprocessor::substitute_symbols(std::string& line, int line_number,
                                                         std::span<const ControlSymbol> symbols) const {
  return substitute(line, line_number, symbols, nullptr);
}

std::string& ControlFilePreprocessor::substitute(std::string& line, int line_number,
                                                 std::span<const ControlSymbol> symbols,
                                                 const std::string* defining_name) const {
  cut_comment(line);
  if (line.find("$set") != npos) return line;

  // Text inserted by a replacement, as long as it may still hold references:
  // a reference inside the expansion of a symbol that resolves to that same
  // symbol would be replaced for ever.
  struct Expansion {
    std::size_t end;
    std::size_t symbol;
  };
  std::vector<Expansion> active;
  std::size_t replacements = 0;

  for (std::size_t p = line.find('$'); p != npos; p = line.find('$', p)) {
    std::size_t word_end = p;
    while (word_end < line.size() && !is_white(line[word_end])) ++word_end;
    std::string_view word(line.data() + p, word_end - p);
    word = word.substr(0, word.find("//"));
    word = word.substr(0, word.find(';'));

    const auto match = std::find_if(symbols.begin(), symbols.end(),
                                    [&](const ControlSymbol& s) { return s.name == word; });
    if (match == symbols.end()) {
      if (defining_name != nullptr && word == *defining_name) {
        control_file_error("symbol " + *defining_name + " refers to itself", line_number, line);
      }
      control_file_error("undefined symbol", line_number, line);
    }
    const std::size_t k = static_cast<std::size_t>(match - symbols.begin());

    std::erase_if(active, [p](const Expansion& e) { return e.end <= p; });
    const bool recursive =
        std::any_of(active.begin(), active.end(), [k](const Expansion& e) { return e.symbol == k; });
    if (recursive || ++replacements > kMaxReplacementsPerLine) {
      control_file_error("symbol " + match->name + " refers to itself", line_number, line);
    }

    const std::size_t name_length = word.size();
    const std::string& value = match->value;
    for (Expansion& e : active) e.end = std::max(e.end, p + name_length) - name_length + value.size();
    line.replace(p, name_length, value);
    active.push_back({p + value.size(), k});
    if (line.size() > kMaxSubstitutedLength) {
      control_file_error("line longer than " + std::to_string(kMaxSubstitutedLength) +
                             " characters after symbol substitution",
                         line_number, head_of(line));
    }
  }

  delete_join_marks(line);
  return line;
}

void ControlFilePreprocessor::report_equal_values(std::span<const ControlSymbol> symbols) const {
  const ControlSymbol& added = symbols.back();
  if (symbols.size() < 2 || looks_like_inf_or_nan(added.value) || is_number(added.value)) return;
  for (const ControlSymbol& earlier : symbols.first(symbols.size() - 1)) {
    if (earlier.value != added.value) continue;
    diag_ << "INFO: \n------------------------ WARNING --------------------------"
          << "\npossible error in control file!\n"
          << "content of symbol " << earlier.name << " is the same as symbol " << added.name
          << ", \n (which is: " << earlier.value << ").\n"
          << "this may lead to collusions!" << ("\n" + kFrame + "\n").c_str() << DiagStream::kEndEntry;
  }
}

std::string ControlFilePreprocessor::compile_symbols(const std::string& control_file) {
  const std::string copy_name = intern_name(control_file);
  diag_ << "compiling symbols in control file " << control_file << DiagStream::kEndEntry;

  CFile in(control_file, "r");
  if (!in) file_error("error opening ", control_file, err::kControlFileOpen);

  const auto too_long = [&](int line_number, const std::string& line) {
    control_file_error("line longer than " + std::to_string(kMaxLineLength) +
                           " characters (line end included)",
                       line_number, head_of(line));
  };

  // First pass: collect the symbols.
  std::vector<ControlSymbol> symbols;
  std::string line;
  int line_number = 0;
  while (read_line(in.get(), line)) {
    ++line_number;
    if (line.size() > kMaxLineLength) too_long(line_number, line);
    if (line[0] == '#') continue;
    // "$set" in a comment defines nothing, so that a definition can be
    // switched off by putting "#" in front of it, indented or not.
    cut_comment(line);
    if (line.find("$set") == npos) continue;

    const std::vector<std::string> words = words_of(line, 4);
    if (words.size() < 4) {
      control_file_error("incomplete symbol definition (keyword, name, \"=\" and value expected)",
                         line_number, line);
    }
    if (symbols.size() >= kMaxSymbols) {
      control_file_error("more than " + std::to_string(kMaxSymbols) + " symbols defined", line_number,
                         line);
    }
    if (words[1].size() > kMaxNameLength) {
      control_file_error("symbol name longer than " + std::to_string(kMaxNameLength) + " characters",
                         line_number, head_of(words[1]));
    }
    std::string value = words[3];
    substitute(value, line_number, symbols, &words[1]);
    if (value.size() > kMaxValueLength) {
      control_file_error("value of symbol " + words[1] + " longer than " + std::to_string(kMaxValueLength) +
                             " characters",
                         line_number, head_of(value));
    }
    symbols.push_back({words[1], std::move(value)});
    report_equal_values(symbols);
  }
  if (std::ferror(in.get())) file_error("error reading ", control_file, err::kControlFileOpen);

  // Second pass: write the copy.
  if (std::fseek(in.get(), 0, SEEK_SET) != 0) file_error("error rewinding ", control_file, err::kControlFileOpen);
  CFile out(copy_name, "w");
  if (!out) file_error("error opening ", copy_name, err::kControlFileOpen);

  line_number = 0;
  std::string text;
  while (read_line(in.get(), line)) {
    ++line_number;
    if (line.size() > kMaxLineLength) too_long(line_number, line);
    // The blank in front lets a comment in the first column take the whole
    // line with it; the first character decides whether a line is kept.
    text.assign(1, ' ');
    text += line;
    substitute(text, line_number, symbols, nullptr);
    if (text.size() > 1 && text[1] == '$') continue;
    std::fwrite(text.data() + 1, 1, text.size() - 1, out.get());
  }
  if (std::ferror(in.get())) file_error("error reading ", control_file, err::kControlFileOpen);

  if (!in.close()) file_error("error closing ", control_file, err::kControlFileClose);
  if (!out.close()) file_error("error closing ", copy_name, err::kControlFileClose);
  return copy_name;
}

std::string preprocess_control_file(DiagStream& diag, const std::string& control_file) {
  std::string copy_name;
  if (comm::rank() == 0) {
    copy_name = ControlFilePreprocessor(diag).compile_symbols(control_file);
  } else {
    copy_name = ControlFilePreprocessor::intern_name(control_file);
  }
  if (build_variant().mpi) comm::barrier();
  return copy_name;
}
