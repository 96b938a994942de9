// Reader of "[substance_transport]": the tracer count and one settings line
// per tracer (parameters/tracer_settings.h describes the keys and codes).
#include "parameters/tracer_settings.h"

#include <string_view>

#include "framework/diag_stream.h"
#include "parameters/text_cursor.h"

namespace {

// The text after the first occurrence of key, or nothing when key is absent.
bool after_key(std::string_view line, std::string_view key, std::string_view& rest) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  // rest is a view into line and lives only as long as the line does. When the key is absent it is
  // left as it was.
  rest = line.substr(at + key.size());
  return true;
}

// The text after the "=" behind the first occurrence of key; only blanks
// may stand between the key and its "=" (in "min_conc 0 max_conc = 50" the
// "=" belongs to max_conc, not to min_conc). found_key tells whether the key
// itself was there.
bool after_key_and_equals(std::string_view line, std::string_view key, std::string_view& rest,
                          bool& found_key) {
  found_key = after_key(line, key, rest);
  if (!found_key) return false;
  // This is the first character behind the key that is no blank, and it must be the "=" itself.
  // With "min_conc  = 0.5" the rest is "  = 0.5", eq is 2 and " 0.5" remains.
  const std::size_t eq = rest.find_first_not_of(" \t");
  if (eq == std::string_view::npos || rest[eq] != '=') return false;
  rest.remove_prefix(eq + 1);
  return true;
}

// A number key written "key = value": the key and the "=" behind it are
// searched separately.
double read_number_key(DiagStream& log, std::string_view line, const char* key, int position,
                       bool exclaim) {
  std::string_view rest;
  bool found_key = false;
  // found_key separates the two messages: the key is missing altogether, or it is there without
  // its "=". Both end with the same code.
  if (!after_key_and_equals(line, key, rest, found_key)) {
    if (!found_key) {
      fatal(log, err::kTracerValue, "error reading parameters for tracer ", position,
            ":\nneed a key word \"", key, " = xxxx\"");
    }
    fatal(log, err::kTracerValue, "error reading ", key, " for tracer ", position, ": no \"", key,
          " =\" found!");
  }
  // The cursor stops at the end of the number, so the keys that follow in the line do not disturb
  // it.
  text_cursor cursor(rest);
  double value = 0;
  if (!cursor.read_double(value)) {
    fatal(log, err::kTracerValue, "error reading ", key, " for tracer ", position,
          exclaim ? "!" : "");
  }
  return value;
}

// The text behind "key =" (exactly one blank before the "=").
std::string_view after_key_text(DiagStream& log, std::string_view line, const char* key,
                                int position) {
  std::string_view rest;
  // Key and " =" are searched as one string. "path=" and "path  =" are therefore not found, while
  // an earlier "path" without " =" behind it, for example in the tracer's name, is passed over.
  // The joined string is only the search pattern; rest points into line.
  if (!after_key(line, std::string(key) + " =", rest)) {
    fatal(log, err::kTracerValue, "error reading ", key, " for tracer ", position,
          ":\nneed a key word \"", key, " = xxxx\"");
  }
  return rest;
}

int read_code_key(DiagStream& log, std::string_view line, const char* key, int position) {
  // A missing key has already ended in after_key_text, so the failure below means that no integer
  // follows the "=".
  text_cursor cursor(after_key_text(log, line, key, position));
  int value = 0;
  if (!cursor.read_int(value)) {
    fatal(log, err::kTracerValue, "error reading ", key, " for tracer ", position, "!");
  }
  return value;
}

std::string read_text_key(DiagStream& log, std::string_view line, const char* key, int position) {
  // The value is one word, so a path or extension ends at its first blank.
  text_cursor cursor(after_key_text(log, line, key, position));
  std::string value;
  if (!cursor.read_word(value)) {
    fatal(log, err::kTracerValue, "error reading ", key, " for tracer ", position, "!");
  }
  // The settings keep at most 299 characters; a longer name would be cut
  // and name other files than the user wrote.
  if (value.size() > tracer_settings::kMaxPathLength) {
    fatal(log, err::kTracerValue, "error reading ", key, " for tracer ", position,
          ": longer than ", tracer_settings::kMaxPathLength, " characters!");
  }
  return value;
}

// Which of two keywords the line holds; the longer one ("non_...") contains
// the shorter and wins.
bool read_flag(DiagStream& log, std::string_view line, const char* yes, const char* no,
               int position, int count, const char* tail) {
  if (line.find(no) != std::string_view::npos) return false;
  if (line.find(yes) != std::string_view::npos) return true;
  // Neither word is in the line. The message hints at the tracer count because a count that is too
  // high makes the reader take lines behind the last tracer for tracer lines. fatal leaves by an
  // exception, which is why no return value follows.
  fatal(log, err::kTracerValue, "error reading parameters for tracer ", position,
        ":\n need a key word \"", yes, "\" or \"", no, "\"\n(may be, the number of tracers (",
        count, tail);
}

void read_half_time(DiagStream& log, std::string_view line, int position, TracerInfo& info) {
  std::string_view rest;
  // This first search only serves to give a missing key its own message; the search below starts
  // again from the whole line and sets rest anew.
  if (!after_key(line, "half_time", rest)) {
    fatal(log, err::kTracerValue, "error in tracer_info_table tracer ", position,
          ": need a \"half_time = xxxx d\" sequence!");
  }
  bool found_key = false;
  if (!after_key_and_equals(line, "half_time", rest, found_key)) {
    fatal(log, err::kTracerValue, "error reading half_time for tracer ", position,
          ": no \"half_time =\" found!");
  }
  text_cursor cursor(rest);
  std::string unit;
  // The number ends at the first character that cannot continue it, so "10 d" and "10d" both give
  // 10 and the unit "d". The unit is compared as a whole word: "10 days" fails.
  if (!cursor.read_double(info.half_time) || !cursor.read_word(unit)) {
    fatal(log, err::kTracerValue, "error reading half_time for tracer ", position);
  }
  if (unit != "d") {
    fatal(log, err::kTracerValue, "error reading half_time for tracer ", position,
          ": no \"d\" for measure found!");
  }
  // A half time of 0 would divide by zero in every module's decay factor.
  if (!(info.half_time > 0)) {
    fatal(log, err::kTracerValue, "error in ", "half_time", " for tracer ", position,
          ": must be greater than 0!");
  }
}

void read_max_conc(DiagStream& log, std::string_view line, int position, TracerInfo& info) {
  std::string_view rest;
  bool found_key = false;
  // As in read_number_key, a missing key and a missing "=" get different messages under one code.
  if (!after_key_and_equals(line, "max_conc", rest, found_key)) {
    if (!found_key) {
      fatal(log, err::kTracerValue, "error reading parameters for tracer ", position,
            ":\nneed a key word \"max_conc = xxxx\"");
    }
    fatal(log, err::kTracerValue, "error reading max_conc for tracer ", position,
          ": no \"max_conc =\" found!");
  }
  text_cursor cursor(rest);
  if (!cursor.read_double(info.max_conc)) {
    fatal(log, err::kTracerValue, "error reading max_conc for tracer ", position);
  }
  std::string unit;
  // The default applies when only blanks follow the number, so a max_conc without a unit has to
  // stand last in its line.
  if (!cursor.read_word(unit)) unit = "kg/kg";
  // The unit is only checked here; max_conc keeps the number as it is written.
  if (unit != "mg/l" && unit != "g/l" && unit != "kg/kg" && unit != "Kg/Kg") {
    fatal(log, err::kTracerValue, "error reading max_conc for tracer ", position,
          ":\nwrong measure (only mg/l, g/l or kg/kg resp. no measure are allowed!)\nread here: ",
          unit);
  }
}

}  // namespace

std::string tracer_settings::short_name(const std::string& line) {
  text_cursor cursor(line);
  std::string word;
  // The result is not needed: on an empty line word stays empty and the short name becomes "___".
  cursor.read_word(word);
  std::string name = word.substr(0, 3);
  // Only names shorter than three characters grow here: "Na" becomes "Na_" and then "na_".
  name.resize(3, '_');
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

void tracer_settings::parse_tracer_line(DiagStream& log, const std::string& line, int position,
                                         int count, TracerInfo& info) {
  // read_section has already set the same name for its comparison; it is set again because this
  // static method can also be called on its own.
  info.name = short_name(line);
  info.radioactive =
      read_flag(log, line, "radioactive", "non_radioactive", position, count, ") is wrong?\n") ? 1
                                                                                            : 0;
  // The half time is looked for only in the line of a radioactive tracer; any other tracer gets
  // the fixed value below.
  if (info.radioactive == 1) {
    read_half_time(log, line, position, info);
  } else {
    info.half_time = -9999;
  }
  info.evaporating =
      read_flag(log, line, "evaporating", "non_evaporating", position, count, ") is wrong?") ? 1 : 0;
  // The keys may stand in any order in the line, since each search starts at its beginning. The
  // order of these calls only decides which of several errors is reported first.
  info.min_conc = read_number_key(log, line, "min_conc", position, false);
  read_max_conc(log, line, position, info);
  info.soilini = read_number_key(log, line, "soilini", position, true);
  info.gwini = read_number_key(log, line, "gwini", position, true);
  info.statcode = read_code_key(log, line, "statcode", position);
  info.gridcode = read_code_key(log, line, "gridcode", position);
  info.path = read_text_key(log, line, "path", position);
  info.statext = read_text_key(log, line, "statext", position);
  info.gridext = read_text_key(log, line, "gridext", position);
}

tracer_settings::tracer_settings(int& error_code, const ModuleContext& context, int& count,
                                   const TracerInfo*& table)
    : modelobject(context) {
  // No exception from the body below leaves the constructor; the caller has to look at error_code
  // before it uses count or table.
  error_code = 0;
  try {
    set_module_name(kModuleName);
    read_section();
    // Set only after read_section has come through, so a failure leaves the caller's variables
    // alone. table points into this object, which must therefore outlive its users.
    count = tracer_count_;
    table = get_table();
  } catch (int code) {
    // fatal throws its code as an int, and that code is passed on unchanged.
    error_code = code;
  } catch (...) {
    error_code = err::kOtherException;
  }
}

void tracer_settings::read_section() {
  // Without a log no FATAL entry can be written, so only the code is thrown.
  if (log == nullptr) throw err::kOtherException;
  DiagStream& out = *log;
  if (!control_file.open(control_file_name)) {
    ::fatal(out, err::kControlFileOpen, "error opening ", control_file_name);
  }
  // The section has to be found first; the count and the tracer lines are then read one after the
  // other from there.
  find_section("[substance_transport]", true);
  int n = 0;
  read_value(n, " number of tracers in ");
  // Tested before the table is allocated, so the count from the file cannot ask for more than
  // kMaxTracers entries.
  if (n > kMaxTracers) {
    ::fatal(out, err::kTooManyTracers,
          "not more than 9 tracer species are allowed at one time (they need a very lot of "
          "memory!)");
  }
  // With 0 or a negative count the table stays empty, tracer_count_ keeps its 0 and get_table
  // gives null.
  if (n > 0) {
    // Three tracers need four elements, as element 0 stays unused. The table is local until every
    // line has passed, so an error leaves the members without half-read tracers.
    std::vector<TracerInfo> read(static_cast<std::size_t>(n) + 1);
    for (int i = 1; i <= n; ++i) {
      out << "reading parameters for tracer " << i << " ..." << DiagStream::kEndEntry;
      std::string line;
      bool terminated = false;
      // A missing line reads as an empty one and fails on its first key.
      if (!control_file.next_line(line, terminated)) line.clear();
      TracerInfo& info = read[static_cast<std::size_t>(i)];
      // The name is needed before the other keys, so that two equal names are reported ahead of
      // any key error in the second line.
      info.name = short_name(line);
      // Compares with the earlier tracers only; for tracer 3 these are 1 and 2, so each pair is
      // tested once.
      for (int k = 1; k < i; ++k) {
        const std::string& other = read[static_cast<std::size_t>(k)].name;
        if (other == info.name) {
          ::fatal(out, err::kTracerNameTwice,
                "\n----------- ERROR in substance_transport ---------\n\nsubstance #", i,
                " and substance #", k, " have the same\nfirst 3 chars (lowercase) in its name (",
                info.name, " <-> ", other,
                ")\n\n--------------------------------------------------\n");
        }
      }
      parse_tracer_line(out, line, i, n, info);
      out << "done." << DiagStream::kEndEntry;
    }
    // Moved in one step after the last line; from here on the table does not grow, which keeps
    // pointers into it valid.
    table_ = std::move(read);
    tracer_count_ = n;
  }
  // The end-of-file state of a search is no closing failure.
  control_file.rewind();
  if (!control_file.close()) ::fatal(out, err::kControlFileClose, "error closing ", control_file_name);
}

void tracer_settings::release() {
  // Pointers handed out by get_table end here. clear alone would keep the memory, and the count
  // goes back to 0 to match the empty table.
  table_.clear();
  table_.shrink_to_fit();
  tracer_count_ = 0;
  modelobject::release();
}
