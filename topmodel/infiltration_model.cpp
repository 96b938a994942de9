// Infiltration model and front of the TOPMODEL soil model; see
// infiltration_model.h.
#include "topmodel/infiltration_model.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "topmodel/topmodel_physics.h"

namespace {
constexpr auto kEnd = DiagStream::kEndEntry;
}

// Setup errors come back through error_code, not as exceptions. The soil model is set up first
// because construct() relies on its time step, row range and zones; if that fails, construct() is
// not run at all.
infiltration_model::infiltration_model(const ModuleContext& context, int& error_code)
    : topmodel_soil(context) {
  error_code = init_soil_model();
  if (error_code != 0) return;
  error_code = err::code_of([&] { construct(); });
}

infiltration_model::~infiltration_model() = default;

void infiltration_model::construct() {
  if (log == nullptr || grid_pool == nullptr) return;
  set_initialized(0);
  set_module_name(infiltration_name_);
  *log << "initialisieren " << infiltration_name_ << kEnd;
  if (!control_file.open(control_file_name)) {
    *log << "ERROR: error opening " << control_file_name << kEnd;
    throw err::kControlFileOpen;
  }
  // A control file without the soil model may leave the section out.
  if (!find_section("[" + infiltration_name_ + "]", module_switch != 0)) {
    control_file.close();
    return;
  }
  // A value of 0 skips all the setup below, so infex_ stays null and no grids are registered. Only
  // the value 1 makes run_timestep compute infiltration.
  read_value(infiltration_switch_, "ignoranzparameter fuer Infiltrationsmodell, dem Vorfahr vom ");
  // Without the soil model there are no zones, storages or step to feed.
  if (module_switch == 0 && infiltration_switch_ != 0) {
    *log << "ERROR: ------------ Fehler in der Steuerdatei! ----------------\n"
         << "Das Infiltrationsmodell kann nur ausgefuehrt werden, wenn\n"
         << "auch das Bodenmodell ausgefuehrt wird. Da hier das Bodenmodell\n"
         << "nicht ausgefuehrt werden soll, kann das Modell nicht ordentlich\n"
         << "abgearbeitet werden. Ende..." << kEnd;
    control_file.close();
    throw topmodel_err::kNoSoilModel;
  }
  if (infiltration_switch_ != 0) {
    *log << "file " << "topmodel/infiltrationsmodellklasse.cpp" << ", compiled at " << __DATE__
         << ", " << __TIME__ << kEnd;
    double step = 0;
    read_value(step, "Intervall fuer ");
    // The soil model has converted its rate parameters with its own step.
    if (step != time_step) {
      ::fatal(*log, err::kControlFileEntry, "error in control file, the time step ", step,
              " of [", infiltration_name_, "] differs from the time step ", time_step,
              " of [soil_model]");
    }
    read_value(excess_file_, "Name des Infiltrations-Ueberschuss-Grids fuer ");
    read_value(excess_write_code_, "Writegrid INFEX in ");
    read_two_values(infex_stat_.file_name, infex_stat_.code, "Name des INFEXstatfiles fuer ");
    read_value(marker_file_, "Name des Saettigungs-Merker-Grids fuer ");
    read_value(marker_write_code_, "Writegrid Satt-Merker in ");
    read_value(P_macro_, "Durch Makroporen versickernder Anteil P fuer ");
    // The rows belong to the grid pool entry, not to this class. What infiltrate() writes through
    // fillable_ therefore lands directly in the shared "fillable_porosity" grid.
    fillable_ = grid_pool[get_grid("fillable_porosity")].grid;
    // Rows and columns count from 1, and the range is clipped to the grid: first_row 0 and
    // last_row 12 with nrows 10 give rows 1 to 10.
    const int first = std::max(first_row, 1);
    const int last = std::min(last_row, nrows);
    for (Matrix* m : {&excess_, &marker_}) {
      *m = matrix(first, last, 1, ncols, nrows);
      // Columns 1 to ncols get nodata, the end pointer being one past the last. The soil cells are
      // then set to 0, so cells outside the soil area keep nodata in both grids.
      for (int r = first; r <= last; ++r) std::fill((*m)[r] + 1, (*m)[r] + ncols + 1, nodata);
    }
    for_each_soil_cell([&](int r, int c) { excess_[r][c] = marker_[r][c] = 0; });
    // The pool entry is given the row pointers of excess_, so the matrix has to outlive the
    // registration; release() keeps to that order.
    excess_index_ = register_grid({.identifier = "infiltration_excess",
                                   .file_name = excess_file_,
                                   .grid = excess_.rows(),
                                   .write_code = excess_write_code_,
                                   .first_row = first,
                                   .last_row = last,
                                   .pool_full_text = "ERROR: no free grid in memeory at " +
                                                     std::to_string(grid_pool_table::kFullIndex)});
    marker_index_ = register_grid({.identifier = "infiltration_saturation",
                                   .file_name = marker_file_,
                                   .grid = marker_.rows(),
                                   .write_code = marker_write_code_,
                                   .first_row = first,
                                   .last_row = last});
    // A warm start goes on with the saturation marker the previous run
    // wrote at its end (without that file every cell starts unponded).
    if (get_storage_read_switch() == 1) {
      // prefix_path changes its argument, so the existence test uses a copy and marker_file_ keeps
      // the name from the control file for read_grid.
      std::string path = marker_file_;
      prefix_path(initial_state_directory, path);
      if (std::filesystem::exists(path)) {
        read_grid(marker_file_, marker_, {.allocate = false, .state = true});
      } else {
        *log << "WARNING: " << path << " not found: the saturation marker of "
             << infiltration_name_ << " starts at 0 in every cell" << kEnd;
      }
    }
    infiltration_excess_ = excess_.rows();
    // One record per soil zone, in the same order as zones().records, so an index means the same
    // zone in both. The statistics object receives a raw pointer into this vector, so do not
    // resize it while infex_ exists.
    infex_records_.assign(zones().records.size(), zone_stat_record{});
    for (std::size_t z = 0; z < infex_records_.size(); ++z) {
      infex_records_[z].zone_code = zones().records[z].zone_code;
      infex_records_[z].area_share = zones().records[z].area_share;
    }
    int code = 0;
    infex_ = std::make_unique<zone_statistics>(
        code, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols,
        infex_records_.data(), zones().zone_count, infex_stat_.code, 5, infex_stat_.file_name,
        default_output_directory, output_list_count, output_list_codes, time_step < 60);
    if (code != 0) throw code;
    infex_->write_header("Infiltrationueberschuss in mm je Zone  ", infiltration_name_, registry_,
                         registry_capacity_);
  }
  if (control_file.is_open() && !control_file.close()) {
    *log << "ERROR: error closing " << control_file_name << kEnd;
    throw err::kControlFileClose;
  }
}

// Splits each soil cell's input into infiltration excess and the part that enters the soil. It
// runs before the soil step, so the storages it reads are those left by the previous step, and the
// reduced input_ is what the soil step then finds.
void infiltration_model::infiltrate() {
  // The lower bound of 1 keeps a zero interval out of the modulo. With interval 6 and hour_shift
  // 2, hour 22 is logged (24 % 6 = 0) and hour 23 is not.
  const int interval = std::max(report_interval, 1);
  const time_stamp& t = step_time_;
  if (interval == 1 || (t.hour + static_cast<std::int64_t>(hour_shift)) % interval == 0) {
    std::ostringstream text;
    text << std::setw(20) << infiltration_name_ << " " << t.day << "." << t.month << "." << t.year
         << " " << t.hour << ". h " << "(time of meteo data)";
    *log << text.str() << kEnd;
  }
  infex_->reset_step();
  for_each_soil_cell([&](int r, int c) {
    double& IE = excess_[r][c];
    double& marker = marker_[r][c];
    // Glacier cells produce no excess and lose their ponding state, while input_ and fillable_
    // stay as they are. They still enter the zone statistics with 0.
    if (glacier_cell(r, c)) {
      IE = 0;
      marker = 0;
    } else {
      const double SD = SD_[r][c];
      // The unfilled share of the deficit times the porosity: SUZ 10, SD 40 and porosity 0.2 give
      // 0.75 * 0.2 = 0.15. A deficit of 0 or less leaves no room and would break the division.
      double theta = SD > 0 ? (1 - SUZ_[r][c] / SD) * drainable_porosity(r, c) : 0;
      const double d_root = root_depth(r, c);
      // Adds the free root zone storage spread over the root depth: SB 0.6, nFK 100 and depth 0.5
      // give 0.4 * 100 * 0.001 / 0.5 = 0.08.
      if (d_root > 0) theta += (1 - SB_[r][c]) * nFK_[r][c] * 0.001 / d_root;
      fillable_[r][c] = theta;
      // marker still holds the previous step's ponding state here, so it must be passed on before
      // it is overwritten below. The 0.5 threshold turns the stored double into a yes or no.
      const topmodel::infiltration_split split = topmodel::ponding_infiltration(
          input_[r][c], K_[r][c], theta, suction(r, c), marker >= 0.5, P_macro_);
      IE = split.excess;
      marker = split.ponded ? 1 : 0;
      // Without ponding the soil step gets the full, unchanged input.
      if (split.ponded) input_[r][c] = split.to_soil;
    }
    infex_->add_value(r, c, subbasin_of(r, c), IE, 1);
  });
  infex_->end_step(t.year, t.month, t.day, t.hour, t.minute, 1);
  output_grid(excess_index_, 1, false);
  output_grid(marker_index_, 1, false);
}

// Infiltration has to come before the soil step because it may lower input_. The soil step runs
// whatever the switch says.
void infiltration_model::run_timestep(std::int64_t minute, std::int64_t hour,
                                             std::int64_t day, std::int64_t month,
                                             std::int64_t year) {
  step_time_ = time_stamp{minute, hour, day, month, year};
  if (infiltration_switch_ == 1) {
    // The grids are written with the time of this step (the soil step sets
    // it again with its step message).
    current_time = step_time_;
    infiltrate();
  }
  topmodel_soil::run_timestep(minute, hour, day, month, year);
}

void infiltration_model::flush_buffers() {
  // infex_ is also tested because it stays null when setup stopped before creating it.
  if (infiltration_switch_ > 0 && infex_) infex_->write_rows();
  topmodel_soil::flush_buffers();
}

void infiltration_model::release() {
  // The flag lets this part run only once, while the base release and the resets below run on
  // every call.
  if (!infiltration_released_ && infiltration_switch_ > 0) {
    if (infex_) infex_->release();
    infex_.reset();
    // Index 0 means nothing was registered. The pool entries go first, while the matrices they
    // point into still exist.
    if (excess_index_ > 0) release_grid(excess_index_);
    if (marker_index_ > 0) release_grid(marker_index_);
    excess_index_ = marker_index_ = 0;
  }
  infiltration_released_ = true;
  topmodel_soil::release();
  // This pointer refers to rows of excess_, so it is cleared before the matrix is dropped.
  infiltration_excess_ = nullptr;
  excess_ = Matrix();
  marker_ = Matrix();
}
