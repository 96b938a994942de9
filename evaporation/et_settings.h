// Settings of the evapotranspiration model read from "[evapotranspiration]"
// after the switch and time-step lines, and the checks and derived values
// that need no grids: the month tables with their wrap-around entries, the
// raw coefficient lines, the optional cloudiness and open-water lines, the
// validation of the radiation and amplitude settings, and the day's values
// interpolated from the month tables.
//
// The pure helpers here return what went wrong (code and FATAL text without
// the "FATAL: " prefix); the model writes the entry and throws. Codes: 10
// (coefficients, amplitude split, unreadable raw line), 45 (month table
// incomplete).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace evaporation {

// Entry 0 = December, 1..12 = January..December, 13 = January.
using month_table = std::array<double, 14>;

struct statistics_file {
  std::string file;
  int code = 0;
};

struct et_settings {
  int method = 1;
  month_table pec{};  // Hamon factor per month
  month_table fh{};   // Haude factor per month
  double coast_factor = 1.0;
  std::string etp_grid, etr_grid, evaporation_grid, real_evaporation_grid, snow_evaporation_grid,
      interception_grid;
  int etp_write = 0, etr_write = 0, evaporation_write = 0, real_evaporation_write = 0,
      snow_evaporation_write = 0, interception_write = 0;
  statistics_file etp_stat, etr_stat, evaporation_stat, real_evaporation_stat,
      snow_evaporation_stat, interception_stat, radiation_stat, cloudiness_stat{"cloudiness", 0};
  double c[4] = {0, 0, 0, 0};   // radiation coefficients, c0 the diffuse share
  double cs[4] = {0, 0, 0, 0};  // sunshine coefficients
  double tau_mean = 0.0, tau_amplitude = 0.0;
  double amplitude_height = 0.0;  // m
  month_table amplitude{};        // monthly temperature amplitude (K)
  double amplitude_fraction_day = 0.0;
  double amplitude_fraction_night = 1.0;
  double annual_variability = 0.0;
  double hamon_correction_open_water = 1.0;
  double sunshine_threshold = 0.0;  // derived from cs
};

struct setting_error {
  int code = 0;
  std::string message;  // without the "FATAL: " prefix
};

// Sets entry 0 to entry 12 and entry 13 to entry 1.
void wrap_months(month_table& t);

// Reads exactly `count` numbers separated by blanks from a raw line into
// out; what follows them is ignored. False when fewer could be read.
bool scan_raw_numbers(std::string_view line, double* out, int count);

// The error for a raw line (24 to 29 after the base lines) whose values
// are missing or unreadable: code 10 naming the line and what it holds.
setting_error raw_line_error(int line, std::string_view what);

// Line 30: fewer than 3 characters (or no line) is "cloudiness" with code 0;
// otherwise a file name and an optional code (0 when missing).
statistics_file parse_cloudiness_line(std::optional<std::string_view> line);

// Line 31: the number after the first "=" when the line names
// HamonCorrectionOpenWater and has an "="; else 1.
double parse_hamon_correction_line(std::optional<std::string_view> line);

// Checks the amplitude split and the radiation coefficients, completes the
// night share and derives the sunshine threshold, in that order; the first
// failure is returned.
std::optional<setting_error> validate(et_settings& s);

// The file name of vegetation layer n >= 1 from the layer-0 name: "_Layer_"
// and n before the last "." of the file's own name (a "." in a directory
// does not count), or appended when that name has no ".".
std::string layer_file_name(std::string_view name, int layer);

// y on the line through (x1, y1) and (x2, y2) at x.
double interpolate_linear(double x1, double y1, double x2, double y2, double x);

// The Hamon factor of the day: linear to the previous month's middle up to
// day 15, to the next month's after it.
double pec_of_day(const month_table& pec, int day, int month, int days_in_month);

// The temperature amplitude of the day, same rule with the monthly points
// at -15.5/15 and 16/days + 15.
double amplitude_of_day(const month_table& a, int day, int month, int days_in_month);

}  // namespace evaporation
