// Evapotranspiration model: construction from "[evapotranspiration]", input
// binding, output grids and statistics, the lake lines, flush and release;
// see evapotranspiration_model.h. The step is in evapotranspiration_model_potential.cpp.
#include "evaporation/evapotranspiration_model.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/hru_list.h"
#include "framework/printf_string.h"
#include "framework/statistics_registry.h"
#include "framework/zone_statistics.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

// The text stops right after "method: " because the fatal call appends the method number, the
// layer count and kRule.
constexpr const char* kLayerMessage =
    "\n---------------------- error in evapotranspiration model ------------------- \n\n"
    "Modelling evapotranspiration after HAMON, WENDLING or HAUDE is only possible\n"
    "for unlayered Vegetation. Actual parameters: method: ";
constexpr const char* kStepWarning =
    "WARNING: \n---------------------- error in evapotranspiration model ------------------- \n\n"
    "Modelling evapotranspiration after HAMON, WENDLING or HAUDE should only be used\n"
    "for daily time steps or larger. The actual time step is less than 1440 min.\n"
    "actual parameters: method: ";
constexpr const char* kRule =
    "\n\n-----------------------------------------------------------------------\n";

// A line that starts the next section is no optional line of this one.
bool is_section_line(const std::string& line) {
  // Leading blanks are skipped, so "  [name]" counts as a section start. A blank line has no first
  // character and does not count.
  const std::size_t first = line.find_first_not_of(" \t\r");
  return first != std::string::npos && line[first] == '[';
}

}  // namespace

// The set-up runs in construct() under err::code_of, and the caller learns the outcome from
// error_code. Failures below are raised by ::fatal or, in build_statistics(), thrown as a plain
// int.
evapotranspiration_model::evapotranspiration_model(const ModuleContext& context, int& error_code)
    : submodel(context, "evapotranspiration", true) {
  error_code = err::code_of([&] { construct(); });
}

// Defined here, where zone_statistics.h is included, because destroying the tables held by the
// outputs needs the complete type.
evapotranspiration_model::~evapotranspiration_model() = default;

// The order matters. The layer count comes first because read_section() checks the method against
// it and both bind_inputs() and register_outputs() size their per-layer arrays with it. The method
// number read from the section then decides which inputs are bound, and validate() completes the
// derived settings before anything is registered.
void evapotranspiration_model::construct() {
  // Without a log or a grid pool the object stays unbound, and no error is raised here.
  if (log == nullptr || grid_pool == nullptr) return;
  if (stays_off()) return;
  *log << "file etpetr, compiled at " << __DATE__ << ", " << __TIME__ << DiagStream::kEndEntry;
  find_decomposition_grids();
  layers_ = landuse_layer_count(multilayer_landuse_table);
  read_section();
  if (auto problem = evaporation::validate(settings_)) {
    ::fatal(*log, problem->code, problem->message);
  }
  close_control_file();
  bind_inputs();
  register_outputs();
  // "GlacierizedCells" takes precedence, and "ice_firn" is looked up only when it is absent.
  // Neither grid is required, so glacier_ may stay without one.
  if (const int g = find_grid("GlacierizedCells", false); g > 0) {
    glacier_ = grid_pool[g].grid;
  } else if (const int i = find_grid("ice_firn", false); i > 0) {
    glacier_ = grid_pool[i].grid;
  }
  if (hru_mode()) {
    hru_ = pool_grid(get_grid("HydrologicResponseUnits"));
    hru_master_ = pool_grid(get_grid("MasterHydrologicResponseUnits"));
  }
}

// --- Section -----------------------------------------------------------------

void evapotranspiration_model::read_month_table(evaporation::month_table& table,
                                                const char* parameter, const char* method) {
  // Fills entries 1 to 12 one number at a time, so the values may be spread over lines as far as
  // control_file.scan allows. Entries 0 and 13 are copied after the loop, once December and
  // January are known.
  for (int m = 1; m <= 12; ++m) {
    if (!control_file.scan(table[static_cast<std::size_t>(m)])) {
      ::fatal(*log, kMonthTableCode,
              "\n---------------------- error in evapotranspiration model ------------------- \n"
              "there have to be 12 (monthly) values for the ",
              parameter, " for \n", method, " in the control file.", kRule);
    }
  }
  evaporation::wrap_months(table);
}

// Returns the next line that holds more than blanks, or ends with the fatal error when the input
// runs out. The line number does not position the file; it serves the error text alone.
std::string evapotranspiration_model::read_raw_line(int line, const char* what) {
  std::string text;
  bool terminated = false;
  // Lines that hold only a comment are no value lines.
  while (control_file.next_line(text, terminated)) {
    if (text.find_first_not_of(" \t\r") != std::string::npos) return text;
  }
  const auto problem = evaporation::raw_line_error(line, what);
  ::fatal(*log, problem.code, problem.message);
}

void evapotranspiration_model::read_section() {
  evaporation::et_settings& s = settings_;
  // The section is positional: values are taken in file order, and the texts passed along do not
  // select them. Moving, adding or skipping a read shifts what each later setting receives.
  read_value(method_number_, "Methode fuer ");
  s.method = method_number_;
  method_ = static_cast<evaporation::et_method>(method_number_);
  // More than one vegetation layer is accepted for method 1 alone: method 3 with 2 layers stops
  // here.
  if (method_number_ > 1 && layers_ > 1) {
    ::fatal(*log, kMethodCodeLayers, kLayerMessage, method_number_, ", number of layers: ", layers_,
            kRule);
  }
  // A short time step is a warning, not an error: method 2 with 60 minutes is logged and the run
  // goes on, while 1440 minutes gives no entry.
  if (method_number_ > 1 && time_step < 1440) {
    *log << kStepWarning << method_number_ << ", timestep: " << time_step << " minutes" << kRule
         << DiagStream::kEndEntry;
  }
  // Both month tables are read whatever the method is, because both stand in the section and
  // leaving one out would misplace the values after it.
  read_month_table(s.pec, "PEC-parameter", "HAMON-evaporation");
  read_month_table(s.fh, "fh-parameter", "HAUDE-evaporation");
  read_value(s.coast_factor, "fk - Coastfactor (WENDLING) for");
  // From here on each output gives its grid name, its write code, and then its statistics file
  // with a code. The radiation statistics at the end have no grid name or write code of their own.
  read_value(s.etp_grid, "Name of the ETP-Grids for ");
  read_value(s.etp_write, "Writegrid ETP for ");
  read_two_values(s.etp_stat.file, s.etp_stat.code, "Name of ETP-stat.file for ");
  read_value(s.etr_grid, "Name of the ETR-Grids for ");
  read_value(s.etr_write, "Writegrid ETR for    ");
  read_two_values(s.etr_stat.file, s.etr_stat.code, "Name of the ETR-stat.file for ");
  read_value(s.evaporation_grid, "Name of the evaporation_potential-grid for ");
  read_value(s.evaporation_write, "Writegrid EVAP for    ");
  read_two_values(s.evaporation_stat.file, s.evaporation_stat.code,
                  "Name of the evaporation_potential-stat.files for ");
  read_value(s.real_evaporation_grid, "Name of the evaporation_real grid for ");
  read_value(s.real_evaporation_write, "Writegrid evaporation real for    ");
  read_two_values(s.real_evaporation_stat.file, s.real_evaporation_stat.code,
                  "Name of the evaporation_real-stat.files for ");
  read_value(s.snow_evaporation_grid, "Name of the snow evaporation grid for ");
  read_value(s.snow_evaporation_write, "Writegrid snow evaporation for    ");
  read_two_values(s.snow_evaporation_stat.file, s.snow_evaporation_stat.code,
                  "Name of the evaporation_real-stat.files for ");
  read_value(s.interception_grid, "Name of the EIP-Grids for ");
  read_value(s.interception_write, "Writegrid ETP for ");
  read_two_values(s.interception_stat.file, s.interception_stat.code, "Name of EIP-stat.file for ");
  read_two_values(s.radiation_stat.file, s.radiation_stat.code, "Name of the RGEX-stat.file for ");

  // Raw lines: every value must be there and be a number.
  auto raw = [&](int line, const char* what, double* out, int count) {
    // Reading moves the file on by at least one line, so these calls must follow the order of the
    // lines. Extra text after the required numbers is ignored by scan_raw_numbers().
    const std::string text = read_raw_line(line, what);
    if (!evaporation::scan_raw_numbers(text, out, count)) {
      const auto problem = evaporation::raw_line_error(line, what);
      ::fatal(*log, problem.code, problem.message);
    }
  };
  raw(26, "the radiation coefficients c0 c1 c2 c3", s.c, 4);
  raw(27, "the sunshine coefficients CS[0] CS[1] CS[2] CS[3]", s.cs, 4);
  // scan_raw_numbers() fills consecutive doubles, so the pair is read into an array and then
  // copied to its two separate settings.
  double tau[2] = {0, 0};
  raw(28, "the transmissivity mean and amplitude", tau, 2);
  s.tau_mean = tau[0];
  s.tau_amplitude = tau[1];
  raw(29, "the height scale of the temperature amplitude", &s.amplitude_height, 1);
  // The offset of 1 puts the first value at January. Entries 0 and 13 are filled by the wrap on
  // the next statement.
  raw(30, "12 monthly temperature amplitudes", s.amplitude.data() + 1, 12);
  evaporation::wrap_months(s.amplitude);
  {
    // Read apart from the raw() helper because unreadable numbers get a message of their own here.
    // The first number is later checked and complemented to the night share by validate().
    double split[2] = {0, 0};
    const std::string text = read_raw_line(31, "amplitude fraction");
    if (!evaporation::scan_raw_numbers(text, split, 2)) {
      ::fatal(*log, kSettingCode,
              "error reading fraction for temperature amplitude for day/night\n"
              "or the annual variability\n");
    }
    s.amplitude_fraction_day = split[0];
    s.annual_variability = split[1];
  }
  // Two optional lines; the next section's keyword is neither.
  auto optional_line = [&]() -> std::optional<std::string> {
    std::string text;
    bool terminated = false;
    // The end of the file and the start of another section both count as "line absent". A blank
    // line does count as present, so it can hold the place of the cloudiness line when the
    // open-water line follows. This differs from read_raw_line(), which skips blanks.
    if (!control_file.next_line(text, terminated) || is_section_line(text)) return std::nullopt;
    return text;
  };
  const std::optional<std::string> cloudiness = optional_line();
  s.cloudiness_stat = evaporation::parse_cloudiness_line(cloudiness);
  // The second line is tried only if the first was there. After a section keyword has been
  // consumed, another read would take a line from the next section. The two lines are told apart
  // by position, so the cloudiness line has to come first.
  const std::optional<std::string> hamon =
      cloudiness.has_value() ? optional_line() : std::optional<std::string>{};
  s.hamon_correction_open_water = evaporation::parse_hamon_correction_line(hamon);
}

// --- Inputs ------------------------------------------------------------------

double** evapotranspiration_model::pool_grid(int index) const { return grid_pool[index].grid; }

// Index 0 means "not found" in these lookups. The null result lets the caller try another
// identifier or report the absence itself.
double** evapotranspiration_model::optional_grid(const char* identifier) {
  const int index = find_grid(identifier, false);
  return index > 0 ? grid_pool[index].grid : nullptr;
}

// An existing but empty list counts as no HRU mode.
bool evapotranspiration_model::hru_mode() const {
  return hru_list != nullptr && hru_list->count() > 0;
}

// Works in two passes: first it notes which optional inputs exist and stops if a required
// alternative is missing, then it fetches the grid pointers. The flags set in the first pass
// decide which optional grids are fetched in the second, so both must use the same identifiers.
void evapotranspiration_model::bind_inputs() {
  const int m = method_number_;
  auto present = [&](const char* identifier) { return find_grid(identifier, false) > 0; };
  if (m == 1) {
    has_pressure_ = present("air_pressure");
    has_humidity_ = present("air_humidity");
    has_vapour_ = present("vapor_pressure");
  }
  if (m == 4) {
    has_humidity_ = present("air_humidity_14");
    has_vapour_ = present("vapor_pressure_14");
  }
  if (m == 1 || m == 3) {
    // Net radiation wins when both radiation grids exist. net_radiation_ records that choice, and
    // the binding further down uses it to fetch the matching grid.
    if (present("net_radiation")) {
      has_radiation_ = true;
      net_radiation_ = true;
    } else {
      has_radiation_ = present("global_radiation");
    }
    has_sunshine_ = present("sunshine_duration");
  }
  // Methods 2 and 4 skip this test. For the others one of the inputs is enough: method 3 with
  // sunshine duration and no radiation grid passes.
  if (m != 2 && m != 4 && !has_sunshine_ && !has_radiation_) {
    ::fatal(*log, kMissingInputCode,
            "--------------------------- ERROR ----------------------------------------\n"
            "Evapotranspiration requires at least one of the following entities\n"
            "erlative sunshine duration (SSD, in 1/1)  or global radiation  (RG, in Wh/m^2).\n"
            "or net radiation (RN, in Wh/m^2) (either RG or RN!)\n"
            "-------------------------------------------------------------------\n");
  }
  // Vapour pressure and humidity are alternatives. Methods 1 and 4 need at least one of them and
  // keep both if both are present.
  if ((m == 1 || m == 4) && !has_vapour_ && !has_humidity_) {
    ::fatal(*log, kMissingInputCode,
            "---------------------------- ERROR ---------------------------------------\n"
            "Evapotranspiration requires at least one of the following entities\n"
            "vapor pressure (e, in mbar) or relative air humidity (RLF, in 1/1).\n"
            "-------------------------------------------------------------------\n");
  }

  // Method 4 reads "temperature_14", in line with the "_14" humidity and vapour grids tested
  // above. The other methods accept "corr_temperature" or "temperature".
  temperature_ = m == 4 ? pool_grid(get_grid("temperature_14"))
                        : pool_grid(get_grid_of_three("corr_temperature", "temperature", ""));
  elevation_ = pool_grid(get_grid("[elevation_model]"));
  // One extra slot lets layer n be stored at index n. With 2 layers each array has 3 entries.
  const std::size_t n_layers = static_cast<std::size_t>(layers_) + 1;
  for (auto* v : {&landuse_, &root_depth_, &lai_, &coverage_, &canopy_resistance_,
                  &interception_resistance_, &roughness_}) {
    v->assign(n_layers, nullptr);
  }
  // Slot 0 of landuse_ is bound only with several layers; with a single layer it stays null and
  // the grid is found in slot 1.
  if (layers_ > 1) landuse_[0] = pool_grid(get_grid("landuse"));
  for (int n = 1; n <= layers_; ++n) {
    landuse_[static_cast<std::size_t>(n)] = pool_grid(get_grid("landuse" + std::to_string(n)));
  }
  // The loop starts at 1, so slot 0 of these arrays stays null and must not be read as a layer.
  for (int n = 1; n <= layers_; ++n) {
    const std::string k = std::to_string(n);
    const auto i = static_cast<std::size_t>(n);
    lai_[i] = pool_grid(get_grid("leaf_area_index" + k));
    root_depth_[i] = pool_grid(get_grid("root_depth" + k));
    coverage_[i] = pool_grid(get_grid("vegetation_coverage_degree" + k));
    canopy_resistance_[i] = pool_grid(get_grid("SurfaceCanopyResistance" + k));
    interception_resistance_[i] = pool_grid(get_grid("SurfaceIntercepResistance" + k));
    roughness_[i] = pool_grid(get_grid("RoughnessLength" + k));
  }
  if (m == 1) {
    wind_ = pool_grid(get_grid("wind_speed"));
    soil_resistance_ = pool_grid(get_grid("SurfaceEvaporationResistance"));
  }
  if (m == 1 || m == 3) albedo_ = pool_grid(get_grid("albedo"));
  // Outside method 1 with a step longer than kLongStepMinutes, the night pointer refers to the
  // same grid as temperature_, so it can be read without asking which case applies.
  temperature_night_ =
      m == 1 && time_step > kLongStepMinutes ? pool_grid(get_grid("temperature_night")) : temperature_;
  if (has_radiation_) {
    radiation_ = pool_grid(get_grid(net_radiation_ ? "net_radiation" : "global_radiation"));
  }
  if (has_sunshine_) sunshine_ = pool_grid(get_grid("sunshine_duration"));
  if (has_vapour_) vapour_ = pool_grid(get_grid(m == 4 ? "vapor_pressure_14" : "vapor_pressure"));
  if (has_humidity_) humidity_ = pool_grid(get_grid(m == 4 ? "air_humidity_14" : "air_humidity"));
  if (has_pressure_) pressure_ = pool_grid(get_grid("air_pressure"));
}

// Keeps the pointer, not a copy of the cells, so the caller's grid has to outlive its use here.
// The call has no effect while the module is switched off.
void evapotranspiration_model::set_radiation_grid(double** grid) {
  if (module_switch != 0) correction_ = grid;
}

void evapotranspiration_model::set_snow_grid(double** grid) {
  if (module_switch != 0) snow_ = grid;
}

// These two grids are not part of bind_inputs(). The caller has to make this separate call once
// they are in the pool.
void evapotranspiration_model::bind_soil_moisture_grids() {
  if (module_switch == 0) return;
  soil_storage_ = pool_grid(get_grid("soil_storage"));
  available_moisture_ = pool_grid(get_grid("available_soil_moisture"));
}

int evapotranspiration_model::quadratic_roots(double a, double b, double& low, double& high) {
  return evaporation::quadratic_roots(a, b, low, high);
}

double evapotranspiration_model::saturation_vapour_pressure(double t) {
  return evaporation::saturation_vapour_pressure(t);
}

// --- Outputs -----------------------------------------------------------------

const char* evapotranspiration_model::method_label() const {
  // The label becomes part of a statistics title: layer 0 with method 2 is headed
  // "pot_transpiration0(HAMON)_".
  switch (method_number_) {
    case 1: return "(Penman/Monteith)_";
    case 2: return "(HAMON)_";
    case 3: return "(WENDLING)_";
    case 4: return "(HAUDE)_";
    default: return "(unknown_method)_";
  }
}

// Set file_name and write_code of the output before calling, because they are passed to the pool
// entry here. The rows first to last are allocated with one-based columns, and the index returned
// by the pool is kept for release().
void evapotranspiration_model::register_output(output& o, const std::string& identifier,
                                               const char* pool_full_text, std::int64_t first,
                                               std::int64_t last, double start_value) {
  // Each grid takes the lowest free entry, searched afresh: the entries
  // after a free one may belong to other modules.
  const int index = lowest_free_pool_index(grid_pool);
  // The message depends on the caller's text: one ending in "left" gets the limit alone, while the
  // others, ending in "left of ", get the limit followed by an exclamation mark and a line break.
  if (index >= grid_pool_table::kFullIndex) {
    ::fatal(*log, err::kPoolFull, pool_full_text, grid_pool_table::kFullIndex,
            std::string_view(pool_full_text).ends_with("left") ? "" : "!\n");
  }
  o.grid = matrix(first, last, 1, ncols, nrows);
  // Computed cells start at the start value, every other cell is nodata.
  for (std::int64_t r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) o.grid[r][c] = nodata;
  }
  owned_cells(first, last, nrows, ncols, row_extents, reference_grid, mpi_regions_grid, rank, nodata)
      .for_each([&](int r, int c) { o.grid[r][c] = start_value; });
  // The pool receives a pointer to the rows while the output keeps the matrix itself. The matrix
  // must therefore stay alive until the pool entry has been released.
  o.index = register_grid({.index = index,
                           .identifier = identifier,
                           .file_name = o.file_name,
                           .grid = o.grid.rows(),
                           .write_code = o.write_code,
                           .first_row = first,
                           .last_row = last});
}

// The table is given a pointer into o.records, so the records must not be resized or cleared while
// the table exists. File name and code must already be in o.statistics.
void evapotranspiration_model::build_statistics(output& o, const std::string& table_name,
                                                const std::string& module, int decimals) {
  // The table sums into its own copy of the zone records.
  o.records.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
  // Index 0 is copied as well, hence zone_count + 1 records. Without zone records the entries keep
  // their initial values, and a negative count leaves a single untouched record.
  for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
    zone_stat_record& r = o.records[static_cast<std::size_t>(z)];
    r.zone_code = zone_records[z].zone_code;
    r.area_share = zone_records[z].area_share;
    r.effective_weight = zone_records[z].effective_weight;
  }
  int code = 0;
  o.table = std::make_unique<zone_statistics>(
      code, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, o.records.data(),
      zone_count, o.statistics.code, decimals, o.statistics.file, default_output_directory,
      output_list_count, output_list_codes, time_step < 60);
  // The table's constructor reports trouble through code. Throwing it as an int passes it up
  // through construct() to err::code_of, and the header below is written only when it is 0.
  if (code != 0) throw code;
  o.table->write_header(table_name, module, registry_, registry_capacity_);
}

// Takes 3 * (layers_ + 1) pool entries for the layer grids and 6 for the cell grids: 12 with one
// layer, 15 with two. Each output gets its names and codes first, then its grid, then its
// statistics table if it has one.
void evapotranspiration_model::register_outputs() {
  const evaporation::et_settings& s = settings_;
  const std::size_t n_layers = static_cast<std::size_t>(layers_) + 1;
  pot_.clear();
  real_.clear();
  interception_.clear();
  pot_.resize(n_layers);
  real_.resize(n_layers);
  interception_.resize(n_layers);
  // Index 0 keeps the configured name and the layers get the suffix, so "etp.grd" yields
  // "etp.grd", "etp_Layer_1.grd" and so on. Without this the layers would share one file name.
  auto name_of = [](const std::string& base, int n) {
    return n == 0 ? base : evaporation::layer_file_name(base, n);
  };
  for (int n = 0; n <= layers_; ++n) {
    const auto i = static_cast<std::size_t>(n);
    const std::string k = std::to_string(n);
    output& pot = pot_[i];
    pot.file_name = name_of(s.etp_grid, n);
    pot.write_code = s.etp_write;
    pot.statistics = {name_of(s.etp_stat.file, n), s.etp_stat.code};
    register_output(pot, "pot_transpiration" + k, "no free grid left", first_row, last_row, 0);
    build_statistics(pot, "pot_transpiration" + k + method_label(), name);

    output& real = real_[i];
    real.file_name = name_of(s.etr_grid, n);
    real.write_code = s.etr_write;
    real.statistics = {name_of(s.etr_stat.file, n), s.etr_stat.code};
    // Process 0 keeps all rows: the channel routing there reads layer 0 at
    // lake cells.
    register_output(real, "real_transpiration" + k, "no free grid left of ",
                    rank == 0 ? 1 : first_row, rank == 0 ? nrows : last_row, 0);
    // Layer 0 has a title of its own in the table, although its grid is registered as
    // "real_transpiration0".
    build_statistics(real,
                     n == 0 ? "total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_EVAR_and_EVRS_"
                            : "real_transpiration" + k,
                     name);

    output& eip = interception_[i];
    eip.file_name = name_of(s.interception_grid, n);
    eip.write_code = s.interception_write;
    eip.statistics = {name_of(s.interception_stat.file, n), s.interception_stat.code};
    register_output(eip, "potential_InterceptionEvap" + k, "no free ghrid left of ", first_row,
                    last_row, 0);
    build_statistics(eip, "potential_InterceptionEvap" + k, name);
  }

  potential_evaporation_.file_name = s.evaporation_grid;
  potential_evaporation_.write_code = s.evaporation_write;
  potential_evaporation_.statistics = s.evaporation_stat;
  real_evaporation_.file_name = s.real_evaporation_grid;
  real_evaporation_.write_code = s.real_evaporation_write;
  real_evaporation_.statistics = s.real_evaporation_stat;
  snow_evaporation_.file_name = s.snow_evaporation_grid;
  snow_evaporation_.write_code = s.snow_evaporation_write;
  snow_evaporation_.statistics = s.snow_evaporation_stat;
  // This grid and the next two have fixed names rather than configured ones, and no write code is
  // assigned to them here.
  corrected_radiation_.file_name = "correctedradiation";
  corrected_radiation_.statistics = s.radiation_stat;
  cloudiness_.file_name = "cloudiness";
  cloudiness_.statistics = s.cloudiness_stat;
  ssd_.file_name = "SSDTemp";
  // A full pool stops the cell grids as it stops the per-layer ones.
  const char* full = "no free grid left of ";
  register_output(potential_evaporation_, "potential_evaporation", full, first_row, last_row, 0);
  register_output(real_evaporation_, "real_evaporation", full, first_row, last_row, 0);
  register_output(snow_evaporation_, "snow_evaporation", full, first_row, last_row, 0);
  register_output(corrected_radiation_, "AspectCorrectedGlobalRadiation", full, first_row,
                  last_row, 0);
  register_output(cloudiness_, "cloudiness", full, first_row, last_row, 0);
  // A standard grid of the same identifier is the store of the state; it
  // stays first in the pool, so this module's grid is found through ssd_.
  const int store = find_grid("SSDTemp", false);
  // The lookup of an existing "SSDTemp" must come before this call, since afterwards the search
  // could return the grid registered here. Computed cells start at 0.5 in case there is no stored
  // state to take over.
  register_output(ssd_, "SSDTemp", full, first_row, last_row, 0.5);
  if (store > 0 && grid_pool[store].grid != nullptr) {
    sunshine_store_ = grid_pool[store].grid;
    // Stored values are taken over only if the store has a positive read code. Otherwise the store
    // is still bound, but the cells keep 0.5 and resume_day_ is not set here.
    if (grid_pool[store].read_code > 0) {
      cells_of_process().for_each([&](int r, int c) { ssd_.grid[r][c] = sunshine_store_[r][c]; });
      resume_day_ = true;
    }
  }
  // ssd_ gets no statistics table, which is why flush_buffers() and the closing loop in release()
  // leave it out.
  build_statistics(potential_evaporation_, "potential_evaporation", "");
  build_statistics(real_evaporation_, "real_evaporation", "");
  build_statistics(snow_evaporation_, "snow_evaporation", "");
  // Radiation (W/m2) and cloudiness are printed with 2 decimals.
  build_statistics(corrected_radiation_, "Global_Radiation_corrected_by_Exposition_", name, 2);
  build_statistics(cloudiness_, "cloudiness", name, 2);
}

// --- Lake model --------------------------------------------------------------

void evapotranspiration_model::init_lake_model(const std::string& section) {
  if (module_switch == 0) return;
  // Without lake codes the switch is set to 0 and the control file is not opened, so the section
  // need not exist in that case.
  if (find_grid("lake_codes", false) == 0) {
    *log << "INFO: no LAKE-grid was found in " << name << "\n"
         << "Lake modelling is switched off for " << name << ".\n"
         << DiagStream::kEndEntry;
    lake_switch_ = 0;
    return;
  }
  // construct() has already closed the control file, so it is opened again and the section is
  // searched by name.
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section(section, true);
  read_value(lake_switch_, "flow control parameter for ");
  // HRU mode overrides the switch just read. The remaining lake values are then neither read nor
  // required.
  if (hru_mode()) lake_switch_ = 0;
  if (lake_switch_ != 0) {
    read_value(lake_method_, "initialization method for ");
    read_value(open_water_albedo_, "Albedo_OpenWater for ");
    read_value(open_water_z0_, "z0_OpenWater for ");
    lake_codes_ = pool_grid(get_grid("lake_codes"));
    // "ponding_storage" is preferred and "ponding_storage_top" is the fallback. One of them must
    // exist once the lake switch is on.
    double** pond = optional_grid("ponding_storage");
    if (pond == nullptr) pond = optional_grid("ponding_storage_top");
    if (pond == nullptr) {
      ::fatal(*log, err::kControlFileOpen,
              "\n=======================================\n!!!! ERROR !!!! \n\n"
              "\nLAKE-grid was found, but no POND-Grid. For using lakes,"
              "\nboth grids as well as the MAXPOND grid must be present."
              "\n\n=======================================\n");
    }
    pond_ = pond;
    // Checked here so that a value such as 3 stops the set-up instead of being carried into the
    // run.
    if (lake_method_ != 1 && lake_method_ != 2) {
      ::fatal(*log, kLakeMethodCode,
              "\n=======================================\n!!!! ERROR !!!! \n\n "
              "Error in initialization method for ",
              section,
              ".\nAllowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n"
              "In either case, theta_soil will be set to saturated, if the cell is marked as "
              "lake and POND is > 0.\n\n=======================================\n");
    }
  }
  // Reached with the lake switch on or off, because the file has been opened in both cases and has
  // to be closed again.
  control_file.rewind();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name,
            "after reading initialization method for ", section);
  }
}

// --- Flush and release -------------------------------------------------------

void evapotranspiration_model::flush_buffers() {
  if (module_switch == 0) return;
  auto write = [](output& o) {
    // An output without a table is passed over, so flushing is possible after a set-up that ended
    // before its table was built.
    if (o.table) o.table->write_rows();
  };
  // One bound serves the three vectors because register_outputs() sizes them alike and release()
  // clears them together. A change to one size must be made to the others.
  for (std::size_t n = 0; n < pot_.size(); ++n) {
    write(pot_[n]);
    write(interception_[n]);
    write(real_[n]);
  }
  for (output* o : {&corrected_radiation_, &cloudiness_, &real_evaporation_,
                    &potential_evaporation_, &snow_evaporation_}) {
    write(*o);
  }
}

// Works in two rounds: the statistics tables are closed first, then the grids are taken out of the
// pool and freed. A second call finds null tables and zero indices and has nothing left to free in
// this part.
void evapotranspiration_model::release() {
  if (module_switch != 0) {
    substep_cosines_.clear();
    auto close = [](output& o) {
      // The table goes before the records because it was built on a pointer to them.
      if (o.table) o.table->release();
      o.table.reset();
      o.records.clear();
    };
    for (output* o : {&corrected_radiation_, &cloudiness_, &potential_evaporation_,
                      &real_evaporation_, &snow_evaporation_}) {
      close(*o);
    }
    for (std::size_t n = 0; n < pot_.size(); ++n) {
      close(pot_[n]);
      close(real_[n]);
      close(interception_[n]);
    }
    auto free_grid = [this](output& o) {
      // The pool entry is given up before the matrix is freed, so the pool is not left with a
      // pointer to released rows. Setting the index to 0 prevents a second release of an entry
      // that another module may have taken since.
      if (o.index > 0) release_grid(o.index);
      o.index = 0;
      o.grid.reset();
    };
    for (std::size_t n = 0; n < pot_.size(); ++n) {
      free_grid(pot_[n]);
      free_grid(real_[n]);
      free_grid(interception_[n]);
    }
    // ssd_ appears here although it was absent from the closing loop: it has a grid but no table.
    for (output* o : {&potential_evaporation_, &real_evaporation_, &snow_evaporation_,
                      &corrected_radiation_, &cloudiness_, &ssd_}) {
      free_grid(*o);
    }
    // With empty vectors, the layer loop of a later flush_buffers() call runs zero times.
    pot_.clear();
    real_.clear();
    interception_.clear();
  }
  // The base class part runs even if the module is switched off, and after the grids above have
  // left the pool.
  submodel::release();
}
