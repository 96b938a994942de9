// The data-assimilation module: reads "[data_assimilation]", builds its
// rules and applies them every step; the calendar of the rules and the part
// the two kinds of rules share. The rules themselves are in
// data_assimilation_grid.cpp and data_assimilation_reservoir.cpp; the
// header describes the section, the files and the error codes.
#include "routing/data_assimilation.h"

#include <exception>
#include <string>
#include <utility>

#include "framework/agreed_step.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/time_stamp.h"
#include "framework/version.h"

// ---------------------------------------------------------------------------
// Calendar and snow split

std::optional<std::int64_t> assimilation::time_value(std::int64_t year, std::int64_t month,
                                                     std::int64_t day, std::int64_t hour,
                                                     std::int64_t shift_hours) {
  if (month < 1 || month > 12 || day < 1 || day > modelobject::days_in_month(year, month)) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 24 + hour - shift_hours;
}

assimilation::snow_parts assimilation::split_snow(double total, double liquid, double solid,
                                                  double liquid_percent) {
  if (solid > 0) {
    const double f = liquid / (solid + liquid);
    return {f * total, (1 - f) * total};
  }
  return {total * liquid_percent / 100, total * (100 - liquid_percent) / 100};
}

// ---------------------------------------------------------------------------
// The part every rule shares

data_assimilation_entity::data_assimilation_entity(const assimilation_rule_setup& setup)
    : log_(setup.log),
      owner_(setup.owner),
      rule_text_(setup.rule_text),
      grid_pool_(setup.grid_pool),
      first_row_(setup.first_row),
      last_row_(setup.last_row),
      start_(setup.start),
      min_to_int_end_(setup.min_to_int_end),
      time_step_(setup.time_step) {
  // The start of the run is a model date: always a calendar date.
  start_value_ = time_value_of(start_.year, start_.month, start_.day, start_.hour).value_or(0);
}

data_assimilation_entity::~data_assimilation_entity() = default;

std::optional<std::int64_t> data_assimilation_entity::time_value_of(std::int64_t year,
                                                                    std::int64_t month,
                                                                    std::int64_t day,
                                                                    std::int64_t hour) const {
  // Whole hours between the end of the module's step and the hour of the
  // data; the same for every date, so it moves all of them alike.
  const auto shift = static_cast<std::int64_t>((time_step_ - min_to_int_end_) / 60);
  return assimilation::time_value(year, month, day, hour, shift);
}

void data_assimilation_entity::take_record_date(int year, int month, int day, int hour,
                                                const std::string& rule_name) {
  const std::optional<std::int64_t> value = time_value_of(year, month, day, hour);
  if (!value) {
    fatal(*log_, assimilation::kRecordDate, assimilation::kBanner, "error reading datetime format in ",
          list_file_name_, " for ", rule_name, " (record of ", year, "-", month, "-", day, " ",
          hour, ")", assimilation::kFooter);
  }
  next_year_ = year;
  next_month_ = month;
  next_day_ = day;
  next_hour_ = hour;
  next_value_ = *value;
}

bool data_assimilation_entity::due_now(std::int64_t hour, std::int64_t day, std::int64_t month,
                                       std::int64_t year) {
  current_value_ = time_value_of(year, month, day, hour).value_or(current_value_);
  while (has_record_ && next_value_ < current_value_) {
    *log_ << "WARNING: data assimilation: no step of the run falls on the record of " << next_year_
          << "-" << next_month_ << "-" << next_day_ << " " << next_hour_ << ":00 in "
          << list_file_name_ << "; it is passed over" << DiagStream::kEndEntry;
    has_record_ = read_record();
  }
  return has_record_ && next_value_ == current_value_;
}

// ---------------------------------------------------------------------------
// The module

data_assimilation::data_assimilation(const ModuleContext& context, int& error_code,
                                     const std::vector<reservoir*>* reservoir_list,
                                     const std::vector<std::int64_t>* lake_cells)
    : submodel(context, "data_assimilation", false), lake_cells_(lake_cells) {
  error_code = 0;
  if (stays_off()) return;
  static const std::vector<reservoir*> kNoReservoirs;
  error_code = err::code_of([&] { build(reservoir_list != nullptr ? *reservoir_list : kNoReservoirs); });
}

data_assimilation::~data_assimilation() = default;

void data_assimilation::build(const std::vector<reservoir*>& reservoir_list) {
  *log << "file " << "dataassim" << ", compiled at " << ruvel_version::build_date() << ", "
       << ruvel_version::build_time() << DiagStream::kEndEntry;
  find_decomposition_grids();
  read_value(rule_count_, "number of data-assimilation rules ");

  assimilation_rule_setup setup;
  setup.log = log;
  setup.owner = this;
  setup.grid_pool = grid_pool;
  setup.first_row = first_row;
  setup.last_row = last_row;
  setup.start = start_time;
  setup.min_to_int_end = min_to_int_end;
  setup.time_step = static_cast<int>(time_step);

  for (int k = 1; k <= rule_count_; ++k) {
    // Lines without text between the rules are passed over.
    bool head_found = false;
    auto next_line = [&](std::string& line) {
      bool terminated = false;
      for (;;) {
        if (!control_file.next_line(line, terminated)) return false;
        if (head_found || line.find_first_not_of(" \t\r") != std::string::npos) break;
      }
      head_found = true;
      // A section header inside a rule: the rule was never closed.
      const std::size_t first = line.find_first_not_of(" \t\r");
      return first == std::string::npos || line[first] != '[';
    };
    const std::optional<std::string> text = assimilation::read_rule_text(next_line);
    if (!text) {
      ::fatal(*log, err::kOtherException, assimilation::kBanner, "the control file ends inside data-assimilation rule ",
            k, " of ", rule_count_, " (its braces are not closed)", assimilation::kFooter);
    }
    setup.rule_text = *text;
    if (text->starts_with("grid")) {
      rules_.push_back(std::make_unique<data_assimilation_grid_entity>(setup));
    } else if (text->starts_with("reservoir")) {
      // Without the lake model there are no lake-cell counts to send the
      // ponding storage with, and no level/volume table to set a level by.
      if (lake_cells_ == nullptr || lake_cells_->empty()) {
        ::fatal(*log, assimilation::kReservoirRule, assimilation::kBanner,
              "reservoir rule ", k, ": the level of a reservoir can only be assimilated with the "
              "lake model of the routing switched on (\"[lake_model]\" and a \"lake_codes\" grid): "
              "without it the reservoir has no level/volume table and its lake cells are not known",
              assimilation::kFooter);
      }
      if (ponding_index_ == 0) {
        ponding_index_ = get_grid("ponding_storage");
        lake_codes_index_ = get_grid("lake_codes");
      }
      // The rule lives on process 0, where the routing runs; the others
      // learn of its failure before they wait for process 0 in a step.
      run_agreed(size > 1, [&] {
        if (rank != 0) return;
        rules_.push_back(std::make_unique<data_assimilation_reservoir_entity>(setup, reservoir_list));
      });
    }
  }
  close_control_file();
  set_initialized(1);
}

void data_assimilation::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                     std::int64_t month, std::int64_t year) {
  if (module_switch == 0) return;
  set_current_time(minute, hour, day, month, year);
  for (const auto& rule : rules_) {
    if (rule->type_word() == "grid") rule->apply(minute, hour, day, month, year);
  }
  if (ponding_index_ == 0) return;
  // A record that cannot be read ends the run on every process, not only
  // on process 0.
  run_agreed(size > 1, [&] {
    if (rank != 0) return;
    for (const auto& rule : rules_) {
      if (rule->type_word() == "reservoir") rule->apply(minute, hour, day, month, year);
    }
  });
  if (lake_codes_index_ > 0 && size > 1) {
    MPIScatterCells(ponding_index_, lake_codes_index_, lake_cells_->data());
  }
}

void data_assimilation::release() {
  if (module_switch > 0) rules_.clear();
  modelobject::release();
}

void data_assimilation::init_tracers(int& error_code, int count, const TracerInfo* settings,
                                     statistics_registry* registry, int registry_size) {
  error_code = 0;
  if (module_switch == 0) return;
  submodel::init_tracers(error_code, count, settings, registry, registry_size);
}

void data_assimilation::release_tracers() {
  if (module_switch != 0) submodel::release_tracers();
}
