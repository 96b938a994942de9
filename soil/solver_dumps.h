// Diagnostics of the soil column solver in dump mode ("-dumpmode",
// "-closeAfterDump", "-repairAfterDump"): the snapshot of a column at the
// start of a water step, the range checks after its Richards iteration, the
// binary dump file with its readable companion, the repair of the values
// that left their range, and the bookkeeping of the dump events of a pass.
//
// Range checks (after the Richards iteration):
//   heat       heat transfer on; scanning the layers top..n, skipping those
//              at -9998.9 or below, a temperature below -70 or above 70 C,
//              or a spike: more than 0.001 above (or below) each of its own
//              start value and the start and current values of the layers
//              above and below that exist (the top layer compares with the
//              n-factor times the surface temperature in place of the layer
//              above, the bottom layer with the lower-boundary temperature
//              in place of the layer below); the first such layer is
//              recorded. The current values are those the heat steps of the
//              water step left, before the snow pack's bookkeeping sets a
//              drained layer to the temperature of its freezing curve or
//              mixes merged layers (dump_record::heat_result): a temperature
//              set by those rules is not a fault of the heat scheme.
//   theta      positions -ns+1..n: a content below 0 but above -9998.9, or
//              more than 0.001 above saturation; the first one.
//   dgw        the cell's baseflow value below -10 or above 10.
//   thetasnow  snow positions k = -ns+2..0 whose upper neighbour holds
//              water and which hold -9998.9 or less; the first one.
//
// Binary dump file: the fields below one after another in the machine's
// byte order without padding (int 4 bytes, double 8 bytes); arrays of the
// column hold positions -ns..n, snow arrays ns+1 entries. All fields but the
// land use (37) and the surface temperature (45) come from the snapshot.
//    1 root layers (int)        2 mean suction       3 input rate
//    4 baseflow                 5 real transpiration 0..NLU
//    6-19 river in, river out, suction at step start, content at step
//         start, iterate, hydraulic head, geodetic head, q_down, interflow,
//         saturated content, thickness, field capacity work array,
//         residual content, content (each over the column)
//   20-26 heat only: liquid fraction, temperature, conductivity, latent-heat
//         term, heat capacity, heat flux, new temperature (each over the
//         column)
//   27    heat only: heat step length [s]
//   28-31 layered snow only: solid, liquid, density, thickness (ns+1 each)
//   32-35 layered snow only: upper snow index, solid, liquid, total storage
//   36 soil type (int)          37 land use 1..NLU (current)
//   38 hour, day, month, year (4 ints)
//   39 water steps             40 water step length [s]   41 top index (int)
//   42-45 heat only: heat steps (double), heat steps per water step (int),
//         air temperature, surface temperature (current)
//
// Which events write files does not depend on the number of threads: the
// events of a pass are ordered by row, column and water step after the
// parallel loop, and the dump count, the file limit, the messages and the
// stop of "-closeAfterDump" follow that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DiagStream;

namespace solver_dumps {

inline constexpr double kNoLayer = -9998.9;  // values at or below this mark a missing layer
inline constexpr int kCloseAfterDump = 199;
inline constexpr int kLogFileOpen = 5;

// Snapshot of a column (or its current values). Column arrays hold
// positions -ns..nl (index 0 is position -ns); snow arrays ns + 1 entries.
struct dump_record {
  int nl = 0, ns = 0;
  bool heat = false, snow = false;
  int root_layers = 0;
  double mean_suction = 0, input_rate = 0, baseflow = 0;
  std::vector<double> real_transpiration;  // 0..NLU
  std::vector<double> river_in, river_out, suction_old, theta_old, theta_iter, hydraulic_head,
      geodetic_head, q_down, interflow, theta_sat, thickness, theta_fc, theta_res, theta;
  std::vector<double> liquid, temperature, lambda, latent, capacity, heat_flux, new_temperature;
  double heat_dt = 0;
  std::vector<double> swe_solid, swe_liquid, snow_density, snow_thickness;
  double upper_snow_index = 0, snow_solid = 0, snow_liquid = 0, snow_total = 0;
  int soil_type = 0;
  int hour = 0, day = 0, month = 0, year = 0;
  double water_steps = 0, dt = 0;
  int top = 0;
  double heat_steps = 0;
  int heat_per_water = 0;
  double air = 0, surface = 0, n_factor = 1;
  double lower = kNoLayer;  // lower-boundary temperature (not in the files)
  // Temperatures and top index as the heat steps of the water step left
  // them, before the snow pack's bookkeeping sets a layer that drained to
  // the temperature of its freezing curve or mixes merged layers; the heat
  // check looks at these (not in the files). Empty: the current values.
  std::vector<double> heat_result;
  int heat_result_top = 0;
  std::vector<double> landuse;  // 1..NLU (element 0 unused)

  // Sizes every array for nl soil and ns snow layers and NLU land uses.
  void resize(int soil_layers, int snow_layers, int landuse_layers, bool with_heat,
              bool with_snow);
  // Value of an array at column position i (-ns..nl).
  static double& at(std::vector<double>& v, int ns, int i) {
    return v[static_cast<std::size_t>(i + ns)];
  }
  static double at(const std::vector<double>& v, int ns, int i) {
    return v[static_cast<std::size_t>(i + ns)];
  }
};

struct range_flags {
  bool heat = false, theta = false, dgw = false, thetasnow = false;
  int heat_layer = 0, theta_position = 0, thetasnow_position = -9999;
  bool any() const { return heat || theta || dgw || thetasnow; }
};

// The four checks of a column: start is the snapshot, now the current
// values (its surface, air and n_factor are the current boundary values).
range_flags check_ranges(const dump_record& start, const dump_record& now);

// The dump file name without directory, ending ".dmp"; substep is the
// 1-based water step within the sub-step.
std::string dump_file_name(int rank, const range_flags& flags, int row, int col, int substep,
                           int year, int month, int day, int hour);

// The binary file's bytes and the readable companion's text.
std::string binary_dump(const dump_record& start, const dump_record& now);
std::string text_dump(const dump_record& start, const dump_record& now);

// Values the repair changes in a cell (see repair).
struct repair_target {
  double* baseflow = nullptr;      // the cell's baseflow value
  double* theta = nullptr;         // position 0 of the content (1..nl used)
  double* temperature = nullptr;   // position 0 of the temperatures (1..nl used)
};
// Clips the baseflow (dgw) to -10..10; sets negative contents of soil
// layers to 0 and those above saturation + 0.001 to saturation (theta);
// clips soil temperatures to -70..70 and replaces a spike by the largest
// (upward) or smallest (downward) of the values it was compared with, the
// surface value of the top layer being the n-factor times the air
// temperature (heat). start and now give the compared values.
void repair(const range_flags& flags, const dump_record& start, const dump_record& now,
            const repair_target& target);

// One event found in the loop: the cell, the water step (1-based), the
// flags and, when the event may write files, their bytes.
struct dump_event {
  int row = 0, col = 0, substep = 0;
  range_flags flags;
  bool has_files = false;
  std::string name, binary, text;  // text empty: no companion
};

// The options and the dump count of a process; the count lives for the run.
struct dump_settings {
  bool mode = false, close_after_dump = false, repair_after_dump = false;
  std::int64_t max_dump_files = 0;  // 0: no limit
  std::int64_t count = 0;
  // Events a thread keeps the file bytes of in one pass (the most that a
  // pass may write); -1 means any number, written at once by the thread.
  std::int64_t files_per_pass() const;
};

// After a pass: orders the events by row, column and water step, writes
// the files of those the count allows, counts every event, logs the repair
// messages and, with -closeAfterDump, logs its FATAL entry and throws 199
// after the first event. Files already written by the threads
// (files_per_pass() -1) are not written again.
void finish_pass(DiagStream& log, dump_settings& settings, std::vector<dump_event>& events);

// Writes bytes to path, replacing the file; a file that cannot be opened is
// skipped.
void write_file(const std::string& path, const std::string& bytes);

// One line of the iteration log (more than 100 Richards iterations).
struct iteration_line {
  int row = 0, col = 0, substep = 0;
  std::string text;
};
// The line's text: "%2d.%2d., %2d h r=%3d, c=%3d : ziter=%3d, max_err = %lg \n".
std::string iteration_log_text(int day, int month, int hour, int row, int col, int iterations,
                               double error);
// Appends the lines of a pass to "modell_0.log" in row, column and water
// step order, one writer at a time; a log that cannot be opened ends the
// run with 5 (one FATAL entry).
void append_iteration_lines(DiagStream& log, std::vector<iteration_line>& lines);

}  // namespace solver_dumps
