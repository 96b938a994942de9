// The reader of "[routing_model]": header lines, description texts, items,
// and the network tables built from them.
#include "routing/routing_descriptions.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "framework/control_file.h"
#include "framework/control_file_reading.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/number_scan.h"
#include "routing/routing_types.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;
// With this format a number may follow blanks and be followed by other text: "12&13" yields 12 and
// leaves the position on the "&", which the splitting of SUMTRIB codes in parse_description
// depends on.
constexpr scan_format kStreamFormat{.surrounding_blanks = true, .trailing_rest = true};

// The tokens match anywhere in the line, also inside longer words, so remarks on a line behind a
// description can make it part of that description.
bool is_description_line(std::string_view line) {
  return contains(line, "SUMTRIB") || contains(line, "OL") || contains(line, "AL") ||
         contains(line, "ZL") || contains(line, "SP");
}

// A position in a description's joined text, read as the stdio scan
// functions read a stream.
class description_stream {
 public:
  explicit description_stream(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  // A position past the end is cut to the text length, because substr throws when its start lies
  // beyond the end. All reads at the end then simply fail.
  void seek(std::size_t pos) { pos_ = pos < text_.size() ? pos : text_.size(); }
  // Moves behind the next occurrence of token; false when there is none.
  bool skip_past(std::string_view token) {
    // Without a match the position stays where it was, so a failed search does not lose the place
    // for a later read.
    const std::size_t at = text_.find(token, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + token.size();
    return true;
  }
  bool read_int(long long& value) {
    // std::int64_t and long long can be distinct types of equal width, so the scan needs a
    // variable of its own. As a side effect value is untouched when the scan fails.
    std::int64_t v = 0;
    const scan_result r = scan_int(text_.substr(pos_), v, kStreamFormat);
    if (!r) return false;
    value = v;
    // The scan worked on the text from pos_ on, so used is relative to pos_ and is added to it.
    pos_ += r.used;
    return true;
  }
  bool read_double(double& value) {
    const scan_result r = scan_double(text_.substr(pos_), value, kStreamFormat);
    if (!r) return false;
    pos_ += r.used;
    return true;
  }
  // The first number after the next "=".
  bool read_assigned(double& value) { return skip_past("=") && read_double(value); }
  // The next word up to a blank.
  bool read_word(std::string& word) {
    while (pos_ < text_.size() && is_scan_blank(text_[pos_])) ++pos_;
    std::size_t end = pos_;
    while (end < text_.size() && !is_scan_blank(text_[end])) ++end;
    // Blanks were skipped above, so an empty word means that the text has ended. word then keeps
    // its old content, and the caller has to clear it.
    if (end == pos_) return false;
    word.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Start positions of every occurrence of token in text.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view token,
                                     std::size_t from = 0) {
  std::vector<std::size_t> at;
  // Positions come out in ascending order, which gives the items found with them their text order.
  // Resuming at p + 1 rather than behind the match also finds overlapping ones: "&&" in "&&&" is
  // found at 0 and 1.
  for (std::size_t p = text.find(token, from); p != std::string_view::npos;
       p = text.find(token, p + 1)) {
    at.push_back(p);
  }
  return at;
}

}  // namespace

int count_substrings(std::string_view text, std::string_view pattern) {
  // An empty pattern would match at every position and at the end, giving the text length plus 1,
  // so it is answered with 0 here.
  if (pattern.empty()) return 0;
  return static_cast<int>(occurrences(text, pattern).size());
}

// Counts the raw tokens without parsing items. "SUMTRIB 4&7&9" gives sumtrib 1 and joins 2, so one
// channel with three tributaries.
routing_token_counts routing_token_counts::of(std::string_view text) {
  routing_token_counts c;
  c.ol = count_substrings(text, "OL");
  c.joins = count_substrings(text, "&");
  c.sumtrib = count_substrings(text, "SUMTRIB");
  c.zl = count_substrings(text, "ZL");
  c.al = count_substrings(text, "AL");
  c.sp = count_substrings(text, "SP");
  return c;
}

routing_token_counts& routing_token_counts::operator+=(const routing_token_counts& other) {
  ol += other.ol;
  joins += other.joins;
  sumtrib += other.sumtrib;
  zl += other.zl;
  al += other.al;
  sp += other.sp;
  return *this;
}

int subbasin_lookup::index_of(long long code) const {
  // The code arrives as long long and is compared before it is used as an index, so a number too
  // large for an int is rejected instead of being narrowed to some valid code. ranks must hold
  // highest_code + 1 entries.
  if (ranks == nullptr || code < 0 || code > highest_code) return 0;
  const int index = ranks[code];
  // The table entry itself is checked too: callers use the result as an index into arrays of count
  // + 1 entries, and only 0 may mean "unknown".
  return index >= 1 && index <= count ? index : 0;
}

// ---------------------------------------------------------------------------
// Header

routing_section_reader::routing_section_reader(ControlFile& file, DiagStream& log,
                                               control_file_reading& values,
                                               std::string module_name,
                                               subbasin_lookup subbasins)
    : file_(file),
      log_(log),
      values_(values),
      module_name_(std::move(module_name)),
      subbasins_(subbasins) {}

// Takes the values strictly in file order, since each read starts where the previous one ended.
// fatal throws, so the code behind a check can rely on it, for example when vectors are sized or
// codes are used as indices.
routing_header routing_section_reader::read_header(double step_minutes) {
  routing_header h;
  // Line 3: four values, which may span lines, then the rest of the line.
  if (!file_.scan(h.q_min) || !file_.scan(h.q_max) || !file_.scan(h.intervals) ||
      !file_.scan(h.subintervals)) {
    fatal(log_, err::kControlFileEntry,
          "values for min/max specific discharge and/or discharge and time interval splitting   "
          "\nnot found in control file");
  }
  // The scans stop behind the fourth number. Dropping the rest of that line lets the next read
  // start with the file name on the following line.
  file_.rest_of_line();
  // Table bounds and counts that the tables and queues can be built from.
  if (!std::isfinite(h.q_min) || !std::isfinite(h.q_max) || !(h.q_min > 0) ||
      !(h.q_min <= h.q_max) || !std::isfinite(h.intervals) || !(h.intervals >= 1) ||
      h.subintervals < 1) {
    fatal(log_, err::kControlFileEntry,
          "invalid values for min/max specific discharge and/or discharge and time interval "
          "splitting in ",
          module_name_, ": need 0 < minimum <= maximum specific discharge, at least one table "
          "interval and at least one time sub-interval (read ",
          h.q_min, " ", h.q_max, " ", h.intervals, " ", h.subintervals, ")");
  }
  // Every channel holds its tables by the number of intervals and every
  // element and node its series by the number of sub-intervals, so both are
  // bounded before anything is built from them: one mistyped digit must not
  // ask for more memory than the machine has.
  if (h.intervals > kMaxTableIntervals) {
    fatal(log_, err::kControlFileEntry, "too many intervals of the water-level/discharge tables in ",
          module_name_, ": ", h.intervals, " (at most ", kMaxTableIntervals, ")");
  }
  const double step_seconds = step_minutes * 60.0;
  // Both limits apply: a step of 5 minutes has 300 seconds and allows 300 sub-intervals, a step of
  // 60 minutes has 3600 but allows only 1000. The negated comparison also refuses a step that is
  // not a number.
  if (h.subintervals > kMaxSubintervals || !(h.subintervals <= step_seconds)) {
    fatal(log_, err::kControlFileEntry, "too many time sub-intervals in ", module_name_, ": ",
          h.subintervals, " (at most ", kMaxSubintervals,
          " and no shorter than one second each; the time step is ", step_minutes, " minutes)");
  }

  values_.read_two_values(file_, h.statistics_file, h.statistics_code,
                          "name of the Qstatfiles for ");
  values_.read_value(file_, h.observed_file, "name of spec.discharge files for ");
  values_.read_value(file_, h.column_count, "number column descriptors for");
  if (h.column_count < 0) {
    fatal(log_, err::kControlFileEntry, "negative number of column descriptors (",
          h.column_count, ") in ", module_name_);
  }

  // Sized for the indices 0..N before the pairs are read. Subbasins without a descriptor keep 0,
  // which stands for no column.
  h.columns.assign(static_cast<std::size_t>(subbasins_.count) + 1, 0);
  for (int k = 0; k < h.column_count; ++k) {
    long long code = 0;
    if (!file_.scan(code)) {
      fatal(log_, err::kControlFileEntry,
            "error reading a subbasin index for column indexing in routing model");
    }
    int column = 0;
    if (!file_.scan(column)) {
      fatal(log_, err::kControlFileEntry,
            "error reading a column number for column indexing in routing model");
    }
    // The descriptor names a subbasin by its code, but the column is stored by index, so an
    // unknown code has to end the run before index 0 is written.
    const int index = subbasins_.index_of(code);
    if (index == 0) {
      fatal(log_, 41, "there is no subbasin with code ", code,
            " (column descriptor ", k + 1, " in routing model)");
    }
    // Column 0 is accepted and has the same effect as giving no descriptor for the subbasin.
    if (column < 0) {
      fatal(log_, err::kControlFileEntry, "negative column number ", column, " for subbasin ",
            code, " in column descriptor ", k + 1, " of routing model");
    }
    // When a subbasin is named in several pairs, the last one counts.
    h.columns[static_cast<std::size_t>(index)] = column;
  }
  // After the last pair the file still stands in that pair's line. With m = 0 there are no pair
  // lines, and dropping a line here would lose the R-square offset.
  if (h.column_count > 0) file_.rest_of_line();

  values_.read_value(file_, h.r2_offset, "Zeitoffset fuer Beginn der R-square-Berechnung fuer ");
  return h;
}

// ---------------------------------------------------------------------------
// Description texts

std::vector<std::string> routing_section_reader::read_description_texts() {
  constexpr const char* kEof = "error reading a routing description from control file! (eof reached).";
  std::vector<std::string> texts;
  // The totals belong to one pass over the section, so they restart here. parse_description later
  // checks inflow numbers against them, which makes this method a precondition for parsing.
  totals_ = {};
  std::string line;
  bool terminated = false;
  if (!file_.next_line(line, terminated)) fatal(log_, 38, kEof);
  // A line that is longer than a description line may be is reported only
  // when it belongs to the descriptions.
  auto check_length = [&](const std::string& l) {
    if (l.size() > kMaxLineLength) {
      fatal(log_, 40, "string is too long (max. ", kMaxLineLength + 2, " chars):\n", l);
    }
  };
  // line is the look-ahead: on entry to each round it holds a line that no description has taken
  // yet. The inner loop leaves the line it stopped at in the same variable, and this condition
  // decides whether it opens another description or ends the list.
  while (contains(line, "TG")) {
    check_length(line);
    std::string text = line;
    totals_ += routing_token_counts::of(line);
    for (;;) {
      if (!file_.next_line(line, terminated)) fatal(log_, 38, kEof);
      // "TG" is tested first, because a line holding "TG" opens a new description even if it also
      // holds "OL" or another item token.
      if (contains(line, "TG") || !is_description_line(line)) break;
      check_length(line);
      totals_ += routing_token_counts::of(line);
      text += line;
      // Checked after each appended line, so the text outgrows the limit by one line at most
      // before the run ends. The first line needs no check, as 2398 characters are well below
      // 24000.
      if (text.size() > kMaxDescriptionLength) {
        fatal(log_, 40, "routing description ", texts.size() + 1, " is too long (max. ",
              kMaxDescriptionLength, " chars)");
      }
    }
    texts.push_back(std::move(text));
  }

  const routing_token_counts& t = totals_;
  log_ << "number inbetween areas (routings)    : " << texts.size() << kEnd;
  // A SUMTRIB brings one tributary plus one for every "&". Three OL items and one "SUMTRIB 4&7&9"
  // give 2 + 3 + 1 = 6 tributaries, 3 of them entering at the end and 3 at the start.
  log_ << "number tributaries  total      (OL)  : " << t.joins + t.ol + t.sumtrib << kEnd;
  log_ << " - flowing into another at the end   : " << t.ol << kEnd;
  log_ << " - flowing into another at the start : " << t.sumtrib + t.joins << kEnd;
  // Each SUMTRIB is one channel however many codes it joins, so the same example has 4 channels.
  // Inflows are not part of this total.
  log_ << "so the total of routingchannels is   : " << t.sumtrib + t.ol << kEnd;
  log_ << "number of inflows              (ZL)  : " << t.zl << kEnd;
  log_ << "number of abstractions         (AL)  : " << t.al << kEnd;
  log_ << "number reservoirs              (SP)  : " << t.sp << kEnd;
  return texts;
}

// ---------------------------------------------------------------------------
// One description

int routing_section_reader::subbasin_index(long long code, const std::string& message) {
  // The callers in parse_description use this only as a check and drop the index; the message is
  // theirs because the wording differs for a TG and a tributary.
  const int index = subbasins_.index_of(code);
  if (index == 0) fatal(log_, 41, message);
  return index;
}

// A single stream position serves the whole text. It moves forward through the TG part and the OL
// items, then is set anew for every SUMTRIB and ZL found by its token. read_description_texts must
// have run before, since inflow numbers are checked against its totals.
routing_description routing_section_reader::parse_description(int k, std::string_view text) {
  log_ << "reading routing description " << k << kEnd;
  routing_description d;
  d.number = k;
  d.counts = routing_token_counts::of(text);

  // The positions stored at the end are offsets into this text, so the description carries its own
  // copy to keep them usable.
  d.text = std::string(text);

  description_stream s(text);
  long long tg = 0;
  if (!s.skip_past("TG") || !s.read_int(tg)) {
    fatal(log_, err::kControlFileEntry, "error reading the TG code of routing description ", k);
  }
  // This check also protects the narrowing that follows: a known code is at most highest_code,
  // which is an int.
  subbasin_index(tg, "there is no subbasin with code " + std::to_string(tg));
  d.tg_code = static_cast<int>(tg);
  // Names before the "=" are not looked at, only the order counts: "TG 12 F = 35.4 f = 1.0" gives
  // area 35.4 and factor 1.0.
  if (!s.read_assigned(d.area) || !s.read_assigned(d.area_factor)) {
    fatal(log_, err::kControlFileEntry, "error reading the area or area factor of TG ", tg,
          " in routing description ", k);
  }

  // Runs on through all three item loops. Two OL, one SUMTRIB and one ZL become items 1, 2, 3 and
  // 4; the inflow uses its item number only in messages.
  int item = 0;
  auto read_values = [&](routing_channel& c, const char* token) {
    for (int v = 0; v < kChannelValueCount; ++v) {
      // Each value is the first number behind the next "=", so the ten are told apart by order
      // alone. An "=" in a remark between them would be taken for a value and shift the others.
      if (!s.read_assigned(c.values[static_cast<std::size_t>(v)])) {
        fatal(log_, err::kControlFileEntry, "error reading value ", v + 1, " of ", token, " ",
              c.code, " (item ", c.number, ") in routing description ", k, " (TG ", tg, ")");
      }
    }
  };
  auto check_tributary = [&](long long code, bool final_newline) {
    subbasin_index(code, "there cant be a tributary with code " + std::to_string(code) +
                             " for no subbasin (according to zones)" +
                             (final_newline ? "\n" : ""));
    // A subbasin draining into itself would be the shortest possible cycle. It is caught here,
    // where the item can still be named, while longer cycles need all descriptions and are left to
    // check_cycles.
    if (code == tg) {
      fatal(log_, 41, "subbasin ", tg, ": code of tributary ", item, " (", code,
            ") is equal to subbasin code!\nIt is not allowed to rout the outflow of a subbasin "
            "back into \nthe same subbasin. Use a reservoir instead.",
            final_newline ? "\n" : "");
    }
  };

  // Single tributaries, each searched from behind the previous one.
  while (s.skip_past("OL")) {
    routing_channel c;
    c.number = ++item;
    long long code = 0;
    if (!s.read_int(code)) {
      fatal(log_, err::kControlFileEntry, "error reading the code of tributary ", item,
            " (OL) in routing description ", k, " (TG ", tg, ")");
    }
    check_tributary(code, true);
    c.code = static_cast<int>(code);
    read_values(c, "OL");
    d.channels.push_back(std::move(c));
  }

  // Summed tributaries, searched from the start of the text.
  for (const std::size_t at : occurrences(text, "SUMTRIB")) {
    routing_channel c;
    c.kind = channel_kind::summed_tributaries;
    c.number = ++item;
    // 7 is the length of "SUMTRIB", so reading starts with the first code.
    s.seek(at + 7);
    long long code = 0;
    if (!s.read_int(code)) {
      fatal(log_, err::kControlFileEntry, "error reading the code of tributary ", item,
            " (SUMTRIB) in routing description ", k, " (TG ", tg, ")");
    }
    check_tributary(code, false);
    c.code = static_cast<int>(code);
    // Further codes: the text up to the next blank, "(" or "k", split at "&".
    const std::size_t from = s.position();
    // For "SUMTRIB 4&7&9 kHG = ..." the position stands on the first "&" and the blank behind the
    // 9 ends the list, leaving "&7&9". With a blank right behind the first code the list is empty
    // and the channel has no members.
    std::size_t to = text.find_first_of(" \t(k", from);
    if (to == std::string_view::npos) to = text.size();
    const std::string_view joined = text.substr(from, to - from);
    std::size_t part = joined.find('&');
    while (part != std::string_view::npos) {
      // part is the "&" in front of the current member, next the one behind it. In "&7&9" the
      // first round has part 0 and next 2 and cuts out "7"; the second has part 2 and no next, so
      // it takes the rest, "9".
      const std::size_t next = joined.find('&', part + 1);
      const std::string_view digits =
          joined.substr(part + 1, (next == std::string_view::npos ? joined.size() : next) - part - 1);
      std::int64_t member = 0;
      if (!scan_int(digits, member)) {
        fatal(log_, 41, "unreadable member code \"", std::string(digits), "\" of SUMTRIB ", code,
              " in routing description ", k, " (TG ", tg, ")");
      }
      // Tested before the member is added: nine further codes pass, a tenth ends the run. With the
      // first code a channel joins ten subbasins at most.
      if (static_cast<int>(c.members.size()) == kMaxMembers) {
        fatal(log_, 41, "SUMTRIB ", code, " in routing description ", k, " (TG ", tg,
              ") joins more than ", kMaxMembers, " further subbasins");
      }
      check_tributary(member, false);
      c.members.push_back(static_cast<int>(member));
      part = next;
    }
    // Continues behind the code list, so the search for the first "=" starts there.
    s.seek(to);
    read_values(c, "SUMTRIB");
    d.channels.push_back(std::move(c));
  }

  // Inflows, searched from the start of the text.
  const int Z = totals_.zl;
  for (const std::size_t at : occurrences(text, "ZL")) {
    routing_inflow_item z;
    ++item;
    s.seek(at + 2);
    long long number = 0;
    if (!s.read_int(number)) {
      fatal(log_, err::kControlFileEntry, "error reading the number of inflow item ", item,
            " (ZL) in routing description ", k, " (TG ", tg, ")");
    }
    // Both bounds are tested on the long long before it is narrowed. With three inflows in the
    // network, numbers 1 to 3 pass and 4 ends the run.
    if (number > Z) {
      fatal(log_, 42, "there is/are only ", Z,
            " inflow(s) for the entire basin,\n but the codes ranges from 1 to at least ", number,
            "! in ", module_name_);
    }
    if (number < 1) {
      fatal(log_, 42, "inflow number ", number, " in routing description ", k, " (TG ", tg,
            "): inflows are numbered from 1 to ", Z, " in ", module_name_);
    }
    z.number = static_cast<int>(number);
    std::string word;
    // A missing "=" or word leaves an empty word, which matches no modus and so ends in the error
    // of the last branch. The match is exact: "constant," with a comma is not accepted.
    if (!s.skip_past("=") || !s.read_word(word)) word.clear();
    if (word == "constant") {
      z.modus = 1;
      if (!s.read_double(z.constant)) {
        fatal(log_, err::kControlFileEntry, "error reading the constant inflow of ZL ", number,
              " in routing description ", k, " (TG ", tg, ")");
      }
    } else if (word == "extern") {
      z.modus = 4;
      long long row = 0, column = 0;
      // The conditions are evaluated in text order, each read moving the position on. The file
      // name is a single word and therefore cannot contain blanks.
      if (!s.read_word(z.file) || !s.read_int(row) || !s.read_int(column)) {
        fatal(log_, err::kControlFileEntry, "error reading file name, start row and column of ZL ",
              number, " in routing description ", k, " (TG ", tg, ")");
      }
      // The start row counts rows as an int does; the start column is
      // bounded far below the int range, so that the last column it asks
      // for (the start column plus the tracers) is still a column number.
      if (row < 0 || row > std::numeric_limits<int>::max()) {
        fatal(log_, err::kControlFileEntry, "the start row ", row, " of ZL ", number,
              " in routing description ", k, " (TG ", tg, ") is outside 0..",
              std::numeric_limits<int>::max());
      }
      if (column < 0 || column > kMaxInflowColumn) {
        fatal(log_, err::kControlFileEntry, "the start column ", column, " of ZL ", number,
              " in routing description ", k, " (TG ", tg, ") is outside 0..", kMaxInflowColumn);
      }
      z.start_row = static_cast<int>(row);
      z.column = static_cast<int>(column);
    } else if (word == "intern") {
      z.modus = 3;
    } else {
      fatal(log_, 42, "the modus \"", word, "\" is not supported for inflow ", number);
    }
    // Same order rule as for channels. The loop is separate because read_values takes a
    // routing_channel, while an inflow is its own type.
    for (int v = 0; v < kChannelValueCount; ++v) {
      if (!s.read_assigned(z.values[static_cast<std::size_t>(v)])) {
        fatal(log_, err::kControlFileEntry, "error reading value ", v + 1, " of ZL ", number,
              " (item ", item, ") in routing description ", k, " (TG ", tg, ")");
      }
    }
    d.inflows.push_back(std::move(z));
  }

  // Abstractions: the element reads each from where its "AL" stands.
  d.abstraction_positions = occurrences(text, "AL");
  // Reservoirs: each read from where its "SP" stands.
  d.reservoir_positions = occurrences(text, "SP");
  // Both position lists come from the same search as counts.al and counts.sp, so their sizes agree
  // with those counts.
  return d;
}

// ---------------------------------------------------------------------------
// Network tables

routing_target_arrays::routing_target_arrays(int subbasin_count)
    : tributaries(static_cast<std::size_t>(2 * subbasin_count + 1), 0),
      downstream(static_cast<std::size_t>(subbasin_count + 1), 0),
      element(static_cast<std::size_t>(subbasin_count + 1), 0) {}

// Fills the three tables for one description and expects codes that parse_description has already
// checked, as an unknown code would give index 0. When it throws, entries made so far stay in the
// tables, so they must not be used afterwards.
void routing_target_arrays::enter(const routing_description& d, const subbasin_lookup& subbasins,
                                  DiagStream& log) {
  const int tg = subbasins.index_of(d.tg_code);
  auto& e = element[static_cast<std::size_t>(tg)];
  if (e != 0) {
    fatal(log, 41, "subbasin ", d.tg_code, " is the TG of routing descriptions ", e, " and ",
          d.number, "; a subbasin may be routed by one description only");
  }
  e = d.number;
  // The first free entry from 1 on.
  std::size_t next = 1;
  while (next < tributaries.size() && tributaries[next] > 0) ++next;
  // For a TG of index 5 with an OL of index 2 and a SUMTRIB of indices 3 and 4, the list gets 2,
  // 3, 4 in its next free entries and downstream[2], [3] and [4] become 5.
  for (const routing_channel& c : d.channels) {
    std::vector<int> codes{c.code};
    codes.insert(codes.end(), c.members.begin(), c.members.end());
    for (const int code : codes) {
      const int index = subbasins.index_of(code);
      auto& down = downstream[static_cast<std::size_t>(index)];
      // A subbasin has one downstream subbasin at most. check_cycles builds on this, since it
      // follows a single path from each start.
      if (down != 0) {
        fatal(log, 41, "subbasin ", code, " is a tributary twice (in routing description ",
              d.number, ", TG ", d.tg_code, "); the outflow of a subbasin may be routed once only");
      }
      if (next >= tributaries.size()) {
        fatal(log, 41, "more tributary entries than the tributary list holds (",
              tributaries.size() - 1, ") in routing description ", d.number, " (TG ", d.tg_code,
              ")");
      }
      tributaries[next++] = index;
      down = tg;
    }
  }
}

// Call it after all descriptions are entered, as a cycle can be closed by the last one.
void routing_target_arrays::check_cycles(const subbasin_lookup& subbasins, DiagStream& log) const {
  const int n = static_cast<int>(downstream.size()) - 1;
  std::vector<int> code(static_cast<std::size_t>(n) + 1, 0);
  // Inverts the look-up from code to index, because the tables hold indices but the message has to
  // name the code written in the control file.
  for (int c = 0; c <= subbasins.highest_code; ++c) {
    const int i = subbasins.index_of(c);
    if (i > 0) code[static_cast<std::size_t>(i)] = c;
  }
  for (int start = 1; start <= n; ++start) {
    // A chain without a cycle ends within n steps.
    int at = start;
    // Only a return to the start counts. In 1 to 2 to 3 to 2 the walk from 1 never meets 1 again
    // and stops after n + 1 = 4 steps; the walk from 2 is back after two steps and reports the
    // cycle. Without the step limit the first walk would not end.
    for (int steps = 0; steps <= n && at != 0; ++steps) {
      at = downstream[static_cast<std::size_t>(at)];
      if (at == start) {
        fatal(log, 60, "the routing network leads the outflow of subbasin ",
              code[static_cast<std::size_t>(start)],
              " back into itself: tributaries must not form a cycle");
      }
    }
  }
}
