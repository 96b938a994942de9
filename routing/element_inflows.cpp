// Inflows and abstractions of a routing element: the set-up of ZL and AL
// items, the inflow tables read once per step, and the abstractions taken
// from TG's outflow.
#include <algorithm>
#include <cstdint>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "parameters/text_cursor.h"
#include "routing/routing_element.h"
#include "services/timeseries_table.h"

namespace {

// Codes handed to fatal. kInflowPosition serves every failure while positioning a table: the start
// row, the start date and the number of columns.
constexpr int kInflowOpen = 37;
constexpr int kInflowPosition = 38;
constexpr int kInflowDate = 36;
constexpr int kInflowEnd = 39;

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// A value of an inflow table: missing values (<= -9998) count as 0.
double inflow_value(const timeseries_table& table, int column) {
  const double v = table.value(column);
  return v <= -9998 ? 0.0 : v;
}

// Years up to 999 count from 1900, so a row with year 95 is dated 1995 and compares equal to a
// four-digit start or step date.
time_stamp row_date_of(const timeseries_table& table) {
  std::int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
  table.row_date(y, mo, d, h, mi);
  if (y <= 999) y += 1900;
  return time_stamp::from_date(y, mo, d, h, mi);
}

// A read error counts as the end, so loops that advance a table stop on it too instead of running
// on.
bool at_end(const timeseries_table& table) {
  return table.state() == timeseries_table::kPastEnd ||
         table.state() == timeseries_table::kReadError;
}

}  // namespace

// Defaulted here, where timeseries_table is a complete type, because destroying the owned table
// needs its definition.
routing_inflow::routing_inflow() = default;
routing_inflow::~routing_inflow() = default;
routing_inflow::routing_inflow(routing_inflow&&) noexcept = default;
routing_inflow& routing_inflow::operator=(routing_inflow&&) noexcept = default;

// Channels are numbered OL, SUMTRIB, then inflows: with 3 OL and 1 SUMTRIB, channel 6 is inflow k
// = 2. An extern inflow leaves with its table standing on the start date's row, which the first
// read_inflows call expects.
void routing_element::set_inflow(int channel, int inflow_number, int modus,
                              const std::string& file_name, int start_row, double constant_value,
                              int start_column, const time_stamp& start) {
  const int k = channel - counts_.ol - counts_.sumtrib;
  if (k < 1 || k > counts_.inflows) {
    ::fatal(*log, err::kControlFileEntry, "routing: subbasin ", tg_code_, ": inflow channel ",
            channel, " is not among its ", counts_.inflows, " inflow channels");
  }
  routing_inflow& z = inflows_[at(k)];
  z.number = inflow_number;
  z.modus = modus;
  z.values.assign(at(tracer_count_) + 1, 0.0);
  // A constant fills only the water value; its tracers stay 0. Inflows that are not extern own no
  // table, which is why read_inflows skips them.
  if (modus == kInflowConstant) z.values[0] = constant_value;
  if (modus != kInflowExtern) return;

  z.file = file_name;
  z.table = std::make_unique<timeseries_table>();
  timeseries_table& table = *z.table;
  table.open(file_name, kInflowTableBytes, log);
  if (table.state() == timeseries_table::kCannotOpen || table.state() == timeseries_table::kReadError) {
    ::fatal(*log, kInflowOpen, "error opening ", file_name, " for inflow ", k);
  }
  // To the row before start_row, then forward to the start date.
  table.set_row(-1);
  std::int64_t reached = 0;
  // Makes start_row - 1 advances: for start_row 3 it passes two rows, and the date search below
  // begins with the third. A start_row of 1 or less skips nothing.
  for (std::int64_t r = 1; r < start_row; ++r) {
    table.next_row();
    if (at_end(table)) {
      ::fatal(*log, kInflowPosition, "error searching in ", file_name, " for row ", start_row,
              "\nactual reached row: ", reached);
    }
    reached = r;
  }
  // Only an exactly equal date ends the search, so a table that steps over the start date runs to
  // its end and fails.
  for (;;) {
    table.next_row();
    if (at_end(table)) {
      ::fatal(*log, kInflowPosition, "starting date ", start.day, ".", start.month, ".",
              start.year, ", ", start.hour, ":", start.minute, " h in ", file_name,
              " not found (", "search started at row ", start_row, ")");
    }
    if (row_date_of(table) == start) break;
  }
  // The values come from value columns 0..T; the start column is checked
  // as given.
  if (table.value_columns() < static_cast<std::int64_t>(start_column) + tracer_count_ - 4 ||
      table.value_columns() < tracer_count_ + 1) {
    ::fatal(*log, kInflowPosition, "there is not the required number of columns in ", file_name,
            " for reading ZL[", k, "] and the follwoing ", tracer_count_,
            " tracer values starting from column ", start_column);
  }
  z.row_date = row_date_of(table);
  for (int t = 0; t <= tracer_count_; ++t) z.values[at(t)] = inflow_value(table, t);
}

// Each call uses up one row of every extern table, so it must run exactly once per step and in
// date order; a second call for the same date would meet the next row and fail the date check.
void routing_element::read_inflows(routing_nodes& nodes, const time_stamp& date) {
  for (int k = 1; k <= counts_.inflows; ++k) {
    routing_inflow& z = inflows_[at(k)];
    if (z.modus != kInflowExtern) continue;
    timeseries_table& table = *z.table;
    // Tested before reading because the previous step has already advanced the table. Running off
    // the end after the last needed row therefore does no harm; only a further step fails.
    if (at_end(table)) {
      ::fatal(*log, kInflowEnd, "error reading from ", z.file, " (or from its buffer) for inflow ",
              z.number, "\nreached end of file!");
    }
    const time_stamp row = row_date_of(table);
    if (!(row == date)) {
      ::fatal(*log, kInflowDate, "error comparing dates in ", z.file, ":\n     read: ", row.year,
              ".", row.month, ".", row.day, ", ", row.hour, ":", row.minute,
              " h,\nshould be: ", date.year, ".", date.month, ".", date.day, ", ", date.hour,
              ":", date.minute, " h.\n");
    }
    z.row_date = row;
    // The node follows the inflow's own number, not its position k: with 20 subbasins, inflow
    // number 3 feeds node 23.
    const int node = subbasin_count_ + z.number;
    for (int t = 0; t <= tracer_count_; ++t) {
      z.values[at(t)] = inflow_value(table, t);
      if (t > 0) nodes.node_flow[at(t)][at(node)] = z.values[at(t)];
    }
    const channel_record& ch = channels_[at(counts_.ol + counts_.sumtrib + k)];
    // values[0] keeps the table's m3/s, while the node takes mm per step over the inflow channel's
    // catchment.
    nodes.node_flow[0][at(node)] = m3s_to_mm(z.values[0], ch.catchment_area, step_minutes_);
    table.next_row();
  }
}

void routing_element::SetAblaufModus(const std::string&, int item, text_cursor& description,
                                  const time_stamp& start) {
  const int k = item - counts_.ol - counts_.sumtrib - counts_.inflows;
  if (k < 1 || k > counts_.abstractions) {
    ::fatal(*log, err::kControlFileEntry, "routing: subbasin ", tg_code_, ": abstraction item ",
            item, " is not among its ", counts_.abstractions, " abstractions");
  }
  // The search starts at the cursor, and the advanced cursor is handed back at the end, so a
  // following call finds the next AL item rather than this one again.
  const std::string_view rest = description.rest();
  const std::size_t found = rest.find("AL");
  text_cursor cursor(found == std::string_view::npos ? std::string_view{} : rest.substr(found + 2));
  int number = 0;
  if (found == std::string_view::npos || !cursor.read_int(number)) {
    ::fatal(*log, err::kControlFileEntry, "error reading the number of abstraction item ", item,
            " of subbasin ", tg_code_);
  }
  abstractions_[at(k)].read_modus(number, cursor, start);
  description = cursor;
}

void routing_element::read_abstraction_rules(const std::string& control_file) {
  for (int j = 1; j <= counts_.abstractions; ++j) {
    abstraction& a = abstractions_[at(j)];
    a.read_rules(control_file);
    // Only a reservoir of the element evaluates such a rule.
    if (a.modus() == abstraction_modus::intern_with_rule_from_reservoir && counts_.reservoirs == 0) {
      *log << "WARNING: abstraction " << a.number() << " of subbasin " << tg_code_
           << " takes water from a reservoir, but its routing description has none: it "
              "abstracts nothing"
           << DiagStream::kEndEntry;
    }
  }
}

void routing_element::flush_outputs() {
  for (int j = 1; j <= counts_.abstractions; ++j) abstractions_[at(j)].flush_output(1);
  for (int m = 1; m <= counts_.reservoirs; ++m) reservoirs_[at(m)].flush_output(1);
}

// Computes the abstractions in description order, all against the same offer L. Without reservoirs
// they reduce TG's flow here; with reservoirs the flow stays untouched and pass_reservoirs takes
// abstraction_total_ from the last reservoir. The total is reset before the early return so that
// no earlier step's value is booked there.
void routing_element::take_abstractions(bool init, const time_stamp& date) {
  abstraction_total_ = 0;
  if (counts_.abstractions == 0) return;
  const int R = index_of(tg_code_);
  const int O = subintervals_;
  auto& flow = nodes_->node_flow;
  auto& sub = nodes_->node_flow_sub;
  const double A = area_factor_ != 0 ? tg_area_ / area_factor_ : 0.0;
  // With reservoirs the abstractions draw on the last one's volume.
  const bool from_reservoir = counts_.reservoirs > 0;
  const reservoir* last = from_reservoir ? &reservoirs_[at(counts_.reservoirs)] : nullptr;
  // pass_reservoirs withdraws this irrigation volume from the same reservoir, so it is deducted
  // before the rest is offered. For example, 40000 m3 less 4000 m3 over a 60-minute step offers 10
  // m3/s, then converted to mm.
  const double Vi = reservoir_irrigation_volume(init);
  const double L = from_reservoir
                       ? m3s_to_mm((last->volume() - Vi) / step_minutes_ / 60, A, step_minutes_)
                       : flow[0][at(R)];
  offered_outflow_ = L;
  for (int j = 1; j <= counts_.abstractions; ++j) {
    abstraction& a = abstractions_[at(j)];
    // Left to pass_reservoirs, which hands these to the last reservoir's balance and passes on the
    // result.
    if (a.modus() == abstraction_modus::intern_with_rule_from_reservoir) continue;
    const double Z = a.compute_abstraction(*nodes_, abstraction_total_, L, date);
    transfer_[0] = mm_to_m3s(Z, A, step_minutes_);
    for (int t = 1; t <= tracer_count_; ++t) {
      transfer_[at(t)] = from_reservoir ? last->concentration(t) : flow[at(t)][at(R)];
    }
    std::copy(transfer_.begin(), transfer_.end(), a.values().begin());
    if (!init) a.append_output_row(date, transfer_);
    if (!from_reservoir) {
      flow[0][at(R)] -= Z;
      // Every sub-interval loses the full Z, not Z / O, because each holds a rate in mm per whole
      // step.
      for (int l = 1; l <= O; ++l) sub[0][at(l)][at(R)] -= Z;
    }
    // Only these two kinds feed an inflow node here. The node receives m3/s, not mm over this
    // element's area.
    if (a.modus() == abstraction_modus::intern || a.modus() == abstraction_modus::intern_with_rule) {
      const int k = subbasin_count_ + a.number();
      if (a.number() < 1 || at(k) >= flow[0].size()) {
        ::fatal(*log, err::kOtherException, "routing: abstraction ", a.number(), " of subbasin ",
                tg_code_, " feeds no inflow node");
      }
      for (int l = 1; l <= O; ++l) {
        sub[0][at(l)][at(k)] = transfer_[0];
        for (int t = 1; t <= tracer_count_; ++t) sub[at(t)][at(l)][at(k)] = flow[at(t)][at(R)];
      }
      flow[0][at(k)] = transfer_[0];
    }
  }
}
