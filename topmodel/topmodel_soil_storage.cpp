// The "[soil_model]" section of the storage content file
// (topmodel_soil.h): the parameter table as the model uses it, for a
// check against the control file, then per subbasin the flow-time zone
// records and the outflow of the direct-runoff storage, then the mean
// saturation deficit and the delayed baseflow per subbasin after the last
// step, then an empty line. A section that ends after the last QD line
// (its empty line, then the next section's header or the end of the file)
// was written by an older version: it is read with a WARNING, and the run
// starts from the set-up's values; a section that ends in any other way
// (cut inside the last rows, a line lost or doubled) is refused (71).
// Values are written
// in their shortest round-trip form, so that write, read and write again
// give the same text and a warm start reads back exactly the saved state.
//
// File: "<name>_<rank>" of "name of the storage content file ", written
// under DefaultOutputDirectory and read from InitialStateDirectory.
// Throws 18 (file not writable), 64 (not readable), 71 (section missing or
// not matching, with the label of the value, or a state value that is not
// finite).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/memory_handling.h"
#include "framework/output_file.h"
#include "framework/storage_content_file.h"
#include "framework/stored_numbers.h"
#include "topmodel/topmodel_soil.h"

namespace {

std::string exact(double value) { return storage_content::round_trip(value); }

// Labels of the rows after the subbasins: the mean saturation deficit and
// the delayed baseflow at the end of the run.
const char* const kMeanDeficitLabel = "(SDmean:\tmean saturation deficit at the end of the run)";
const char* const kDelayedBaseflowLabel = "(QBB:\tdelayed baseflow at the end of the run)";

struct table_row {
  const std::vector<double>* values;
  const char* label;  // label of the mismatch message
  const char* text;   // text behind the values
};

}  // namespace

std::string topmodel_soil::storage_file_path(const std::string& directory) const {
  std::string path = storage_content::per_process_name(storage_file_name_, rank);
  prefix_path(directory, path);
  return path;
}

void topmodel_soil::write_storage_content(bool create) {
  const int N = zones_.zone_count;
  const std::string path = storage_file_path(default_output_directory);
  std::string text = "[soil_model]\n";
  text += std::to_string(N) + " (number of subasins)\n";
  for (int j = 1; j <= N; ++j) text += exact(sub_.code[static_cast<std::size_t>(j)]) + "\t";
  text += "(code)\n";
  const table_row rows[11] = {
      {&sub_.m, "m", "(m:\trecession constant)\n"},
      {&sub_.Tkorr, "Tkorr", "(Tkorr:\ttransmissivity scaling for saturated zone)\n"},
      {&sub_.Kkorr, "Kkorr", "(Kkorr:\ttransmissivity scaling for unsaturated zone)\n"},
      {&sub_.k_ELS_QD, "k_ELS_QD", "(k_ELS_QD:\trecession constant surface flow)\n"},
      {&sub_.SHmax, "SD_QI_lim", "(SD_QI_lim:\tmaximum interflow storage capacity)\n"},
      {&sub_.k_ELS_QI, "k_ELS_QI", "(k_ELS_QI:\trecession constant interflow)\n"},
      {&sub_.SUZini, "anffuell", "(anffuell:\tinitial interflow storage content)\n"},
      {&sub_.SDini, "anfdefi", "(anfdefi:\tinitial saturation deficit)\n"},
      {&sub_.Pgrenz, "Pgrenz",
       "(Pgrenz:\tthreshold precipitation intensity for starting macropore flow)\n"},
      {&sub_.Rrueck, "rueck", "(rueck:\treinfiltrating fraction of infiltration excess)\n"},
      {&sub_.QDsnow, "SR_Anteil", "(SR_Anteil:\tsurface runoff fraction of snowmelt)\n"}};
  for (const table_row& row : rows) {
    for (int j = 1; j <= N; ++j) text += exact((*row.values)[static_cast<std::size_t>(j)]) + "\t";
    text += row.text;
  }
  for (int j = 1; j <= N; ++j) {
    const int maxz = fzt_.zone_count(j);
    text += std::to_string(j) + " " + std::to_string(maxz) + " (zone " + std::to_string(j) +
            " and maxzeit)\n";
    const zoneFZT* zones = fzt_.direct(0, j);
    for (int k = 1; k <= maxz; ++k) {
      text += exact(zones[k].n) + " " + exact(zones[k].sx) + " " + exact(zones[k].zonenwert) + " " +
              exact(zones[k].rel) + " " + exact(zones[k].RelCellSum) +
              " (zoneFZT.n/.sx/.zonenwert/.rel/.RelCellSum)\n";
    }
    text += exact(sub_.QD[static_cast<std::size_t>(j)]) + " (QD[" + std::to_string(j) + "])\n";
  }
  // The per-subbasin state of the baseflow after the last step; a reader
  // that stops after the last QD line reads the file as before.
  for (int j = 1; j <= N; ++j) text += exact(sub_.SDmean[static_cast<std::size_t>(j)]) + "\t";
  text += kMeanDeficitLabel;
  text += "\n";
  for (int j = 1; j <= N; ++j) text += exact(sub_.QBB[static_cast<std::size_t>(j)]) + "\t";
  text += kDelayedBaseflowLabel;
  text += "\n";
  text += "\n";
  // The end of run lends the begun flag of the file: the first writer
  // creates it, later ones append.
  std::FILE* file = nullptr;
  stdio_file lent;
  if (storage_writers_ != nullptr) {
    lent = storage_writers_->open_section(path);
    file = lent.get();
  } else {
    file = create ? output_file::open(path, "w") : std::fopen(path.c_str(), "a");
  }
  if (file == nullptr) write_error(path, 0);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  bool closed = true;
  if (storage_writers_ != nullptr) {
    closed = close_checked(lent);
  } else {
    closed = std::fclose(file) == 0;
  }
  if (!written || !closed) write_error(path, 1);
}

void topmodel_soil::report_storage_mismatch(const std::string& label, double control_value,
                                                double stored_value) {
  ::fatal(*log, topmodel_err::kStorageMismatch, "error in storage file content reading ", label,
          ":\nvalue in actual control is:   ", control_value,
          "\nbut value in storage file is: ", stored_value, "\nRuvel throws...");
}

void topmodel_soil::check_storage_value(double v, double s, const std::string& label) {
  if (std::isnan(s)) return;
  if (!storage_content::values_agree(s, v)) report_storage_mismatch(label, v, s);
}

void topmodel_soil::read_storage_content() {
  const std::string path = storage_file_path(initial_state_directory);
  if (const std::string why = storage_content::failed_run_message(path); !why.empty()) {
    ::fatal(*log, topmodel_err::kStorageMismatch, why);
  }
  std::ifstream in(path);
  if (!in) {
    ::fatal(*log, topmodel_err::kStorageFileOpen, "error opening storage content file ", path);
  }
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.find("soil_model") != std::string::npos) {
      found = true;
      break;
    }
  }
  if (!found) {
    ::fatal(*log, topmodel_err::kStorageMismatch, "error locking for the section soil_model in ",
            path);
  }
  // A line split into its leading numbers (a word that is not a number
  // ends them).
  auto leading_numbers = [](const std::string& text, std::size_t wanted) {
    std::vector<double> values;
    std::istringstream words(text);
    std::string word;
    while (values.size() < wanted && words >> word) {
      double value = 0;
      const char* first = word.data();
      const auto result = std::from_chars(first, first + word.size(), value);
      if (result.ec != std::errc() || result.ptr != first + word.size()) {
        // "nan" and "-nan" read as not-a-number, which passes the check.
        if (word.find("nan") != std::string::npos) {
          values.push_back(std::nan(""));
          continue;
        }
        break;
      }
      values.push_back(value);
    }
    return values;
  };
  // The next line's leading numbers.
  auto numbers = [&](std::size_t wanted) {
    if (!std::getline(in, line)) return std::vector<double>{};
    return leading_numbers(line, wanted);
  };
  // A state value a run wrote is finite.
  const auto check_finite = [&](double value, const std::string& what) {
    if (storage_content::is_state_value(value)) return;
    ::fatal(*log, topmodel_err::kStorageMismatch,
            storage_content::not_finite_message("soil_model", path, what, value));
  };
  const int N = zones_.zone_count;
  const std::size_t n = static_cast<std::size_t>(N);
  std::vector<double> v = numbers(1);
  const double stored_count = v.empty() ? std::nan("") : v[0];
  if (v.empty() || stored_count != N) report_storage_mismatch("number of subbasins", N, stored_count);
  v = numbers(n);
  for (int j = 1; j <= N; ++j) {
    const double code = zones_.records[static_cast<std::size_t>(j)].zone_code;
    const double s = static_cast<std::size_t>(j) <= v.size() ? v[static_cast<std::size_t>(j) - 1] : std::nan("");
    if (s != code) report_storage_mismatch("subbasin code", code, s);
  }
  const std::pair<const std::vector<double>*, const char*> rows[11] = {
      {&sub_.m, "m"},           {&sub_.Tkorr, "Tkorr"},       {&sub_.Kkorr, "Kkorr"},
      {&sub_.k_ELS_QD, "k_ELS_QD"}, {&sub_.SHmax, "SD_QI_lim"}, {&sub_.k_ELS_QI, "k_ELS_QI"},
      {&sub_.SUZini, "anffuell"}, {&sub_.SDini, "anfdefi"},    {&sub_.Pgrenz, "Pgrenz"},
      {&sub_.Rrueck, "rueck"},    {&sub_.QDsnow, "SR_Anteil"}};
  for (const auto& [values, label] : rows) {
    v = numbers(n);
    if (v.size() < n) report_storage_mismatch(std::string("number of values of ") + label, N, static_cast<double>(v.size()));
    for (int j = 1; j <= N; ++j) {
      check_storage_value((*values)[static_cast<std::size_t>(j)], v[static_cast<std::size_t>(j) - 1], label);
    }
  }
  for (int j = 1; j <= N; ++j) {
    v = numbers(2);
    const double zone = v.size() > 0 ? v[0] : std::nan("");
    const double maxz = v.size() > 1 ? v[1] : std::nan("");
    if (zone != j) report_storage_mismatch("actual zone", j, zone);
    const int count = fzt_.zone_count(j);
    if (maxz != count) report_storage_mismatch("maxzeit of actual subbasin", count, maxz);
    zoneFZT* zones = fzt_.direct(0, j);
    for (int k = 1; k <= count; ++k) {
      v = numbers(5);
      if (v.size() < 5) {
        report_storage_mismatch("number of fields for zonal statistics QD", 5,
                                static_cast<double>(v.size()));
      }
      for (std::size_t f = 0; f < 5; ++f) {
        if (!storage_content::is_state_value(v[f])) {
          check_finite(v[f], "a field of zoneFZT of zone " + std::to_string(k) + " of subbasin " +
                                 std::to_string(j));
        }
      }
      zones[k].n = v[0];
      zones[k].sx = v[1];
      zones[k].zonenwert = v[2];
      zones[k].rel = v[3];
      zones[k].RelCellSum = v[4];
    }
    v = numbers(1);
    if (v.empty()) report_storage_mismatch("QD", sub_.QD[static_cast<std::size_t>(j)], std::nan(""));
    if (!storage_content::is_state_value(v[0])) check_finite(v[0], "QD[" + std::to_string(j) + "]");
    sub_.QD[static_cast<std::size_t>(j)] = v[0];
  }
  // The mean deficits and delayed baseflows follow, then the section's
  // empty line and the next section's header or the end of the file. A
  // section that ends right after the last QD line (its empty line, then the
  // next header or the end of the file) is a file of an older version: it
  // leaves the values of the set-up (the mean of the deficit grid read,
  // QBBini) with a WARNING. Anything else that does not end that way (a cut
  // file, a line lost or doubled) does not fit.
  const auto blank = [](const std::string& text) {
    return text.find_first_not_of(" \t\r") == std::string::npos;
  };
  const auto section_end = [&]() {
    if (!std::getline(in, line) || !blank(line)) return false;
    if (!std::getline(in, line)) return in.eof();
    return line.rfind('[', 0) == 0;
  };
  const auto cut = [&]() {
    ::fatal(*log, topmodel_err::kStorageMismatch, "the section soil_model of ", path,
            " does not end after its rows of the mean deficit and the delayed baseflow "
            "(a cut or damaged file)");
  };
  const std::pair<std::vector<double>*, const char*> carried[2] = {
      {&sub_.SDmean, kMeanDeficitLabel}, {&sub_.QBB, kDelayedBaseflowLabel}};
  const std::istream::pos_type after_qd = in.tellg();
  if (section_end()) {
    for (const auto& row : carried) {
      *log << "WARNING: the section soil_model of " << path << " holds no row " << row.second
           << ": the run starts from the value of a cold start" << DiagStream::kEndEntry;
    }
  } else {
    in.clear();
    in.seekg(after_qd);
    for (const auto& [values, label] : carried) {
      if (!std::getline(in, line) || line.find(label) == std::string::npos) cut();
      v = leading_numbers(line, n);
      if (v.size() < n) {
        report_storage_mismatch(std::string("number of values of ") + label, N,
                                static_cast<double>(v.size()));
      }
      for (int j = 1; j <= N; ++j) {
        const double value = v[static_cast<std::size_t>(j) - 1];
        if (!storage_content::is_state_value(value)) {
          check_finite(value, std::string("the value of subbasin ") + std::to_string(j) + " in the row " + label);
        }
        (*values)[static_cast<std::size_t>(j)] = value;
      }
    }
    if (!section_end()) cut();
  }
  // The baseflow of the mean deficit read (the step forms it again).
  for (int j = 1; j <= N; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    sub_.QB[i] = sub_.T0[i] * std::exp(-sub_.SDmean[i] / sub_.m[i]);
  }
}
