// Grid rules of the data assimilation: at each date of the list file the
// target grid of the pool is read from the listed grid file (every process
// takes part in the reading), and, with the split, the new total is shared
// between the liquid and solid snow storages of the own cells (and those of
// the glacierized part of the cells). routing/data_assimilation.h describes
// the rule, the list file and the codes.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/memory_handling.h"
#include "routing/data_assimilation.h"
#include "services/key_value_blocks.h"

namespace {

// Reads the header items of the station and time-series files: three groups
// of four words and a number, then four words and a name.
bool read_station_header(std::istream& in, double (&values)[3], std::string& name) {
  std::string word;
  for (double& v : values) {
    for (int k = 0; k < 4; ++k) in >> word;
    in >> v;
  }
  for (int k = 0; k < 4; ++k) in >> word;
  in >> name;
  return static_cast<bool>(in);
}

}  // namespace

data_assimilation_grid_entity::data_assimilation_grid_entity(const assimilation_rule_setup& setup)
    : data_assimilation_entity(setup) {
  type_word_ = "grid";
  nodata_ = owner_->nodata_value();
  std::string block = rule_text_;
  try {
    rule_text_ = block_body(block);
    read_key_string(rule_text_, "grid-ID", grid_identifier_);
    if (owner_->find_grid(grid_identifier_, false) == 0) {
      fatal(*log_, assimilation::kTargetGrid, assimilation::kBanner, "entity ", grid_identifier_,
            " not available as grid in the actual model configuration", assimilation::kFooter);
    }
    target_index_ = owner_->get_grid(grid_identifier_);
    read_key_string(rule_text_, "listfilename", list_file_name_);
    if (const std::size_t at = rule_text_.find("options"); at != std::string::npos) {
      std::string rest = rule_text_.substr(at);
      const std::string options = block_body(rest);
      std::string word;
      read_key_string(options, "split-into-liquid-and-solid", word);
      split_ = word == "true" ? 1 : 0;
      word.clear();
      read_key_string(options, "weighing-by-glacierized-fraction", word);
      glacier_ = word == "true" ? 1 : 0;
      if (split_ != 0) {
        read_key_double(options, "default-liquid-percentage", liquid_percent_);
        liquid_index_ = fetch("snowstorage_liquid", assimilation::kLiquidSnowGrid, false);
        solid_index_ = fetch("snowstorage_solid", assimilation::kSolidSnowGrid, false);
      }
      if (glacier_ != 0) {
        glacier_total_index_ =
            fetch("TotalSnowStorage_onGlacier", assimilation::kGlacierTotalGrid, true);
        glacier_solid_index_ =
            fetch("SolidSnowStorage_onGlacier", assimilation::kGlacierSolidGrid, true);
        glacier_liquid_index_ =
            fetch("LiquidSnowStorage_onGlacier", assimilation::kGlacierLiquidGrid, true);
        glacier_fraction_index_ = fetch("GlacierizedCells", assimilation::kGlacierTotalGrid, true);
      }
    }
  } catch (const std::out_of_range&) {
    fatal(*log_, assimilation::kRuleError, assimilation::kBanner,
          "grid rule: a required key is missing or a block is not opened with \"{\" in\n",
          setup.rule_text, assimilation::kFooter);
  }

  list_file_.open(list_file_name_);
  if (!list_file_.is_open()) {
    fatal(*log_, assimilation::kFileOpen, assimilation::kBanner, "error opening input list file ",
          list_file_name_, " for grid-type data assimilation in entity ", grid_identifier_,
          assimilation::kFooter);
  }
  std::string title;
  std::getline(list_file_, title);
  read_station_header(list_file_, header_values_, header_name_);
  has_record_ = read_record();
  if (!has_record_) {
    fatal(*log_, assimilation::kRecordDate, assimilation::kBanner, "error reading datetime format in ",
          list_file_name_, " for grid-type data assimilation in entity ", grid_identifier_,
          assimilation::kFooter);
  }
  while (has_record_ && next_value_ < start_value_) has_record_ = read_record();
}

int data_assimilation_grid_entity::fetch(const std::string& identifier, int code, bool glacier_hint) {
  if (owner_->find_grid(identifier, false) == 0) {
    fatal(*log_, code, assimilation::kBanner, "entity ", identifier,
          " not available as grid in the actual model configuration",
          glacier_hint ? "\nset \"weighing-by-glacierized-fraction\" to false when glacier model is inactive "
                       : "",
          assimilation::kFooter);
  }
  return owner_->get_grid(identifier);
}

bool data_assimilation_grid_entity::read_record() {
  int year = 0, month = 0, day = 0, hour = 0;
  std::string name;
  if (!(list_file_ >> year >> month >> day >> hour >> name)) {
    // Only white space left: the records are used up; anything else is a
    // record that cannot be read.
    if (list_file_.eof() && year == 0) return false;
    fatal(*log_, assimilation::kRecordDate, assimilation::kBanner, "error reading datetime format in ",
          list_file_name_, " for grid-type data assimilation in entity ", grid_identifier_,
          assimilation::kFooter);
  }
  take_record_date(year, month, day, hour, "grid-type data assimilation in entity " + grid_identifier_);
  grid_file_name_ = name;
  return true;
}

void data_assimilation_grid_entity::apply(std::int64_t, std::int64_t hour, std::int64_t day,
                                          std::int64_t month, std::int64_t year) {
  if (!due_now(hour, day, month, year)) return;

  // The file is read whole (process 0 reads and hands out the strips) into
  // a grid of the reader's rows, then copied into the rows the pool entry
  // holds: the owner of the target may hold the whole grid or only its
  // strip, so the reader cannot fill the target in place on every process.
  grid_pool_entry& target = grid_pool_[target_index_];
  Matrix values;
  owner_->read_grid(grid_file_name_, values,
                    {.fill_code = target.fill_code, .default_value = target.default_value, .halo = true});
  const int nrows = owner_->rows();
  const int ncols = owner_->cols();
  const bool strip_rows = target.first_row == 0 && target.last_row == 0;
  const std::int64_t r0 = std::max<std::int64_t>({strip_rows ? first_row_ : target.first_row,
                                                  values.first_row(), 1});
  const std::int64_t r1 = std::min<std::int64_t>({strip_rows ? last_row_ : target.last_row,
                                                  values.last_row(), nrows});
  double** grid = target.grid;
  for (std::int64_t r = r0; r <= r1; ++r) {
    if (grid[r] == nullptr || values[r] == nullptr) continue;
    std::copy(values[r] + 1, values[r] + ncols + 1, grid[r] + 1);
  }

  if (split_ != 0) split_cells();
  has_record_ = read_record();
}

void data_assimilation_grid_entity::split_cells() {
  double** T = grid_pool_[target_index_].grid;
  double** L = grid_pool_[liquid_index_].grid;
  double** S = grid_pool_[solid_index_].grid;
  double** Lg = glacier_ != 0 ? grid_pool_[glacier_liquid_index_].grid : nullptr;
  double** Sg = glacier_ != 0 ? grid_pool_[glacier_solid_index_].grid : nullptr;
  double** Tg = glacier_ != 0 ? grid_pool_[glacier_total_index_].grid : nullptr;
  double** G = glacier_ != 0 ? grid_pool_[glacier_fraction_index_].grid : nullptr;
  const double p = liquid_percent_;
  const double nodata = nodata_;
  owner_->process_cells().parallel_for_each([&](int r, int c) {
    const double total = T[r][c];
    // A cell without a new value keeps its snow.
    if (total == nodata) return;
    const assimilation::snow_parts parts = assimilation::split_snow(total, L[r][c], S[r][c], p);
    L[r][c] = parts.liquid;
    S[r][c] = parts.solid;
    if (G == nullptr) return;
    const assimilation::snow_parts on_glacier =
        assimilation::split_snow(total, Lg[r][c], Sg[r][c], p);
    Lg[r][c] = on_glacier.liquid;
    Sg[r][c] = on_glacier.solid;
    Tg[r][c] = total;
    const double g = G[r][c];
    if (g >= 1) {
      L[r][c] = 0;
      S[r][c] = 0;
    } else if (g <= 0) {
      Tg[r][c] = 0;
      Lg[r][c] = 0;
      Sg[r][c] = 0;
    }
  });
}
