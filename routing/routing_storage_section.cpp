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
// After the elements' records, one line per tracer/flow index and source:
// the water the rivers and the reservoirs offer irrigation per subbasin
// 1..N after the last step's routing, which the next step's irrigation draws
// on. Then, per element in description order, one line per sub-channel of
// each channel: the queue position of its last written value, its balance
// store of every tracer/flow index and the flood plains' part of its
// previous outflow per sub-interval (the translation and the storages
// continue from them exactly). Then the section's empty line, followed by
// the next section's header or the end of the file.
// Files of older versions lack the sub-channel states, or these and the
// availability: such a section ends (empty line, next header or end of the
// file) right where the missing lines would begin, and is read with a
// WARNING; the availability then stays 0, the channels keep the positions
// and stores the set-up gave and split the previous outflow by the stored
// flood share. A sub-channel line without the flood-plain part does the
// same for it. A section that ends in any other way is damaged (71).
// Errors: 64 file not opened for reading; 71 no line with "routing_model",
// a record that does not fit, or a section that does not end where its
// layout says (a line lost, doubled or cut); 18 the file cannot be
// written, raised by
// raise_storage_write_error once the other modules have written their
// sections.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/error_codes.h"
#include "framework/grid_file_io.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"
#include "framework/stored_numbers.h"
#include "routing/routing_element.h"
#include "routing/routing_model.h"

namespace {

constexpr int kStorageOpen = 64;
constexpr int kStorageContent = 71;
constexpr const char* kDefaultStorageName = "storage.ftz";

}  // namespace

void routing_model::read_storage_content(const std::string& file_name, int read_code) {
  if (module_switch == 0) return;
  storage_file_ = file_name;
  if (read_code != 1) return;
  std::string path = file_name;
  prefix_path(initial_state_directory, path);
  if (const std::string why = storage_content::failed_run_message(path); !why.empty()) {
    ::fatal(*log, kStorageContent, why);
  }
  stdio_file file(std::fopen(path.c_str(), "rt"));
  if (!file) ::fatal(*log, kStorageOpen, "error opening storage content file ", path);
  if (!storage_content::find_section(file.get(), "routing_model")) {
    ::fatal(*log, kStorageContent, "error looking for the section routing_model in ", path);
  }
  for (auto& e : elements_) e->read_state(file.get(), path);
  // The irrigation availability and the sub-channel states follow, then the
  // section's empty line and the next section's header or the end of the
  // file. An older file lacks the availability and the sub-channel states,
  // or the sub-channel states only, and then ends its section right there:
  // that is taken with a WARNING; a section that ends in any other way is
  // damaged.
  bool subchannels = false;
  for (auto& e : elements_) {
    for (int m = 1; m <= e->channel_count(); ++m) subchannels = subchannels || e->channel(m).subchannels > 0;
  }
  std::FILE* f = file.get();
  const auto older_file = [&](const char* lacking, const char* instead) {
    *log << "WARNING: the section routing_model of " << path << " has no " << lacking
         << " (a file of an older version): " << instead << DiagStream::kEndEntry;
  };
  long mark = std::ftell(f);
  if (storage_content::at_section_end(f)) {
    older_file("irrigation availability and no sub-channel states",
               "the availability starts at 0 and the channels keep the states of the set-up");
  } else {
    std::fseek(f, mark, SEEK_SET);
    read_irrigation_availability(f, path);
    mark = std::ftell(f);
    if (subchannels && storage_content::at_section_end(f)) {
      older_file("sub-channel states", "the channels keep the states of the set-up");
    } else {
      std::fseek(f, mark, SEEK_SET);
      for (auto& e : elements_) e->read_subchannel_states(f, path);
      if (!storage_content::at_section_end(f)) {
        ::fatal(*log, kStorageContent, "the section routing_model of ", path,
                " does not end after its sub-channel states (a cut or damaged file)");
      }
    }
  }
  // A lake takes its stored volume: its level goes to the lake cells, which
  // reach their owners before the first step gathers them.
  for (auto& e : elements_) {
    for (int m = 1; m <= e->counts().reservoirs; ++m) {
      reservoir& sp = e->reservoir_at(m);
      if (sp.lake_mode()) sp.set_water_level(sp.volume());
    }
  }
}

void routing_model::report_storage_mismatch(const std::string& what, double control_value,
                                                  double stored_value) {
  *log << "FATAL: error in storage file content reading " << what
       << ":\nvalue in actual control is:   " << control_value
       << "\nbut value in storage file is: " << stored_value << "\nRuvel throws...";
  end_fatal_entry(*log, 72);
}

std::string routing_model::storage_write_path() const {
  std::string path = storage_file_ ? *storage_file_ : std::string(kDefaultStorageName);
  prefix_path(default_output_directory, path);
  return path;
}

void routing_model::write_storage_content() {
  const std::string path = storage_write_path();
  stdio_file file = storage_writers_ != nullptr ? storage_writers_->open_section(path)
                                                : stdio_file(output_file::open(path, "w"));
  bool written = static_cast<bool>(file);
  if (written) {
    std::FILE* f = file.get();
    std::fputs("[routing_model]\n", f);
    for (auto& e : elements_) e->write_state(f);
    write_irrigation_availability(f);
    for (auto& e : elements_) e->write_subchannel_states(f);
    std::fputs("\n", f);
    written = close_checked(file);
  }
  // A missing section would make the next warm start fail or start cold:
  // the failure ends the run once the other modules have written theirs.
  if (!written) storage_write_failure_ = path;
}

void routing_model::raise_storage_write_error() {
  if (!storage_write_failure_) return;
  const std::string path = *storage_write_failure_;
  storage_write_failure_.reset();
  write_error(path, err::kFileWrite);
}

namespace {
constexpr const char* kAvailability = "(irrigation availability from %s, tracer/flow index %d)";
}  // namespace

void routing_model::write_irrigation_availability(std::FILE* file) const {
  const char* sources[] = {"rivers", "reservoirs"};
  const std::vector<std::vector<double>>* arrays[] = {&maxirrig_, &maxirrig_from_reservoirs_};
  for (int k = 0; k < 2; ++k) {
    for (std::size_t t = 0; t < arrays[k]->size(); ++t) {
      const std::vector<double>& level = (*arrays[k])[t];
      std::string text;
      for (std::size_t i = 1; i < level.size(); ++i) {
        text += storage_content::round_trip(level[i]) + " ";
      }
      text += printf_string(kAvailability, sources[k], static_cast<int>(t)) + "\n";
      std::fputs(text.c_str(), file);
    }
  }
}

void routing_model::read_irrigation_availability(std::FILE* file, const std::string& path) {
  // One line per source and tracer/flow index, in the order written: the
  // values of subbasins 1..N, then the comment naming source and index.
  const char* sources[] = {"rivers", "reservoirs"};
  std::vector<std::vector<double>>* arrays[] = {&maxirrig_, &maxirrig_from_reservoirs_};
  storage_content::line_reader in(file);
  for (int k = 0; k < 2; ++k) {
    for (std::size_t t = 0; t < arrays[k]->size(); ++t) {
      std::vector<double>& level = (*arrays[k])[t];
      for (std::size_t i = 1; i < level.size(); ++i) {
        if (!in.read_double(level[i])) {
          ::fatal(*log, kStorageContent, "error reading the irrigation availability in ", path);
        }
        if (!storage_content::is_state_value(level[i])) {
          ::fatal(*log, kStorageContent,
                  storage_content::not_finite_message(
                      "routing_model", path,
                      printf_string(kAvailability, sources[k], static_cast<int>(t)) + " of subbasin " +
                          std::to_string(i),
                      level[i]));
        }
      }
      std::string comment;
      if (!in.line(comment) ||
          comment.find_first_not_of(' ') == std::string::npos ||
          comment.substr(comment.find_first_not_of(' ')) !=
              printf_string(kAvailability, sources[k], static_cast<int>(t))) {
        ::fatal(*log, kStorageContent, "error reading the irrigation availability in ", path);
      }
    }
  }
}
