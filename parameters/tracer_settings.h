// The tracer settings of a run: which dissolved substances travel with the
// water and their properties, read once from the control file when the
// driver builds the run, and handed to every module's tracer set-up.
//
// Section "[substance_transport]" (required, in every program):
//   a line beginning with the number of tracers n (0 or less: no tracer; the
//   rest of the line is a comment), then one line per tracer. A tracer line
//   begins with the tracer's name; its keys follow in any order, each found
//   by its first occurrence anywhere in the line (case-sensitive):
//     radioactive | non_radioactive     (a radioactive tracer also needs
//                                        "half_time = <days> d", above 0)
//     evaporating | non_evaporating
//     min_conc = <value>
//     max_conc = <value> [mg/l | g/l | kg/kg | Kg/Kg]   (no word: kg/kg)
//     soilini = <value>     gwini = <value>
//     statcode = <int>      gridcode = <int>    (exactly "statcode =")
//     path = <dir/>         statext = <ext>     gridext = <ext>
//   "non_radioactive" wins over "radioactive" and "non_evaporating" over
//   "evaporating", since each contains the other. The short name is the
//   first three characters of the name, lower case, filled up with "_":
//   Chloride and chl both become "chl" and cannot stand in one run.
//
// The table (index 1..n, element 0 unused) is owned by this object and stays
// unchanged from its reading to release(); modules keep pointers into it.
//
// Errors (a "FATAL: " entry, then the code): 28 control file not opened,
// 17 section or count missing, 58 more than 9 tracers, 59 two tracers with
// the same short name, 56 any missing or unusable key, "=" or value
// (including a radioactive tracer's half time of 0 or less and a path or
// extension longer than 299 characters), 11 control file not closed; the
// constructor returns 103 for any other exception.
#pragma once

#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "framework/modelobject.h"
#include "framework/tracer_info.h"

class tracer_settings : public modelobject {
 public:
  static constexpr const char* kModuleName = "tracer_ini";
  static constexpr int kMaxTracers = 9;
  // Longest path or file extension of a tracer.
  static constexpr std::size_t kMaxPathLength = 299;

  // Reads "[substance_transport]" from the control file of the context. On
  // success error_code is 0 and count and table receive the number of
  // tracers and the table (null without tracers); on failure error_code
  // receives the code and count and table are left as they are.
  tracer_settings(int& error_code, const ModuleContext& context, int& count,
                   const TracerInfo*& table);

  // Frees the table, then the base's reading state.
  void release() override;

  int get_tracer_count() const { return tracer_count_; }
  const TracerInfo* get_table() const { return table_.empty() ? nullptr : table_.data(); }

  // The short name of a tracer line's first word: its first three
  // characters, A-Z turned to lower case, filled up with "_".
  static std::string short_name(const std::string& line);
  // Reads the keys of tracer line number `position` (1..n) of a section
  // announcing `count` tracers into info. Throws 56 after a FATAL entry.
  static void parse_tracer_line(DiagStream& log, const std::string& line, int position, int count,
                                TracerInfo& info);

 private:
  void read_section();

  int tracer_count_ = 0;
  std::vector<TracerInfo> table_;  // 0..n, element 0 unused
};
