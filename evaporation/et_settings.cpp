// Settings of the evapotranspiration model (see et_settings.h).
#include "evaporation/et_settings.h"

#include "evaporation/et_physics.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace evaporation {

namespace {
// Default stream formatting keeps six significant digits, so 0.123456789 appears as 0.123457 in a
// message. The text is for messages; the checks use the unrounded values.
std::string number_text(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}
}  // namespace

// Call this after entries 1 to 12 are filled. The two extra entries let the daily interpolation
// read month - 1 and month + 1 without a special case for January or December.
void wrap_months(month_table& t) {
  t[0] = t[12];
  t[13] = t[1];
}

// Words are read one at a time and stored as they pass, so a false result can leave the first
// entries of out already overwritten. The caller must provide room for count values.
bool scan_raw_numbers(std::string_view line, double* out, int count) {
  std::istringstream in{std::string(line)};
  for (int i = 0; i < count; ++i) {
    std::string word;
    if (!(in >> word)) return false;
    const char* begin = word.c_str();
    char* end = nullptr;
    // The end pointer shows how much of the word was used: "1e-3" is consumed whole, while "0.5m"
    // stops at the "m" and is refused. "nan", "inf" and an overflowing "1e999" do parse, which is
    // why the result is also tested for being finite.
    const double v = std::strtod(begin, &end);
    // A word that is not wholly a number ends the values (a comment).
    if (end == begin || *end != '\0' || !std::isfinite(v)) return false;
    out[i] = v;
  }
  return true;
}

setting_error raw_line_error(int line, std::string_view what) {
  return setting_error{10, "error in control file, section [evapotranspiration], line " +
                               std::to_string(line) + ": cannot read " + std::string(what) +
                               "\n"};
}

statistics_file parse_cloudiness_line(std::optional<std::string_view> line) {
  statistics_file s{"cloudiness", 0};
  // The length counts blanks too, so a line of three blanks passes here, fails at the word
  // extraction below and still gives the defaults.
  if (!line || line->size() < 3) return s;
  std::istringstream in{std::string(*line)};
  std::string file;
  if (!(in >> file)) return s;
  s.file = file;
  // The code goes through a local variable because a failed extraction also writes to its target.
  // With "clouds.stat abc" the file name is taken and the code stays 0.
  int code = 0;
  if (in >> code) s.code = code;
  return s;
}

// The name and the first "=" are searched independently, so either one missing gives the neutral
// factor 1. "HamonCorrectionOpenWater = 1.2 x" gives 1.2: strtod skips the leading blank and,
// unlike in scan_raw_numbers, trailing text is accepted.
double parse_hamon_correction_line(std::optional<std::string_view> line) {
  if (!line) return 1.0;
  const auto name = line->find("HamonCorrectionOpenWater");
  const auto eq = line->find('=');
  if (name == std::string_view::npos || eq == std::string_view::npos) return 1.0;
  // The copy supplies the terminating null that strtod needs and a string_view does not guarantee.
  const std::string rest(line->substr(eq + 1));
  const char* begin = rest.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // Text after "=" that is not a number leaves the factor at 1.
  return end == begin || !std::isfinite(v) ? 1.0 : v;
}

std::optional<setting_error> validate(et_settings& s) {
  const double f = s.amplitude_fraction_day;
  // The range tests are written as negated comparisons so that a NaN fails them too.
  if (!(f >= 0.0 && f <= 1.0)) {
    return setting_error{
        10,
        "\n---------------------------- error in control file --------------------\n\n"
        "The splitting of the temperature amplitude between day and night\n"
        "has to be done in a way that the fraction for the bright day is between 0..1\n"
        "read: amplitude_fraction_day: " +
            number_text(f) +
            "\n\n-----------------------------------------------------------------------\n"};
  }
  // Derived only after the range check, so both shares lie in 0..1 and add up to 1: a day share of
  // 0.3 leaves 0.7.
  s.amplitude_fraction_night = 1.0 - f;
  if (!(s.c[0] >= 0.05)) {
    return setting_error{10, "fraction of diffuse radiation is too small: " + number_text(s.c[0]) +
                                 " (should be 0.05 ... 0.5)\n"};
  }
  if (!(s.c[0] <= 0.5)) {
    return setting_error{10, "fraction of diffuse radiation is too large: " + number_text(s.c[0]) +
                                 " (should be 0.05 ... 0.5)\n"};
  }
  // The sum may miss 1 by up to 0.01 to allow for rounded coefficients: 0.995 passes, 0.95 is
  // refused.
  const double sum = s.c[0] + s.c[1] + s.c[2] + s.c[3];
  if (!(std::fabs(sum - 1.0) <= 0.01)) {
    return setting_error{
        10, "die Koeffizienten fuer die Modellierung der Globalstrahlung muessen in ihrer Summe 1 "
            "ergeben\n derzeitige Summe: " +
                number_text(s.c[0]) + " + " + number_text(s.c[1]) + " + " + number_text(s.c[2]) +
                " + " + number_text(s.c[3]) + " = " + number_text(sum)};
  }
  // Built before the switch because two of the error texts below print it.
  const std::string coefficients = "CS[0]=" + number_text(s.cs[0]) + ", CS[1]=" +
                                   number_text(s.cs[1]) + ", CS[2]=" + number_text(s.cs[2]) +
                                   ", CS[3]=" + number_text(s.cs[3]);
  const auto threshold = sunshine_threshold(s.cs);
  switch (threshold.status) {
    case threshold_status::found:
      s.sunshine_threshold = threshold.ratio;
      return std::nullopt;
    case threshold_status::not_related:
      return setting_error{10,
                           "The coefficients for sunshine duration modelling are wrong!\n"
                           "There must be at minimum a linear relationship\n"
                           "between radiation and sunshine duration\n" +
                               coefficients + "\n\n"};
    // Leaves the switch for the shared error return below, so a status that is not "found" cannot
    // end in success.
    case threshold_status::no_root_in_range:
      break;
  }
  return setting_error{
      10,
      "\n----------------------------!! Error !! -----------------------\n"
      "The coefficients for sunshine duration modelling are wrong!\n"
      "No null point (root) was found between 0 and 1!\n" +
          coefficients +
          "\n\nuse e.g.: CS[0]=0.072, CS[1]=-0.808, CS[2]=1.749, CS[3]=-0.239\n"
          "----------------------------------------------------------------"};
}

// For layer 2, "out.d/etp.grd" becomes "out.d/etp_Layer_2.grd". In "out.d/etp" the last dot lies
// before start, so the suffix goes to the end: "out.d/etp_Layer_2". Only "/" counts as a directory
// separator.
std::string layer_file_name(std::string_view name, int layer) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot < start) dot = name.size();
  return std::string(name.substr(0, dot)) + "_Layer_" + std::to_string(layer) +
         std::string(name.substr(dot));
}

// x1 and x2 must differ, as they are the divisor. An x outside the two points is extrapolated, not
// clamped.
double interpolate_linear(double x1, double y1, double x2, double y2, double x) {
  return y1 + (y2 - y1) * (x - x1) / (x2 - x1);
}

double pec_of_day(const month_table& pec, int day, int month, int days_in_month) {
  if (day <= 15) return interpolate_linear(-15.0, pec[month - 1], 15.0, pec[month], day);
  return interpolate_linear(16.0, pec[month], days_in_month + 16.0, pec[month + 1], day);
}

// The spans differ from pec_of_day: day 1 lies 16.5/30.5 of the way from the previous month, and
// day 31 of a 31-day month 15/30 of the way to the next.
double amplitude_of_day(const month_table& a, int day, int month, int days_in_month) {
  if (day <= 15) return interpolate_linear(-15.5, a[month - 1], 15.0, a[month], day);
  return interpolate_linear(16.0, a[month], days_in_month + 15.0, a[month + 1], day);
}

}  // namespace evaporation
