// Surface routing: its section "[SurfaceRoutingModel]" of the storage content
// file. Each process writes and reads its own part of the flow-time zone
// queues (and, on process 0, the outflows of the linear storages) in its own
// file (the soil model's name: written under the output directory, read from
// the initial-state directory), with round-trip value texts, so write -> read -> write keeps the file
// unchanged. Layout, one item per line with its comment:
//   [SurfaceRoutingModel]
//   N (number of subasins) / n (number of tracers)
//   per tracer t: t (0=runoff, 1...9 = tracers)
//     per subbasin s: s Z (zone s and maxzeit), per zone 1..Z the five fields
//     of the direct-runoff and of the interflow zone, QDd[t][s], QIi[t][s]
//   an empty line, then the next section's header or the end of the file
// The velocity stack (line 6 of the section) is read back from the
// initial-state directory with the storage read code 1: the velocities start
// the next sub-step's velocity iteration (a missing file: a WARNING and 0).
// Codes: 18 the file cannot be written; 71 a stored count or index that
// differs from this run's or lies beyond the int range, or a state value
// that is not finite (named in the FATAL entry).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_file_io.h"
#include "framework/output_file.h"
#include "framework/owned_cells.h"
#include "framework/storage_content_file.h"
#include "framework/stored_numbers.h"
#include "lateral/surface_routing_model.h"

namespace {
constexpr auto kEnd = DiagStream::kEndEntry;
constexpr int kWriteError = 18;
constexpr int kStorageMismatch = 71;
const char kNoZones[] =
    ". This means that the actual model run will not initialize the flow travel time zones for "
    "direct runoff and interflow, as in a run without a storage content file.";
}  // namespace

void surface_routing_model::report_storage_mismatch(const std::string& what, double control,
                                                  double stored) {
  ::fatal(*log, kStorageMismatch, "error in storage file content reading ", what,
          ":\nvalue in actual control is:   ", control, "\nbut value in storage file is: ", stored,
          "\nRuvel throws...");
}

void surface_routing_model::check_storage_value(double expected, const std::string& what) {
  double stored = -9999;
  if (storage_in_ == nullptr || std::fscanf(storage_in_, "%lf", &stored) != 1) stored = -9999;
  const bool differs = stored != 0 ? std::fabs((stored - expected) / stored) > 1e-5 : expected != 0;
  if (differs) report_storage_mismatch(what, expected, stored);
}

void surface_routing_model::read_storage_content(const char* file_name, int read_code) {
  if (module_switch == 0 || file_name == nullptr) return;
  storage_file_name_ = file_name;
  // Only read code 1 starts from a stored section.
  if (read_code != 1) return;
  // The soil model's per-process name, read from the initial-state directory
  // as the soil model reads it.
  std::string path = storage_file_name_;
  prefix_path(initial_state_directory, path);
  if (const std::string why = storage_content::failed_run_message(path); !why.empty()) {
    ::fatal(*log, kStorageMismatch, why);
  }
  stdio_file file(std::fopen(path.c_str(), "rt"));
  if (!file) {
    *log << "WARNING: error opening storage content file " << path << kNoZones << kEnd;
    return;
  }
  if (!storage_content::find_section(file.get(), "SurfaceRoutingModel")) {
    *log << "WARNING: error locking for the section [SurfaceRoutingModel] in " << path << kNoZones
         << kEnd;
    return;
  }
  std::FILE* f = file.get();
  storage_in_ = f;
  struct open_while_read {
    std::FILE*& handle;
    ~open_while_read() { handle = nullptr; }
  } keep{storage_in_};
  // A count or index no int holds is named as the file has it ("%d" would
  // wrap it into another int); a state value is finite.
  auto scan_int = [&](const char* what, int expected) {
    const storage_content::stored_int v = storage_content::scan_stored_int(f);
    if (v.beyond_int()) {
      ::fatal(*log, kStorageMismatch,
              storage_content::beyond_int_message("SurfaceRoutingModel", path, what, v.text));
    }
    if (!v.read()) report_storage_mismatch(what, expected, -9999);
    return v.value;
  };
  auto check_finite = [&](double v, const std::string& what) {
    if (storage_content::is_state_value(v)) return;
    ::fatal(*log, kStorageMismatch, storage_content::not_finite_message("SurfaceRoutingModel", path, what, v));
  };
  auto read_int = [&](const char* what, int expected) {
    const int value = scan_int(what, expected);
    if (value != expected) report_storage_mismatch(what, expected, value);
    storage_content::skip_line(f);
  };
  const int tracers = zones_.tracer_count();
  read_int("number of subbasins", zone_count);
  read_int("number of tracers", tracers);
  for (int t = 0; t <= tracers; ++t) {
    read_int("actual tracers(0=runoff)", t);
    for (int s = 1; s <= zone_count; ++s) {
      const int stored_s = scan_int("actual zone", s);
      if (stored_s != s) report_storage_mismatch("actual zone", s, stored_s);
      const int stored_z = scan_int("maxzeit of actual subbasin", zones_.zone_count(s));
      if (stored_z != zones_.zone_count(s)) {
        report_storage_mismatch("maxzeit of actual subbasin", zones_.zone_count(s), stored_z);
      }
      storage_content::skip_line(f);
      for (int z = 1; z <= zones_.zone_count(s); ++z) {
        for (zoneFZT* queue : {zones_.direct(t, s), zones_.interflow(t, s)}) {
          zoneFZT& q = queue[z];
          const int n = std::fscanf(f, "%lf %lf %lf %lf %lf", &q.n, &q.sx, &q.zonenwert, &q.rel,
                                    &q.RelCellSum);
          if (n != 5) {
            report_storage_mismatch(queue == zones_.direct(t, s)
                                        ? "number of fields for zonal statistics QD"
                                        : "number of fields for zonal statistics QI",
                                    5, n);
          }
          for (double v : {q.n, q.sx, q.zonenwert, q.rel, q.RelCellSum}) {
            if (!storage_content::is_state_value(v)) {
              check_finite(v, std::string("a field of zoneFZT_") + (queue == zones_.direct(t, s) ? "QD" : "QI") +
                                  " of zone " + std::to_string(z) + " of subbasin " + std::to_string(s) +
                                  ", tracer/flow index " + std::to_string(t));
            }
          }
          storage_content::skip_line(f);
        }
      }
      for (runoff_arrays* a : {&runoff_.QDd, &runoff_.QIi}) {
        if (std::fscanf(f, "%lf", &(*a)[t][s]) != 1) {
          report_storage_mismatch(a == &runoff_.QDd ? "QDd" : "QIi", 0, -9999);
        }
        if (!storage_content::is_state_value((*a)[t][s])) {
          check_finite((*a)[t][s], std::string(a == &runoff_.QDd ? "QDd" : "QIi") + "[" +
                                       std::to_string(t) + "][" + std::to_string(s) + "]");
        }
        storage_content::skip_line(f);
      }
    }
  }
  // A line doubled or left over at the end, or a cut file, does not fit.
  if (!storage_content::at_section_end(f)) {
    ::fatal(*log, kStorageMismatch, "the section SurfaceRoutingModel of ", path,
            " does not end after its last record (a cut or damaged file)");
  }
}

void surface_routing_model::write_storage_content(bool append) {
  if (storage_file_name_.empty() || !zones_.allocated()) return;
  // Into the soil model's file under the output directory: one file per
  // process holds every section.
  std::string path = storage_file_name_;
  prefix_path(default_output_directory, path);
  stdio_file file = storage_writers_ != nullptr
                        ? storage_writers_->open_section(path)
                        : stdio_file(append ? std::fopen(path.c_str(), "a") : output_file::open(path, "w"));
  if (!file) {
    ::fatal(*log, kWriteError, "error writing the section [SurfaceRoutingModel] of the storage content file ",
            path);
  }
  std::FILE* f = file.get();
  using storage_content::round_trip;
  const int tracers = zones_.tracer_count();
  std::fprintf(f, "[SurfaceRoutingModel]\n%d (number of subasins)\n%d (number of tracers)\n",
               zone_count, tracers);
  for (int t = 0; t <= tracers; ++t) {
    std::fprintf(f, "%d (0=runoff, 1...9 = tracers)\n", t);
    for (int s = 1; s <= zone_count; ++s) {
      std::fprintf(f, "%d %d (zone %d and maxzeit)\n", s, zones_.zone_count(s), s);
      for (int z = 1; z <= zones_.zone_count(s); ++z) {
        for (const char* kind : {"QD", "QI"}) {
          const zoneFZT& q = kind[1] == 'D' ? zones_.direct(t, s)[z] : zones_.interflow(t, s)[z];
          std::fprintf(f, "%s %s %s %s %s (zoneFZT_%s.n/.sx/.zonenwert/.rel/.RelCellSum)\n",
                       round_trip(q.n).c_str(), round_trip(q.sx).c_str(),
                       round_trip(q.zonenwert).c_str(), round_trip(q.rel).c_str(),
                       round_trip(q.RelCellSum).c_str(), kind);
        }
      }
      std::fprintf(f, "%s (QDd[%d][%d])\n", round_trip(runoff_.QDd[t][s]).c_str(), t, s);
      std::fprintf(f, "%s (QIi[%d][%d])\n", round_trip(runoff_.QIi[t][s]).c_str(), t, s);
    }
  }
  std::fprintf(f, "\n");
  if (!close_checked(file)) {
    ::fatal(*log, kWriteError, "error writing the section [SurfaceRoutingModel] of the storage content file ",
            path);
  }
}

void surface_routing_model::read_velocity_state() {
  std::string path = velocity_stack_.file_name;
  prefix_path(initial_state_directory, path);
  // Every process sees the same directory, so all of them take the same way.
  std::error_code missing;
  if (velocity_stack_.file_name.empty() || !std::filesystem::exists(path, missing)) {
    *log << "WARNING: " << path << " not found: the surface-routing velocities start at 0 (module "
         << name << ")" << kEnd;
    return;
  }
  stack_array read;
  const int levels = std::min(read_stack(velocity_stack_.file_name, read, false), kLevels);
  refuse_not_finite_cells(velocity_stack_.file_name, read.rows(), levels);
  cells_of_process().for_each([&](int r, int c) {
    for (int l = 0; l <= levels; ++l) velocity_[r][c][l] = read[r][c][l];
    velocity_stack_.level0[r][c] = velocity_[r][c][0];
  });
}
