// Data assimilation: observed values overwrite model state at the dates the
// user lists, early in the step, so that every module of the step works with
// them. Two kinds of rules:
//   grid       a grid of the pool is replaced by the grid file listed for the
//              date, optionally taken as the total water of the snow pack and
//              split into its liquid and solid storages (and, for glaciers,
//              the storages of the glacierized part of the cells);
//   reservoir  the level of one reservoir or lake of the routing network is
//              set to an observed level; its volume follows from the
//              level/volume table and the lake cells' ponding storage is
//              sent to the processes that own them.
//
// Section "[data_assimilation]" (optional; off when missing and always off
// in routing-only mode):
//   line 1  switch, 0 = off                          "flow control parameter for "
//   line 2  time step, minutes                       "time interval for "
//   line 3  number of rules                          "number of data-assimilation rules "
//   then the rules, each a head line beginning with its type word ("grid" or
//   "reservoir") and a block in braces that may span several lines, e.g.
//     grid {
//       grid-ID = snow_storage_total;
//       listfilename = snow_dates.txt;
//       options = { split-into-liquid-and-solid = true;
//                   weighing-by-glacierized-fraction = false;
//                   default-liquid-percentage = 10; }
//     }
//     reservoir {
//       lake-ID = 1; AverageWaterTable = 1500; listfilename = levels.txt;
//       options = { format = ruvel; skiprows = 0; }
//     }
//   A rule ends at the first line after which its braces are balanced (the
//   head line's count as well). Keys are looked up between the rule's "{"
//   and the first "}" behind it, so the option block comes last. A rule that
//   begins with another word (or a blank) is passed over without a message.
//
// List file of a grid rule and observation file of a reservoir rule in the
// "ruvel" layout: a title line, the header items of the station files (three
// groups of four words and a number, one group of four words and a name),
// then one record per line: year month day hour and the grid file name or
// the observed level (m a.s.l.). The "zelt" layout of reservoir rules: three
// header lines, then one record per line with the year in characters 23-26,
// month 28-29, day 31-32, hour 34-35 and the level in 40-49.
//
// Dates are compared as whole hours on the civil (proleptic Gregorian)
// calendar, whatever the machine's time zone; hour 24 is 0:00 of the next
// day, minutes take no part. A rule applies its record at the step whose
// date equals it; a record that no step hits is passed over with a WARNING
// at the first step after it, and a rule whose records are used up applies
// nothing more.
//
// Reads from the pool: the target grids of grid rules; "snowstorage_liquid",
//   "snowstorage_solid" (split); "TotalSnowStorage_onGlacier",
//   "SolidSnowStorage_onGlacier", "LiquidSnowStorage_onGlacier",
//   "GlacierizedCells" (glacier weighting); "ponding_storage" and
//   "lake_codes" (reservoir rules); "MPIRegions" and "MPIHelper".
// Writes: the target grids and snow storages of the own cells; through the
//   reservoirs (process 0) the ponding storage of their lake cells, then
//   the owners' ponding storage of the lake cells.
//
// Errors (a "FATAL: " entry, then the code): 1200 list or observation file
// not opened; 1205 a record date that is no calendar date (the first record
// at set-up, any later one when it is read); 1210 target grid missing; 1211,
// 1212 liquid or solid snow grid missing; 1214, 1215, 1216 glacier grids
// missing; 1220 reservoir not in the routing network, routing's lake model
// off, or a format word naming neither "ruvel" nor "zelt"; 1299 a required
// key missing or a "zelt" record too short for its columns; 103 the control
// file ends inside a rule; 33 "ponding_storage" or "lake_codes" missing;
// 17 unreadable section values.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "framework/owned_cells.h"
#include "framework/submodel.h"
#include "framework/time_stamp.h"

class reservoir;
class data_assimilation;

namespace assimilation {

inline constexpr int kFileOpen = err::kAssimilationFile;
inline constexpr int kRecordDate = err::kAssimilationDate;
inline constexpr int kTargetGrid = err::kAssimilationTarget;
inline constexpr int kLiquidSnowGrid = err::kAssimilationLiquid;
inline constexpr int kSolidSnowGrid = err::kAssimilationSolid;
inline constexpr int kGlacierTotalGrid = err::kAssimilationGlacierTotal;
inline constexpr int kGlacierSolidGrid = err::kAssimilationGlacierSolid;
inline constexpr int kGlacierLiquidGrid = err::kAssimilationGlacierLiquid;
inline constexpr int kReservoirRule = err::kAssimilationReservoir;
inline constexpr int kRuleError = err::kAssimilationRule;

// The frame of the module's FATAL entries (fatal() writes "FATAL: " first).
inline constexpr const char* kBanner =
    "\n---------------------- error in data assimilation model ------------------- \n";
inline constexpr const char* kFooter =
    "\n-----------------------------------------------------------------------\n";

// Whole hours from 1970-01-01 0:00 to (year, month, day, hour - shift) on
// the civil calendar; hours outside 0..23 carry into the neighbouring days.
// No value for a month outside 1..12 or a day outside the month.
std::optional<std::int64_t> time_value(std::int64_t year, std::int64_t month, std::int64_t day,
                                       std::int64_t hour, std::int64_t shift_hours = 0);

// New liquid and solid storage of a snow pack whose total becomes total:
// the present liquid share when there is solid snow, else the default
// liquid percentage.
struct snow_parts {
  double liquid;
  double solid;
};
snow_parts split_snow(double total, double liquid, double solid, double liquid_percent);

// One rule as read from the section: its lines joined by line breaks.
// Reads lines with next_line(line) (false at the end of the file) until the
// braces balance; nullopt when the file ends first.
template <typename NextLine>
std::optional<std::string> read_rule_text(NextLine&& next_line);

}  // namespace assimilation

// What every rule takes from the module that builds it.
struct assimilation_rule_setup {
  DiagStream* log = nullptr;
  data_assimilation* owner = nullptr;
  std::string rule_text;
  grid_pool_entry* grid_pool = nullptr;
  int first_row = 0;
  int last_row = 0;
  time_stamp start;           // start of the run
  double min_to_int_end = 0;  // minutes
  int time_step = 0;          // minutes, the module's own
};

class data_assimilation_entity {
 public:
  explicit data_assimilation_entity(const assimilation_rule_setup& setup);
  virtual ~data_assimilation_entity();
  data_assimilation_entity(const data_assimilation_entity&) = delete;
  data_assimilation_entity& operator=(const data_assimilation_entity&) = delete;

  // The rule's action at the step of this date (the minute takes no part).
  virtual void apply(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                     std::int64_t year) = 0;

  const std::string& type_word() const { return type_word_; }
  // The date of the record that waits (year, month, day, hour), and whether
  // one waits at all.
  bool has_record() const { return has_record_; }
  time_stamp next_record_date() const {
    return time_stamp::from_date(next_year_, next_month_, next_day_, next_hour_, 0);
  }

 protected:
  // The time value of a date with the module's hour shift; nullopt when the
  // date is no calendar date.
  std::optional<std::int64_t> time_value_of(std::int64_t year, std::int64_t month,
                                            std::int64_t day, std::int64_t hour) const;
  // The date just read becomes the next record: its time value, or 1205
  // naming the file when it is no calendar date.
  void take_record_date(int year, int month, int day, int hour, const std::string& rule_name);
  // Passes over the records before the step (a WARNING for each) and tells
  // whether the waiting record falls on it.
  bool due_now(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  // Reads the following record; false when the file holds no more.
  virtual bool read_record() = 0;

  DiagStream* log_ = nullptr;
  data_assimilation* owner_ = nullptr;
  std::string type_word_;
  std::string rule_text_;
  grid_pool_entry* grid_pool_ = nullptr;
  int first_row_ = 0;
  int last_row_ = 0;
  time_stamp start_;
  int next_hour_ = 0, next_day_ = 0, next_month_ = 0, next_year_ = 0;
  int month_reported_ = 0;
  std::ifstream list_file_;
  std::string list_file_name_;
  std::string grid_file_name_;
  std::int64_t start_value_ = 0;
  std::int64_t current_value_ = 0;
  std::int64_t next_value_ = 0;
  double min_to_int_end_ = 0;
  int time_step_ = 0;
  bool has_record_ = false;
};

// A grid rule: "grid-ID", "listfilename" and the options
// "split-into-liquid-and-solid", "weighing-by-glacierized-fraction" (both
// required in an option block; "true" turns them on) and
// "default-liquid-percentage" (with the split).
class data_assimilation_grid_entity : public data_assimilation_entity {
 public:
  explicit data_assimilation_grid_entity(const assimilation_rule_setup& setup);
  void apply(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
             std::int64_t year) override;

  const std::string& grid_identifier() const { return grid_identifier_; }
  bool splits() const { return split_ != 0; }
  bool weighs_by_glacier() const { return glacier_ != 0; }
  double default_liquid_percentage() const { return liquid_percent_; }

 private:
  int fetch(const std::string& identifier, int code, bool glacier_hint);
  bool read_record() override;
  void split_cells();

  std::string grid_identifier_;
  double liquid_percent_ = 0;
  unsigned char split_ = 0;
  unsigned char glacier_ = 0;
  double header_values_[3] = {0, 0, 0};
  std::string header_name_;
  int target_index_ = 0, liquid_index_ = 0, solid_index_ = 0, glacier_total_index_ = 0,
      glacier_solid_index_ = 0, glacier_liquid_index_ = 0, glacier_fraction_index_ = 0;
  double nodata_ = -9999;
};

// A reservoir rule: "lake-ID", "AverageWaterTable", "listfilename" and the
// options "format" ("ruvel" or "zelt") and "skiprows" (both required in an
// option block). Exists on process 0 only.
class data_assimilation_reservoir_entity : public data_assimilation_entity {
 public:
  data_assimilation_reservoir_entity(const assimilation_rule_setup& setup,
                                     const std::vector<reservoir*>& reservoir_list);
  void apply(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
             std::int64_t year) override;

  int lake_id() const { return lake_id_; }
  bool zelt_format() const { return zelt_; }
  int skip_count() const { return skip_count_; }
  double observed_level() const { return observed_level_; }
  const reservoir* target_reservoir() const { return reservoir_; }

 private:
  [[noreturn]] void fail(int code, const std::string& text) const;
  // Reads the next record (date and level); false at the end of the file.
  bool read_record() override;
  bool read_zelt_record();
  void skip_lines();

  int lake_id_ = 0;
  reservoir* reservoir_ = nullptr;
  double average_water_table_ = 0;
  double header_values_[3] = {0, 0, 0};
  std::string header_text_;
  double nodata_ = -9999;
  std::string format_;
  bool zelt_ = false;
  std::string record_text_;
  int skip_count_ = 0;
  double observed_level_ = 0;
  std::int64_t line_number_ = 0;  // zelt: the line last read
};

class data_assimilation : public submodel {
 public:
  // reservoir_list: the routing network's reservoirs (borrowed, may be
  // empty); lake_cells: the routing module's lake cells per process, null
  // when routing's lake model is off. error_code: 0 or the failure's code.
  data_assimilation(const ModuleContext& context, int& error_code,
                    const std::vector<reservoir*>* reservoir_list,
                    const std::vector<std::int64_t>* lake_cells);
  ~data_assimilation() override;

  // The due grid rules, then (process 0) the due reservoir rules, then the
  // ponding storage of the lake cells to their owners.
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year);
  // Nothing is buffered.
  void flush_buffers() {}
  void release() override;
  void init_tracers(int& error_code, int count, const TracerInfo* settings,
                    statistics_registry* registry, int registry_size) override;
  void release_tracers() override;

  int rule_count() const { return rule_count_; }
  const std::vector<std::unique_ptr<data_assimilation_entity>>& rules() const { return rules_; }

  // For the rules: the cells of this process, the pool lookups and the
  // grid reader of the module.
  owned_cells process_cells() { return cells_of_process(); }
  double nodata_value() const { return nodata; }
  int process_rank() const { return rank; }
  int rows() const { return nrows; }
  int cols() const { return ncols; }

 private:
  void build(const std::vector<reservoir*>& reservoir_list);

  int rule_count_ = 0;
  std::vector<std::unique_ptr<data_assimilation_entity>> rules_;
  const std::vector<std::int64_t>* lake_cells_ = nullptr;
  int ponding_index_ = 0;
  int lake_codes_index_ = 0;
};

// --- templates ---

template <typename NextLine>
std::optional<std::string> assimilation::read_rule_text(NextLine&& next_line) {
  std::string line;
  std::string text;
  long depth = 0;
  for (;;) {
    if (!next_line(line)) return std::nullopt;
    for (char ch : line) {
      if (ch == '{') ++depth;
      if (ch == '}') --depth;
    }
    text += line;
    text += '\n';
    if (depth <= 0 && text.find('}') != std::string::npos) return text;
  }
}
