// Snow model: section, statistics tables, grids, couplings, tracers, flush
// and release; see snow_model.h. The step is in snow_model_step.cpp,
// the work after the soil sub-steps in snow_model_after_substeps.cpp.
#include "snow/snow_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/number_scan.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"
#include "framework/zone_statistics.h"
#include "parameters/multilayer_landuse_record.h"
#include "snow/snow_slides.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;

bool is_section_line(const std::string& text) {
  const auto p = text.find_first_not_of(" \t\r");
  return p != std::string::npos && text[p] == '[';
}

}  // namespace

snow_model::snow_model(const ModuleContext& context, int& error_code)
    : submodel(context, "snow_model") {
  error_code = err::code_of([&] { construct(); });
}

snow_model::~snow_model() = default;

void snow_model::construct() {
  if (log == nullptr || grid_pool == nullptr) return;
  if (stays_off()) {
    set_initialized(0);
    return;
  }
  *log << "file " << "snowmod" << ", compiled at " << __DATE__ << ", " << __TIME__ << kEnd;
  // The subbasins of the soil model: the glacier tables and storages and
  // the storage section are kept per subbasin.
  soil_zone_ranking subbasins = rank_soil_zones();
  subbasins_ = subbasins.zone_grid;
  subbasin_ranks_ = std::move(subbasins.ranks);
  subbasin_records_ = std::move(subbasins.records);
  subbasin_count_ = subbasins.zone_count;
  // An object over a strip of several processes; a whole grid on every
  // process (no decomposition) computes alone.
  distributed_ = find_decomposition_grids() && size > 1;
  elevation_ = grid_pool[get_grid("[elevation_model]")].grid;
  landuse_layers_ = landuse_layer_count(multilayer_landuse_table);
  read_section();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "cannot close ", control_file_name);
  }
  const bool slides = snow::uses_slides(method());
  whole_on_0_ = slides && distributed_;
  whole_ = whole_on_0_ && rank == 0;
  // The process that runs the slides walks all rows of the grid, also when
  // it is the only process of an MPI run, whose strip may leave out border
  // rows without cells.
  const bool all_rows = slides && slides_here();
  snow_first_ = all_rows ? 1 : first_row;
  snow_last_ = all_rows ? nrows : last_row;
  build_tables();
  rmf_mean_ = rmf_min_ + (rmf_max_ - rmf_min_) / 2;
  rmf_half_range_ = (rmf_max_ - rmf_min_) / 2;
  albedo_ = grid_pool[get_grid("albedo")].grid;
  if (const int e = find_grid("snow_evaporation", false); e > 0) {
    snow_evaporation_ = grid_pool[e].grid;
  }
  landuse_.assign(static_cast<std::size_t>(landuse_layers_) + 1, nullptr);
  for (int k = 1; k <= landuse_layers_; ++k) {
    landuse_[static_cast<std::size_t>(k)] =
        grid_pool[get_grid("landuse" + std::to_string(k))].grid;
  }
  set_up_glaciers();
  bind_set_up_grids();
  register_grids();
  set_up_glacier_list();
  set_up_permafrost();
  if (t0_ > t0r_) {
    *log << "ERROR: \n-----------------------------------------------------------------------\n"
         << "   T0R (threshold temperature rain/snow) < T0 (threshold temperature snow melt)  \n"
         << "   because these thresholds are contradicting each other, T0R was set to T0!       "
            "             \n"
         << "-----------------------------------------------------------------------" << kEnd;
    t0r_ = t0_;
  }
  set_initialized(0);
  response_units_ = hru_list != nullptr && hru_list->count() > 0;
}

// --- Section -----------------------------------------------------------------

void snow_model::read_month_line(std::array<double, 14>& table, const char* what) {
  std::string text;
  bool terminated = false;
  bool found = false;
  // Lines holding only a comment are no value lines.
  while (control_file.next_line(text, terminated)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    found = !is_section_line(text);
    break;
  }
  std::vector<double> values;
  if (found) {
    // Numbers as "%lf" reads them; one that is not finite is no factor.
    constexpr scan_format kFactor{.surrounding_blanks = true, .trailing_rest = true,
                                  .saturate = true};
    std::string_view rest(text);
    while (values.size() < 12) {
      double v = 0;
      const scan_result r = scan_double(rest, v, kFactor);
      if (!r) break;
      if (!std::isfinite(v)) control_file_error(what, name);
      values.push_back(v);
      rest.remove_prefix(r.used);
    }
  }
  // A line without a number (or the end of the section) leaves no table.
  if (values.empty()) control_file_error(what, name);
  if (values.size() == 12) {
    for (int m = 1; m <= 12; ++m) table[static_cast<std::size_t>(m)] = values[static_cast<std::size_t>(m - 1)];
    table[0] = table[12];
    table[13] = table[1];
  } else {
    table.fill(values[0]);
  }
}

void snow_model::read_section() {
  read_value(method_, "method for ");
  if (method_ < 1 || method_ > 14) control_file_error("method for ", name);
  read_value(transzone_, "transzone for ");
  read_value(t0r_, "T0R for ");
  read_value(t0_, "T0 for ");
  read_value(cwh_, "CWH for ");
  read_value(crfr_, "CRFR for ");
  read_month_line(months_[0], "degree day factors (12 monthly values) for ");
  read_month_line(months_[1], "temperature melt factors (12 monthly values) for ");
  read_month_line(months_[2], "wind melt factors (12 monthly values) for ");
  read_value(z0_, "z0 for ");
  read_value(rmf_min_, "RMFMIN for ");
  read_value(rmf_max_, "RMFMAX for ");
  read_value(alb_min_, "ALBsnow_min for ");
  read_value(alb_max_, "ALBsnow_max for ");
  read_value(rain_fraction_.file, "Name of the rain-grid for ");
  read_value(rain_fraction_.write_code, "Writegrid of rain-grid for ");
  read_two_values(tables_[kRain].file, tables_[kRain].code, "Name of the rain statistics for ");
  read_value(snow_fraction_.file, "Name of the snow grid for ");
  read_value(snow_fraction_.write_code, "Writegrid of the snow grid for ");
  read_two_values(tables_[kSnowfall].file, tables_[kSnowfall].code,
                  "Name of the snow statistics for ");
  read_value(days_.file, "Name of the snowdays grid for ");
  read_value(days_.write_code, "Writegrid of the snowdays grid for ");
  read_two_values(tables_[kSnowDays].file, tables_[kSnowDays].code,
                  "Name of the snowdays statistics for ");
  read_value(age_.file, "Name of the snow age grid for ");
  read_value(age_.write_code, "Writegrid of the snow age grid for ");
  read_two_values(tables_[kSnowAge].file, tables_[kSnowAge].code,
                  "Name of the snow age statistics for ");
  read_two_values(tables_[kAlbedo].file, tables_[kAlbedo].code,
                  "name of the albedo statistics for ");
  read_value(outflow_.file, "Name of the snow outflow grid for ");
  read_value(outflow_.write_code, "Writegrid of the snow outflow grid for ");
  read_two_values(tables_[kOutflow].file, tables_[kOutflow].code,
                  "Name of the snow outflow statistics for ");
  read_value(melt_.file, "Name of the snow melt only outflow grid for ");
  read_value(melt_.write_code, "Writegrid of the snow melt only outflow grid for ");
  read_two_values(tables_[kMeltOnly].file, tables_[kMeltOnly].code,
                  "Name of the snow melt only outflow statistics for ");
  read_value(solid_.file, "Name of the snow storage grids for ");
  read_value(solid_.write_code, "Writegrid of the snow storage grids for ");
  read_value(liquid_.file, "Name of the liquid storage grids for ");
  read_value(liquid_.write_code, "Writegrid of the liquid storage grids for ");
  read_two_values(tables_[kTotalStorage].file, tables_[kTotalStorage].code,
                  "Name of the total snow storage statistics for ");
  read_value(total_.file, "name of the total snow storage grid for ");
  read_value(total_.write_code, "Writegrid of the total snow storage grid for ");
  read_value(read_states_, "readgrid forr storage grids for ");
  grid_read_parameter = read_states_;
  if (method_ > 4) read_extended_section();
}

void snow_model::read_extended_section() {
  std::string text;
  bool terminated = false;
  if (!control_file.next_line(text, terminated)) text.clear();
  // The whole line counts, blanks included; its first word is the name. A
  // section header is the end of the section, never a file name.
  if (text.size() < 3 || is_section_line(text)) {
    ::fatal(*log, kShortLine42,
            "cannot read additional parameters for snow model methods 5 to 11 from ",
            control_file_name);
  }
  std::istringstream words(text);
  words >> snowtemp_.file;
  read_value(snowtemp_.write_code, "Writegrid of the snow pack temperature grid for ");
  read_two_values(tables_[kSnowTemp].file, tables_[kSnowTemp].code,
                  "Name of the snow pack temperature statistics for ");
  read_value(surftemp_.file, "Name of the snow surface temperature grid for ");
  read_value(surftemp_.write_code, "Writegrid of the snow surface temperature grid for ");
  read_two_values(tables_[kSurfTemp].file, tables_[kSurfTemp].code,
                  "Name of the snow surface temperature statistics for ");
  read_value(input_mass_.file, "Name of the input mass grid for ");
  read_value(input_mass_.write_code, "Writegrid of the input mass grid for ");
  read_two_values(tables_[kInputMass].file, tables_[kInputMass].code,
                  "Name of the input mass statistics for ");
  read_value(mobile_mass_.file, "Name of the mobile mass grid for ");
  read_value(mobile_mass_.write_code, "Writegrid of the mobile mass grid for ");
  read_two_values(tables_[kMobileMass].file, tables_[kMobileMass].code,
                  "Name of the mobile mass statistics for ");
  read_value(deposition_.file, "Name of the deposition grid for ");
  read_value(deposition_.write_code, "Writegrid of the deposition grid for ");
  read_two_values(tables_[kDeposition].file, tables_[kDeposition].code,
                  "Name of the deposition statistics for ");
  read_value(max_deposition_slope_, "maximum slope for deposition for ");
  if (max_deposition_slope_ < 0 || max_deposition_slope_ > 90) {
    ::fatal(*log, kDepositionSlope,
            "maxDepositionSlope not within parameter bounds of [0...90] Here: ",
            max_deposition_slope_);
  }
  read_value(max_deposition_factor_, "maximum deposition factor for ");
  if (max_deposition_factor_ <= 0) {
    ::fatal(*log, kDepositionFactor,
            "maxDepositionFactor not within parameter bounds of (0...inf). Here: ",
            max_deposition_factor_);
  }
  read_value(min_slide_slope_, "minimum slope for slides for ");
  if (min_slide_slope_ <= 0 || min_slide_slope_ > 90) {
    ::fatal(*log, kSlideSlope, "minSlideSlope not within parameter bounds of [0...90]. Here: ",
            min_slide_slope_);
  }
  read_value(slide_mass_frac_, "slide mass fraction for ");
  if (slide_mass_frac_ <= 0 || slide_mass_frac_ > 1) {
    ::fatal(*log, kSlideParameter,
            "slideMassFrac not within parameter bounds of (0...1.0]. Here: ", slide_mass_frac_);
  }
  read_value(lwin_corr_, "incoming long wave radiation correction factor for ");
  if (lwin_corr_ <= 0 || lwin_corr_ > 3) {
    ::fatal(*log, kSlideParameter,
            "incoming long wave radiation correction factor LWINcorr not within parameter "
            "bounds of (0...3.0]. Here: ",
            lwin_corr_);
  }
  read_value(lwout_corr_, "outgoing long wave radiation correction factor for ");
  if (lwout_corr_ <= 0 || lwout_corr_ > 3) {
    ::fatal(*log, kSlideParameter,
            "outgoing long wave radiation correction factor LWOUTcorr not within parameter "
            "bounds of (0...3.0]. Here: ",
            lwout_corr_);
  }
  double scaling = 1.0;
  if (control_file.scan(scaling)) {
    enbal_scaling_ = scaling;
  } else {
    *log << "WARNING: \n------------- warning: -------------\n"
         << "Could not read the optional parameter EnBalScaling (double),\n"
         << "for snow melt methods with energy ba\xF6""ance that will be used for scaling the "
            "energy balance (i.e. affect melt rates)\n"
         << "Setting default values of 1.0" << kEnd;
    enbal_scaling_ = 1.0;
  }
  control_file.rest_of_line();
}

// --- Statistics --------------------------------------------------------------

void snow_model::build_table(table_id t, const char* header, int decimals) {
  stat_table& s = tables_[t];
  s.records.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
  for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
    zone_stat_record& r = s.records[static_cast<std::size_t>(z)];
    r.zone_code = zone_records[z].zone_code;
    r.area_share = zone_records[z].area_share;
  }
  int error = 0;
  s.table = std::make_unique<zone_statistics>(
      error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, s.records.data(),
      zone_count, s.code, decimals, s.file, default_output_directory, output_list_count,
      output_list_codes, time_step < 60);
  if (error != 0) throw error;
  s.table->write_header(header, name, registry_, registry_capacity_);
}

void snow_model::build_tables() {
  build_table(kOutflow, "snow_melt_(effective_outflow_from_snow_cover)___", 4);
  build_table(kMeltOnly, "snow_melt_only(effective_outflow_from_snow_cover)___", 4);
  build_table(kTotalStorage, "snow_storage_in_mm___", 3);
  build_table(kSnowDays, "snow_days____", 3);
  build_table(kSnowAge, "snow_age____", 3);
  build_table(kSnowfall, "p_snow____", 3);
  build_table(kRain, "p_rain____", 3);
  build_table(kAlbedo, "albedo____", 3);
  if (snow::is_energy_balance_method(method())) {
    build_table(kSnowTemp, "snowtemp____", 3);
    build_table(kSurfTemp, "surftemp____", 3);
  }
  if (snow::uses_slides(method())) {
    build_table(kInputMass, "input_mass____", 3);
    build_table(kMobileMass, "mobile_mass____", 3);
    build_table(kDeposition, "deposition____", 3);
  }
}

// --- Grids -------------------------------------------------------------------

void snow_model::bind_set_up_grids() {
  const snow::SnowMethod m = method();
  if (m == snow::SnowMethod::kRainOnSnowVapourPressure) {
    vapour_ = grid_pool[get_grid("vapor_pressure")].grid;
  }
  if (time_step > 720) night_temperature_ = grid_pool[get_grid("temperature_night")].grid;
  if (snow::uses_slides(m)) {
    for (int k = 1; k <= 4; ++k) get_grid("slidefraction" + std::to_string(k));
    get_grid("slope_angle");
  }
  if (snow::uses_deposition_index(m)) {
    deposition_index_ = grid_pool[get_grid("deposition_index")].grid;
  }
  if (snow::is_energy_balance_method(m)) {
    cloudiness_ = grid_pool[get_grid("cloudiness")].grid;
    if (const int s = find_grid("surfacetemperature", false); s > 0) {
      surface_temperature_ = grid_pool[s].grid;
    }
  }
}

bool snow_model::is_domain(int r, int c) const {
  if (zone_whole_ != nullptr) return zone_whole_[r][c] != nodata;
  return reference_grid != nullptr && reference_grid[r] != nullptr && reference_grid[r][c] != nodata;
}

int snow_model::take_free_index() {
  // Each grid takes the lowest free entry, searched afresh.
  const int index = lowest_free_pool_index(grid_pool);
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull,
            "no free grid left. Please contact the author to set the number of available grids "
            "to a larger number ",
            grid_pool_table::kFullIndex);
  }
  return index;
}

void snow_model::new_grid(model_grid& m, const std::string& id, double domain_value,
                                  double outside, bool snow_rows) {
  const int first = snow_rows ? snow_first_ : first_row;
  const int last = snow_rows ? snow_last_ : last_row;
  m.own = matrix(first, last, 1, ncols, nrows);
  for (int r = std::max(first, 1); r <= std::min(last, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) {
      m.own[r][c] = (snow_rows || r >= first_row) && is_domain(r, c) ? domain_value : outside;
    }
  }
  m.g = m.own.rows();
  const int index = take_free_index();
  m.index = register_grid({.index = index,
                           .identifier = id,
                           .file_name = m.file,
                           .grid = m.g,
                           .write_code = m.write_code});
}

void snow_model::state_grid(model_grid& m, const std::string& id, bool temperature,
                            bool kept) {
  if (const int existing = find_grid(id, false); existing > 0) {
    m.g = grid_pool[existing].grid;
    return;
  }
  if (read_states_ != 1) {
    new_grid(m, id, temperature ? nodata : 0.0, nodata, true);
    return;
  }
  std::string file = m.file;
  // A kept grid that the run before did not leave (its file is missing)
  // starts as in a cold start, with a warning, instead of ending the run;
  // a missing pack state grid ends it in the reader.
  std::string path = file.substr(0, file.find('<', 1));
  prefix_path(initial_state_directory, path);
  std::error_code missing;
  if (kept && !std::filesystem::exists(path, missing)) {
    *log << "WARNING: snow model: the state grid " << path << " (" << id
         << ") does not exist, it starts with its cold-start values" << kEnd;
    new_grid(m, id, temperature ? nodata : 0.0, nodata, true);
    return;
  }
  const int index = take_free_index();
  if (temperature) {
    // A cell without a temperature (nodata: no pack, or the pack's
    // temperature not known yet) is state as well: the step starts such a
    // pack as the run that wrote the grid would have, so the cell keeps
    // nodata instead of taking a neighbour's value or the melting point.
    read_grid(file, m.own, {.keep_whole = whole_on_0_, .state = true});
  } else {
    read_grid(file, m.own, {.fill_code = 1, .verbose = true, .neighbours = true,
                            .keep_whole = whole_on_0_, .state = true});
  }
  m.g = m.own.rows();
  m.index = register_grid({.index = index,
                           .identifier = id,
                           .file_name = m.file,
                           .grid = m.g,
                           .write_code = m.write_code});
}

// Each step leaves the snow albedo in the "albedo" grid, and the
// evapotranspiration of the next step reads it there, so a run that
// continues another one needs it: it is kept beside the snow age grid as
// "<age grid file without extension>_albedo<its extension>", written at the
// end of the run when the age grid is (ones digit 3 of its write code) and
// read with the other state grids (readgrid 1). A warm start without the
// file keeps the land-use albedo, as a cold start does, with a warning.
// The kept grid takes the extension of the grid it is kept beside (".asc"
// where that has none), so that binary state grids named ".bin" keep
// binary companions of the same kind; the reader knows a format by the
// file's content, not by its name.
std::string snow_model::kept_beside(std::string file, const char* suffix) {
  const auto slash = file.find_last_of("/\\");
  const auto dot = file.find_last_of('.');
  std::string extension = ".asc";
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    extension = file.substr(dot);
    file.resize(dot);
  }
  return file + suffix + extension;
}

void snow_model::register_albedo_state() {
  const std::string file = kept_beside(age_.file, "_albedo");
  if (read_states_ == 1) {
    std::string path = file;
    prefix_path(initial_state_directory, path);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
      *log << "WARNING: snow model: the state grid " << path
           << " (snow albedo) does not exist, the albedo starts with the land use's" << kEnd;
    } else {
      Matrix read;
      read_grid(file, read, {.keep_whole = whole_on_0_, .state = true});
      for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (albedo_[r][c] != nodata && read[r][c] != nodata) albedo_[r][c] = read[r][c];
        }
      }
    }
  }
  if (age_.write_code % 10 != 3) return;
  albedo_state_index_ = register_grid({.index = take_free_index(),
                                       .identifier = "snow_albedo_state",
                                       .file_name = file,
                                       .grid = albedo_,
                                       .write_code = 3});
}

void snow_model::register_grids() {
  const snow::SnowMethod m = method();
  if (snow::uses_slides(m)) prepare_slides();
  state_grid(solid_, "snowstorage_solid", false);
  state_grid(liquid_, "snowstorage_liquid", false);
  state_grid(total_, "snow_storage_total", false);
  state_grid(days_, "days_snow", false);
  state_grid(age_, "snow_age", false);
  register_albedo_state();
  if (snow::is_energy_balance_method(m)) {
    state_grid(snowtemp_, "snowtemp", true);
    state_grid(surftemp_, "surftemp", true);
    if (const int e = find_grid("EnergyBalance", false); e > 0) {
      energy_.g = grid_pool[e].grid;
    } else {
      energy_.file = "EnergyBalance";
      new_grid(energy_, "EnergyBalance", 0.0, 0.0, true);
    }
  }
  if (snow::uses_slides(m)) {
    new_grid(input_mass_, "input_mass", 0.0, nodata, true);
    new_grid(mobile_mass_, "mobile_mass", 0.0, nodata, true);
    new_grid(deposition_, "deposition", 0.0, nodata, true);
  }
  new_grid(snow_fraction_, "snow_fraction", 0.0, nodata, false);
  new_grid(rain_fraction_, "rain_fraction", 0.0, nodata, false);
  // The snow outflow grid and its table hold the same quantity, the pack's
  // own outflow: "snowcover_outflow" is the water input that the modules
  // after the snow model rewrite (irrigation, silting-up, run-on, the
  // layered pack's input), so it is not the grid written under the outflow
  // grid's name.
  const std::string outflow_file = outflow_.file;
  const int outflow_write_code = outflow_.write_code;
  outflow_.write_code = 0;
  new_grid(outflow_, "snowcover_outflow", 0.0, nodata, false);
  own_outflow_ = matrix(first_row, last_row, 1, ncols, nrows);
  own_storage_ = matrix(first_row, last_row, 1, ncols, nrows);
  for (int r = std::max(first_row, 1); r <= std::min(last_row, nrows); ++r) {
    for (int c = 1; c <= ncols; ++c) {
      own_outflow_[r][c] = outflow_.g[r][c];
      own_storage_[r][c] = 0;
    }
  }
  own_outflow_index_ = register_grid({.index = take_free_index(),
                                      .identifier = "snowcover_own_outflow",
                                      .file_name = outflow_file,
                                      .grid = own_outflow_.rows(),
                                      .write_code = outflow_write_code});
  new_grid(melt_, "melt_from_snowcover", 0.0, nodata, false);
  register_glacier_grids();
}

void snow_model::prepare_slides() {
  // Process 0 runs the slides over the whole grid: it keeps whole copies of
  // the zone grid, the slope and the slide fractions (gathered once; with
  // one process the pool grids are whole already).
  const int zone_index = 1;
  const int slope_index = get_grid("slope_angle");
  const int elevation_index = get_grid("[elevation_model]");
  std::array<int, 6> indices = {zone_index, slope_index, 0, 0, 0, 0};
  for (int k = 1; k <= 4; ++k) {
    indices[static_cast<std::size_t>(k + 1)] = get_grid("slidefraction" + std::to_string(k));
  }
  Matrix elevation_copy;
  if (distributed_) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
      whole_copies_[i] = MPIGatherGridCopy(indices[i], nullptr);
    }
    elevation_copy = MPIGatherGridCopy(elevation_index, nullptr);
  }
  auto whole = [&](std::size_t i) -> double** {
    if (distributed_) return rank == 0 ? whole_copies_[i].rows() : nullptr;
    return grid_pool[indices[i]].grid;
  };
  double** elevation = distributed_ ? (rank == 0 ? elevation_copy.rows() : nullptr) : elevation_;
  zone_whole_ = whole(0);
  slope_whole_ = whole(1);
  for (int k = 1; k <= 4; ++k) {
    fraction_whole_[static_cast<std::size_t>(k)] = whole(static_cast<std::size_t>(k + 1));
  }
  if (slides_here()) order_ = snow::elevation_order(zone_whole_, elevation, nrows, ncols, nodata);
  // "max_deposition" and the elevation order: whole grids on process 0; the
  // other processes register a strip of nodata so that every process keeps
  // the same pool entries.
  const int first = slides_here() ? 1 : first_row;
  const int last = slides_here() ? nrows : last_row;
  if (const int existing = find_grid("max_deposition", false); existing > 0 && slides_here() &&
                                                                !distributed_) {
    max_deposition_.g = grid_pool[existing].grid;
  } else {
    max_deposition_.own = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        max_deposition_.own[r][c] =
            slides_here() && zone_whole_[r][c] != nodata
                ? snow::max_deposition_value(slope_whole_[r][c], max_deposition_slope_,
                                             max_deposition_factor_)
                : nodata;
      }
    }
    max_deposition_.g = max_deposition_.own.rows();
    max_deposition_.index = register_grid({.index = take_free_index(),
                                           .identifier = "max_deposition",
                                           .grid = max_deposition_.g,
                                           .first_row = first,
                                           .last_row = last});
  }
  for (model_grid* g : {&order_row_, &order_col_}) {
    g->own = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= ncols; ++c) g->own[r][c] = nodata;
    }
    g->g = g->own.rows();
  }
  if (slides_here()) {
    std::size_t k = 0;
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (zone_whole_[r][c] == nodata) continue;
        order_row_.g[r][c] = order_[k].first;
        order_col_.g[r][c] = order_[k].second;
        ++k;
      }
    }
  }
  order_row_.index = register_grid({.index = take_free_index(),
                                    .identifier = "elev_order_row",
                                    .file_name = "elev_order_row",
                                    .grid = order_row_.g,
                                    .first_row = first,
                                    .last_row = last});
  order_col_.index = register_grid({.index = take_free_index(),
                                    .identifier = "elev_order_col",
                                    .file_name = "elev_order_col",
                                    .grid = order_col_.g,
                                    .first_row = first,
                                    .last_row = last});
}

// --- Couplings ---------------------------------------------------------------

int snow_model::set_radiation_grid(double** grid) {
  if (module_switch != 0) radiation_correction_ = grid;
  return module_switch;
}

void snow_model::set_runoff_arrays(double** arrays) {
  if (module_switch == 0) return;
  runoff_ = arrays;
  set_initialized(1);
}

void snow_model::bind_input_grids(int interception_first) {
  if (module_switch == 0 || input_ != nullptr) return;
  const int input = interception_first == 1
                        ? get_grid_of_three("throughfall0", "precipitation", "ungueltiger_Name")
                        : get_grid("precipitation");
  input_ = grid_pool[input].grid;
  input_name_ = grid_pool[input].identifier;
  if (const int u = find_grid("Snow_canopy_unload_solid", false); u > 0) {
    canopy_unload_ = grid_pool[u].grid;
  }
  if (const int l = find_grid("Snow_canopy_IR_radiation", false); l > 0) {
    canopy_longwave_ = grid_pool[l].grid;
  }
  if (snow::uses_wind(method())) {
    wind_ = grid_pool[get_grid_of_three("Snow_canopy_wind", "wind_speed", "ungueltiger_Name")].grid;
  }
  if (snow::is_energy_balance_method(method())) {
    humidity_ =
        grid_pool[get_grid_of_three("Snow_canopy_rh", "air_humidity", "ungueltiger_Name")].grid;
    radiation_ = grid_pool[get_grid_of_three("Snow_canopy_rad", "AspectCorrectedGlobalRadiation",
                                             "ungueltiger_Name")]
                     .grid;
  }
  temperature_ = grid_pool[get_grid_of_four("Snow_canopy_temperature", "corr_temperature",
                                            "temperature", "temperature_14")]
                     .grid;
}

void snow_model::init_lake_model(const std::string& section) {
  if (module_switch == 0) return;
  if (find_grid("lake_codes", false) <= 0) {
    *log << "INFO: no LAKE-grid was found in " << name << "\n"
         << "Lake modelling is switched off for " << name << "." << kEnd;
    lake_switch_ = 0;
    return;
  }
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(section, true);
  read_value(lake_switch_, "flow control parameter for ");
  if (hru_list != nullptr && hru_list->count() > 0) lake_switch_ = 0;
  if (lake_switch_ != 0) {
    lake_codes_ = grid_pool[get_grid("lake_codes")].grid;
    int pond = find_grid("ponding_storage", false);
    if (pond <= 0) pond = find_grid("ponding_storage_top", false);
    if (pond <= 0) {
      control_file.close();
      *log << "FATAL: \n\n=======================================\n"
           << "!!!! ERROR !!!! \n\n"
           << "\nLAKE-grid was found, but no POND-Grid. For using lakes,"
           << "\nboth grids as well as the MAXPOND grid must be present."
           << "\n\n=======================================\n";
      end_fatal_entry(*log, err::kControlFileOpen);
    }
    ponding_ = grid_pool[pond].grid;
  }
  control_file.rewind();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name,
            "after reading initialization method for ", section);
  }
}

void snow_model::link_layered_snow(int linked, const snow::SnowLayerProperties* properties,
                                           double offset) {
  if (module_switch == 0) return;
  layered_ = linked != 0;
  if (!layered_) return;
  if (properties != nullptr) layer_props_ = *properties;
  swe_solid_ = grid_pool[get_grid("SnowWaterEquivalentSolid")].stack;
  swe_liquid_ = grid_pool[get_grid("SnowWaterEquivalentLiquid")].stack;
  upper_index_ = grid_pool[get_grid("upperIndexSnow")].grid;
  layer_thickness_ = grid_pool[get_grid("SnowLayerThickness")].stack;
  layer_density_ = grid_pool[get_grid("SnowDensity")].stack;
  if (heat_transfer_) layer_temperature_ = grid_pool[get_grid("Temperature_Stack_Snow")].stack;
  fresh_snow_offset_ = offset;
  if (read_states_ == 1) lay_read_pack_on_empty_layers();
}

// A pack read from the state grids while the soil model starts its layers
// empty (a cold start of the soil): the layers take the pack, its solid
// water put on them as snow of the pack's temperature and its liquid water
// shared by their solid water. Without this the first step would find the
// layers' totals (nothing) in place of the pack and count the whole pack
// as the snow cover's outflow. Layers the soil model read (its warm start)
// hold the pack already and stay as they are. The temperature laid here
// lasts until the soil model's first step: a cold start of the soil gives
// its layers their first temperature profile there, from the temperatures
// of the air and of the first soil layer.
void snow_model::lay_read_pack_on_empty_layers() {
  const int n = layer_props_.layers;
  if (n < 1) return;
  cells_of_process().for_each([&](int r, int c) {
    const double solid = solid_.g[r][c];
    if (!(solid > 0) || swe_solid_[r][c][0] > 0) return;
    for (int k = 1; k <= n; ++k) {
      if (swe_solid_[r][c][k] > 0) return;
    }
    double t = 0.0;
    if (snowtemp_.g != nullptr && snowtemp_.g[r][c] > nodata + 1) {
      t = std::min(0.0, snowtemp_.g[r][c] - snow::kZeroCelsius);
    }
    const snow::SnowLayerColumn column = layer_column(r, c);
    snow::update_snow_layer_stack(column, layer_props_, heat_transfer_, 0.0, 1.0, solid, t);
    const double liquid = liquid_.g[r][c];
    if (!(liquid > 0)) return;
    for (int k = 1; k <= n; ++k) {
      if (!(column.solid[k] > 0)) continue;
      column.liquid[k] = liquid * column.solid[k] / solid;
      column.density[k] = (column.solid[k] + column.liquid[k]) / (1000.0 * column.thickness[k]);
    }
  });
}

void snow_model::set_dump_options(char dump_mode, char close_after_dump,
                                          char repair_after_dump, long max_dump_files) {
  dump_mode_ = dump_mode;
  close_after_dump_ = close_after_dump;
  repair_after_dump_ = repair_after_dump;
  max_dump_files_ = max_dump_files;
}

// --- Tracers -----------------------------------------------------------------

void snow_model::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                      statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (module_switch == 0) return;
  error_code = err::code_of([&] {
    int code = 0;
    submodel::init_tracers(code, count, settings, registry, registry_size);
    if (code != 0) throw code;
    tracer_input_.assign(static_cast<std::size_t>(std::max(count, 0)) + 1, nullptr);
    // The input concentration follows the water: the interception's outflow
    // when it runs before the snow, else irrigation, else the input grid.
    const bool throughfall = input_name_ == "throughfall0";
    for (int i = 1; i <= count; ++i) {
      const std::string first =
          throughfall ? printf_string("concflux_tracer_%1d_%s", i, "interception_model") : "";
      tracer_input_[static_cast<std::size_t>(i)] = grid_pool[get_grid_of_four(
          first, printf_string("concflux_tracer_%1d_%s", i, "irrigation"),
          printf_string("concflux_tracer_%1d_%s", i, "input"), "!!_no_entry_!!")].grid;
    }
    // The glacier runoff storages keep every tracer beside their water,
    // empty at a cold start.
    if (!glacier_runoff_.ice.empty()) {
      const std::vector<double> empty(glacier_runoff_.ice.size(), 0.0);
      const std::size_t n = static_cast<std::size_t>(std::max(count, 0)) + 1;
      glacier_runoff_.tracers.assign(n, {empty, empty, empty});
      glacier_tracer_input_.assign(n, {empty, empty, empty});
    }
    // The snow on the glacier part keeps every tracer beside its water:
    // state as that water is, kept beside the snow model's tracer grid.
    if (glacier_.g != nullptr && total_g_.g != nullptr) {
      const std::size_t n = static_cast<std::size_t>(std::max(count, 0)) + 1;
      snow_tracer_g_.clear();
      snow_tracer_g_.resize(n);
      snow_melt_concentration_g_.clear();
      snow_melt_concentration_g_.resize(n);
      for (int i = 1; i <= count; ++i) {
        const std::size_t t = static_cast<std::size_t>(i);
        model_grid& m = snow_tracer_g_[t];
        m.file = kept_beside(tracer_records[t].grid_file_name, "_onGlacier");
        m.write_code = tracer_infos[i].gridcode;
        state_grid(m, printf_string("TracerAmount_%d_onGlacier", i), false, true);
        Matrix& conc = snow_melt_concentration_g_[t];
        conc = matrix(snow_first_, snow_last_, 1, ncols, nrows);
        for (int r = std::max(snow_first_, 1); r <= std::min(snow_last_, nrows); ++r) {
          for (int c = 1; c <= ncols; ++c) conc[r][c] = 0;
        }
      }
    }
  });
}

void snow_model::release_tracers() {
  if (module_switch == 0) return;
  tracer_input_.clear();
  // The storages' tracer amounts stay for the storage section written at
  // the release.
  glacier_tracer_input_.clear();
  for (model_grid& m : snow_tracer_g_) {
    if (m.index > 0) release_grid(m.index);
  }
  snow_tracer_g_.clear();
  snow_melt_concentration_g_.clear();
  submodel::release_tracers();
}

// --- Flush and release -------------------------------------------------------

void snow_model::flush_buffers() {
  if (module_switch == 0) return;
  for (table_id t : {kOutflow, kMeltOnly, kTotalStorage, kSnowDays, kSnowAge, kSnowfall, kRain,
                     kAlbedo, kSnowTemp, kSurfTemp, kInputMass, kMobileMass, kDeposition}) {
    if (tables_[t].table) tables_[t].table->write_rows();
  }
  for (stat_table& t : glacier_tables_) {
    if (t.table) t.table->write_rows();
  }
  for (int i = 1; i <= tracer_count; ++i) {
    if (auto& t = tracer_records[static_cast<std::size_t>(i)].statistics) t->write_rows();
  }
}

void snow_model::release() {
  int storage_failure = 0;
  if (module_switch > 0) {
    // The storage section follows the sections of this process's file that
    // earlier modules began (always appended without a lent flag); then the
    // tables write what they hold and close.
    // A file that cannot be written ends the run after the release, so that
    // the tables still write their last rows.
    if (is_initialized() != 0) {
      storage_failure = err::code_of(
          [&] { write_storage_content(storage_writers_ == nullptr || storage_writers_->begun()); });
    }
    for (table_id t : {kOutflow, kMeltOnly, kTotalStorage, kSnowDays, kSnowAge, kSnowfall, kRain,
                       kAlbedo, kSnowTemp, kSurfTemp, kInputMass, kMobileMass, kDeposition}) {
      if (tables_[t].table) tables_[t].table->release();
      tables_[t].table.reset();
      tables_[t].records.clear();
    }
    release_glacier_model();
    for (model_grid* m :
         {&solid_, &liquid_, &total_, &days_, &age_, &snowtemp_, &surftemp_, &energy_,
          &input_mass_, &mobile_mass_, &deposition_, &max_deposition_, &order_row_, &order_col_,
          &snow_fraction_, &rain_fraction_, &outflow_, &melt_}) {
      if (m->index > 0) release_grid(m->index);
      m->index = 0;
      m->g = nullptr;
      m->own = Matrix();
    }
    for (Matrix& w : whole_copies_) w = Matrix();
    zone_whole_ = nullptr;
    landuse_.clear();
    order_.clear();
  }
  submodel::release();
  if (storage_failure != 0) throw storage_failure;
}
