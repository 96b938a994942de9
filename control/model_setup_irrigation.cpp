// Stage 5 of the staged set-up (Richards programs): the irrigation switch of
// "[irrigation]" (required) and, when it is not 0, the irrigation table of
// "[irrigation_table]" (required then), read from the open control file into
// the set-up's irrigation_tables_; the base's table pointer then points into
// it. Stage 15: the check of the grid "irrigation_codes" against the table
// and its rewrite to table positions, on process 0, then scattered to the
// other processes. The set-up's release frees the table.
//
// Codes: 17 a missing section, an unreadable switch or count; 29 a
// malformed entry or schedule rule; 31 an irrigation code that is not in
// the table (every process ends with it).
#include "control/model_setup.h"
#include "framework/agreed_step.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"

void model_setup::read_irrigation_table(int variant) {
  irrigation_table = nullptr;
  irrigation_switch = 0;
  irrigation_tables_.clear();
  // The TOPMODEL program has no irrigation.
  if (variant > 1) read_irrigation_table_body();
}

void model_setup::read_irrigation_table_body() {
  find_section("[irrigation]", true);
  read_value(irrigation_switch, "irrigation switch in [irrigation]");
  if (irrigation_switch == 0) return;
  find_section("[irrigation_table]", true);
  irrigation_tables_.read(*log, control_file, start_time.year);
  irrigation_table = irrigation_tables_.rules();
}

void model_setup::irrigation_table_help(int position) { irrigation_rule_help(*log, position); }

void model_setup::check_irrig_Codes(int index) {
  if (index == 0) return;
  check_irrig_codes_body(index);
}

void model_setup::check_irrig_codes_body(int index) {
  grid_pool_entry& codes = grid_pool[index];
  // Process 0 holds the whole grid; a failure there ends every process
  // before the scatter.
  run_agreed(size > 1, [&] {
    if (rank != 0) return;
    irrigation_tables_.check_codes(*log, codes.grid, grid_pool[1].grid, nrows, ncols, nodata,
                                   codes.file_name, codes.identifier);
  });
  MPIScatterGrid(index, nullptr);
  MPIExchangeHalo(index, nullptr);
}

void model_setup::release() {
  release_landuse();
  irrigation_table = nullptr;
  irrigation_tables_.clear();
  modelobject::release();
}
