// Stage 3 of the staged set-up: the multilayer land-use table (optional
// section "[multilayer_landuse]") and the land-use table (required section
// "[landuse_table]"), read from the open control file into the set-up's
// LanduseTables_; the base's table pointers then point into them.
//
// Codes: 17 a missing "[landuse_table]", a count that is not an integer or
// the end of the file inside a table (FATAL entry naming the section); the
// codes of the tables (29 land-use entry, 110, 111, 112 multilayer entries).
#include "control/defaultini.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"

namespace {

[[noreturn]] void section_error(DiagStream* log, const char* section, const TableSectionError& e) {
  if (log == nullptr) throw err::kControlFileEntry;
  fatal(*log, err::kControlFileEntry, "error in control file, section ", section, ": ", e.what());
}

}  // namespace

void defaultini::read_multilayer_landuse(int /*variant*/) {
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

void defaultini::read_landuse_table(int variant) {
  landuse_table = nullptr;
  landuse_tables_.clear_landuse();
  find_section("[landuse_table]", true);
  try {
    landuse_tables_.read_landuse(*log, control_file, variant);
  } catch (const TableSectionError& e) {
    section_error(log, "[landuse_table]", e);
  }
  landuse_table = landuse_tables_.landuse();
}
