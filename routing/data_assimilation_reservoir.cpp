// Reservoir rules of the data assimilation (process 0): at each date of the
// observation file the reservoir's level is set to the observed level and
// its volume to the volume of that level in the lake's level/volume table;
// the reservoir writes the new ponding storage of its lake cells and books
// the volume added in its table (Assim). Files in
// the "ruvel" layout are read as items, files in the "zelt" layout line by
// line in fixed columns. routing/data_assimilation.h describes both.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/diag_stream.h"
#include "routing/data_assimilation.h"
#include "routing/reservoir.h"
#include "services/key_value_blocks.h"

namespace {

// The decimal integer in columns first..last (counted from 1) of a line:
// leading blanks allowed, reading stops at the first other character.
// nullopt when the columns hold no digit.
std::optional<int> column_integer(const std::string& line, std::size_t first, std::size_t last) {
  std::size_t i = first - 1;
  const std::size_t end = std::min(last, line.size());
  while (i < end && line[i] == ' ') ++i;
  int value = 0;
  bool digits = false;
  for (; i < end && std::isdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
    value = value * 10 + (line[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

data_assimilation_reservoir_entity::data_assimilation_reservoir_entity(
    const assimilation_rule_setup& setup, const std::vector<reservoir*>& reservoir_list)
    : data_assimilation_entity(setup) {
  type_word_ = "reservoir";
  std::string block = rule_text_;
  try {
    rule_text_ = block_body(block);
    read_key_int(rule_text_, "lake-ID", lake_id_);
    for (reservoir* sp : reservoir_list) {
      if (sp != nullptr && sp->code() == lake_id_) {
        reservoir_ = sp;
        break;
      }
    }
    if (reservoir_ == nullptr) {
      fail(assimilation::kReservoirRule,
           "reservoir " + std::to_string(lake_id_) +
               " as defined for data assimilation not found in the actual model configuration");
    }
    read_key_double(rule_text_, "AverageWaterTable", average_water_table_);
    read_key_string(rule_text_, "listfilename", list_file_name_);
    nodata_ = owner_->nodata_value();
    if (const std::size_t at = rule_text_.find("options"); at != std::string::npos) {
      std::string rest = rule_text_.substr(at);
      const std::string options = block_body(rest);
      format_ = "ruvel";
      read_key_string(options, "format", format_);
      if (format_.find("ruvel") == std::string::npos && format_.find("zelt") == std::string::npos) {
        fail(assimilation::kReservoirRule,
             "for reservoir " + std::to_string(lake_id_) + ": format " + format_ + "not defined ");
      }
      read_key_int(options, "skiprows", skip_count_);
    }
  } catch (const std::out_of_range&) {
    fail(assimilation::kRuleError,
         "reservoir rule: a required key is missing or a block is not opened with \"{\" in\n" +
             setup.rule_text);
  }
  zelt_ = format_.find("zelt") != std::string::npos;
  if (skip_count_ < 0) skip_count_ = 0;

  list_file_.open(list_file_name_);
  if (!list_file_.is_open()) {
    fail(assimilation::kFileOpen, "error opening input list file " + list_file_name_ +
                                      " for reservoir-type data assimilation for reservoir " +
                                      std::to_string(lake_id_));
  }
  if (zelt_) {
    std::getline(list_file_, header_text_);
    std::string dropped;
    std::getline(list_file_, dropped);
    std::getline(list_file_, dropped);
    line_number_ = 3;
  } else {
    std::string title;
    std::getline(list_file_, title);
    std::string word;
    for (double& v : header_values_) {
      for (int k = 0; k < 4; ++k) list_file_ >> word;
      list_file_ >> v;
    }
    for (int k = 0; k < 4; ++k) list_file_ >> word;
    list_file_ >> header_text_;
  }
  has_record_ = read_record();
  if (!has_record_) {
    fail(assimilation::kRecordDate, "error reading datetime format in " + list_file_name_ +
                                        " for reservoir-type data assimilation for reservoir " +
                                        std::to_string(lake_id_));
  }
  // One progress dot for every month of the records passed over on the way
  // to the start of the run.
  while (has_record_ && next_value_ < start_value_) {
    has_record_ = read_record();
    if (has_record_ && next_month_ != month_reported_) {
      *log_ << ".";
      month_reported_ = next_month_;
    }
  }
  *log_ << DiagStream::kEndEntry;
}

void data_assimilation_reservoir_entity::fail(int code, const std::string& text) const {
  fatal(*log_, code, assimilation::kBanner, text, assimilation::kFooter);
}

bool data_assimilation_reservoir_entity::read_record() {
  if (zelt_) return read_zelt_record();
  int year = 0, month = 0, day = 0, hour = 0;
  double level = 0;
  if (!(list_file_ >> year >> month >> day >> hour >> level)) {
    if (list_file_.eof() && year == 0) return false;
    fail(assimilation::kRecordDate, "error reading datetime format in " + list_file_name_ +
                                        " for reservoir-type data assimilation for reservoir " +
                                        std::to_string(lake_id_));
  }
  take_record_date(year, month, day, hour,
                   "reservoir-type data assimilation for reservoir " + std::to_string(lake_id_));
  observed_level_ = level;
  return true;
}

bool data_assimilation_reservoir_entity::read_zelt_record() {
  std::string line;
  if (!std::getline(list_file_, line)) return false;
  ++line_number_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A blank line ends the records.
  if (blank(line)) return false;
  // The date lies in columns 23 to 35, the level in 40 to 49; a line must
  // reach the level.
  if (line.size() < 40) {
    fail(assimilation::kRuleError,
         "line " + std::to_string(line_number_) + " of " + list_file_name_ + " (reservoir " +
             std::to_string(lake_id_) + ") holds " + std::to_string(line.size()) +
             " characters: a record needs its date in columns 23 to 35 and its level in columns 40 to 49");
  }
  const std::optional<int> year = column_integer(line, 23, 26);
  const std::optional<int> month = column_integer(line, 28, 29);
  const std::optional<int> day = column_integer(line, 31, 32);
  const std::optional<int> hour = column_integer(line, 34, 35);
  if (!year || !month || !day || !hour) {
    fail(assimilation::kRecordDate, "error reading datetime format in " + list_file_name_ +
                                        " (line " + std::to_string(line_number_) +
                                        ") for reservoir-type data assimilation for reservoir " +
                                        std::to_string(lake_id_));
  }
  const std::string level_text = line.substr(39, 10);
  char* end = nullptr;
  const double level = std::strtod(level_text.c_str(), &end);
  if (end == level_text.c_str()) {
    fail(assimilation::kRuleError, "line " + std::to_string(line_number_) + " of " + list_file_name_ +
                                       " (reservoir " + std::to_string(lake_id_) +
                                       "): no water level in columns 40 to 49");
  }
  take_record_date(*year, *month, *day, *hour,
                   "reservoir-type data assimilation for reservoir " + std::to_string(lake_id_));
  record_text_ = line;
  observed_level_ = level;
  return true;
}

void data_assimilation_reservoir_entity::skip_lines() {
  for (int k = 0; k < skip_count_; ++k) {
    if (!list_file_.ignore(std::numeric_limits<std::streamsize>::max(), '\n')) return;
    if (zelt_) ++line_number_;
  }
}

void data_assimilation_reservoir_entity::apply(std::int64_t, std::int64_t hour, std::int64_t day,
                                               std::int64_t month, std::int64_t year) {
  if (!due_now(hour, day, month, year)) return;
  if (observed_level_ > nodata_) {
    reservoir_->assimilate(reservoir_->volume_from_level(observed_level_), observed_level_);
  }
  skip_lines();
  has_record_ = read_record();
}
