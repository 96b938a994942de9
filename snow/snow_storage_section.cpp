// The snow model's section "[snow_model]" of the storage content file: the
// contents of the three glacier runoff storages (ice, firn, snow) of every
// subbasin of the ranking of "zonegrid_soilmodel", as the glacier model
// keeps them (glacier_runoff_, changed by glacier_runoff on process 0). The
// snow pack itself is not stored here; its grids are read as state grids.
//
// Section:
//   [snow_model]
//   n (number of subasins)
//   per subbasin i = 1..n three lines: "i<TAB>Qice"  (TG code and Qice_slr
//   value), the same for Qfirn and Qsnow
//   with tracers and the glacier model: "m (number of tracers)", then per
//   subbasin i and tracer t = 1..m three lines "i<TAB>t<TAB>amount" (TG
//   code, tracer and Qice_slr tracer amount), the same for Qfirn and Qsnow:
//   the tracer each storage holds beside its water (mm times
//   concentration); a section that ends right after the water lines was
//   written by an older version: its tracer amounts start empty
//   an empty line, then the next section's header or the end of the file
// The number written as the code is the running index i of the ranking.
// Without the glacier model every value is written as 0 and nothing is
// read. Values are written as the shortest text that reads back to the same
// double. A section without the tracer lines (written by a run without
// tracers) starts the storages' tracers empty, with a WARNING.
//
// Reads "<InitialStateDirectory><name>", writes "<DefaultOutputDirectory>
// <name>", name being the soil model's per-process storage file name.
// A missing file or section only warns (cold start of the glacier storages);
// a section that does not fit throws 71 (also a count beyond the int range
// and an amount that is not finite); a file that cannot be written 64.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"
#include "framework/stored_numbers.h"
#include "snow/snow_model.h"

namespace {
constexpr int kStorageOpen = 64;
constexpr int kStorageContent = 71;
constexpr const char* kEnd = DiagStream::kEndEntry;
}  // namespace

void snow_model::read_storage_content(const char* file_name, int read_switch) {
  storage_file_.reset();
  if (file_name == nullptr) return;
  // The name is kept whatever the read switch: the section is written at the
  // end of every run whose set-up completed.
  storage_file_ = file_name;
  if (read_switch != 1 || glacier_runoff_.ice.empty()) return;
  std::string path = *storage_file_;
  prefix_path(initial_state_directory, path);
  const auto cold_start = [&] {
    *log << "WARNING: glacier model will be run with cold start initialization values" << kEnd;
  };
  if (const std::string why = storage_content::failed_run_message(path); !why.empty()) {
    ::fatal(*log, kStorageContent, why);
  }
  stdio_file file(std::fopen(path.c_str(), "rt"));
  if (!file) {
    *log << "WARNING: in snow/glacier model: error opening storage content file " << path << kEnd;
    cold_start();
    return;
  }
  if (!storage_content::find_section(file.get(), "snow_model")) {
    *log << "WARNING: in snow/glacier model: [snow_model] not found in storage content file "
         << path << kEnd;
    cold_start();
    return;
  }
  std::FILE* f = file.get();
  // A count, code or index no int holds is named as the file has it ("%d"
  // would wrap it into another int); a stored amount is finite.
  const auto read_int = [&](const char* what) {
    const storage_content::stored_int v = storage_content::scan_stored_int(f);
    if (v.beyond_int()) {
      ::fatal(*log, kStorageContent, storage_content::beyond_int_message("snow_model", path, what, v.text));
    }
    return v.read() ? v.value : -9999;
  };
  const auto check_finite = [&](double v, const std::string& what) {
    if (storage_content::is_state_value(v)) return;
    ::fatal(*log, kStorageContent, storage_content::not_finite_message("snow_model", path, what, v));
  };
  const int n = subbasin_count_;
  const int count = read_int("number of subasins");
  storage_content::skip_line(f);
  if (count != n) report_storage_mismatch("number of subbasins", n, count);
  // Read into copies: a section that does not fit leaves the cold start.
  snow::glacier_runoff_state read = glacier_runoff_;
  for (int i = 1; i <= n; ++i) {
    for (std::vector<double>* storage : {&read.ice, &read.firn, &read.snow}) {
      const int code = read_int("subbasin code");
      if (code != i) report_storage_mismatch("subbasin code", i, code);
      double value = std::numeric_limits<double>::quiet_NaN();
      if (std::fscanf(f, "%lf", &value) != 1) {
        report_storage_mismatch("storage value of subbasin " + std::to_string(i), 0, value);
      }
      if (!storage_content::is_state_value(value)) {
        check_finite(value, "the storage value of subbasin " + std::to_string(i));
      }
      (*storage)[static_cast<std::size_t>(i)] = value;
      storage_content::skip_line(f);
    }
  }
  const int tracers = static_cast<int>(read.tracers.size()) - 1;
  if (tracers > 0) {
    const long mark = std::ftell(f);
    const bool older = storage_content::at_section_end(f);
    std::fseek(f, mark, SEEK_SET);
    int stored = -9999;
    if (older) {
      *log << "WARNING: in snow/glacier model: no tracer amounts of the glacier runoff storages in "
           << "storage content file " << path << ": they start empty" << kEnd;
      for (snow::glacier_runoff_state::amounts& m : read.tracers) {
        for (std::vector<double>* storage : {&m.ice, &m.firn, &m.snow}) {
          std::fill(storage->begin(), storage->end(), 0.0);
        }
      }
    } else {
      stored = read_int("number of tracers");
      storage_content::skip_line(f);
      if (stored != tracers) report_storage_mismatch("number of tracers", tracers, stored);
      for (int i = 1; i <= n; ++i) {
        for (int t = 1; t <= tracers; ++t) {
          snow::glacier_runoff_state::amounts& m = read.tracers[static_cast<std::size_t>(t)];
          for (std::vector<double>* storage : {&m.ice, &m.firn, &m.snow}) {
            int code = read_int("subbasin code");
            int tracer = code == -9999 ? -9999 : read_int("tracer index");
            if (tracer == -9999) code = -9999;
            if (code != i) report_storage_mismatch("subbasin code", i, code);
            if (tracer != t) report_storage_mismatch("tracer of subbasin " + std::to_string(i), t, tracer);
            double value = std::numeric_limits<double>::quiet_NaN();
            if (std::fscanf(f, "%lf", &value) != 1) {
              report_storage_mismatch("tracer amount of subbasin " + std::to_string(i), 0, value);
            }
            if (!storage_content::is_state_value(value)) {
              check_finite(value, "the tracer amount of subbasin " + std::to_string(i) + ", tracer " +
                                      std::to_string(t));
            }
            (*storage)[static_cast<std::size_t>(i)] = value;
            storage_content::skip_line(f);
          }
        }
      }
    }
  }
  // A line doubled or left over at the end, or a cut file, does not fit.
  if (!storage_content::at_section_end(f)) {
    ::fatal(*log, kStorageContent, "the section snow_model of ", path,
            " does not end after its last subbasin (a cut or damaged file)");
  }
  glacier_runoff_ = std::move(read);
}

void snow_model::write_storage_content(bool append) {
  if (!storage_file_) return;
  std::string path = *storage_file_;
  prefix_path(default_output_directory, path);
  // With the end of run's writers lent, the section goes into the file they
  // complete at the end.
  stdio_file file = storage_writers_ != nullptr
                        ? storage_writers_->open_section(path)
                        : stdio_file(append ? std::fopen(path.c_str(), "a") : output_file::open(path, "w"));
  if (!file) ::fatal(*log, kStorageOpen, "error opening storage content file ", path);
  std::FILE* f = file.get();
  const int n = subbasin_count_;
  const bool present = !glacier_runoff_.ice.empty();
  const auto value = [&](const std::vector<double>& storage, int i) {
    return present ? storage[static_cast<std::size_t>(i)] : 0.0;
  };
  std::string text = "[snow_model]\n" + printf_string("%d (number of subasins)\n", n);
  // The ice, firn and snow storage of subbasin i, a line each:
  // "<code><value>(<label>Q<storage>_slr<unit>)".
  const auto three_lines = [&](const std::string& code, const std::vector<double>& ice,
                               const std::vector<double>& firn, const std::vector<double>& snow,
                               int i, const char* label, const char* unit) {
    const std::pair<const char*, const std::vector<double>*> storages[] = {
        {"ice", &ice}, {"firn", &firn}, {"snow", &snow}};
    for (const auto& [name, storage] : storages) {
      text += code + storage_content::round_trip(value(*storage, i)) + "(" + label + "Q" + name +
              "_slr" + unit + ")\n";
    }
  };
  for (int i = 1; i <= n; ++i) {
    three_lines(std::to_string(i) + "\t", glacier_runoff_.ice, glacier_runoff_.firn,
                glacier_runoff_.snow, i, "TG code and ", " value");
  }
  const int tracers = present ? static_cast<int>(glacier_runoff_.tracers.size()) - 1 : 0;
  if (tracers > 0) {
    text += printf_string("%d (number of tracers)\n", tracers);
    for (int i = 1; i <= n; ++i) {
      for (int t = 1; t <= tracers; ++t) {
        const snow::glacier_runoff_state::amounts& m = glacier_runoff_.tracers[static_cast<std::size_t>(t)];
        three_lines(std::to_string(i) + "\t" + std::to_string(t) + "\t", m.ice, m.firn, m.snow, i,
                    "TG code, tracer and ", " tracer amount");
      }
    }
  }
  text += "\n";
  const bool written = std::fputs(text.c_str(), f) >= 0;
  if (!close_checked(file) || !written) {
    ::fatal(*log, kStorageOpen, "error writing storage content file ", path);
  }
}

void snow_model::check_storage_value(double value, const std::string& what) {
  double read = std::numeric_limits<double>::quiet_NaN();
  if (storage_in_ == nullptr || std::fscanf(storage_in_, "%lf", &read) != 1) {
    read = std::numeric_limits<double>::quiet_NaN();
  }
  if (!storage_content::values_agree(read, value)) report_storage_mismatch(what, value, read);
}

void snow_model::report_storage_mismatch(const std::string& what, double value,
                                                 double read) {
  ::fatal(*log, kStorageContent, "(snow model) error in storage file content reading ", what,
          ":\nvalue in actual control is:   ", value, "\nbut value in storage file is: ", read,
          "\nRuvel throws...");
}
