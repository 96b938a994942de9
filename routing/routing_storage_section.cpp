// The routing section "[routing_model]" of the storage content file: the
// records of the routing elements in description order (routing/
// element_state.cpp), then an empty line.
//
// The module runs on process 0 and uses process 0's file, whose name the
// driver hands over with the read code. The section is read for read code 1
// only, after the network has its initial states (it overwrites them), and
// written at the end of the run when the module was initialised, as the
// first section: routing creates the file or, when a module wrote before it,
// appends (the driver's begun flag). Without a name the file is
// "storage.ftz".
//
// Reads "<InitialStateDirectory><name>", writes
// "<DefaultOutputDirectory><name>" (a name beginning with "/" or "~" is used
// as it is).
// Errors: 64 file not opened for reading; 71 no line with "routing_model"
// or a record that does not fit; 18 the file cannot be written, raised by
// raise_storage_write_error once the other modules have written their
// sections.
#include <string>

#include "framework/error_codes.h"
#include "framework/grid_file_io.h"
#include "framework/storage_content_file.h"
#include "routing/abflussmodellklasse.h"
#include "routing/routingclass.h"

namespace {

constexpr int kStorageOpen = 64;
constexpr int kStorageContent = 71;
constexpr const char* kDefaultStorageName = "storage.ftz";

}  // namespace

void abflussmodellklasse::read_storage_content(const std::string& file_name, int read_code) {
  if (module_switch == 0) return;
  storage_file_ = file_name;
  if (read_code != 1) return;
  std::string path = file_name;
  prefix_path(initial_state_directory, path);
  stdio_file file(std::fopen(path.c_str(), "rt"));
  if (!file) ::fatal(*log, kStorageOpen, "error opening storage content file ", path);
  if (!storage_content::find_section(file.get(), "routing_model")) {
    ::fatal(*log, kStorageContent, "error looking for the section routing_model in ", path);
  }
  for (auto& e : elements_) e->read_state(file.get(), path);
  // A lake takes its stored volume: its level goes to the lake cells, which
  // reach their owners before the first step gathers them.
  for (auto& e : elements_) {
    for (int m = 1; m <= e->counts().reservoirs; ++m) {
      SP_class& sp = e->reservoir(m);
      if (sp.lake_mode()) sp.set_water_level(sp.volume());
    }
  }
}

void abflussmodellklasse::report_storage_mismatch(const std::string& what, double control_value,
                                                  double stored_value) {
  *log << "FATAL: error in storage file content reading " << what
       << ":\nvalue in actual control is:   " << control_value
       << "\nbut value in storage file is: " << stored_value << "\nRuvel throws...";
  end_fatal_entry(*log, 72);
}

std::string abflussmodellklasse::storage_write_path() const {
  std::string path = storage_file_ ? *storage_file_ : std::string(kDefaultStorageName);
  prefix_path(default_output_directory, path);
  return path;
}

void abflussmodellklasse::write_storage_content() {
  const std::string path = storage_write_path();
  stdio_file file = storage_writers_ != nullptr ? storage_writers_->open_section(path)
                                                : stdio_file(std::fopen(path.c_str(), "w"));
  bool written = static_cast<bool>(file);
  if (written) {
    std::FILE* f = file.get();
    std::fputs("[routing_model]\n", f);
    for (auto& e : elements_) e->write_state(f);
    std::fputs("\n", f);
    written = close_checked(file);
  }
  // A missing section would make the next warm start fail or start cold:
  // the failure ends the run once the other modules have written theirs.
  if (!written) storage_write_failure_ = path;
}

void abflussmodellklasse::raise_storage_write_error() {
  if (!storage_write_failure_) return;
  const std::string path = *storage_write_failure_;
  storage_write_failure_.reset();
  write_error(path, err::kFileWrite);
}
