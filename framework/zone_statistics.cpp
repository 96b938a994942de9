#include "framework/zone_statistics.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <numeric>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/sigint_scope.h"

// The steps that the tables of this process handed over in end_step, until
// complete_pending_steps combines them over the processes.
//
// Each step keeps what this process adds to the table's step sums: the values
// written into the records directly (the records minus the plain sums of
// add_value and add_sums; zero on most processes) and the exact sums in the
// packed form of exact_sums. All pending steps travel to process 0 in one
// gather. Process 0 sums the direct values from the last process down to
// process 0 (the order in which the decomposition hands out the cells, as a
// reduction of the records on its own did) and the exact sums bin by bin
// (exact in any order), rounds them once and adds them, as end_step does on
// one process. The sums thus do not depend on the number of processes.
//
// The steps travel sorted by the tables' file names, so that processes whose
// tables ended their steps in another order still combine the same tables;
// process 0 checks the names and sizes of every process's steps against its
// own.
class pending_zone_steps {
 public:
  static pending_zone_steps& instance() {
    static pending_zone_steps pending;
    return pending;
  }
  bool holds(const zone_statistics* table) const {
    return std::any_of(steps_.begin(), steps_.end(), [&](const step& s) { return s.table == table; });
  }
  // A new step of `table`; its doubles are appended to parts() and closed
  // by end_parts.
  std::vector<double>& begin_step(zone_statistics* table, const time_stamp& date, bool row_due) {
    steps_.push_back({table, date, row_due, parts_.size(), parts_.size()});
    return parts_;
  }
  void end_parts() { steps_.back().end = parts_.size(); }
  // Forgets the steps of a table that goes away.
  void drop(const zone_statistics* table) {
    std::erase_if(steps_, [&](const step& s) { return s.table == table; });
    if (steps_.empty()) parts_.clear();
  }
  void complete();

 private:
  struct step {
    zone_statistics* table;
    time_stamp date;
    bool row_due;
    std::size_t begin, end;  // the step's doubles in parts_
  };
  // Where one process's step lies in the gathered doubles.
  struct view {
    std::size_t direct = 0;  // first direct value (zone, three sums each)
    std::size_t direct_count = 0;
    std::size_t packed = 0;  // the packed exact sums
    std::size_t packed_length = 0;
  };
  [[noreturn]] static void mismatch(zone_statistics& table, const std::string& what);

  std::vector<step> steps_;
  std::vector<double> parts_;
  // Process 0's working sums and the packed lists of all processes for one
  // table's step (kept between steps to spare allocations).
  exact_sums work_;
  std::vector<double> lists_;
};

namespace {
// FNV-1a of a file name: a whole number below 2^32, exact as a double.
double name_key(const std::string& name) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<double>(h);
}
}  // namespace

void pending_zone_steps::mismatch(zone_statistics& table, const std::string& what) {
  table.diag_ << "FATAL: the statistics tables of the processes do not match (" << what
              << ", at " << table.file_name_ << ")" << DiagStream::kEndEntry;
  throw err::kExchangeMismatch;
}

void pending_zone_steps::complete() {
  if (steps_.empty()) return;
  // The steps leave the batch before any of them is closed: a table that
  // writes its rows meanwhile finds nothing pending.
  std::vector<step> steps;
  std::vector<double> parts;
  steps.swap(steps_);
  parts.swap(parts_);

  std::vector<std::size_t> order(steps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return steps[a].table->file_name_ < steps[b].table->file_name_;
  });
  // [length, step count, then per step: name key, zone count, its doubles]
  std::vector<double> mine{0.0, static_cast<double>(steps.size())};
  for (std::size_t k : order) {
    const step& s = steps[k];
    mine.push_back(name_key(s.table->file_name_));
    mine.push_back(s.table->zone_count_);
    mine.insert(mine.end(), parts.begin() + static_cast<std::ptrdiff_t>(s.begin),
                parts.begin() + static_cast<std::ptrdiff_t>(s.end));
  }
  mine[0] = static_cast<double>(mine.size());
  const std::vector<double> all = comm::gather_doubles(mine, 0);
  if (comm::rank() != 0) return;

  // Every process's steps, in the order of `order`.
  const int processes = comm::size();
  const std::size_t count = steps.size();
  std::vector<view> views(count * static_cast<std::size_t>(processes));
  zone_statistics& first = *steps[order.front()].table;
  std::size_t at = 0;
  for (int p = 0; p < processes; ++p) {
    if (at + 2 > all.size() || !(all[at] >= 2.0) || at + static_cast<std::size_t>(all[at]) > all.size()) {
      mismatch(first, "process " + std::to_string(p) + " sent no usable steps");
    }
    const std::size_t end = at + static_cast<std::size_t>(all[at]);
    if (all[at + 1] != static_cast<double>(count)) {
      mismatch(first, "process " + std::to_string(p) + " ended " +
                          std::to_string(static_cast<long long>(all[at + 1])) + " steps, process 0 " +
                          std::to_string(count));
    }
    at += 2;
    for (std::size_t k = 0; k < count; ++k) {
      zone_statistics& table = *steps[order[k]].table;
      const auto need = [&](std::size_t n) {
        if (at + n > end) mismatch(table, "process " + std::to_string(p) + " sent a short step");
      };
      need(3);
      if (all[at] != name_key(table.file_name_) || all[at + 1] != table.zone_count_) {
        mismatch(table, "process " + std::to_string(p) + " ended the step of another table");
      }
      view& v = views[k * static_cast<std::size_t>(processes) + static_cast<std::size_t>(p)];
      v.direct_count = static_cast<std::size_t>(all[at + 2]);
      v.direct = at + 3;
      at = v.direct;
      need(4 * v.direct_count + 1);
      at += 4 * v.direct_count;
      v.packed_length = static_cast<std::size_t>(all[at]);
      v.packed = at + 1;
      at = v.packed;
      need(v.packed_length);
      at += v.packed_length;
    }
    if (at != end) mismatch(first, "process " + std::to_string(p) + " sent more than its steps");
  }

  // The steps are closed in the order in which process 0's tables ended them.
  std::vector<std::size_t> position(count);
  for (std::size_t k = 0; k < count; ++k) position[order[k]] = k;
  std::vector<zone_statistics::step_terms> sums;
  for (std::size_t i = 0; i < count; ++i) {
    const step& s = steps[i];
    zone_statistics& table = *s.table;
    const std::size_t zones = static_cast<std::size_t>(table.zone_count_) + 1;
    const view* v = &views[position[i] * static_cast<std::size_t>(processes)];
    sums.assign(zones, zone_statistics::step_terms{});
    for (int p = processes - 1; p >= 0; --p) {
      const view& w = v[p];
      for (std::size_t d = 0; d < w.direct_count; ++d) {
        const double* r = all.data() + w.direct + 4 * d;
        const auto zone = static_cast<std::size_t>(r[0]);
        if (!(r[0] >= 0.0) || zone >= zones) mismatch(table, "a zone outside the table");
        sums[zone].weight_sum += r[1];
        sums[zone].value_sum += r[2];
        sums[zone].effective_weight += r[3];
      }
    }
    const std::size_t sum_count = 3 * zones;
    lists_.clear();
    for (int p = 0; p < processes; ++p) {
      const double* list = all.data() + v[p].packed;
      if (!exact_sums::well_formed(list, v[p].packed_length, sum_count)) {
        mismatch(table, "bad exact sums");
      }
      lists_.insert(lists_.end(), list, list + v[p].packed_length);
    }
    if (work_.size() < sum_count) work_.reset(sum_count);
    work_.clear();
    work_.unpack_sum_of(lists_);
    for (std::size_t j = 0; j < sum_count; ++j) {
      if (!work_.touched(j)) continue;
      zone_statistics::step_terms& z = sums[j / 3];
      (j % 3 == 0 ? z.weight_sum : j % 3 == 1 ? z.value_sum : z.effective_weight) += work_.total(j);
    }
    table.complete_step(sums, s.date, s.row_due);
  }
}

void zone_statistics::complete_pending_steps() { pending_zone_steps::instance().complete(); }

namespace {
// The tables of this process in the order of their construction (tables are
// built, stepped and deleted by the driver's thread only).
std::vector<zone_statistics*>& live_tables() {
  static std::vector<zone_statistics*> tables;
  return tables;
}
}  // namespace

void zone_statistics::mark_steps_complete() {
  for (zone_statistics* table : live_tables()) {
    table->completed_rows_ = table->row_count_;
    table->completed_values_in_row_ = table->values_in_row_;
  }
}

void zone_statistics::write_completed_rows() {
  for (zone_statistics* table : live_tables()) {
    if (!table->active() || table->rank_ != 0) continue;
    // Rows of the failing step (and steps pending between processes) are
    // dropped; a table that cannot be written (an error code, or an
    // allocation that fails) does not keep the others from being written.
    if (table->row_count_ > table->completed_rows_) {
      table->row_count_ = table->completed_rows_;
      table->values_in_row_ = table->completed_values_in_row_;
    }
    try {
      table->write_buffered_rows();
    } catch (...) {
    }
  }
}

zone_statistics::zone_statistics(int& error_code, DiagStream& diag, statistics_registry* registry,
                               int registry_size, const double* const* weight_grid,
                               int grid_rows, int grid_columns, zone_stat_record* zone_records,
                               int zone_count, int statistic_code, int decimals,
                               std::string& file_name, const std::string& output_directory,
                               int output_list_length, const std::int32_t* output_list,
                               bool minute_flag)
    : diag_(diag) {
  live_tables().push_back(this);
  (void)registry;
  (void)registry_size;
  error_code = 0;
  rank_ = diag.process_number();
  if (statistic_code <= 1000) {
    kind_ = -1;
    valid_ = true;
    return;
  }

  weight_grid_ = weight_grid;
  grid_rows_ = grid_rows;
  grid_columns_ = grid_columns;
  zone_count_ = std::max(0, zone_count);
  kind_ = statistic_code / 1000;
  interval_ = statistic_code % 1000;
  decimals_ = decimals;
  records_ = zone_records;
  list_length_ = output_list == nullptr ? 0 : std::clamp(output_list_length, 0, zone_count_);
  output_list_ = output_list;
  minute_flag_ = minute_flag;
  step_counter_ = 0;

  // A relative name is placed in the output directory, without a separator.
  if (!output_directory.empty() && !file_name.starts_with('/') && !file_name.starts_with('~')) {
    file_name = output_directory + file_name;
  }
  file_name_ = file_name;
  output_directory_ = output_directory;

  // The list map: the zone index of every output-list entry. The list must
  // name existing zones of this table in the order of the zone records, so
  // that the zone columns of a row follow the header. Only the tables of the
  // listed zones (kinds 5 and 6) take it: the other tables do not depend on
  // the list, so a list of subbasins does not stop the tables over other
  // zones (elevation bands, say).
  if (list_length_ > 0 && list_columns()) {
    list_map_.assign(static_cast<std::size_t>(list_length_) + 1, 0);
    int previous = 0;
    for (int i = 1; i <= list_length_; ++i) {
      int found = 0;
      for (int j = previous + 1; j <= zone_count_; ++j) {
        if (static_cast<std::int64_t>(records_[j].zone_code) == output_list_[i]) {
          found = j;
          break;
        }
      }
      if (found == 0) {
        diag_ << "\n\n ------ error ------\n\n there is a code in the output list which no zone "
                 "exists for ("
              << output_list_[i] << ")" << DiagStream::kEndEntry;
        error_code = 1;
        valid_ = false;
        return;
      }
      list_map_[static_cast<std::size_t>(i)] = found;
      previous = found;
    }
  }

  if (kind_ == 1 || kind_ == 3) {
    value_count_ = 2;
  } else if (zone_columns()) {
    value_count_ = zone_count_ + 1;
  } else {
    value_count_ = list_length_ + 1;
  }
  row_capacity_ = std::max<std::int64_t>(1, kRowBufferBytes / (value_count_ * 8 + 32));

  try {
    // The row buffer grows with the rows stored (begin_row), so that a run
    // that writes few rows per file keeps little memory per table.
    row_dates_.clear();
    row_values_.clear();
    const std::size_t array_size = static_cast<std::size_t>(value_count_) + 1;
    latest_values_.assign(array_size, 0.0);
    coupling_sums_.assign(array_size, 0.0);
    area_shares_.assign(array_size, 0.0);
    zone_codes_.assign(array_size, 0);
    if (interval_ >= 2) {
      const std::size_t n1 = static_cast<std::size_t>(zone_count_) + 1;
      interval_value_sums_.assign(n1, 0.0);
      interval_weight_sums_.assign(n1, 0.0);
      interval_effective_weights_.assign(n1, 0.0);
    }
  } catch (const std::bad_alloc&) {
    diag_ << "FATAL: no free memory in zonalstatistik::zonalstatistik " << DiagStream::kEndEntry;
    error_code = 1;
    valid_ = false;
    return;
  }
  row_count_ = 0;
  last_row_ = time_stamp{};
  step_sums_.reset(zone_count_);
  plain_sums_.assign(static_cast<std::size_t>(zone_count_) + 1, step_terms{});
  clear_step_sums();
  valid_ = true;
}

zone_statistics::~zone_statistics() {
  std::erase(live_tables(), this);
  pending_zone_steps::instance().drop(this);
  if (file_ != nullptr) std::fclose(file_);
}

void zone_statistics::open_file(const char* mode) {
  // A new table replaces a link of its name; its rows are appended to it.
  file_ = mode[0] == 'w' ? output_file::open(file_name_, mode) : std::fopen(file_name_.c_str(), mode);
  if (file_ == nullptr) {
    const int reason = errno;
    diag_ << "FATAL: error opening \n" << file_name_ << DiagStream::kEndEntry;
    log_output_file_reason(diag_, file_name_, reason);
    throw err::kStatisticsOpen;
  }
}

void zone_statistics::close_file() {
  if (file_ == nullptr) return;
  const bool write_failed = std::ferror(file_) != 0;
  const bool close_failed = std::fclose(file_) != 0;
  file_ = nullptr;
  if (write_failed || close_failed) {
    diag_ << "FATAL: cannot close " << file_name_ << DiagStream::kEndEntry;
    throw err::kStatisticsClose;
  }
}

void zone_statistics::write_text(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file_);
}

void zone_statistics::clear_step_sums() {
  step_sums_.clear();
  std::fill(plain_sums_.begin(), plain_sums_.end(), step_terms{});
  if (records_ == nullptr) return;
  for (int j = 0; j <= zone_count_; ++j) {
    records_[j].weight_sum = 0.0;
    records_[j].value_sum = 0.0;
    records_[j].effective_weight = 0.0;
  }
}

void zone_statistics::add_interval_sums(int first) {
  for (int j = first; j <= zone_count_; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    records_[j].value_sum += interval_value_sums_[i];
    if (averaging()) {
      records_[j].weight_sum += interval_weight_sums_[i];
      records_[j].effective_weight += interval_effective_weights_[i];
    }
  }
}

void zone_statistics::copy_interval_sums() {
  for (int j = 0; j <= zone_count_; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    interval_value_sums_[i] = records_[j].value_sum;
    interval_weight_sums_[i] = records_[j].weight_sum;
    interval_effective_weights_[i] = records_[j].effective_weight;
  }
}

void zone_statistics::clear_interval_sums() {
  std::fill(interval_value_sums_.begin(), interval_value_sums_.end(), 0.0);
  std::fill(interval_weight_sums_.begin(), interval_weight_sums_.end(), 0.0);
  std::fill(interval_effective_weights_.begin(), interval_effective_weights_.end(), 0.0);
}

void zone_statistics::begin_row(std::int64_t year, std::int64_t month, std::int64_t day,
                               std::int64_t hour, std::int64_t minute) {
  ++row_count_;
  const std::size_t rows = static_cast<std::size_t>(row_count_);
  if (rows > row_dates_.size()) {
    // Room for twice the rows, up to the buffer's capacity; the rows are
    // written when it is full, so it never needs more.
    const std::size_t grown =
        std::min<std::size_t>(static_cast<std::size_t>(row_capacity_), std::max<std::size_t>(16, 2 * rows));
    try {
      row_dates_.resize(grown);
      row_values_.resize(grown * static_cast<std::size_t>(value_count_), 0.0);
    } catch (const std::bad_alloc&) {
      --row_count_;
      diag_ << "FATAL: no free memory for the rows of " << file_name_ << DiagStream::kEndEntry;
      write_rows();
      throw err::kMemory;
    }
  }
  last_row_ = time_stamp::from_date(year, month, day, hour, minute);
  row_dates_[rows - 1] = last_row_;
  values_in_row_ = 0;
}

void zone_statistics::store_value(double value) {
  ++values_in_row_;
  row_value(row_count_, values_in_row_) = value;
  latest_values_[static_cast<std::size_t>(values_in_row_)] = value;
}

void zone_statistics::add_value(int row, int column, int zone, double value, double weight) {
  if (!active() || zone < 0 || zone > zone_count_) return;
  // Every cell goes into the zone's exact sums on its own, so that a row
  // split between processes gives the same sums as a whole one.
  const step_terms terms = cell_terms(row, column, value, weight);
  add_plain(zone, terms);
  step_sums_.add_cell(row, zone, terms.weight_sum, terms.value_sum, terms.effective_weight);
}

void zone_statistics::reset_step() {
  if (!active()) return;
  next_step_begun_ = true;
  ++step_counter_;
  clear_step_sums();
}

void zone_statistics::remove_plain_sums() {
  for (int j = 0; j <= zone_count_; ++j) {
    step_terms& plain = plain_sums_[static_cast<std::size_t>(j)];
    records_[j].weight_sum -= plain.weight_sum;
    records_[j].value_sum -= plain.value_sum;
    records_[j].effective_weight -= plain.effective_weight;
    plain = step_terms{};
  }
}

void zone_statistics::settle_step_sums() {
  // Without values written directly, a record minus the plain sums is 0
  // exactly, and the record becomes the exact sum.
  remove_plain_sums();
  step_sums_.add_into(records_, false);
}

void zone_statistics::defer_step(const time_stamp& date, bool row_due) {
  pending_zone_steps& pending = pending_zone_steps::instance();
  next_step_begun_ = false;
  std::vector<double>& parts = pending.begin_step(this, date, row_due);
  // The values written into the records directly: zone and three sums for
  // every zone where they are not all 0.
  const std::size_t direct_count_at = parts.size();
  parts.push_back(0.0);
  std::size_t direct = 0;
  remove_plain_sums();
  for (int j = 0; j <= zone_count_; ++j) {
    const zone_stat_record& record = records_[j];
    if (record.weight_sum != 0.0 || record.value_sum != 0.0 || record.effective_weight != 0.0) {
      parts.insert(parts.end(), {static_cast<double>(j), record.weight_sum, record.value_sum,
                                 record.effective_weight});
      ++direct;
    }
  }
  parts[direct_count_at] = static_cast<double>(direct);
  const std::size_t length_at = parts.size();
  parts.push_back(0.0);
  step_sums_.append_packed(parts);
  parts[length_at] = static_cast<double>(parts.size() - length_at - 1);
  step_sums_.clear();
  pending.end_parts();
}

void zone_statistics::complete_step(const std::vector<step_terms>& sums, const time_stamp& date,
                                    bool row_due) {
  auto put = [this](const std::vector<step_terms>& from) {
    for (int j = 0; j <= zone_count_; ++j) {
      const step_terms& s = from[static_cast<std::size_t>(j)];
      records_[j].weight_sum = s.weight_sum;
      records_[j].value_sum = s.value_sum;
      records_[j].effective_weight = s.effective_weight;
    }
  };
  // When the table began its next step meanwhile, the records already hold
  // sums of that step (its cells added before this step was completed):
  // they are put back afterwards.
  std::vector<step_terms> next;
  if (next_step_begun_) {
    for (int j = 0; j <= zone_count_; ++j) {
      next.push_back({records_[j].weight_sum, records_[j].value_sum, records_[j].effective_weight});
    }
  }
  put(sums);
  close_step(date, row_due);
  if (next_step_begun_) put(next);
}

void zone_statistics::end_step(std::int64_t year, std::int64_t month, std::int64_t day,
                              std::int64_t hour, std::int64_t minute, int reduce) {
  if (!active()) return;
  const time_stamp date = time_stamp::from_date(year, month, day, hour, minute);
  const bool row_due = step_counter_ == interval_;
  if (row_due) step_counter_ = 0;
  pending_zone_steps& pending = pending_zone_steps::instance();
  // A table's steps are closed in order: a step still pending goes first.
  if (pending.holds(this)) pending.complete();
  if (reduce > 0 && comm::size() > 1) {
    defer_step(date, row_due);
    return;
  }
  // One process (or sums that need no reduction): the step closes now.
  settle_step_sums();
  if (rank_ == 0) close_step(date, row_due);
}

void zone_statistics::close_step(const time_stamp& date, bool row_due) {
  if (interval_ >= 2) add_interval_sums(0);
  if (row_due) begin_row(date.year, date.month, date.day, date.hour, date.minute);

  double value_total = 0.0;
  double weight_total = 0.0;
  double effective_total = 0.0;
  for (int j = 1; j <= zone_count_; ++j) {
    const zone_stat_record& record = records_[j];
    last_mean_ = zone_mean(record);
    if (row_due) {
      if (zone_columns()) {
        store_value(last_mean_);
      } else if (list_columns() && values_in_row_ < list_length_ &&
                 list_map_[static_cast<std::size_t>(values_in_row_) + 1] == j) {
        store_value(last_mean_);
      }
    }
    value_total += record.value_sum;
    weight_total += record.weight_sum;
    effective_total += record.effective_weight;
  }
  double total = 0.0;
  if (effective_total > 0.0) {
    total = value_total / effective_total;
  } else if (weight_total > 0.0) {
    total = kNoData;  // cells were added, but all with cell weight 0
  }

  if (interval_ >= 2) copy_interval_sums();
  if (!row_due) return;
  store_value(total);
  if (interval_ >= 2) clear_interval_sums();
  if (row_count_ >= row_capacity_) write_rows();
}

void zone_statistics::write_rows() {
  if (!active()) return;
  // Rows of steps still pending are formed first (collective then).
  pending_zone_steps& pending = pending_zone_steps::instance();
  if (pending.holds(this)) pending.complete();
  write_buffered_rows();
}

void zone_statistics::write_buffered_rows() {
  if (row_count_ == 0) return;
  ctrl_c_rearm_scope guard;
  diag_ << "write " << file_name_;
  open_file("a+");
  std::string text;
  for (std::int64_t r = 1; r <= row_count_; ++r) {
    const time_stamp& date = row_dates_[static_cast<std::size_t>(r - 1)];
    text += printf_string("%2ld\t%2ld\t%2ld\t%2ld", static_cast<long>(date.year),
                                static_cast<long>(date.month), static_cast<long>(date.day),
                                static_cast<long>(date.hour));
    if (minute_flag_) text += printf_string("\t%2ld", static_cast<long>(date.minute));
    for (std::int64_t i = 1; i <= values_in_row_; ++i) {
      append_value(text, row_value(r, i), decimals_);
    }
    text += '\n';
  }
  write_text(text);
  close_file();
  diag_ << "(" << static_cast<std::int64_t>((values_in_row_ + 4) * row_count_ * 8) << " of "
        << static_cast<std::int64_t>(kRowBufferBytes) << " buffer-bytes)" << DiagStream::kEndEntry;
  row_count_ = 0;
  completed_rows_ = 0;
  values_in_row_ = 0;
}

statistics_registry_entry zone_statistics::registry_entry() const {
  statistics_registry_entry entry;
  entry.date = last_row_;
  entry.value_count = value_count_;
  entry.values = const_cast<double*>(latest_values_.data());
  entry.coupling_sums = const_cast<double*>(coupling_sums_.data());
  entry.area_shares = const_cast<double*>(area_shares_.data());
  entry.name = name_.c_str();
  entry.zone_codes = const_cast<std::int64_t*>(zone_codes_.data());
  return entry;
}

std::string zone_statistics::header_zone_line() const {
  std::string line = minute_flag_ ? "YY\tMM\tDD\tHH\tmm" : "YY\tMM\tDD\tHH";
  for (int c = 1; c <= zone_column_count(); ++c) {
    line += printf_string("\t\"%.0lf\"", records_[zone_of_column(c)].zone_code);
  }
  return line;
}

std::string zone_statistics::header_share_line(const double* shares, bool from_records) {
  std::string line = minute_flag_ ? "--\t--\t--\t--\t--" : "--\t--\t--\t--";
  for (int c = 1; c <= zone_column_count(); ++c) {
    const int zone = zone_of_column(c);
    double share = 0.0;
    if (from_records) {
      share = records_[zone].area_share;
    } else if (shares != nullptr) {
      share = shares[zone];
    }
    line += printf_string("\t%.7lf", share);
    area_shares_[static_cast<std::size_t>(c)] = share;
  }
  return line;
}

int zone_statistics::write_header(const std::string& name, const std::string& module,
                                 statistics_registry* registry, int registry_size) {
  if (!active() || rank_ != 0) return -1;
  open_file("w");

  // The name goes into the name buffer before the entry points to it.
  name_ = name + "_submodel:" + module;
  const int index = enter_statistics_entry(registry, registry_size, registry_entry());

  const int columns = zone_column_count();
  std::string text = header_zone_line() + "\ttot_average\n";
  for (int c = 1; c <= columns; ++c) {
    const std::size_t i = static_cast<std::size_t>(c);
    latest_values_[i] = 0.0;
    coupling_sums_[i] = 0.0;
    zone_codes_[i] = static_cast<std::int64_t>(records_[zone_of_column(c)].zone_code);
  }
  text += name_ + "\n";
  text += header_share_line(nullptr, true);
  const std::size_t total = static_cast<std::size_t>(columns) + 1;
  latest_values_[total] = 0.0;
  coupling_sums_[total] = 0.0;
  zone_codes_[total] = 0;
  area_shares_[total] = 1.0;
  text += "\t1.0000\n";
  write_text(text);
  close_file();
  return index;
}

void zone_statistics::release() {
  if (kind_ <= 0 || released_) return;
  if (valid_) {
    pending_zone_steps& pending = pending_zone_steps::instance();
    if (pending.holds(this)) pending.complete();
  }
  if (valid_ && row_count_ > 0) write_rows();
  released_ = true;
  // The row buffer and the working sums go; the small arrays that registry
  // entries point to stay until the table is destroyed.
  std::vector<time_stamp>().swap(row_dates_);
  std::vector<double>().swap(row_values_);
  std::vector<std::int32_t>().swap(list_map_);
  std::vector<double>().swap(interval_value_sums_);
  std::vector<double>().swap(interval_weight_sums_);
  std::vector<double>().swap(interval_effective_weights_);
  row_count_ = 0;
}
