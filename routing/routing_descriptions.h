// Reader of the section "[routing_model]": the header lines after the
// switch and time step, and the routing descriptions of the river network.
//
// Header (one line each, the rest of a line is a comment):
//   3       q_min q_max intervals O: minimum and maximum specific discharge
//           [l/s/km2] of the water-level/discharge tables, their number of
//           intervals, and the time sub-intervals per step (four values,
//           they may span lines); at most 100000 intervals, at most 1000
//           sub-intervals and none shorter than a second
//   4       file name and statistics code of the routed discharge
//           "name of the Qstatfiles for "
//   5       observed-discharge file name "name of spec.discharge files for "
//   6       number m of column descriptors "number column descriptors for"
//   7..     m pairs: subbasin code and its column in the observed file
//           (several pairs may share a line)
//   7+m     R-square start offset in steps
//           "Zeitoffset fuer Beginn der R-square-Berechnung fuer "
//
// Routing descriptions follow: a description begins with a line holding
// "TG" and goes on with every line holding "SUMTRIB", "OL", "AL", "ZL" or
// "SP" and no "TG"; the first line with none of them ends the list (it
// belongs to what follows and stays unread). The lines of a description are
// joined into one text:
//   TG <code> ... = <area km2> ... = <area factor>
//   OL <code> followed by ten values, each the first number after the next
//      "=": storage constants of main channel and flood plain [h], widths of
//      main channel and flood plain [m], main-channel depth [m],
//      Manning-Strickler coefficients of main channel and flood plain,
//      slope [1/1], channel length [m], catchment area [km2]
//   SUMTRIB <code>&<code>&... (up to nine further codes joined by "&", no
//      blanks) and the same ten values: several tributaries in one channel
//   ZL <number> ... = <modus> ...: an inflow (number 1..Z of the whole
//      network) with the modus word behind the next "=": "constant <m3/s>",
//      "extern <file> <start row> <column>" or "intern" (fed by the internal
//      abstraction of the same number), then the same ten values
//   AL <number> ...: an abstraction; the element reads it (routing/
//      abstraction.h), the description keeps where each "AL" stands
// Channels are numbered per description: the OL items first, then the
// SUMTRIB items, then the ZL items, each group in text order; abstractions
// follow them in the item numbering. Reservoirs (SP) are not part of this
// program yet: a description that holds one ends the run (code 17).
//
// Errors (a "FATAL: " entry, then the code is thrown):
//   17  header values missing or invalid (0 < q_min <= q_max, at least one
//       table interval and one sub-interval, finite values), column
//       descriptors unreadable or with a negative column, description
//       values unreadable, ZL/AL/SP items, an extern inflow's start row
//       outside the int range or its start column outside 0..kMaxInflowColumn
//   38  end of the file inside the descriptions
//   40  a description line longer than 2398 characters, or a description
//       longer than 24000 characters
//   42  an inflow number outside 1..Z, an inflow modus other than the three
//   41  unknown TG, tributary, member or column code; a tributary equal to
//       its TG; more than nine members; a subbasin routed twice (as
//       tributary or as TG); more tributary entries than the list holds
//   60  a tributary chain that leads back to itself
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

class ControlFile;
class DiagStream;
class control_file_reading;

// Occurrences of pattern in text; the search resumes one character after the
// start of each match, so overlapping occurrences count each.
int count_substrings(std::string_view text, std::string_view pattern);

// Number of occurrences of each item token in a text.
struct routing_token_counts {
  int ol = 0;       // "OL"
  int joins = 0;    // "&"
  int sumtrib = 0;  // "SUMTRIB"
  int zl = 0;       // "ZL"
  int al = 0;       // "AL"
  int sp = 0;       // "SP"

  static routing_token_counts of(std::string_view text);
  routing_token_counts& operator+=(const routing_token_counts& other);
};

// Code-to-index look-up of the subbasin table.
struct subbasin_lookup {
  const int* ranks = nullptr;  // index of every code 0..highest_code
  int highest_code = 0;
  int count = 0;               // N

  // Index 1..N of a code, 0 when the code names no subbasin.
  int index_of(long long code) const;
};

struct routing_header {
  double q_min = 0;            // l/s/km2
  double q_max = 0;            // l/s/km2
  double intervals = 0;        // of the water-level/discharge tables
  int subintervals = 0;        // O
  std::string statistics_file;
  int statistics_code = 0;
  std::string observed_file;
  int column_count = 0;        // m
  std::vector<int> columns;    // by subbasin index 0..N, 0 = none
  int r2_offset = 0;           // steps
};

// The ten values of a channel, in the order of the description.
constexpr int kChannelValueCount = 10;
// Largest start column of an extern inflow table: far more columns than a
// row of such a table holds, and far from the end of the int range.
constexpr int kMaxInflowColumn = 1 << 20;
using channel_values = std::array<double, kChannelValueCount>;

enum class channel_kind { single_tributary, summed_tributaries };

struct routing_channel {
  int number = 0;            // channel (item) number in its description, from 1
  channel_kind kind = channel_kind::single_tributary;
  int code = 0;              // tributary code (the first code of a SUMTRIB)
  std::vector<int> members;  // further codes of a SUMTRIB
  channel_values values{};
};

// An inflow item ZL.
struct routing_inflow_item {
  int number = 0;        // the number after "ZL"
  int modus = 0;         // 1 constant, 3 intern, 4 extern
  double constant = 0;   // constant: m3/s
  std::string file;      // extern: the inflow table
  int start_row = 1;     // extern: row where the search for the start date begins
  int column = 0;        // extern: column number (checked against the table)
  channel_values values{};
};

struct routing_description {
  int number = 0;  // 1..E in the order of the control file
  int tg_code = 0;
  double area = 0;         // km2, as written
  double area_factor = 0;
  routing_token_counts counts;
  std::vector<routing_channel> channels;  // OL channels, then SUMTRIB channels
  std::vector<routing_inflow_item> inflows;      // ZL items in text order
  std::vector<std::size_t> abstraction_positions;  // where each "AL" stands in the text
  std::vector<std::size_t> reservoir_positions;    // where each "SP" stands in the text
  std::string text;                              // the joined description
};

class routing_section_reader {
 public:
  // Longest description line and joined description.
  static constexpr std::size_t kMaxLineLength = 2398;
  static constexpr std::size_t kMaxDescriptionLength = 24000;
  // Further codes of one SUMTRIB item.
  static constexpr int kMaxMembers = 9;

  // values reads the single header values (its read_value reports a missing
  // one with the description and module name, code 17).
  routing_section_reader(ControlFile& file, DiagStream& log, control_file_reading& values,
                         std::string module_name, subbasin_lookup subbasins);

  // Largest numbers of table intervals and of time sub-intervals per step.
  static constexpr double kMaxTableIntervals = 100000;
  static constexpr int kMaxSubintervals = 1000;

  // Lines 3 to 7+m; the file stands at line 3. step_minutes is the routing's
  // time step: a sub-interval is one second or longer.
  routing_header read_header(double step_minutes);
  // The joined texts of the descriptions that follow the header, with the
  // token totals logged as the network summary.
  std::vector<std::string> read_description_texts();
  // One description's items, its number k from 1. Throws on bad input.
  routing_description parse_description(int k, std::string_view text);

  const routing_token_counts& totals() const { return totals_; }

 private:
  int subbasin_index(long long code, const std::string& message);

  ControlFile& file_;
  DiagStream& log_;
  control_file_reading& values_;
  std::string module_name_;
  subbasin_lookup subbasins_;
  routing_token_counts totals_;
};

// The network tables handed to irrigation (routing-target): the tributary
// list (2N+1 entries, filled from entry 1), the downstream subbasin of every
// subbasin and the element of every routing subbasin (both 0..N, 0 = none).
struct routing_target_arrays {
  std::vector<int> tributaries;
  std::vector<int> downstream;
  std::vector<int> element;

  explicit routing_target_arrays(int subbasin_count);
  // Enters a parsed description (its element number is its number). Throws
  // 41 when a subbasin is routed twice or the list is full.
  void enter(const routing_description& description, const subbasin_lookup& subbasins,
             DiagStream& log);
  // Throws 60 when following the downstream subbasins leads back to a
  // subbasin already passed.
  void check_cycles(const subbasin_lookup& subbasins, DiagStream& log) const;
};
