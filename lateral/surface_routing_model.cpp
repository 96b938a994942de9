// Surface routing: section, grids, statistics, tracer set-up, flow-time zones
// and the runoff concentration of the step, flush and release. The overland
// flow of a sub-step is in surface_routing_step.cpp. See surface_routing_model.h.
#include "lateral/surface_routing_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/number_scan.h"
#include "framework/owned_cells.h"
#include "framework/printf_string.h"
#include "framework/statistics_registry.h"
#include "framework/zone_statistics.h"
#include "lateral/module_control_file.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"

namespace {
// Sets up surface routing and frames its model step. Construction reads the control section, binds
// and registers grids and builds the statistics; init_tracers then allocates the flow-time zones
// and runoff arrays, which get_runoff_arrays and the concentration need. In a step,
// run_before_substeps resets the tables and advances the zones, the sub-steps run in between, and
// run_after_substeps forms the runoff per subbasin on rank 0 and writes tables and grids. Arrays
// count subbasins and tracers from 1, with index 0 of the tracer dimension standing for water. A
// module_switch of 0 makes the step methods return early.
constexpr auto kEnd = DiagStream::kEndEntry;
}  // namespace

// --- Pure helpers ----------------------------------------------------------------

namespace surface_routing {

// Turns a bound into length / k with a whole k. Because k is rounded down, the result is never
// below a bound that fits: length 3600 and bound 1000 give k = 3 and 1200. A bound above the
// length gives k = 0, and the length itself is returned, as it is for a bound that is zero,
// negative or NaN.
double integer_fraction(double length, double bound) {
  if (!(bound > 0) || !(length > 0)) return length;
  const double k = std::floor(length / bound);
  // A quotient beyond the int range counts as no fraction.
  if (!(k >= 1) || !(k <= static_cast<double>(INT_MAX))) return length;
  return length / k;
}

// Divides the length into one part more than the whole number of courant times it holds, so a part
// stays below the courant time before the limits apply. With length 3600 and courant 1000, q is 3
// and the step 900. The count is again rounded down plus one: 900 goes 4 times into 3600, and
// count is 5.
sub_time_step_choice choose_sub_time_step(double length, double courant, double min_step,
                                          double max_step) {
  sub_time_step_choice out;
  // A courant time of zero or less would divide by zero or give a negative step. The infinite
  // quotient fails the int test in the next line instead, which selects min_step.
  const double q = courant > 0 ? std::floor(length / courant) : HUGE_VAL;
  double dt = q + 1 < static_cast<double>(INT_MAX) ? length / (q + 1) : min_step;
  if (dt < min_step) {
    // The minimum wins over the courant time, so the step can be longer than courant when courant
    // is below min_step.
    dt = min_step;
  } else if (dt > max_step) {
    dt = max_step;
  }
  out.sub_time_step = dt;
  const double m = std::floor(length / dt) + 1;
  // Converting a double beyond the int range is undefined in C++, so the count is capped before
  // the cast.
  out.count = m < static_cast<double>(INT_MAX) ? static_cast<int>(m) : INT_MAX;
  return out;
}

// Curvature across the slope direction, from a 3 by 3 window with row 0 in the north and column 0
// in the west; w is the cell size. Example with w = 1: north 0, centre 1, south 2, west and east
// 2, equal corners. Then p = -1, q = 0, dx = 1, dy = 0, f = 0 and the result is 2, positive
// because the ground rises on both sides of the flow line.
double plan_curvature(const double z[3][3], double w) {
  const double zN = z[0][1], zS = z[2][1], zE = z[1][2], zW = z[1][0], z0 = z[1][1];
  const double p = (zN - zS) / (2 * w);
  const double q = (zE - zW) / (2 * w);
  // dx and dy are half the second derivatives; the factor 2 in the return value makes up for it. f
  // is the full mixed derivative, which is why it enters the sum without a factor of its own.
  const double dx = ((zW + zE) / 2 - z0) / (w * w);
  const double dy = ((zN + zS) / 2 - z0) / (w * w);
  const double f = (z[2][0] - z[0][0] + z[0][2] - z[2][2]) / (4 * w * w);
  // Level ground has no slope direction, and the quotient below would be 0 / 0.
  if (p == 0 && q == 0) return 0;
  return 2 * (p * p * dx + q * q * dy - p * q * f) / (p * p + q * q);
}

namespace {
// The split for an aspect delta degrees clockwise of its sector's centre.
aspect_split split_off_centre(double delta) {
  constexpr double kRad = 0.017453;
  double m = std::cos(delta * kRad);
  // beta is the angle left to the 45 degree limit of the sector: 45 on the centre line, 0 at the
  // limit. On the centre u and v are equal; at delta = 45, v is 0 and u equals m, so the flow is
  // shared half and half.
  const double beta = 45.0 - std::fabs(delta);
  double u = 0, v = 0;
  // The side towards which the aspect leans gets the cosine and so the larger part. For delta =
  // 20, beta is 25, m about 0.940, u about 0.852 and v about 0.397; after scaling the shares are
  // about 0.43, 0.39 and 0.18.
  if (delta > 0) {
    v = std::fabs(m * std::sin(beta * kRad));
    u = std::fabs(m * std::cos(beta * kRad));
  } else {
    v = std::fabs(m * std::cos(beta * kRad));
    u = std::fabs(m * std::sin(beta * kRad));
  }
  for (double* x : {&u, &m, &v}) {
    // Tiny parts are dropped before the scaling, so that the remaining shares still add up to 1.
    if (*x < 1e-4) *x = 0;
  }
  const double sum = u + m + v;
  if (sum > 0) u /= sum, m /= sum, v /= sum;
  // The order of the result is m, v, u, not the order of the calculation above; swapping the last
  // two would send the water to the wrong side.
  return {m, v, u};
}
}  // namespace

// Sectors lie 45 degrees apart, counted from 0, so aspect 100 in sector 2 is 10 degrees off its
// centre. Aspect and sector have to belong to the same turn, because the difference is not wrapped
// at 360.
aspect_split split_by_aspect(double aspect, int sector) {
  const double delta = aspect - 45.0 * sector;
  // Every cell without equal steepest drops has its aspect on a sector's
  // centre, and there the split is always the same: it is worked out once,
  // by the same calls as any other split.
  if (delta == 0) {
    // The initialisation of a local static runs once even when several threads arrive together, so
    // the split can be called from parallel loops.
    static const aspect_split centre = split_off_centre(delta);
    return centre;
  }
  return split_off_centre(delta);
}

}  // namespace surface_routing

// --- Construction ----------------------------------------------------------------

surface_routing_model::surface_routing_model(const ModuleContext& context, int& error_code,
                                         int substeps)
    : submodel(context, "SurfaceRoutingModel", true) {
  // construct and the methods below it report failures by throwing; code_of turns that into the
  // number the caller finds in error_code.
  error_code = err::code_of([&] { construct(substeps); });
}

surface_routing_model::~surface_routing_model() = default;

// Length of one sub-step in seconds, from a time step in minutes: 60 minutes in 4 sub-steps give
// 900. The lower bound of 1 keeps the division defined while no count is set.
double surface_routing_model::sub_step_seconds() const {
  return time_step / std::max(substep_count, 1) * 60.0;
}

// The order of the calls matters. The subbasins must be known before arrays are sized by
// zone_count, the land use must be checked before register_grids looks up its coefficients, and
// the table names come from read_section before build_statistics uses them.
void surface_routing_model::construct(int substeps) {
  substep_count = std::max(substeps, 1);
  // Without a log or grid pool construction ends here, before set_initialized, so
  // release_with_storage writes no storage content for such an object.
  if (log == nullptr || grid_pool == nullptr) return;
  find_decomposition_grids();
  if (stays_off()) return;
  *log << "file " << "surfaceroutingclass.cpp" << ", compiled at " << __DATE__ << ", " << __TIME__
       << kEnd;
  // Response units have no master-cell grid here: the module stays off.
  if (hru_list != nullptr && hru_list->count() > 0) {
    // Nothing more is read from the control file on this path. The switch of 0 then turns the
    // later step, tracer and flush calls into no-ops.
    close_control_file();
    module_switch = 0;
    return;
  }
  if (find_grid("GlacierizedCells", false) > 0 || find_grid("GlacierCodes", false) > 0) {
    ::fatal(*log, surface_routing::kGlacierActive,
            "error: Surface routing module cannot be used when glacier model is active. Remove "
            "grids for glacier codes and glaciated cell fractions from the grid list");
  }
  // Has to precede bind_inputs, which takes the zone grid of pool entry 1 only if no zone grid has
  // been set yet.
  take_soil_subbasins();
  bind_inputs();
  read_section();
  close_section_control_file(control_file, *log, control_file_name);
  check_landuse();
  register_grids();
  // The saved state can be read only after register_grids has allocated the stacks.
  if (grid_read_parameter == 1) read_velocity_state();
  build_statistics();
  // Three blocks of zone_count + 1 exact sums lie back to back: water before the pass, water after
  // it, and water handed to the rivers. balance_sums and settle_diffusion find them with the
  // offsets 0, n and 2n, so the size and this order belong together.
  balance_.assign(3 * static_cast<std::size_t>(zone_count + 1), comm::exact::bins{});
  hand_over_share_.assign(static_cast<std::size_t>(zone_count + 1), 0.0);
  direct_ = grid_of("directflow");
  interflow_ = grid_of("interflow");
  river_depth_ = grid_of("river_depth");
  river_width_ = grid_of("river_width");
  river_links_ = grid_of("river_links");
  // The flow-time grid is optional. A null pointer later selects a single flow-time zone for each
  // subbasin.
  if (const int i = find_grid("flow_times", false); i > 0) flow_times_ = grid_pool[i].grid;
  // Both size grids are looked up only when RelCellArea exists. Otherwise the pointers stay unset
  // and the edge calculations use cellsize for both directions.
  if (find_grid("RelCellArea", false) > 0) {
    cell_size_x_ = grid_of("CellSizeX");
    cell_size_y_ = grid_of("CellSizeY");
  }
  set_initialized(1);
}

// The runoff this module concentrates goes to the channel routing per
// subbasin of the soil model ("zonegrid_soilmodel"), which takes it together
// with the soil model's baseflow and recession constants of those subbasins.
// When that grid is given, the module's subbasins, its tables and its runoff
// arrays follow it in place of the statistics zones of entry 1; a zone grid
// that differs from the subbasins would otherwise hand the runoff of one
// zone to the routing node of another.
void surface_routing_model::take_soil_subbasins() {
  if (find_grid("zonegrid_soilmodel", false) <= 0) return;
  soil_subbasins_ = rank_soil_zones();
  zone_grid_ = soil_subbasins_.zone_grid;
  // These pointers look into the vectors of soil_subbasins_, which must not be resized or replaced
  // while the module uses them.
  zone_records = soil_subbasins_.records.data();
  zone_ranks = soil_subbasins_.ranks.data();
  zone_count = soil_subbasins_.zone_count;
  highest_zone_code = soil_subbasins_.highest_code;
}

void surface_routing_model::bind_inputs() {
  // Pool entries 1 and 2 are fixed places for the zones and the elevation; the other inputs are
  // found by name.
  if (zone_grid_ == nullptr) zone_grid_ = grid_pool[1].grid;
  elevation_ = grid_pool[2].grid;
  layers_ = landuse_layer_count(multilayer_landuse_table);
  // Layers count from 1, as in the grid names "landuse1" and "vegetation_coverage_degree1", so
  // element 0 stays null.
  landuse_.assign(static_cast<std::size_t>(layers_) + 1, nullptr);
  coverage_.assign(static_cast<std::size_t>(layers_) + 1, nullptr);
  for (int k = 1; k <= layers_; ++k) {
    const auto i = static_cast<std::size_t>(k);
    landuse_[i] = grid_of(printf_string("%s%d", "landuse", k).c_str());
    coverage_[i] = grid_of(printf_string("%s%d", "vegetation_coverage_degree", k).c_str());
  }
  soil_types_ = grid_of("soil_types");
  surface_ = grid_of("SurfStorSiltingUp");
}

void surface_routing_model::read_section() {
  int method = 0;
  read_value(method, "method for flowpath-calculation ");
  // The range is checked before the cast below, so method_ never holds a number outside 1 to 6.
  if (method < 1 || method > 6) {
    ::fatal(*log, surface_routing::kMethodError, "\n-----------------error------------\ninvalid method (",
            method, ") read for ", name, "\n");
  }
  method_ = static_cast<surface_routing_method>(method);
  const char* statistics[] = {
      "name of the statistics for direct runoff from surface routing (QDSR) ",
      "name of the statistics for interflow from surface routing (QISR) ",
      "name of the statistics for baseflow from surface routing (QBSR) ",
      "name of the statistics for total runoff from surface routing (QGSR) "};
  // This and the reads after it take the values in the order in which they stand in the section.
  // Moving, adding or removing one shifts the values that follow.
  for (int k = 0; k < 4; ++k) read_two_values(tables_[k].file_name, tables_[k].code, statistics[k]);
  read_value(velocity_stack_.file_name, "name of the surface-routing-velocity-stack, ");
  read_value(velocity_stack_.write_code, "Writegrid for surface-routing-velocity-stack, ");
  read_value(fluxes_stack_.file_name, "name of the surface-routing-fluxes-stack, ");
  read_value(fluxes_stack_.write_code, "Writegrid for surface-routing-fluxes-stack, ");
  read_value(max_error_anl_, "maximum iteration error for A_NL [m] in ");
  read_value(max_steps_anl_, "maximum iteration steps for A_NL in ");
  read_value(max_error_velocity_, "maximum iteration error [m/s] for velocity in ");
  read_value(max_steps_velocity_, "maximum iteration steps for velocity in ");
  read_value(min_sub_time_step_, "minimum sub time step [s] in ");
  read_value(max_sub_time_step_, "maximum sub time step [s] in ");
  read_value(min_crop_flow_depth_,
             "minimum flow depth to take into account the roughness of the crops [m] in ");
  read_value(concentration_factor_, "Concentration factor [1/1] in ");
  read_value(grid_read_parameter, "read control parameter for storage grids for ");
  // A zero or negative bound, or a minimum above the maximum, would make the
  // pass loop endless or the step choice meaningless.
  if (!(min_sub_time_step_ > 0) || !(max_sub_time_step_ >= min_sub_time_step_)) {
    control_file_error("minimum sub time step [s] in (0 < minimum sub time step <= maximum sub time step) ",
                       name);
  }
  const double length = sub_step_seconds();
  // Both limits are rounded to a whole fraction of the sub-step. With 900 seconds, a maximum of
  // 400 gives k = 2 and becomes 450, so the limit can grow; a maximum of 2000 becomes 900.
  const double longest = surface_routing::integer_fraction(length, max_sub_time_step_);
  if (longest != max_sub_time_step_) {
    *log << "INFO: longest allowed subtimestep changed from " << max_sub_time_step_ << " to "
         << longest << ". Must be integer fraction of time step in seconds." << kEnd;
    max_sub_time_step_ = longest;
  }
  const double shortest = surface_routing::integer_fraction(length, min_sub_time_step_);
  if (shortest != min_sub_time_step_) {
    *log << "WARNING: shortest allowed subtimestep changed from " << min_sub_time_step_ << " to "
         << shortest << ". Must be integer fraction of time step in seconds." << kEnd;
    min_sub_time_step_ = shortest;
  }
  // Line 19, optional: the surface-storage table.
  std::string line;
  bool terminated = false;
  if (control_file.next_line(line, terminated)) {
    std::istringstream in(line);
    std::string file;
    int code = 0;
    // A first word that begins with '[' is not taken as a file name, and a line without a readable
    // code changes nothing. In both cases the storage table keeps its initial name and code.
    if (in >> file >> code && file.find('[') != 0) {
      tables_[kStorage].file_name = file;
      tables_[kStorage].code = code;
    }
  }
}

// Searches from the highest layer down and returns the first code found together with its layer.
// With three layers, -9999 in layer 3 and 7 in layer 2, the result is code 7, layer 2. Without a
// code in any layer the default landuse_cell is returned.
surface_routing_model::landuse_cell surface_routing_model::landuse_at(int r, int c) const {
  for (int k = layers_; k >= 1; --k) {
    // -9999 counts as empty even when the model's nodata is another number.
    const double v = landuse_[static_cast<std::size_t>(k)][r][c];
    if (v != -9999 && v != nodata) return {static_cast<int>(v), k};
  }
  return {};
}

// A cell is active when it has a zone and belongs to this process. Without a region grid there is
// no split, and the zone alone decides.
bool surface_routing_model::active(int r, int c) const {
  return zone_grid_[r][c] != nodata &&
         (mpi_regions_grid == nullptr || mpi_regions_grid[r][c] == rank);
}

// Every active cell needs a land use with a positive Strickler coefficient:
// the flow law divides by it.
void surface_routing_model::check_landuse() {
  // Record 0 of the table carries the number of land uses in its code field. Without a table the
  // count is 0, so the first active cell already ends the set-up.
  const int count = landuse_table != nullptr ? landuse_table[0].get_code() : 0;
  cells_of_process().for_each([&](int r, int c) {
    const int code = landuse_code(r, c);
    if (code < 1 || code > count) {
      ::fatal(*log, surface_routing::kMethodError, "error: no land use at cell (row ", r,
              ", column ", c, ") for ", name, ": every active cell needs a land-use code");
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(landuse_table[code].get_sr_k_st() > 0)) {
      ::fatal(*log, surface_routing::kMethodError, "error: land use ",
              landuse_table[code].get_code(), " at cell (row ", r, ", column ", c,
              ") has SR_K_ST = ", landuse_table[code].get_sr_k_st(),
              "; surface routing needs a Strickler coefficient above 0");
    }
  });
}

// --- Grids -----------------------------------------------------------------------

int surface_routing_model::free_index() {
  // The index is only looked up here, not reserved. It must be registered before the next call, or
  // both callers would get the same place; add_grid and add_stack do so at once.
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, "no free grid anymore, allowed number of grids is ",
            grid_pool_table::kFullIndex, "!");
  }
  return index;
}

void surface_routing_model::exchange(int index, double** grid) { MPIExchangeHalo(index, grid); }

// Returns the rows of a grid that is either borrowed from the pool or allocated, filled and
// registered here. Only a grid allocated here has an index above 0, and only such grids are
// released later. The caller must exchange the halo rows itself, since they hold other_value at
// first.
double** surface_routing_model::add_grid(owned_grid& g, const char* identifier, bool halo,
                                       double active_value, double other_value,
                                       bool take_from_pool) {
  if (take_from_pool) {
    if (const int i = find_grid(identifier, false); i > 0) {
      // Index 0 marks the grid as borrowed: release_with_storage then leaves it in the pool for
      // its owner.
      g.index = 0;
      return grid_pool[i].grid;
    }
  }
  // The halo is one extra row on each side, cut off at the grid border: rows 1 to 50 of 100 are
  // allocated as 1 to 51.
  const int first = halo ? std::max(first_row - 1, 1) : first_row;
  const int last = halo ? std::min(last_row + 1, nrows) : last_row;
  g.grid = matrix(first, last, 1, ncols, nrows);
  for (int r = std::max(first, 1); r <= std::min(last, nrows); ++r) {
    std::fill(g.grid[r], g.grid[r] + ncols + 1, other_value);
  }
  cells_of_process().for_each([&](int r, int c) { g.grid[r][c] = active_value; });
  // The pool receives a pointer to the rows, while g keeps owning the memory. The pool entry
  // therefore has to be released before g.grid is.
  g.index = register_grid({.index = free_index(),
                           .identifier = identifier,
                           .grid = g.grid.rows(),
                           .first_row = first_row,
                           .last_row = last_row});
  return g.grid.rows();
}

// Allocates a stack with levels 0 to kLevels and beside it a separate grid, level0, which is
// registered as the plain grid. The two do not share memory, so whoever writes level 0 must write
// both, as diffusive_fluxes does with q[0] and q0.
void surface_routing_model::add_stack(owned_stack& s, const char* identifier, bool halo) {
  const int first = halo ? std::max(first_row - 1, 1) : first_row;
  const int last = halo ? std::min(last_row + 1, nrows) : last_row;
  s.stack = alloc_3d_matrix(first, last, 0, ncols, kLevels, nrows);
  s.level0 = matrix(first, last, 1, ncols, nrows);
  for (int r = std::max(first, 1); r <= std::min(last, nrows); ++r) {
    std::fill(s.level0[r], s.level0[r] + ncols + 1, nodata);
    for (int c = 0; c <= ncols; ++c) {
      for (int l = 0; l <= kLevels; ++l) s.stack[r][c][l] = nodata;
    }
  }
  cells_of_process().for_each([&](int r, int c) {
    s.level0[r][c] = 0;
    for (int l = 0; l <= kLevels; ++l) s.stack[r][c][l] = 0;
  });
  s.index = register_grid({.index = free_index(),
                           .identifier = identifier,
                           .file_name = s.file_name,
                           .grid = s.level0.rows(),
                           .stack = s.stack.rows(),
                           .levels = kLevels,
                           .write_code = s.write_code,
                           .first_row = first_row,
                           .last_row = last_row});
}

void surface_routing_model::register_grids() {
  // Velocities and fluxes need halo rows because river cells read them from their land neighbours,
  // which may belong to another process. The weights are allocated without a halo.
  add_stack(velocity_stack_, "SurfaceRoutingVelocity", true);
  add_stack(fluxes_stack_, "SurfaceRoutingFluxes", true);
  MPIExchangeHaloStack(fluxes_stack_.index, nullptr);
  add_stack(weights_stack_, "SurfaceRoutingWeights", false);
  cells_of_process().for_each([&](int r, int c) {
    weights_stack_.stack[r][c][8] = weights_stack_.stack[r][c][9] = 0;
  });
  velocity_ = velocity_stack_.stack.rows();
  fluxes_ = fluxes_stack_.stack.rows();
  weights_ = weights_stack_.stack.rows();
  head = add_grid(head_, "SurfaceRoutingHead", true, 0, nodata, false);
  exchange(head_.index, nullptr);
  add_grid(head_old_, "SurfaceRoutingHeadOld", true, 0, nodata, false);
  exchange(head_old_.index, nullptr);
  add_grid(roughness_x_, "SurfaceRoutingRoughnessX", true, 10, 0, false);
  exchange(roughness_x_.index, nullptr);
  add_grid(roughness_y_, "SurfaceRoutingRoughnessY", true, 10, 0, false);
  exchange(roughness_y_.index, nullptr);
  double** manning = add_grid(manning_, "SurfaceRoutingManningCoeff", true, 0, 0, false);
  cells_of_process().for_each([&](int r, int c) {
    // In spite of the grid's name this is the Strickler coefficient, where a larger value means
    // faster flow. The diffusion wave multiplies by it, so it must not be replaced by its
    // reciprocal.
    manning[r][c] = landuse_table[landuse_code(r, c)].get_sr_k_st();
  });
  exchange(manning_.index, nullptr);
  // Must be asked before add_grid, which registers a grid under this very name; afterwards the
  // search would succeed in either case and the curvature would never be computed.
  const bool curvature_given = find_grid("Plancurvature", false) > 0;
  curvature = add_grid(curvature_, "Plancurvature", true, nodata, nodata, true);
  if (!curvature_given) {
    compute_plan_curvature();
    exchange(curvature_.index, nullptr);
  }
  qin = add_grid(q_in_, "SurfaceRoutingQIn", false, 0, nodata, true);
  qout = add_grid(q_out_, "SurfaceRoutingQOut", false, 0, nodata, true);
  critical_shear = add_grid(shear_, "CriticalShearStress", false, 0.9, nodata, true);
}

// Sets a cell to the mean of its valid neighbours among the eight around it; without any, the cell
// keeps its value. Since the grid is changed in place, a filled cell counts as a neighbour in
// later calls, and the result depends on the order of the cells.
void surface_routing_model::fill_from_neighbours(int r, int c, double** grid) {
  double sum = 0;
  int count = 0;
  for (int d = 1; d <= 8; ++d) {
    const int rr = r + surface_routing::kDr[d], cc = c + surface_routing::kDc[d];
    // Rows that this process does not hold are null pointers and are passed over like cells beyond
    // the border.
    if (rr < 1 || rr > nrows || cc < 1 || cc > ncols || grid[rr] == nullptr) continue;
    if (grid[rr][cc] == nodata) continue;
    sum += grid[rr][cc];
    ++count;
  }
  if (count > 0) grid[r][c] = sum / count;
}

void surface_routing_model::compute_plan_curvature() {
  // The halo rows are computed as well, so that the border fill below sees
  // the same neighbours on every process.
  const int first = std::max(first_row - 1, 1), last = std::min(last_row + 1, nrows);
  Matrix raw = matrix(first, last, 1, ncols, nrows);
  for (int r = first; r <= last; ++r) {
    for (int c = 0; c <= ncols; ++c) raw[r][c] = nodata;
    // Rows whose neighbour rows the elevation grid of this process holds.
    const bool window_rows = r > 1 && r < nrows && elevation_[r - 1] != nullptr &&
                             elevation_[r] != nullptr && elevation_[r + 1] != nullptr;
    // The first and last column have no complete window, so the loop leaves them at nodata for the
    // fill further down.
    for (int c = 2; c < ncols && window_rows; ++c) {
      double z[3][3];
      bool complete = true;
      for (int i = 0; i < 3 && complete; ++i) {
        for (int j = 0; j < 3; ++j) {
          z[i][j] = elevation_[r - 1 + i][c - 1 + j];
          // One missing height spoils the whole window; the flag also ends the outer loop, as
          // break leaves only the inner one.
          if (z[i][j] == nodata) {
            complete = false;
            break;
          }
        }
      }
      if (complete) raw[r][c] = surface_routing::plan_curvature(z, cellsize);
    }
  }
  // Cells without a complete window (the grid border and the edge of the
  // elevation model) take the mean of their neighbours' computed values;
  // the fill reads only computed values, so its result does not depend on
  // the order of the cells or on the strips.
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) {
      curvature[r][c] = raw[r][c];
      // Computed cells are finished, and cells without an elevation stay at nodata. The corner
      // cell (1, 1), for example, can only take over the value of (2, 2), its one neighbour with a
      // complete window.
      if (raw[r][c] != nodata || elevation_[r][c] == nodata) continue;
      if (mpi_regions_grid != nullptr && mpi_regions_grid[r][c] != rank) continue;
      double sum = 0;
      int count = 0;
      for (int d = 1; d <= 8; ++d) {
        const int rr = r + surface_routing::kDr[d], cc = c + surface_routing::kDc[d];
        if (rr < first || rr > last || cc < 1 || cc > ncols || raw[rr][cc] == nodata) continue;
        sum += raw[rr][cc];
        ++count;
      }
      if (count > 0) curvature[r][c] = sum / count;
    }
  }
}

void surface_routing_model::build_statistics() {
  // The entries stand in the order of the table indices, as k selects both the table and its
  // specification.
  struct spec {
    int decimals;
    const char* header;
  } specs[kTableCount] = {{5, "Direct_Discharge_Surface_Routing"},
                          {5, "Interflow_Surface_Routing"},
                          {5, "Baseflow_Surface_Routing"},
                          {6, "Total_Runoff_Surface_Routing"},
                          {6, "Surface_Storage_in_SurfaceRouting_Module"}};
  for (int k = 0; k < kTableCount; ++k) {
    statistics_table& t = tables_[k];
    // One record more than there are subbasins, because they count from 1. The table below keeps
    // working on this memory, so the vector must not be resized while the table exists.
    t.records.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
    for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
      zone_stat_record& rec = t.records[static_cast<std::size_t>(z)];
      rec.zone_code = zone_records[z].zone_code;
      rec.area_share = zone_records[z].area_share;
    }
    int error = 0;
    t.table = std::make_unique<zone_statistics>(
        error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols,
        t.records.data(), zone_count, t.code, specs[k].decimals, t.file_name,
        default_output_directory, output_list_count, output_list_codes, time_step < 60);
    // Leaves the constructor's call chain as an exception and becomes its error_code.
    if (error != 0) throw error;
    t.table->write_header(specs[k].header, name, registry_, registry_capacity_);
  }
}

// --- Tracers and flow-time zones ----------------------------------------------------

void surface_routing_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                       statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (module_switch == 0) return;
  error_code = err::code_of([&] {
    int code = 0;
    submodel::init_tracers(code, count, settings, registry, registry_size);
    // The base class reports by number, the rest of this block by exception; throwing the number
    // brings both to code_of.
    if (code != 0) throw code;
    // Comes before the tracer arrays and also runs with a count of 0, because the water itself
    // passes through the flow-time zones.
    build_flow_time_zones();
    const auto n = static_cast<std::size_t>(std::max(count, 0)) + 1;
    conc_direct_.assign(n, nullptr);
    conc_interflow_.assign(n, nullptr);
    conc_storage_.assign(n, nullptr);
    conc_storage_index_.assign(n, 0);
    own_conc_storage_.clear();
    own_conc_storage_.resize(n);
    tracer_inflow_.clear();
    tracer_inflow_.resize(n);
    // Stays true only if there is at least one tracer and the pool already holds the storage grid
    // of each one; a single grid created here sets it to false.
    concentration_grids_shared_ = count >= 1;
    for (int i = 1; i <= count; ++i) {
      const auto k = static_cast<std::size_t>(i);
      conc_direct_[k] = grid_of(printf_string("_CONC_QD_%i_", i).c_str());
      conc_interflow_[k] = grid_of(printf_string("_CONC_QI_%i_", i).c_str());
      const std::string id = printf_string("concstor_tracer_%d_%s", i, "SiltingUpModel");
      if (const int g = find_grid(id, false); g > 0) {
        conc_storage_[k] = grid_pool[g].grid;
        // -1 marks a grid that belongs to another module. The output in run_after_substeps and the
        // release in release_tracers act only on an index above 0.
        conc_storage_index_[k] = -1;
      } else {
        concentration_grids_shared_ = false;
        owned_grid g2;
        conc_storage_[k] = add_grid(g2, id.c_str(), true, 0, nodata, false);
        // conc_storage_ and the pool already point at these rows. The matrix is moved, not copied,
        // so that the same memory lives on after g2 goes out of scope.
        own_conc_storage_[k] = std::move(g2.grid);
        conc_storage_index_[k] = g2.index;
        exchange(g2.index, nullptr);
      }
      tracer_inflow_[k] = matrix(first_row, last_row, 1, ncols, nrows);
    }
    runoff_.allocate(count, zone_count);
  });
}

void surface_routing_model::build_flow_time_zones() {
  *log << "looking for longest flow travel time" << kEnd;
  const int count = zone_count;
  // The largest flow time of each subbasin is also its number of zones. It starts at 0, so a
  // process without cells in a subbasin does not affect the maximum over the processes.
  std::vector<int> longest(static_cast<std::size_t>(count) + 1, 0);
  const owned_cells cells = cells_of_process();
  if (flow_times_ != nullptr) {
    cells.for_each([&](int r, int c) {
      int& z = longest[static_cast<std::size_t>(subbasin(r, c))];
      const double t = flow_times_[r][c];
      // The soil model has made the times whole steps of at most
      // kMaxFlowTimeZones; the bound keeps the conversion defined anyway.
      z = std::max(z, t != nodata ? clamp_to_int(t, 1, kMaxFlowTimeZones) : 1);
    });
  } else {
    std::fill(longest.begin() + 1, longest.end(), 1);
  }
  comm::barrier();
  for (std::size_t s = 1; s < longest.size(); ++s) {
    // All processes must allocate the same number of zones, or their later sums would not match.
    // If one finds 3 and another 7 for a subbasin, both use 7. The call is collective, so each
    // process has to run through the same number of subbasins.
    longest[s] = comm::allreduce_max(static_cast<std::int32_t>(longest[s]));
  }
  comm::barrier();
  *log << (comm::is_mpi() ? "done and reduced to rank 0" : "done") << kEnd;
  // flow_zone limits its result with these zone counts, so the allocation has to come before the
  // weights are booked.
  zones_.allocate(get_tracer_count(), longest);

  char log_name[32];
  std::snprintf(log_name, sizeof log_name, "modell_%d.log", 0);
  if (flow_times_ == nullptr) {
    // Without flow times there is nothing to weigh: each subbasin consists of one zone.
    zones_.set_single_zone_shares();
    if (rank == 0) {
      if (std::FILE* f = std::fopen(log_name, "a")) {
        std::fputs("flow time distribution will not be calculated (no flow time grid provided)\n", f);
        std::fclose(f);
      } else {
        *log << "WARNING: log-file " << log_name << " could not be opened" << kEnd;
      }
    }
  } else {
    for (int r = cells.first_row(); r <= cells.last_row(); ++r) {
      for (int c = cells.first_col(r); c <= cells.last_col(r); ++c) {
        if (!cells.owns(r, c)) continue;
        const int s = subbasin(r, c);
        const int z = flow_zone(r, c, s);
        zones_.book_weight(r, s, z, cell_weight(r, c));
      }
      *log << ".";
    }
    *log << kEnd;
    comm::barrier();
    // Until here each process knows only the weights of its own cells. The shares formed below
    // refer to whole subbasins and need the combined weights.
    zones_.agree_water_weights();
    comm::barrier();
    std::FILE* table = nullptr;
    if (rank == 0) {
      table = std::fopen(log_name, "a");
      if (table == nullptr) {
        *log << "WARNING:warning: error opening log-file " << log_name << kEnd;
      } else {
        std::fputs("Flow time distribution:\n", table);
      }
    }
    // Closes the log file on each way out of this block, including the exceptions that the checks
    // below may throw.
    struct closer {
      std::FILE*& f;
      ~closer() {
        if (f != nullptr) std::fclose(f);
      }
    } close_table{table};
    const std::string file = grid_pool[find_grid("flow_times", false)].file_name;
    for (int s = 1; s <= count; ++s) {
      const int z = zones_.zone_count(s);
      const int code = static_cast<int>(zone_records[s].zone_code);
      if (table != nullptr) std::fprintf(table, "TG\t%4d\t(%3d\tZonen):", code, z);
      // The tracer zones carry no share of their own: rel 0.
      const double g = z >= 1 ? zones_.set_shares(s, true) : 0.0;
      if (z < 1 || g == 0) {
        ::fatal(*log, runoff_err::kFlowTimesEmpty, "all cells in ", file, ", subbasin ", code,
                " are NODATA!");
      }
      for (int k = 1; k <= z; ++k) {
        const double share = zones_.direct(0, s)[k].rel;
        if (table != nullptr) std::fprintf(table, "\t%5.3f", share);
        // Only the first zone must have cells. Later zones may be empty and are then printed with
        // a share of 0.
        if (k == 1 && !(share > 0)) {
          ::fatal(*log, runoff_err::kFirstZoneEmpty,
                  "in flow-travel-time grid: the first time zone of subbasin ", code,
                  " has no cells!");
        }
        zones_.direct(0, s)[k].n = 0;
      }
      if (table != nullptr) std::fputs("\n", table);
    }
  }
  // The zones still in transit start with the weights of one step of their
  // cells (times the sub-steps, as every cell books once per sub-step), so
  // the first outflows are depths over the whole subbasin. Only process 0,
  // which forms the outflow, keeps them: the sums over the processes then
  // equal the one-process run.
  for (int s = 1; s <= count; ++s) {
    if (rank == 0) {
      zones_.prefill(s, std::max(substep_count, 1));
    } else {
      zones_.clear_transit(s);
    }
  }
}

// Flow-time zone, from 1, in which the water of a cell is booked. The time is cut to a whole
// number and held within the zones of subbasin s: with 8 zones, 3.7 gives 3 and 12 gives 8. A
// subbasin with no zones still yields 1.
int surface_routing_model::flow_zone(int r, int c, int s) const {
  if (flow_times_ == nullptr) return 1;
  const double t = flow_times_[r][c];
  // Nodata or a negative time reaches the outlet in the first zone.
  if (t == nodata || !(t >= 1)) return 1;
  return clamp_to_int(t, 1, std::max(zones_.zone_count(s), 1));
}

// Hands out the total runoff, indexed by tracer and subbasin, with row 0 for water. It is usable
// only after init_tracers, and the pointers end with release_tracers. With the module switched off
// the result is null, which callers have to expect.
double** surface_routing_model::get_runoff_arrays() {
  if (module_switch == 0) return nullptr;
  if (!runoff_.Qg.allocated()) {
    ::fatal(*log, runoff_err::kRunoffNotAllocated,
            "Qg (surface routing) not initialized (may be, tracer module not linked? -> "
            "programmers error!)");
  }
  if (runoff_.Qg[0] == nullptr) {
    ::fatal(*log, runoff_err::kRunoffNotAllocated,
            "Qg[0] (surface routing) not initialized (may be, tracer module not linked? -> "
            "programmers error!)");
  }
  return runoff_.Qg.rows();
}

// --- The step frame ------------------------------------------------------------------

void surface_routing_model::run_before_substeps(std::int64_t minute, std::int64_t hour,
                                              std::int64_t day, std::int64_t month,
                                              std::int64_t year) {
  // The time is set before the switch is tested, so it is current even when the module is off.
  set_current_time(minute, hour, day, month, year);
  if (module_switch == 0) return;
  for (statistics_table& t : tables_) {
    if (t.table) t.table->reset_step();
  }
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->reset_step();
  }
  // The zones move on before the sub-steps book their water, so the water of the new step does not
  // travel a step too early.
  if (zones_.allocated()) zones_.advance();
}

void surface_routing_model::concentrate() {
  const int count = zone_count;
  // This step's sums of every process, added exactly, go into the queues of
  // process 0, which alone keeps zones in transit and forms the outflow.
  if (zones_.allocated()) zones_.settle_step(rank == 0);
  // The other processes keep no zones in transit. Their runoff arrays are not filled here, so the
  // results are valid on rank 0 only.
  if (rank != 0) return;
  for (int s = 1; s <= count; ++s) {
    concentration_inputs in;
    in.dt_minutes = time_step;
    // A missing table of recession constants, like a missing baseflow further down, counts as 0.
    in.kelsqd = kelsqd_ != nullptr ? kelsqd_[s] : 0;
    in.kelsqi = kelsqi_ != nullptr ? kelsqi_[s] : 0;
    concentrate_subbasin(zones_, runoff_, s, in);
    // Row 0 is water and the rows from 1 on are the tracers, which is why the loop includes both
    // ends.
    for (int t = 0; t <= zones_.tracer_count(); ++t) {
      if (direct_out_ != nullptr) direct_out_[t][s] = runoff_.QD[t][s];
      if (interflow_out_ != nullptr) interflow_out_[t][s] = runoff_.QI[t][s];
    }
    const double qbb = baseflow_ != nullptr ? baseflow_[0][s] : 0.0;
    runoff_.QBb[0][s] = qbb;
    // The glacier runoff reaches the channels with the rest of the total,
    // as without surface routing.
    const double glacier = glacier_runoff_ != nullptr ? glacier_runoff_[s] : 0.0;
    // The total is the sum of the four parts as depths over the subbasin: 1.2 direct, 0.3
    // interflow, 0.5 baseflow and no glacier runoff give 2.0.
    runoff_.Qg[0][s] = runoff_.QDd[0][s] + runoff_.QIi[0][s] + qbb + glacier;
    auto set = [&](int k, double value) {
      zone_stat_record& rec = tables_[k].records[static_cast<std::size_t>(s)];
      rec.weight_sum = rec.effective_weight = rec.area_share;
      // Value and weight both carry the area share, so dividing the sums gives the value back: 2.0
      // with a share of 0.25 is stored as 0.5 over 0.25. Sums over several subbasins are thereby
      // weighted by area.
      rec.value_sum = value * rec.area_share;
    };
    set(kDirect, runoff_.QDd[0][s]);
    set(kInterflow, runoff_.QIi[0][s]);
    set(kBaseflow, qbb);
    set(kTotal, runoff_.Qg[0][s]);
  }
}

void surface_routing_model::run_after_substeps() {
  if (module_switch == 0) return;
  report_unconverged();
  // Must precede the end_step calls below, since it fills the records that the runoff tables
  // evaluate.
  if (zones_.allocated()) concentrate();
  const time_stamp& now = current_time;
  for (int k : {kDirect, kInterflow, kTotal, kBaseflow}) {
    if (tables_[k].table) tables_[k].table->end_step(now.year, now.month, now.day, now.hour, now.minute, 0);
  }
  if (tables_[kStorage].table) {
    tables_[kStorage].table->end_step(now.year, now.month, now.day, now.hour, now.minute, 1);
  }
  const int count = zone_count;
  for (int t = 1; t <= tracer_count; ++t) {
    auto& statistics = tracer_records[static_cast<std::size_t>(t)].statistics;
    // concentrate has filled the runoff on rank 0 alone, so only there can the tracers be mixed.
    for (int s = 1; s <= count && rank == 0; ++s) {
      // Row 0 of QDd and QIi holds the water amounts, row t the concentrations of tracer t. The
      // mixing call below takes them in pairs of amount and concentration.
      const double d = runoff_.QDd[0][s], i = runoff_.QIi[0][s];
      const double k = baseflow_ != nullptr ? baseflow_[0][s] : 0.0;
      const double ck = baseflow_ != nullptr ? baseflow_[t][s] : 0.0;
      // The glacier share of the total counts with its own concentration.
      const double glacier = glacier_runoff_ != nullptr ? glacier_runoff_[s] : 0.0;
      double cg = 0;
      if (glacier_concentrations_ != nullptr &&
          static_cast<std::size_t>(t) < glacier_concentrations_->size()) {
        const std::vector<double>& row = (*glacier_concentrations_)[static_cast<std::size_t>(t)];
        // The concentration table may have fewer tracers or subbasins than this module; whatever
        // it does not cover keeps the concentration 0.
        if (static_cast<std::size_t>(s) < row.size()) cg = row[static_cast<std::size_t>(s)];
      }
      const double c = total_runoff_concentration(d, runoff_.QDd[t][s], i, runoff_.QIi[t][s], k, ck,
                                                  glacier, cg);
      runoff_.Qg[t][s] = c;
      if (statistics) {
        zone_stat_record& rec = tracer_records[static_cast<std::size_t>(t)].zone_records[static_cast<std::size_t>(s)];
        rec.value_sum = c;
        // A concentration is entered with weight 1, not with the area share used for the runoff
        // tables.
        rec.weight_sum = rec.effective_weight = 1;
      }
    }
    if (statistics) statistics->end_step(now.year, now.month, now.day, now.hour, now.minute, 0);
    // The module's tracer grid takes the concentration of the surface
    // storage, so that its write code can keep it for a warm start (storage
    // read code 1 reads it back).
    tracer_record& record = tracer_records[static_cast<std::size_t>(t)];
    if (record.concentration_index > 0) {
      double** storage = conc_storage_[static_cast<std::size_t>(t)];
      cells_of_process().for_each([&](int r, int c) { record.concentration[r][c] = storage[r][c]; });
      output_grid(record.concentration_index, 1, false);
    }
    // Storage grids taken from the pool have index -1 and are not written here.
    if (conc_storage_index_[static_cast<std::size_t>(t)] > 0) {
      output_grid(conc_storage_index_[static_cast<std::size_t>(t)], 1, false);
    }
  }
  for (owned_stack* s : {&velocity_stack_, &fluxes_stack_}) {
    output_grid(s->index, 1, false);
    output_stack(s->index);
  }
}

// --- Flush and release ----------------------------------------------------------------

void surface_routing_model::flush_buffers() {
  if (module_switch == 0) return;
  for (statistics_table& t : tables_) {
    // A table exists only once build_statistics has created it, so an interrupted construction is
    // tolerated here.
    if (t.table) t.table->write_rows();
  }
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->write_rows();
  }
}

void surface_routing_model::release_tracers() {
  if (module_switch == 0) return;
  conc_direct_.clear();
  conc_interflow_.clear();
  for (std::size_t i = 0; i < conc_storage_index_.size(); ++i) {
    // The pool entries go first, because they point at memory that own_conc_storage_ frees a few
    // lines below. Clearing the index list afterwards keeps a second call from releasing the same
    // grids again.
    if (conc_storage_index_[i] > 0) release_grid(conc_storage_index_[i]);
  }
  conc_storage_.clear();
  conc_storage_index_.clear();
  own_conc_storage_.clear();
  tracer_inflow_.clear();
  // Ends the validity of the pointers given out by get_runoff_arrays.
  runoff_.reset();
  submodel::release_tracers();
}

void surface_routing_model::release_with_storage(bool append) {
  if (module_switch > 0) {
    // The storage content has to be written while the grids and tracers still exist, and only if
    // construction was completed.
    if (is_initialized() != 0) write_storage_content(append);
    release_tracers();
    for (statistics_table& t : tables_) {
      // The table works on the memory of t.records, so it is released and destroyed before the
      // records are cleared.
      if (t.table) t.table->release();
      t.table.reset();
      t.records.clear();
    }
    zones_ = flow_time_zones{};
    for (owned_stack* s : {&velocity_stack_, &fluxes_stack_, &weights_stack_}) {
      // As with the tracers, the pool entry is released before the memory it points to. Setting
      // the index to 0 prevents a second release if this method runs again.
      if (s->index > 0) release_grid(s->index);
      s->index = 0;
      s->stack.reset();
      s->level0.reset();
    }
    for (owned_grid* g : {&head_, &head_old_, &roughness_x_, &roughness_y_, &manning_, &curvature_,
                          &q_in_, &q_out_, &shear_}) {
      // Grids borrowed by add_grid have index 0 and stay in the pool; their owned matrix is empty.
      if (g->index > 0) release_grid(g->index);
      g->index = 0;
      g->grid.reset();
    }
    landuse_.clear();
    coverage_.clear();
  }
  // Runs whatever the switch says, since the base class was set up even for a module that stayed
  // off.
  submodel::release();
}
