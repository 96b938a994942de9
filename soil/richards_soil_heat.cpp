// Heat transfer of the Richards soil model around the column solver: the
// grids it reads, the temperature grids and stacks it registers, the dry
// thermal values and freezing tables of the soil table, the first-step
// temperature profile of a cold start, the binding handed to the solver in
// every sub-step, the warning when the explicit scheme had to solve a
// column's heat steps implicitly, and the soil-temperature pre-spin-up over
// the meteorological period.
//
// A warm start whose state holds soil temperatures (soil_temperatures_read)
// skips the pre-spin-up and says so in an INFO entry: the temperatures read
// are those the run that wrote the state carried on from its own start, and
// a pre-spin-up over this run's period would replace them by another
// profile. The driver (control/model_run.cpp) makes that choice.
//
// Reads "temperature" (required with heat transfer on),
// "T_Lower_Boundary_Condition" (computed from the elevation when absent),
// "HeatFlux_Lower_Boundary_Condition" and the groundwater colmation grids
// (optional). Writes the computed lower-boundary grid once to
// "T_Lower_Boundary_Condition_<process>", and after a pre-spin-up the degree
// days, the mean air temperature and the soil temperature stack.
//
// Errors (FATAL entry, thrown code): 33 a required grid missing, 13 a warm
// start temperature stack with the wrong level count, 1040 pre-spin-up
// without heat transfer or air temperature, 12 no free grid-pool entry.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/region_exceptions.h"
#include "parameters/landuse_record.h"
#include "soil/prespinup.h"
#include "soil/richards_soil_model.h"

namespace names = soil_heat_names;

namespace {
constexpr const char* kEnd = DiagStream::kEndEntry;

// f(row) for the rows first..last, shared among the threads with the run's
// schedule; f writes only to its own row's cells.
template <typename F>
void parallel_rows(int first, int last, F&& f) {
  region_exceptions errors;
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) errors.run([&] { f(r); });
  errors.rethrow();
}
}  // namespace

bool richards_soil_model::heat_on() const { return heat_.heat_switch > 0; }

bool richards_soil_model::soil_temperatures_read() const {
  return heat_on() && (settings_.read_storage == 1 || settings_.read_storage == 3);
}

void richards_soil_model::bind_heat_inputs() {
  if (!heat_on()) return;
  soil_heat_state& h = heat_state_;
  h.air = required_grid(names::kAirTemperature);
  h.lower = optional_grid(names::kLowerBoundary);
  h.heat_flux_below = optional_grid(names::kLowerHeatFlux);
  if (gw_kx_ != nullptr && gw_ky_ != nullptr) {
    h.colmation_frozen = optional_grid(names::kColmationFrozen);
    h.colmation_unfrozen = optional_grid(names::kColmationUnfrozen);
    if (h.colmation_frozen != nullptr && h.colmation_unfrozen != nullptr) {
      h.colmation = required_grid(names::kColmation);
    }
  }
}

void richards_soil_model::register_heat_start(bool warm) {
  if (!heat_on()) return;
  soil_heat_state& h = heat_state_;
  if (h.lower == nullptr) {
    h.lower = add_grid(names::kLowerBoundary, named_output{names::kLowerBoundary, 0},
                       row_range::process)
                  .grid.rows();
    lower_boundary_computed_ = true;
  }
  const named_output& output = heat_.temper_stack;
  own_entry& e = add_stack(names::kTemperatureStack, output);
  if (warm) {
    const int levels = read_stack(output.file_name, e.stack, false);
    if (levels != layer_count_) {
      ::fatal(*log, soil_err::kStackLevels, "wrong number of levels in stack ",
              output.file_name, " (there are ", levels, " level, it must be ", layer_count_);
    }
    refuse_not_finite_cells(output.file_name, e.stack.rows(), levels);
    grid_pool[e.index].stack = e.stack.rows();
  } else {
    h.profile_pending = true;
    nodata_outside(e.stack.rows());
  }
  h.temperature = e.stack.rows();
}

void richards_soil_model::nodata_outside(double*** stack) {
  // Every level of a cell outside the model area holds nodata, level 0
  // included, as the gathered stacks of the MPI programs have it.
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (owned(r, c) || stack[r][c] == nullptr) continue;  // null: outside the row extent
      for (int l = 0; l <= layer_count_; ++l) stack[r][c][l] = nodata;
    }
  }
}

void richards_soil_model::fill_lower_boundary() {
  if (!heat_on() || !lower_boundary_computed_) return;
  double** lower = heat_state_.lower;
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      lower[r][c] = owned(r, c)
                        ? heat_.dTModLowBoundBase + heat_.dTModLapseRate * geodetic_heads_[r][c][0]
                        : nodata;
    }
  }
  char file_name[64];
  std::snprintf(file_name, sizeof file_name, "%s_%.03d", names::kLowerBoundary, rank);
  write_grid_partial(file_name, lower, WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
}

void richards_soil_model::register_liquid_stack() {
  if (!heat_on()) return;
  heat_state_.liquid = add_stack(names::kLiquidStack, heat_.se_stack).stack.rows();
  nodata_outside(heat_state_.liquid);
}

void richards_soil_model::register_thaw_grids() {
  if (!heat_on()) return;
  soil_heat_state& h = heat_state_;
  if (gw_kx_ != nullptr && gw_ky_ != nullptr) {
    own_entry& e = add_grid(names::kFrozenInGroundwater, named_output{names::kFrozenInGroundwater, 0},
                            row_range::halo);
    for (int r = first_row; r <= last_row; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (owned(r, c)) {
          e.grid[r][c] = geodetic_heads_[r][c][0] - geodetic_heads_[r][c][layer_count_];
        }
      }
    }
    h.frozen_in_gw = e.grid.rows();
  }
  h.thaw_depth = add_grid(names::kThawDepth, heat_.thaw_depth_grid, row_range::halo).grid.rows();
}

void richards_soil_model::prepare_heat_record(SoilRecord& record) const {
  for (int l = 1; l <= record.layer_count; ++l) {
    const std::size_t i = static_cast<std::size_t>(l);
    if (record.DryDensity[i] < 0) record.DryDensity[i] = heat_.dTModRhoDrySoil;
    if (record.DryHeatCapacity[i] < 0) record.DryHeatCapacity[i] = heat_.dTModCDrySoil;
    if (record.DryThermalConduct[i] < 0) record.DryThermalConduct[i] = heat_.dTModLamDrySoil;
  }
  if (record.KMinFrozenSoil < 0) {
    record.KMinFrozenSoil = heat_.dTModKmin;
    record.log_KMinFrozenSoil = std::log10(heat_.dTModKmin);
  }
  for (int l = 1; l <= record.layer_count; ++l) record.build_freezing_tables(l, heat_.dTModFactor);
}

void richards_soil_model::prepare_heat_soil_table() {
  if (!heat_on()) return;
  const int types = soil_table[0].code;
  for (int t = 1; t <= types; ++t) {
    prepare_heat_record(soil_table[t]);
  }
  // The conductivity factors of every record and layer, once, so that the
  // parallel cell loops only read them.
  soil_heat_state& h = heat_state_;
  h.factors = heat::heat_factors(soil_table, types, nullptr, heat_.dTModLamWat);
  h.thresholds =
      column_solver::freezing_thresholds(soil_table, types, layer_count_, heat_.dTModSEForStat);
}

void richards_soil_model::create_heat_statistics() {
  if (!heat_on()) return;
  temper_.statistics = make_table(heat_.temper_stat, 5, "soil thaw depth [m] ", temper_.records);
}

void richards_soil_model::init_soil_temperature_profile() {
  soil_heat_state& h = heat_state_;
  if (!heat_on() || !h.profile_pending) return;
  const int n = layer_count_;
  double*** t = h.temperature;
  double** air = h.air;
  double** lower = h.lower;
  double*** z = geodetic_heads_;
  parallel_rows(first_row, last_row, [&](int r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) {
        for (int l = 0; l <= n && t[r][c] != nullptr; ++l) t[r][c][l] = nodata;
        continue;
      }
      const double* zc = z[r][c];
      t[r][c][0] = lower[r][c];
      const double depth = zc[0] - zc[n];
      for (int k = 1; k <= n; ++k) {
        const double share = depth > 0 ? (zc[0] - (zc[k - 1] + zc[k]) / 2) / depth : 0.0;
        t[r][c][k] = share * lower[r][c] + (1 - share) * air[r][c];
      }
    }
  });
  h.profile_pending = false;
}

void richards_soil_model::bind_column_heat(const column_solver::column_settings& s) {
  soil_heat_state& h = heat_state_;
  column_inputs_.fallback =
      heat_on() && heat_.method < 11 && !h.fallback_reported ? &h.fallback : nullptr;
  if (!heat_on()) {
    column_inputs_.heat = nullptr;
    return;
  }
  // The n-factor of the day of every land use, before the parallel loop: a
  // date its course does not cover ends the run here.
  h.nf_of_day = column_solver::n_factors_of_day(*log, s.landuse_table, s.landuse_count, s.day,
                                                s.month, s.year);
  column_solver::column_heat& b = h.binding;
  heat::heat_parameters& p = b.params;
  p.method = heat_.method;
  p.lam_water = heat_.dTModLamWat;
  p.lam_ice = heat_.dTModLamIce;
  p.latent_heat = heat_.dTModLatHeat;
  p.rho_water = heat_.dTModRhoWater;
  p.c_water = heat_.dTModCWater;
  p.c_ice0 = heat_.dTModCIce0;
  p.c_ice20 = heat_.dTModCIce20;
  p.se_for_stat = heat_.dTModSEForStat;
  p.shortest_step = heat_.dTModShortestStep;
  p.longest_step = heat_.dTModLongestStep;
  p.nf_freezing = heat_.dTModNFactorFreezing;
  p.nf_thawing = heat_.dTModNFactorThawing;
  b.factors = &h.factors;
  b.thresholds = &h.thresholds;
  b.nf_of_day = h.nf_of_day.data();
  b.air = h.air;
  b.lower = h.lower;
  b.heat_flux_below = h.heat_flux_below;
  b.temperature = h.temperature;
  b.liquid = h.liquid;
  b.thaw_depth = h.thaw_depth;
  b.frozen_in_gw = h.frozen_in_gw;
  b.colmation = h.colmation;
  b.colmation_frozen = h.colmation_frozen;
  b.colmation_unfrozen = h.colmation_unfrozen;
  column_inputs_.heat = &b;
}

// The explicit scheme (method below 11) solves a heat step implicitly when
// the step is longer than its stability bound allows and the shortest heat
// step forbids more steps (thin snow layers of small heat capacity): one
// WARNING per run names the method and the first such cell of the grid,
// the same for any process count.
void richards_soil_model::report_heat_fallback() {
  soil_heat_state& h = heat_state_;
  if (column_inputs_.fallback == nullptr || h.fallback_reported) return;
  const column_solver::heat_fallback& f = h.fallback;
  constexpr double kNone = 1e300, kPseudo = 1e200;
  const double key = !f.found ? kNone
                     : f.pseudo ? kPseudo
                                : static_cast<double>(f.row) * 1e9 + f.col;
  const double first = comm::allreduce_min(key);
  if (first == kNone) return;
  h.fallback_reported = true;
  *log << "WARNING: heat transfer method " << heat_.method
       << " (explicit): a heat step longer than the scheme's stability bound could not be "
          "split further (shortest heat step "
       << heat_.dTModShortestStep << " s) and was solved implicitly, first in ";
  if (first == kPseudo) {
    *log << "a river-link cell";
  } else {
    const auto row = static_cast<long long>(first / 1e9);
    *log << "the cell at row " << row << ", column "
         << static_cast<long long>(first - static_cast<double>(row) * 1e9);
  }
  *log << "; later cases are not reported" << kEnd;
}

// ---------------------------------------------------------------------------
// Soil-temperature pre-spin-up

void richards_soil_model::prespinup_step(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                          std::int64_t month, std::int64_t year) {
  (void)day;
  (void)month;
  (void)year;
  soil_heat_state& h = heat_state_;
  if (!heat_on() || h.air == nullptr) {
    ::fatal(*log, soil_err::kPrespinupWithoutHeat,
            "heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!");
  }
  if (!h.prespinup_started) {
    h.prespinup_started = true;
    const char* ids[4] = {names::kFreezingDegreeDays, names::kThawingDegreeDays,
                          names::kDailyTemperature, names::kAnnualTemperature};
    h.work_storage.clear();
    h.work_storage.reserve(4);
    for (int i = 0; i < 4; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      if (i == 0) {
        const int found = find_grid(ids[0], false);
        if (found > 0) {
          h.work[k] = grid_pool[found].grid;
          h.work_index[k] = found;
          h.work_created[k] = false;
          continue;
        }
      }
      if (lowest_free_pool_index(grid_pool) >= grid_pool_table::kFullIndex) {
        ::fatal(*log, err::kPoolFull, "no more free grids in memory, (max. ",
                grid_pool_table::kFullIndex, ")!");
      }
      Matrix& m = h.work_storage.emplace_back(matrix(first_row, last_row, 1, ncols, nrows));
      for (int r = first_row; r <= last_row; ++r) {
        for (int c = 1; c <= ncols; ++c) m[r][c] = owned(r, c) ? 0.0 : nodata;
      }
      h.work[k] = m.rows();
      h.work_index[k] = register_grid({.identifier = ids[i], .file_name = ids[i], .grid = m.rows(),
                                       .write_code = 0, .first_row = first_row,
                                       .last_row = last_row});
      h.work_created[k] = true;
    }
  }
  ++h.steps_of_day;
  ++h.steps;
  const bool closes = prespinup::closes_day(hour, minute, time_step / 60.0);
  double** fdd = h.work[0];
  double** tdd = h.work[1];
  double** daily = h.work[2];
  double** annual = h.work[3];
  double** air = h.air;
  const int steps_of_day = h.steps_of_day;
  parallel_rows(first_row, last_row, [&](int r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) continue;
      prespinup::cell_sums s{fdd[r][c], tdd[r][c], daily[r][c], annual[r][c]};
      prespinup::add_step(s, air[r][c], closes, steps_of_day);
      fdd[r][c] = s.freezing_degree_days;
      tdd[r][c] = s.thawing_degree_days;
      daily[r][c] = s.daily;
      annual[r][c] = s.annual;
    }
  });
  if (closes) h.steps_of_day = 0;
}

void richards_soil_model::prespinup_finish() {
  soil_heat_state& h = heat_state_;
  if (!heat_on() || h.air == nullptr) {
    ::fatal(*log, soil_err::kPrespinupWithoutHeat,
            "heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!");
  }
  const double years = prespinup::period_years(h.steps, time_step);
  if (!h.prespinup_started || !prespinup::period_usable(h.steps, years)) {
    // Nothing to average: the first step sets the profile as on a cold start.
    *log << "WARNING: the temperature pre-SpinUp period holds no complete day; the soil "
            "temperatures keep their cold-start profile"
         << kEnd;
    release_prespinup_grids();
    return;
  }
  const int n = layer_count_;
  double** fdd = h.work[0];
  double** tdd = h.work[1];
  double** annual = h.work[3];
  const double steps = static_cast<double>(h.steps);
  double*** t = h.temperature;
  parallel_rows(first_row, last_row, [&](int r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!owned(r, c)) continue;
      annual[r][c] /= steps;
      prespinup::profile_inputs in;
      in.soil = &soil_of(r, c);
      in.n = n;
      in.theta = theta_[r][c];
      in.z = geodetic_heads_[r][c];
      in.mean_air = annual[r][c];
      in.thawing_degree_days = tdd[r][c];
      in.freezing_degree_days = fdd[r][c];
      in.years = years;
      double nf = -10000, nt = -10000;
      if (landuse_table != nullptr && !landuse_.empty() && landuse_.size() > 1 &&
          landuse_[1] != nullptr) {
        const int code = static_cast<int>(landuse_[1][r][c]);
        if (code >= 1 && code <= landuse_table[0].get_code()) {
          nf = landuse_table[code].get_nf_freezing();
          nt = landuse_table[code].get_nf_thawing();
        }
      }
      in.n_freezing = nf < -9999 ? heat_.dTModNFactorFreezing : nf;
      in.n_thawing = nt < -9999 ? heat_.dTModNFactorThawing : nt;
      in.lam_water = heat_.dTModLamWat;
      in.lam_ice = heat_.dTModLamIce;
      if (h.heat_flux_below != nullptr) in.heat_flux = h.heat_flux_below[r][c];
      prespinup::profile(in, t[r][c]);
    }
  });
  // The results as whole grids, gathered to process 0, which writes them.
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    const int index = h.work_index[k];
    Matrix whole = MPIGatherGridCopy(index, nullptr);
    if (rank == 0) {
      // Without a decomposition the grid itself is whole.
      write_grid_partial(grid_pool[index].identifier, whole ? whole.rows() : h.work[k],
                         WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids);
    }
  }
  // Every process calls write_stack: ASCII and netCDF stacks are written by
  // process 0 from a gathered copy (the others return at once), a binary
  // stack on several processes by all processes together, each from its own
  // strip, so no whole copy is gathered for it.
  const int stack_index = own_index(names::kTemperatureStack);
  const bool written_together = size > 1 && !WriteAsciiGrids && !WriteNetcdfGrids;
  Matrix3D whole;
  if (!written_together) whole = MPIGatherStackCopy(stack_index, nullptr, n);
  write_stack(names::kTemperatureStack, rank == 0 && whole ? whole.rows() : t, n, WriteAsciiGrids,
              WriteDoubleGrids, WriteNetcdfGrids);
  release_prespinup_grids();
  h.profile_pending = false;
}

void richards_soil_model::release_prespinup_grids() {
  soil_heat_state& h = heat_state_;
  for (std::size_t k = 0; k < 4; ++k) {
    // A degree-day grid found in the pool belongs to its maker.
    if (h.work_index[k] > 0 && h.work_created[k]) release_grid(h.work_index[k]);
    h.work_index[k] = 0;
    h.work[k] = nullptr;
  }
  h.work_storage.clear();
  h.prespinup_started = false;
  h.steps = 0;
  h.steps_of_day = 0;
}
