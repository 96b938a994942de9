// The soil model's section "[unsatzon_model]" of the storage content file:
// the runoff in transit in every flow-travel-time zone and the outflows of
// the two linear storages per subbasin, with the runoff-concentration
// parameters of the run that wrote them (checked on reading).
//
// Section, line by line (N subbasins, T tracers, Z(j) zones of subbasin j;
// the text after the values is a comment the reader skips):
//   [unsatzon_model]
//   N (number of subasins)
//   code_1<TAB> ... code_N<TAB>(code)
//   kelsqd_1 ... (kelsqd in min)            and the lines of kelsqi, the
//   channel density, the reciprocal of kelsqlat, the baseflow reduction
//   factor and the snow runoff fraction
//   T (number of tracers)
//   per tracer index i = 0..T: "i (0=runoff, ...)", then per subbasin j
//   "j Z(j) (zone j and maxzeit)", per zone k = 1..Z(j) the five fields of
//   the direct-runoff and of the interflow zone record, then QDd[i][j] and
//   QIi[i][j]
//   an empty line, then the next section's header or the end of the file
// The state values are written as the shortest text that reads back to the
// same double, so a warm start continues with exactly the written state.
//
// Reads the file "<InitialStateDirectory><name>_<process>", writes
// "<DefaultOutputDirectory><name>_<process>".
// Throws 64 (file not opened for reading or writing) and 71 (section not
// found, a stored parameter, subbasin, tracer or zone count that does not
// fit this run, a count beyond the int range or a state value that is not
// finite).
#include <cstdio>
#include <limits>
#include <string>

#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"
#include "framework/stored_numbers.h"
#include "soil/richards_soil_model.h"

namespace {

constexpr int kStorageOpen = 64;
constexpr int kStorageContent = 71;

void put(std::FILE* f, const std::string& text) { std::fputs(text.c_str(), f); }

std::string zone_line(const zoneFZT& z, const char* what) {
  using storage_content::round_trip;
  return round_trip(z.n) + " " + round_trip(z.sx) + " " + round_trip(z.zonenwert) + " " +
         round_trip(z.rel) + " " + round_trip(z.RelCellSum) + " (zoneFZT_" + what +
         ".n/.sx/.zonenwert/.rel/.RelCellSum)\n";
}

}  // namespace

std::string richards_soil_model::storage_write_path() const {
  std::string path = settings_.storage_file_name;
  prefix_path(default_output_directory, path);
  return path;
}

void richards_soil_model::write_storage_content(bool append) {
  const std::string path = storage_write_path();
  // With the end of run's writers lent, the section goes into the file they
  // complete at the end.
  stdio_file file = storage_writers_ != nullptr
                        ? storage_writers_->open_section(path)
                        : stdio_file(append ? std::fopen(path.c_str(), "a") : output_file::open(path, "w"));
  if (!file) ::fatal(*log, kStorageOpen, "error opening storage content file ", path);
  std::FILE* f = file.get();
  const int n = zones_.zone_count;
  put(f, "[unsatzon_model]\n");
  put(f, printf_string("%d (number of subasins)\n", n));
  for (int j = 1; j <= n; ++j) put(f, printf_string("%.0f\t", static_cast<double>(settings_.code[j])));
  put(f, "(code)\n");
  const auto parameter_line = [&](const std::vector<double>& values, const char* comment) {
    for (int j = 1; j <= n; ++j) put(f, printf_string("%g ", values[static_cast<std::size_t>(j)]));
    put(f, comment);
  };
  parameter_line(settings_.kelsqd, "(kelsqd in min)\n");
  parameter_line(settings_.kelsqi, "(kelsqi in min)\n");
  parameter_line(settings_.channel_density, "(drainage density)\n");
  parameter_line(settings_.kelsqlat,
                 "(inverse recession constant for baseflow [needed when using no groundwater "
                 "model])\n");
  parameter_line(settings_.baseflow_reduction,
                 "(max. baseflow [needed when using no groundwater model])\n");
  parameter_line(settings_.snow_runoff_fraction, "(surface runoff fraction of snowmelt)\n");
  put(f, printf_string("%d (number of tracers)\n", tracer_count));
  for (int i = 0; i <= tracer_count; ++i) {
    put(f, printf_string("%d (0=runoff, 1...9 = tracers)\n", i));
    for (int j = 1; j <= n; ++j) {
      const int zones = flow_zones_.zone_count(j);
      put(f, printf_string("%d %d (zone %d and maxzeit)\n", j, zones, j));
      const zoneFZT* direct = flow_zones_.direct(i, j);
      const zoneFZT* interflow = flow_zones_.interflow(i, j);
      for (int k = 1; k <= zones; ++k) {
        put(f, zone_line(direct[k], "QD"));
        put(f, zone_line(interflow[k], "QI"));
      }
      put(f, storage_content::round_trip(runoff_.QDd[i][j]) + printf_string(" (QDd[%d][%d])\n", i, j));
      put(f, storage_content::round_trip(runoff_.QIi[i][j]) + printf_string(" (QIi[%d][%d])\n", i, j));
    }
  }
  put(f, "\n");
  if (!close_checked(file)) ::fatal(*log, kStorageOpen, "error writing storage content file ", path);
}

void richards_soil_model::read_storage_content() {
  std::string path = settings_.storage_file_name;
  prefix_path(initial_state_directory, path);
  if (const std::string why = storage_content::failed_run_message(path); !why.empty()) {
    ::fatal(*log, kStorageContent, why);
  }
  stdio_file file(std::fopen(path.c_str(), "rt"));
  if (!file) ::fatal(*log, kStorageOpen, "error opening storage content file ", path);
  if (!storage_content::find_section(file.get(), "unsatzon_model")) {
    ::fatal(*log, kStorageContent, "error locking for the section [unsatzon_model] in ", path);
  }
  storage_in_ = file.get();
  std::FILE* f = storage_in_;
  // A count, code or index no int holds is named as the file has it: "%d"
  // would wrap it into another int.
  const auto read_int = [&](const std::string& what) {
    const storage_content::stored_int v = storage_content::scan_stored_int(f);
    if (v.beyond_int()) {
      storage_in_ = nullptr;
      ::fatal(*log, kStorageContent,
              storage_content::beyond_int_message("unsatzon_model", path, what, v.text));
    }
    return v.read() ? v.value : -9999;
  };
  // A state value a run wrote is finite.
  const auto check_finite = [&](double v, const std::string& what) {
    if (storage_content::is_state_value(v)) return;
    storage_in_ = nullptr;
    ::fatal(*log, kStorageContent, storage_content::not_finite_message("unsatzon_model", path, what, v));
  };
  const int n = zones_.zone_count;
  const int stored_n = read_int("number of subasins");
  storage_content::skip_line(f);
  if (stored_n != n) report_storage_mismatch("number of subbasins", n, stored_n);
  for (int j = 1; j <= n; ++j) {
    const int code = read_int("the code of subbasin " + std::to_string(j));
    if (code != settings_.code[j]) report_storage_mismatch("subbasin code", settings_.code[j], code);
  }
  storage_content::skip_line(f);
  const auto check_line = [&](const std::vector<double>& values, const char* label) {
    for (int j = 1; j <= n; ++j) check_storage_value(values[static_cast<std::size_t>(j)], label);
    storage_content::skip_line(f);
  };
  check_line(settings_.kelsqd, "m");
  check_line(settings_.kelsqi, "kelsqi");
  check_line(settings_.channel_density, "flussdichte");
  check_line(settings_.kelsqlat, "kelsqlat");
  check_line(settings_.baseflow_reduction, "Q0");
  check_line(settings_.snow_runoff_fraction, "SR_Anteil");
  const int tracers = read_int("number of tracers");
  storage_content::skip_line(f);
  if (tracers != tracer_count) report_storage_mismatch("number of tracers", tracer_count, tracers);
  const auto read_zone = [&](zoneFZT& z, const char* label, const char* kind, int i, int j, int k) {
    const int items = std::fscanf(f, "%lf %lf %lf %lf %lf", &z.n, &z.sx, &z.zonenwert, &z.rel,
                                  &z.RelCellSum);
    if (items != 5) report_storage_mismatch(label, 5, items < 0 ? 0 : items);
    for (double v : {z.n, z.sx, z.zonenwert, z.rel, z.RelCellSum}) {
      if (!storage_content::is_state_value(v)) {
        check_finite(v, printf_string("a field of zoneFZT_%s of zone %d of subbasin %d, tracer/flow index %d",
                                      kind, k, j, i));
      }
    }
    storage_content::skip_line(f);
  };
  const auto read_value = [&](double& v, const char* what, int i, int j) {
    if (std::fscanf(f, "%lf", &v) != 1) {
      report_storage_mismatch("number of fields for storage outflows", 1, 0);
    }
    if (!storage_content::is_state_value(v)) check_finite(v, printf_string("%s[%d][%d]", what, i, j));
    storage_content::skip_line(f);
  };
  for (int i = 0; i <= tracer_count; ++i) {
    const int index = read_int("tracer index");
    storage_content::skip_line(f);
    if (index != i) report_storage_mismatch("actual tracers(0=runoff)", i, index);
    for (int j = 1; j <= n; ++j) {
      const int subbasin = read_int("subbasin index");
      const int zones = read_int("zone count (maxzeit) of subbasin " + std::to_string(j));
      if (subbasin != j) report_storage_mismatch("actual zone", j, subbasin);
      if (zones != flow_zones_.zone_count(j)) {
        report_storage_mismatch("maxzeit of actual subbasin", flow_zones_.zone_count(j), zones);
      }
      storage_content::skip_line(f);
      zoneFZT* direct = flow_zones_.direct(i, j);
      zoneFZT* interflow = flow_zones_.interflow(i, j);
      for (int k = 1; k <= zones; ++k) {
        read_zone(direct[k], "number of fields for zonal statistics QD", "QD", i, j, k);
        read_zone(interflow[k], "number of fields for zonal statistics QI", "QI", i, j, k);
      }
      read_value(runoff_.QDd[i][j], "QDd", i, j);
      read_value(runoff_.QIi[i][j], "QIi", i, j);
    }
  }
  storage_in_ = nullptr;
  // A line doubled or left over at the end, or a cut file, does not fit.
  if (!storage_content::at_section_end(f)) {
    ::fatal(*log, kStorageContent, "the section unsatzon_model of ", path,
            " does not end after its last record (a cut or damaged file)");
  }
}

void richards_soil_model::check_storage_value(double control, const std::string& label) {
  // A value that cannot be read compares as not-a-number and so never fits.
  double stored = std::numeric_limits<double>::quiet_NaN();
  if (storage_in_ == nullptr || std::fscanf(storage_in_, "%lf", &stored) != 1) {
    stored = std::numeric_limits<double>::quiet_NaN();
  }
  if (!storage_content::values_agree(stored, control)) {
    report_storage_mismatch(label, control, stored);
  }
}

void richards_soil_model::report_storage_mismatch(const std::string& label, double control,
                                                   double stored) {
  storage_in_ = nullptr;
  ::fatal(*log, kStorageContent, "error in storage file content reading ", label,
          ":\nvalue in actual control is:   ", control, "\nbut value in storage file is: ", stored,
          "\nRuvel throws...");
}
