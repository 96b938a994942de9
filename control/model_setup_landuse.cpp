// The land-use operations of the set-up object.
//
// Stage 3: the multilayer land-use table (optional section
// "[multilayer_landuse]") and the land-use table (required section
// "[landuse_table]"), read from the open control file into the set-up's
// LanduseTables_; the base's table pointers then point into them.
// Stage 13: the land-use code check (parameters/landuse_code_check.h) on
// process 0, then the multilayer layer codes and the rewritten land-use grid
// go to every process. Stage 14 and every step: the land-use parameter grids
// (parameters/landuse_parameter_grids.h), which this object owns.
//
// Codes: 17 a missing "[landuse_table]", a count that is not an integer or
// the end of the file inside a table (FATAL entry naming the section); the
// codes of the tables (29 land-use entry, 110, 111, 112 multilayer entries);
// 31, 311, 312 of the code check; those of the parameter grids.
#include <cstdint>
#include <vector>

#include "control/model_setup.h"
#include "framework/agreed_step.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "parameters/landuse_code_check.h"

namespace {

[[noreturn]] void section_error(DiagStream* log, const char* section, const TableSectionError& e) {
  if (log == nullptr) throw err::kControlFileEntry;
  fatal(*log, err::kControlFileEntry, "error in control file, section ", section, ": ", e.what());
}

}  // namespace

void model_setup::read_multilayer_landuse(int /*variant*/) {
  multilayer_landuse_table = nullptr;
  multilayer_layer_codes.clear();
  landuse_tables_.clear_multilayer();
  if (!find_section("[multilayer_landuse]", false)) return;
  try {
    landuse_tables_.read_multilayer(*log, control_file);
  } catch (const TableSectionError& e) {
    section_error(log, "[multilayer_landuse]", e);
  }
  multilayer_landuse_table = landuse_tables_.multilayer();
}

void model_setup::read_landuse_table(int variant) {
  landuse_table = nullptr;
  landuse_tables_.clear_landuse();
  find_section("[landuse_table]", true);
  try {
    landuse_tables_.read_landuse(*log, control_file, variant);
  } catch (const TableSectionError& e) {
    section_error(log, "[landuse_table]", e);
  }
  landuse_table = landuse_tables_.landuse();
  for (int i = 1; i <= landuse_tables_.landuse_count(); ++i) {
    landuse_table[i].check_physical_ranges(*log, control_file.path());
  }
}

void model_setup::check_landuse_Codes(int index) {
  if (index <= 0) return;
  grid_pool_entry& e = grid_pool[index];
  // Process 0 holds the whole land-use and zone grids here.
  run_agreed(size > 1, [&] {
    if (rank != 0) return;
    LanduseCodeCheck check(*log, landuse_table, landuse_tables_.landuse_count(),
                           multilayer_landuse_table, landuse_tables_.multilayer_count());
    check.run({.grid = e.grid, .zone = grid_pool[1].grid, .first_row = 1, .last_row = nrows,
               .ncols = ncols, .nodata = nodata, .file_name = e.file_name,
               .identifier = e.identifier, .resampled = e.resampled});
  });
  multilayer_layer_codes.clear();
  const int entries = landuse_tables_.multilayer_count();
  if (multilayer_landuse_table != nullptr && entries > 0) {
    multilayer_layer_codes.resize(static_cast<std::size_t>(entries) + 1);
    for (int p = 1; p <= entries; ++p) {
      MultilayerLanduseRecord& entry = multilayer_landuse_table[p];
      std::vector<int>& codes = entry.get_layer_codes();
      if (size > 1) {
        std::vector<std::int32_t> sent(codes.begin(), codes.end());
        comm::broadcast(sent.data(), static_cast<std::int64_t>(sent.size()), 0);
        codes.assign(sent.begin(), sent.end());
      }
      multilayer_layer_codes[static_cast<std::size_t>(p)].assign(codes.begin() + 1, codes.end());
    }
  }
  if (size > 1) {
    MPIScatterGrid(index, e.grid);
    MPIExchangeHalo(index, e.grid);
  }
}

void model_setup::generateMultiLayerParameterGrids(int layers) {
  if (landuse_layers.empty() || layers < 1) return;
  landuse_grids_ = std::make_unique<LanduseParameterGrids>(export_settings().context,
                                                           landuse_tables_.landuse_count());
  std::vector<double**> codes(static_cast<std::size_t>(layers) + 1, nullptr);
  for (int k = 1; k <= layers; ++k) codes[static_cast<std::size_t>(k)] = get_landuse_layer(k);
  landuse_grids_->generate(codes);
  grid_count += landuse_grids_->registered_grid_count();
}

void model_setup::update_landuse_parameters(std::int64_t minute, std::int64_t hour,
                                           std::int64_t day, std::int64_t month,
                                           std::int64_t year, int step_minutes) {
  if (!landuse_grids_) return;
  set_calendar_year(year);
  if (landuse_grids_->update(minute, hour, day, month, year, step_minutes)) {
    current_time = landuse_grids_->stored_date();
  }
}

void model_setup::compute_landuse_parameters(std::int64_t minute, std::int64_t hour,
                                            std::int64_t day, std::int64_t month,
                                            std::int64_t year, int step_minutes,
                                            double** soil_storage_old,
                                            double** saturated_soil_partition,
                                            double** inaktive_field_capacity,
                                            double** inaktive_soil_moisture) {
  if (!landuse_grids_) return;
  set_calendar_year(year);
  landuse_grids_->compute_topmodel(
      minute, hour, day, month, year, step_minutes,
      {soil_storage_old, saturated_soil_partition, inaktive_field_capacity, inaktive_soil_moisture},
      current_time);
}

void model_setup::accumulate_daily_temperature(int step_minutes) {
  if (landuse_grids_) landuse_grids_->accumulate_daily_temperature(step_minutes);
}

void model_setup::close_temperature_day() {
  if (landuse_grids_) landuse_grids_->close_temperature_day();
}

void model_setup::update_dynamic_phenology(int day_of_year, int layers) {
  if (landuse_grids_) landuse_grids_->update_dynamic_phenology(day_of_year, layers);
}

void model_setup::release_landuse() {
  // The grids stay with this object until it is deleted: the pool entries
  // and the land-use records borrow them.
  if (landuse_grids_ && is_initialized() != 0) landuse_grids_->write_end_states();
}
