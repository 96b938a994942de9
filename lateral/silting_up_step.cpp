// Silting-up model: the step, its cell pass and the statistics; see
// silting_up_model.h. In runs with hydrologic response units every own cell is
// computed as well: each process lists the units of its own cells, so a
// unit's master cell depends on how the grid is split among the processes,
// and values copied from it would make the outputs depend on the process
// count.
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/owned_cells.h"
#include "framework/zone_statistics.h"
#include "lateral/silting_up_expressions.h"
#include "lateral/silting_up_model.h"
#include "parameters/landuse_record.h"
#include "parameters/soil_record.h"

void silting_up_model::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                  std::int64_t month, std::int64_t year) {
  set_current_time(minute, hour, day, month, year);
  if (module_switch == 0) return;
  if (!presence_decided_) {
    surface_routing_ = find_grid("SurfaceRoutingWeights", false) > 0 ? 1 : 0;
    presence_decided_ = true;
  }
  sdisp_table_->reset_step();
  qdsu_table_->reset_step();
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->reset_step();
  }
  cell_pass();
  add_statistics();
  sdisp_table_->end_step(year, month, day, hour, minute);
  qdsu_table_->end_step(year, month, day, hour, minute);
  for (const own_grid& o : grids_) output_grid(o.index, 1, false);
  for (int i = 1; i <= tracer_count; ++i) {
    tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
    if (tracer.statistics) tracer.statistics->end_step(year, month, day, hour, minute);
    output_grid(tracer.flux_index, 1, false);
  }
}

void silting_up_model::cell_pass() {
  if (module_switch == 0) return;
  const time_stamp& t = get_current_time();
  current_doy_ = LanduseRecord::day_of_year(static_cast<int>(t.day), static_cast<int>(t.month),
                                            static_cast<int>(t.year));
  const bool expressions = method_ == static_cast<int>(silting_method::expressions);
  if (expressions) {
    // More threads than at set-up: the new workers compile on first use.
    while (workers_.size() < static_cast<std::size_t>(std::max(1, omp_get_max_threads()))) {
      workers_.push_back(std::make_unique<expression_worker>(expressions_));
    }
  }
  // A new pass: new day of the year, the tillage times change.
  terms_.assign(static_cast<std::size_t>(std::max(1, omp_get_max_threads())), cell_terms{});
  const owned_cells cells = cells_of_process();
  const int r0 = std::max(first_row, 1);
  row_failures_.assign(static_cast<std::size_t>(std::max(0, std::min(last_row, nrows) - r0 + 1)),
                       pass_failure{});
  cells.parallel_for_each([&](int r, int c) {
    pass_failure& failure = row_failures_[static_cast<std::size_t>(r - r0)];
    if (failure.code != 0) return;
    try {
      cell_step(r, c, current_doy_);
    } catch (const pass_failure& f) {
      failure = f;
    } catch (int code) {
      failure = {r, c, code, {}};
    } catch (...) {
      failure = {r, c, err::kOtherException, {}};
    }
  });
  // The first failure in row order is reported, the same on any number of
  // threads; its code ends the run.
  for (const pass_failure& f : row_failures_) {
    if (f.code == 0) continue;
    if (!f.message.empty()) ::fatal(*log, f.code, f.message);
    throw f.code;
  }
}

const silting_up_model::cell_terms& silting_up_model::terms_of(int r, int c, int doy) {
  cell_terms& t = terms_[static_cast<std::size_t>(omp_get_thread_num())];
  // Tillage dates of the layer-1 land use and the soil's grain sizes.
  const int landuse_position = static_cast<int>(landuse_[1][r][c]);
  const int soil_position = static_cast<int>(soil_types_[r][c]);
  const bool known = landuse_[1][r][c] != nodata && landuse_position >= 1 &&
                     soil_types_[r][c] != nodata && soil_position >= 1;
  if (t.valid && t.known == known && t.landuse == landuse_position && t.soil == soil_position) {
    t.fresh = false;
    return t;
  }
  t = cell_terms{};
  t.valid = true;
  t.fresh = true;
  t.known = known;
  t.landuse = landuse_position;
  t.soil = soil_position;
  int tillage_count = 0;
  const int* tillage_days = nullptr;
  if (known) landuse_table[landuse_position].get_soil_tillage(tillage_count, tillage_days);
  t.tilled = tillage_days != nullptr && tillage_days[0] >= -9997;
  t.tillage_time = silting::days_since_tillage(tillage_count, tillage_days, doy);
  t.soil_record = known ? &soil_table[soil_position] : nullptr;
  if (const SoilRecord* soil = t.soil_record) {
    t.f = {soil->sand,    soil->silt,    soil->clay,   soil->stones1,
           soil->stones2, soil->stones3, soil->stones4};
  }
  t.dg = t.soil_record != nullptr ? silting::geometric_mean_diameter(t.f) : 0.0;
  if (method_ != static_cast<int>(silting_method::expressions)) {
    t.i_inf = silting::final_rate(parameters_, t.dg, t.f.sand);
    t.cv = silting::disposition(parameters_, t.dg, t.f.sand, t.tillage_time);
  }
  return t;
}

void silting_up_model::cell_step(int r, int c, int doy) {
  const double T = time_step;
  double& S = surface_[r][c];
  double& P = input_[r][c];
  if (surface_routing_ == 0) S = 0;

  // Tracers: the input water mixes into the surface water.
  for (int i = 1; i <= tracer_count; ++i) {
    const TracerInfo& info = tracer_infos[i];
    double& conc = tracer_records[static_cast<std::size_t>(i)].concentration[r][c];
    // A tracer that does not evaporate is held here as an amount. Surface
    // routing leaves the concentration of the water it kept on the surface;
    // without it no surface water is kept from step to step, and no amount
    // with it (the water the soil took last step carried it).
    if (info.evaporating != 1) conc = surface_routing_ != 0 ? conc * S : 0.0;
    if (info.radioactive == 1) conc *= get_decay_factor(i);
    if (P > 0) {
      const double c_in = tracer_input_[static_cast<std::size_t>(i)][r][c];
      conc = info.evaporating == 1 ? weighted_mean(conc, c_in, S, P) : conc + P * c_in;
    }
  }

  const cell_terms& terms = terms_of(r, c, doy);
  const bool known = terms.known;
  const bool tilled = terms.tilled;
  const double tillage_time = terms.tillage_time;
  const int landuse_position = terms.landuse;
  const SoilRecord* soil = terms.soil_record;
  const silting::grain_fractions& f = terms.f;
  const double dg = terms.dg;

  const double intensity = P / (T / 60.0);
  double& pause = grid(kRainPause)[r][c];
  pause = intensity > silting::kDryIntensity ? 0.0 : pause + T / 1440.0;

  double cv = 0, i_inf = 0, i_0 = 0, e = 0;
  expression_worker* w = nullptr;
  std::string expression, message;
  auto fail = [&]() {
    throw pass_failure{r, c, kExpressionError,
                       "\n-----------------error------------\nin instance " + name +
                           "\nexpression " + expression + " could not be parsed correctly. " +
                           "Parser message: " + message};
  };
  double& energy = grid(kEnergy)[r][c];
  if (method_ == static_cast<int>(silting_method::expressions)) {
    w = workers_[static_cast<std::size_t>(omp_get_thread_num())].get();
    w->set_inputs({soil != nullptr ? soil->SU_PAR.data() : nullptr, dg, f.sand, f.clay, f.silt,
                   tillage_time, intensity, energy, T},
                  !terms.fresh);
    if (!w->evaluate(0, first_capacity_expression_, expression, message)) fail();
    cv = w->result("Z", w->slots[0]);
    i_inf = w->result("Y", w->slots[1]);
    i_0 = w->result("X", w->slots[2]);
    e = w->result("W", w->slots[3]);
  } else {
    i_inf = terms.i_inf;
    e = silting::kinetic_energy_per_mm(intensity);
    cv = terms.cv;
    i_0 = parameters_.A;
  }
  grid(kDisposition)[r][c] = cv;
  grid(kTillage)[r][c] = tillage_time;

  // Kinetic energy since the last tillage, restarted after a long dry spell.
  double k_e = 0;
  if (tillage_time > 0) {
    const double residue =
        landuse_table[landuse_position].sr_resid_covrg_at_doy(*log, doy, 1, r, c, elevation_[r][c]);
    int top = 1;
    for (int k = layers_; k >= 1; --k) {
      if (landuse_[static_cast<std::size_t>(k)][r][c] != nodata) {
        top = k;
        break;
      }
    }
    const double cover = std::min(1.0, residue + coverage_[static_cast<std::size_t>(top)][r][c]);
    k_e = intensity * e * (1.0 - cover) * T / 60.0;
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    if (min_rain_pause_[static_cast<std::size_t>(zone)] > pause) k_e += energy;
  }
  energy = k_e;

  double capacity = 0;
  if (w != nullptr) {
    w->set("Q", k_e);
    if (!w->evaluate(first_capacity_expression_, expressions_.size(), expression, message)) fail();
    capacity = w->result("V", w->slots[4]);
  } else {
    capacity = silting::capacity(i_0, i_inf, cv, k_e, T);
  }

  // Water: what exceeds the capacity on tilled soil runs off.
  const double water = P + S;
  S = water;
  const double runoff = tilled && known ? water - std::min(water, capacity) : 0.0;
  P = water - runoff;
  grid(kRunoff)[r][c] = runoff;

  // Tracers leaving with the runoff.
  if (runoff > 0) {
    for (int i = 1; i <= tracer_count; ++i) {
      const TracerInfo& info = tracer_infos[i];
      tracer_record& tracer = tracer_records[static_cast<std::size_t>(i)];
      double& conc = tracer.concentration[r][c];
      double& flux = tracer.flux[r][c];
      if (info.evaporating == 1) {
        flux = conc;
      } else {
        // The runoff takes its share of the amount the surface water holds.
        const double u = S > 0 ? conc * runoff / S : 0.0;
        const double removed = std::min(S * info.max_conc, u);
        conc -= removed;
        flux = removed / runoff;
      }
    }
  }
}

void silting_up_model::add_statistics() {
  double** disposition = grid(kDisposition);
  double** runoff = grid(kRunoff);
  // Tables 0 and 1: disposition and runoff; 1 + i: tracer i.
  statistic_tables_.assign(static_cast<std::size_t>(tracer_count) + 2, nullptr);
  statistic_tables_[0] = sdisp_table_.get();
  statistic_tables_[1] = qdsu_table_.get();
  for (int i = 1; i <= tracer_count; ++i) {
    statistic_tables_[static_cast<std::size_t>(i) + 1] =
        tracer_records[static_cast<std::size_t>(i)].statistics.get();
  }
  const owned_cells cells = cells_of_process();
  statistic_sums_.start(cells.first_row(), cells.last_row(), statistic_tables_);
  if (!statistic_sums_.any_on()) return;
  cells.parallel_for_each([&](int r, int c) {
    const int zone = zone_ranks[static_cast<int>(reference_grid[r][c])];
    auto* z = statistic_sums_.zone_sums(r, zone);
    statistic_sums_.add(z, 0, r, c, disposition[r][c]);
    statistic_sums_.add(z, 1, r, c, runoff[r][c]);
    const double q = runoff[r][c];
    const double w = cell_weight_grid != nullptr ? cell_weight_grid[r][c] : 1.0;
    for (int i = 1; i <= tracer_count; ++i) {
      const std::size_t t = static_cast<std::size_t>(i) + 1;
      if (!statistic_sums_.on(t)) continue;
      const double conc = tracer_records[static_cast<std::size_t>(i)].flux[r][c];
      statistic_sums_.add_terms(z, t, {q, conc * w * q, q * w});
    }
  });
  statistic_sums_.add_to_tables();
}
