// Dump-mode diagnostics of the soil column solver (see the header).
#include "soil/solver_dumps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"

namespace solver_dumps {

namespace {

// Judges the state of a soil column against plausible ranges and turns the suspicious cases into
// dump files, log entries and corrected values. Two records of a column feed it, a start state and
// the present one: check_ranges compares them and yields flags, which go into the name of the dump
// file and steer repair. finish_pass takes the collected events in one go, so that files, counting
// and messages follow the order of the cells and not the order in which the events came in. The
// iteration log takes a separate path through append_iteration_lines and shares no state with the
// dumps.
constexpr auto kEnd = DiagStream::kEndEntry;
constexpr double kSpikeMargin = 0.001;
// check_ranges and repair both use this margin and the two limits below; if they used different
// values, a flagged value could stay uncorrected.
constexpr double kSaturationMargin = 0.001;
constexpr double kTemperatureLimit = 70;
constexpr double kBaseflowLimit = 10;

// The comparison is false for NaN as well, so a NaN counts as a missing layer.
bool exists(double value) { return value > kNoLayer; }

// The values a layer's temperature is compared with for a spike; current
// holds the temperatures checked (positions as in now) and top their top
// index.
std::vector<double> spike_neighbours(const dump_record& start, const dump_record& now,
                                     const std::vector<double>& current, int current_top, int k,
                                     double surface) {
  const int ns = now.ns;
  // The top index names the position just above the uppermost layer checked, hence the + 1.
  const int top = current_top + 1;
  std::vector<double> v;
  auto take = [&](double x) {
    if (exists(x)) v.push_back(x);
  };
  // The layer's own start value is compared too, so a layer that was already warmer or colder than
  // its neighbours is no spike until it moves further out.
  take(dump_record::at(start.temperature, ns, k));
  if (k == top) {
    take(surface);
  } else if (k - 1 >= -ns) {
    take(dump_record::at(start.temperature, ns, k - 1));
    take(dump_record::at(current, ns, k - 1));
  }
  if (k + 1 <= now.nl) {
    take(dump_record::at(start.temperature, ns, k + 1));
    take(dump_record::at(current, ns, k + 1));
  } else {
    // The bottom layer's neighbour below is the lower-boundary temperature
    // it approaches.
    take(now.lower);
  }
  return v;
}

// +1 a spike upward, -1 downward, 0 none.
int spike_direction(double value, const std::vector<double>& compared) {
  // all_of is true for an empty range, so without this return a layer with nothing to compare
  // would be reported as an upward spike.
  if (compared.empty()) return 0;
  // The value has to clear every compared value by the margin: 5.0 is a spike over 4.2 and 4.9,
  // but not over 4.2 and 4.9995.
  const bool up = std::all_of(compared.begin(), compared.end(),
                              [&](double x) { return value > x + kSpikeMargin; });
  if (up) return 1;
  const bool down = std::all_of(compared.begin(), compared.end(),
                                [&](double x) { return value < x - kSpikeMargin; });
  return down ? -1 : 0;
}

// Strings raw values together in the machine's own byte order, without lengths or separators. The
// type of a field decides how many bytes it takes, so changing an int field to double shifts
// everything behind it.
class byte_writer {
 public:
  void put(int v) { append(&v, sizeof v); }
  void put(double v) { append(&v, sizeof v); }
  void put(const std::vector<double>& v, std::size_t from = 0) {
    for (std::size_t i = from; i < v.size(); ++i) put(v[i]);
  }
  std::string bytes;

 private:
  void append(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
};

// The end index to is included but cut to the size of the vector; with to below from, the row is
// just the label.
void text_row(std::ostringstream& out, const char* label, const std::vector<double>& v,
              std::size_t from, std::size_t to) {
  out << label;
  for (std::size_t i = from; i <= to && i < v.size(); ++i) out << v[i] << "\t";
  out << "\n";
}

}  // namespace

// Sizes and zeroes the arrays listed here, so a record can be used again for another shape.
// heat_result and the scalars other than the layer counts and switches keep what they held.
void dump_record::resize(int soil_layers, int snow_layers, int landuse_layers, bool with_heat,
                         bool with_snow) {
  nl = soil_layers;
  ns = snow_layers;
  heat = with_heat;
  snow = with_snow;
  // Position k sits at index k + ns: with nl = 30 and ns = 5 there are 36 values, and soil layer 1
  // is at index 6.
  const std::size_t column = static_cast<std::size_t>(nl + 1 + ns);
  for (auto* v : {&river_in, &river_out, &suction_old, &theta_old, &theta_iter, &hydraulic_head,
                  &geodetic_head, &q_down, &interflow, &theta_sat, &thickness, &theta_fc,
                  &theta_res, &theta}) {
    v->assign(column, 0.0);
  }
  for (auto* v : {&liquid, &temperature, &lambda, &latent, &capacity, &heat_flux,
                  &new_temperature}) {
    v->assign(with_heat ? column : 0, 0.0);
  }
  for (auto* v : {&swe_solid, &swe_liquid, &snow_density, &snow_thickness}) {
    v->assign(with_snow ? static_cast<std::size_t>(ns + 1) : 0, 0.0);
  }
  real_transpiration.assign(static_cast<std::size_t>(landuse_layers) + 1, 0.0);
  landuse.assign(static_cast<std::size_t>(landuse_layers) + 1, 0.0);
}

// The four tests are independent, so several flags can be set at once. The layer tests run from
// the top down and stop at the first hit, so a flag names the uppermost position found and says
// nothing about those below.
range_flags check_ranges(const dump_record& start, const dump_record& now) {
  range_flags f;
  const int ns = now.ns, nl = now.nl;
  if (now.heat) {
    const double surface = now.n_factor * (exists(now.surface) ? now.surface : now.air);
    // A spike is judged on what the heat steps computed: the pack's
    // bookkeeping afterwards sets temperatures by its own rules.
    const bool stepped = now.heat_result.size() == now.temperature.size();
    const std::vector<double>& current = stepped ? now.heat_result : now.temperature;
    // The top index has to come from the same source as the temperatures, or the loop would start
    // at the wrong layer.
    const int top = stepped ? now.heat_result_top : now.top;
    for (int k = top + 1; k <= nl; ++k) {
      const double t = dump_record::at(current, ns, k);
      if (!exists(t)) continue;
      if (t < -kTemperatureLimit || t > kTemperatureLimit ||
          spike_direction(t, spike_neighbours(start, now, current, top, k, surface)) != 0) {
        f.heat = true;
        f.heat_layer = k;
        break;
      }
    }
  }
  for (int k = -ns + 1; k <= nl; ++k) {
    const double theta = dump_record::at(now.theta, ns, k);
    // The exists test keeps the marker of a missing layer from counting as a negative water
    // content. At a saturation of 0.45 a content of 0.4505 passes and 0.452 is flagged.
    if ((theta < 0 && exists(theta)) ||
        theta > dump_record::at(now.theta_sat, ns, k) + kSaturationMargin) {
      f.theta = true;
      f.theta_position = k;
      break;
    }
  }
  f.dgw = now.baseflow < -kBaseflowLimit || now.baseflow > kBaseflowLimit;
  // Looks for a hole in the snow pack: a position without a layer directly below one that holds
  // water. Starting at -ns + 2 keeps k - 1 within the snow positions, and the flag names the empty
  // one.
  for (int k = -ns + 2; k <= 0; ++k) {
    if (dump_record::at(now.theta, ns, k - 1) > 0 && !exists(dump_record::at(now.theta, ns, k))) {
      f.thetasnow = true;
      f.thetasnow_position = k;
      break;
    }
  }
  return f;
}

// Each flag that is set adds its own part, so the name tells why the dump was made: rank 0 with
// theta flagged at layer 3 starts with MPI_0_theta(3)_dump_row_. Snow positions can appear as zero
// or negative numbers.
std::string dump_file_name(int rank, const range_flags& flags, int row, int col, int substep,
                           int year, int month, int day, int hour) {
  std::string name = "MPI_" + std::to_string(rank) + "_";
  if (flags.heat) name += "heat(" + std::to_string(flags.heat_layer) + ")_";
  if (flags.theta) name += "theta(" + std::to_string(flags.theta_position) + ")_";
  if (flags.dgw) name += "dgw_";
  if (flags.thetasnow) name += "thetasnow(" + std::to_string(flags.thetasnow_position) + ")_";
  name += printf_string("dump_row_%d_col_%d_substep_%d_%d%02d%02d%02d.dmp", row, col, substep,
                        year, month, day, hour);
  return name;
}

// The order of the calls is the file format. Neither the layer counts nl and ns nor the heat and
// snow switches are written, so a reader has to know them beforehand. The values come from the
// start record s, except the land use and the surface temperature, which come from now.
std::string binary_dump(const dump_record& s, const dump_record& now) {
  byte_writer w;
  w.put(s.root_layers);
  w.put(s.mean_suction);
  w.put(s.input_rate);
  w.put(s.baseflow);
  w.put(s.real_transpiration);
  for (const auto* v : {&s.river_in, &s.river_out, &s.suction_old, &s.theta_old, &s.theta_iter,
                        &s.hydraulic_head, &s.geodetic_head, &s.q_down, &s.interflow,
                        &s.theta_sat, &s.thickness, &s.theta_fc, &s.theta_res, &s.theta}) {
    w.put(*v);
  }
  if (s.heat) {
    for (const auto* v : {&s.liquid, &s.temperature, &s.lambda, &s.latent, &s.capacity,
                          &s.heat_flux, &s.new_temperature}) {
      w.put(*v);
    }
    w.put(s.heat_dt);
  }
  if (s.snow) {
    for (const auto* v : {&s.swe_solid, &s.swe_liquid, &s.snow_density, &s.snow_thickness}) {
      w.put(*v);
    }
    w.put(s.upper_snow_index);
    w.put(s.snow_solid);
    w.put(s.snow_liquid);
    w.put(s.snow_total);
  }
  w.put(s.soil_type);
  // Starts at index 1 and leaves out element 0, whereas real_transpiration above is written with
  // its element 0.
  w.put(now.landuse, 1);
  w.put(s.hour);
  w.put(s.day);
  w.put(s.month);
  w.put(s.year);
  w.put(s.water_steps);
  w.put(s.dt);
  w.put(s.top);
  if (s.heat) {
    w.put(s.heat_steps);
    w.put(s.heat_per_water);
    w.put(s.air);
    w.put(now.surface);
  }
  // A member of a local object is not moved on return by itself; without std::move the whole
  // string would be copied.
  return std::move(w.bytes);
}

// Writes the rows in pairs for comparison by eye: the plain label has the present values, the one
// with the prefix dump. the start values. A block appears only when both records have that part
// switched on.
std::string text_dump(const dump_record& s, const dump_record& now) {
  std::ostringstream out;
  out << "this file contains some values in human readabel format for layered snow model and "
         "heat transfer model\n";
  if (s.snow && now.snow) {
    const std::size_t last = static_cast<std::size_t>(s.ns);
    text_row(out, "     swes ", now.swe_solid, 1, last);
    text_row(out, "dump.swes ", s.swe_solid, 1, last);
    text_row(out, "     swel ", now.swe_liquid, 1, last);
    text_row(out, "dump.swel ", s.swe_liquid, 1, last);
    text_row(out, "     thickSnow ", now.snow_thickness, 1, last);
    text_row(out, "dump.thickSnow ", s.snow_thickness, 1, last);
    text_row(out, "     densSnow ", now.snow_density, 1, last);
    text_row(out, "dump.densSnow ", s.snow_density, 1, last);
  }
  if (s.heat && now.heat) {
    // Positions -ns+1..nl are indices 1..nl+ns.
    const std::size_t last = static_cast<std::size_t>(s.nl + s.ns);
    text_row(out, "     theta_sl ", now.theta, 1, last);
    text_row(out, "dump.theta_sl ", s.theta, 1, last);
    text_row(out, "     SE_sl ", now.liquid, 1, last);
    text_row(out, "dump.SE_sl ", s.liquid, 1, last);
    text_row(out, "     temper_sl ", now.temperature, 1, last);
    text_row(out, "dump.temper_sl ", s.temperature, 1, last);
    text_row(out, "     lambda_sl ", now.lambda, 1, last);
    text_row(out, "dump.lambda_sl ", s.lambda, 1, last);
    text_row(out, "     dEOverdT_sl ", now.latent, 1, last);
    text_row(out, "dump.dEOverdT_sl ", s.latent, 1, last);
    text_row(out, "     heatcap_sl ", now.capacity, 1, last);
    text_row(out, "dump.heatcap_sl ", s.capacity, 1, last);
    out << "    Tsurf " << now.surface << "\t\n";
    out << "dump.Tsurf " << s.surface << "\t\n";
  }
  return out.str();
}

// Corrects the model's own arrays through target, and only for the flags that are set; a null
// pointer leaves that quantity alone. thetasnow has no correction here.
void repair(const range_flags& flags, const dump_record& start, const dump_record& now,
            const repair_target& target) {
  if (flags.dgw && target.baseflow != nullptr) {
    *target.baseflow = std::clamp(*target.baseflow, -kBaseflowLimit, kBaseflowLimit);
  }
  if (flags.theta && target.theta != nullptr) {
    // Runs over all soil layers because the flag names only the first bad position; snow positions
    // are left as they are.
    for (int l = 1; l <= now.nl; ++l) {
      const double sat = dump_record::at(now.theta_sat, now.ns, l);
      double& theta = target.theta[l];
      if (theta < 0) {
        theta = 0;
      } else if (theta > sat + kSaturationMargin) {
        theta = sat;
      }
    }
  }
  if (flags.heat && target.temperature != nullptr && now.heat) {
    // The comparisons use the values as the check saw them; the surface
    // value of the top layer is the n-factor times the air temperature.
    const double surface = now.n_factor * now.air;
    for (int l = 1; l <= now.nl; ++l) {
      double& t = target.temperature[l];
      if (!exists(t)) continue;
      const std::vector<double> compared =
          spike_neighbours(start, now, now.temperature, now.top, l, surface);
      // The direction is judged on the record and not on target, so correcting one layer does not
      // change the verdict on the next.
      const int direction = spike_direction(dump_record::at(now.temperature, now.ns, l), compared);
      if (direction > 0) {
        // An upward spike is cut to the highest compared value: 12 beside 4, 6 and 7 becomes 7. A
        // nonzero direction implies that compared is not empty, so the iterator can be
        // dereferenced.
        t = *std::max_element(compared.begin(), compared.end());
      } else if (direction < 0) {
        t = *std::min_element(compared.begin(), compared.end());
      }
      // Applies to each existing layer, spike or not, so a value beyond the limit is caught even
      // when its neighbours are just as extreme.
      t = std::clamp(t, -kTemperatureLimit, kTemperatureLimit);
    }
  }
}

// A result of -1 means no limit. With max_dump_files = 5 and count = 3 two files remain, or one
// when the run closes after a dump; a used-up limit stays 0 in both cases.
std::int64_t dump_settings::files_per_pass() const {
  std::int64_t limit = -1;
  if (max_dump_files > 0) limit = std::max<std::int64_t>(0, max_dump_files - count);
  if (close_after_dump) limit = limit < 0 ? 1 : std::min<std::int64_t>(limit, 1);
  return limit;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode keeps line ends from being translated on platforms that do so, for the text dump
  // too.
  if (std::FILE* f = output_file::open(path, "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Sorting by row, column and substep first makes it independent of the order of arrival which
// events still fall under the file limit.
void finish_pass(DiagStream& log, dump_settings& settings, std::vector<dump_event>& events) {
  std::sort(events.begin(), events.end(), [](const dump_event& a, const dump_event& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.col != b.col) return a.col < b.col;
    return a.substep < b.substep;
  });
  for (dump_event& e : events) {
    // Tested before the count goes up: with a limit of 2 the events at counts 0 and 1 are written
    // and the third is not. A limit of 0 or less means none.
    const bool writes = settings.max_dump_files <= 0 || settings.count < settings.max_dump_files;
    if (writes && e.has_files) {
      write_file(e.name, e.binary);
      if (!e.text.empty()) write_file(e.name + "_asc", e.text);
    }
    // Events that wrote no file are counted as well.
    ++settings.count;
    // Comes after the writing, so the files of this event are handled before fatal is called.
    if (settings.close_after_dump) {
      fatal(log, kCloseAfterDump,
            "\n\n -------- command line option -closeAfterDump active! "
            "---------------------------------------------\n\n",
            " a dumpfile has been written and Ruvel aborts now.\n",
            "-------------------------------------------------------------\n\n");
    }
    // Only the message is produced here; the values are changed in repair. With a limit of 3 the
    // first three events are logged, and the third adds the closing line.
    if (settings.repair_after_dump && settings.max_dump_files > 0 &&
        settings.count <= settings.max_dump_files) {
      log << "DEBUG: \n ---- command line option -repairAfterDump active! --------\n"
          << "setting the misbehaving parameter back to what is expected of it :-)";
      if (settings.count == settings.max_dump_files) {
        log << "\n continuing from now on without that message...";
      }
      log << kEnd;
    }
  }
  events.clear();
}

// The text brings its own line end, since append_iteration_lines writes it with fputs, which adds
// none.
std::string iteration_log_text(int day, int month, int hour, int row, int col, int iterations,
                               double error) {
  return printf_string("%2d.%2d., %2d h r=%3d, c=%3d : ziter=%3d, max_err = %lg \n", day, month,
                       hour, row, col, iterations, error);
}

void append_iteration_lines(DiagStream& log, std::vector<iteration_line>& lines) {
  if (lines.empty()) return;
  std::sort(lines.begin(), lines.end(), [](const iteration_line& a, const iteration_line& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.col != b.col) return a.col < b.col;
    return a.substep < b.substep;
  });
  const std::string name = printf_string("modell_%d.log", 0);
  // Being static, the mutex is shared by all calls, so the lines of two threads' batches do not
  // mix in the file.
  static std::mutex writer;
  bool opened = false;
  {
    const std::lock_guard<std::mutex> lock(writer);
    // Append mode keeps the lines of earlier calls.
    if (std::FILE* f = std::fopen(name.c_str(), "a")) {
      opened = true;
      for (const iteration_line& l : lines) std::fputs(l.text.c_str(), f);
      std::fclose(f);
    }
  }
  lines.clear();
  // Called outside the locked block and after the lines are cleared, so the mutex is free by the
  // time the failure is reported.
  if (!opened) fatal(log, kLogFileOpen, "error opening log-file ", name);
}

}  // namespace solver_dumps
