// Routing element: construction, area shares, wiring, the operations of the
// parts not built yet, and release. The water-level/discharge tables are in
// routing/wq_table.cpp, the step in routing/channel_translation.cpp.
#include "routing/routing_element.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>
#include <stdexcept>

#include "framework/error_codes.h"
#include "services/timeseries_table.h"

// Ends the run through fatal, which throws, so callers need no handling for a return.
void routing_part_not_built(DiagStream& log, std::string_view what) {
  fatal(log, err::kControlFileEntry, "the routing part ", std::string(what),
        " is asked for, but this program has no such part yet");
}

// Replaces all contents. Every dimension has one entry more than its count, because numbering
// starts at 1: 2 tracers, 4 sub-intervals and 10 nodes give a node_flow_sub of 3 x 5 x 11 zeros.
// The queues start empty, one per tracer and node.
void routing_nodes::resize(int tracer_count, int subintervals, int node_count) {
  const auto T = static_cast<std::size_t>(tracer_count) + 1;
  const auto N = static_cast<std::size_t>(node_count) + 1;
  node_flow.assign(T, std::vector<double>(N, 0.0));
  node_flow_sub.assign(T, std::vector<std::vector<double>>(static_cast<std::size_t>(subintervals) + 1,
                                                           std::vector<double>(N, 0.0)));
  channel_queue.assign(T, std::vector<std::vector<double>>(N));
}

// Copies the settings, checks them, sizes the arrays and only then sets up abstractions and
// reservoirs, which need the checked values. The base class gets an empty context when the module
// pointer is null, so that the null case can be refused inside the try block.
routing_element::routing_element(const routing_element_context& context)
    : modelobject(context.module != nullptr ? *context.module : ModuleContext{}) {
  try {
    if (context.module == nullptr) throw std::invalid_argument("routing element without module settings");
    adopt_run_settings(*context.module);
    set_module_name("routingmodel");
    // A negative count is taken as no tracers, which keeps the first array dimension at 1 or more.
    tracer_count_ = std::max(0, context.tracer_count);
    tracers_ = context.tracers;
    readgrids_ = context.readgrids;
    lake_switch_ = context.lake_switch;
    lake_tracer_grids_ = context.lake_tracer_grids;
    lake_evaporated_above_ = context.lake_evaporated_above;
    tg_area_ = context.tg_area;
    area_factor_ = context.area_factor;
    subbasin_count_ = context.subbasin_count;
    tg_code_ = context.tg_code;
    counts_ = context.counts;
    step_minutes_ = context.step_minutes;
    subintervals_ = context.subintervals;
    q_min_ = context.q_min;
    q_max_ = context.q_max;
    intervals_ = context.intervals;
    observed_substitution_ = context.observed_substitution;
    area_shares_ = context.area_shares;
    code_to_index_ = context.code_to_index;

    // The log may be absent at this point, so these cases are thrown as exceptions rather than
    // written by fatal. The share and factor vectors need entries 0..N, as they are indexed by
    // subbasin index.
    if (log == nullptr || area_shares_ == nullptr || subbasin_count_ < 1 ||
        area_shares_->share.size() <= static_cast<std::size_t>(subbasin_count_) ||
        area_shares_->factor.size() <= static_cast<std::size_t>(subbasin_count_)) {
      throw std::invalid_argument("routing element without log or area shares of its subbasins");
    }
    // index_of returns table entries as they are, so the upper bound has to be tested here as
    // well.
    if (index_of(tg_code_) < 1 || index_of(tg_code_) > subbasin_count_) {
      ::fatal(*log, 41, "there is no subbasin with code ", tg_code_);
    }
    // The negated comparison also refuses a time step that is not a number.
    if (subintervals_ < 1 || !(step_minutes_ > 0)) {
      ::fatal(*log, err::kControlFileEntry, "routing: subbasin ", tg_code_,
            ": the time step and its number of sub-intervals must be above 0");
    }
    // A negative count would become a huge size when cast to std::size_t in the resizes below.
    if (counts_.ol < 0 || counts_.sumtrib < 0 || counts_.joins < 0 || counts_.inflows < 0 ||
        counts_.abstractions < 0 || counts_.reservoirs < 0) {
      throw std::invalid_argument("negative item count");
    }

    const auto T = static_cast<std::size_t>(tracer_count_) + 1;
    // Sub-intervals are numbered from 1, so a series has one entry more than there are
    // sub-intervals.
    const auto O = static_cast<std::size_t>(subintervals_) + 1;
    try {
      // Entry 0 stands for the element's own subbasin; the channels follow from 1.
      channels_.resize(static_cast<std::size_t>(channel_count()) + 1);
      area_share_.assign(static_cast<std::size_t>(channel_count() + counts_.joins) + 1, 0.0);
      // The outflow series exist from the start, so that an element without
      // channels routes its own runoff.
      element_outflow_.assign(T, std::vector<double>(O, 0.0));
      channel_flow_.assign(T, std::vector<double>(O, 0.0));
      merged_tracers_.assign(T, 0.0);
      // A factor of 1 means no decay and stays in force for tracers that the loop further down
      // skips.
      decay_.assign(T, 1.0);
      transfer_.assign(T, 0.0);
      inflows_.resize(static_cast<std::size_t>(counts_.inflows) + 1);
      abstractions_.resize(static_cast<std::size_t>(counts_.abstractions) + 1);
      reservoirs_.resize(static_cast<std::size_t>(counts_.reservoirs) + 1);
    } catch (const std::bad_alloc&) {
      // Reported here so that a lack of memory keeps its own code; the outer handler would turn it
      // into kOtherException.
      allocation_failure("routing: memory allocation error ", 0);
    }
    channels_[0].code = tg_code_;
    const int R = index_of(tg_code_);
    if (R > 0 && static_cast<std::size_t>(R) < area_shares_->share.size()) {
      // A first, unscaled value. compute_area_shares replaces it once the tributaries are known.
      area_share_[0] = area_shares_->share[static_cast<std::size_t>(R)];
    }

    abstraction_settings a;
    a.log = log;
    a.tracers = tracers_;
    a.tracer_count = tracer_count_;
    a.subbasin_code = tg_code_;
    // The area as given by the control file. compute_area_shares may adjust it and then passes the
    // final area on through set_area.
    a.f1 = tg_area_;
    a.f2 = area_factor_;
    a.step_minutes = step_minutes_;
    // Weekday and hour windows of abstraction and reservoir rules are read
    // in local time, both with the run's time shift.
    a.hour_shift = context.module->time_shift;
    a.output_directory = default_output_directory;
    for (int j = 1; j <= counts_.abstractions; ++j) abstractions_[static_cast<std::size_t>(j)].init(a);

    // Decay of the tracers held in the queues: the queues shift once per
    // model step, so each shift ages a value by one step. Tracers that are
    // not radioactive keep their concentration.
    for (int t = 1; t <= tracer_count_ && tracers_ != nullptr; ++t) {
      const TracerInfo& info = tracers_[t];
      // Besides selecting radioactive tracers, this keeps a half time of 0 out of the division.
      if (info.radioactive == 1 && info.half_time > 0) {
        // The step is converted from minutes to days, so half_time is in days, and the factor is
        // about 1 / ln 2. A step of 1440 minutes and a half time of 1 day give exp(-1 / 1.4427) =
        // 0.5.
        decay_[static_cast<std::size_t>(t)] =
            std::exp(-(step_minutes_ / 60.0 / 24.0) / (info.half_time * 1.442695041111));
      }
    }

    reservoir_settings r;
    r.log = log;
    r.tracers = tracers_;
    r.tracer_count = tracer_count_;
    r.subbasin_code = tg_code_;
    r.code_to_index = code_to_index_;
    r.step_minutes = step_minutes_;
    r.hour_shift = a.hour_shift;
    r.output_directory = default_output_directory;
    // Passes on the factors computed above, which is why the reservoirs are set up after the decay
    // loop.
    r.decay = decay_;
    r.lake_switch = lake_switch_;
    r.row_extents = row_extents;
    r.nrows = nrows;
    r.ncols = ncols;
    r.cell_size = cellsize;
    r.nodata = nodata;
    // The grids are bound only when lakes are switched on and this element has a reservoir to use
    // them.
    if (lake_switch_ != 0 && counts_.reservoirs > 0) r.grids = bind_lake_grids();
    for (int m = 1; m <= counts_.reservoirs; ++m) reservoirs_[static_cast<std::size_t>(m)].init(r);
  } catch (int) {
    // Codes thrown as int, such as those of fatal, pass unchanged. Anything else, for example the
    // invalid_argument cases above, leaves the constructor as kOtherException.
    throw;
  } catch (...) {
    throw err::kOtherException;
  }
}

routing_element::~routing_element() = default;

// Needs a log, as it writes without testing the pointer. The constructor calls it only after its
// own test for a null log.
void routing_element::allocation_failure(const char* prefix, int number) {
  *log << "FATAL: " << prefix << number << " " << DiagStream::kEndEntry;
  throw err::kMatrixAllocation;
}

// Gives 0 for a code outside the table, so callers must treat 0 as unknown and not as a subbasin.
int routing_element::index_of(int code) const {
  if (code < 0 || static_cast<std::size_t>(code) >= code_to_index_.size()) return 0;
  return code_to_index_[static_cast<std::size_t>(code)];
}

// Nodes 1..N are the subbasins and inflow nodes lie behind them. With N = 10, two OL and one
// SUMTRIB, channel 4 with code 2 is node 12, while channel 1 gets the index of its tributary. A
// channel number outside the list throws.
int routing_element::channel_node(int channel) const {
  const channel_record& ch = channels_.at(static_cast<std::size_t>(channel));
  if (channel > counts_.ol + counts_.sumtrib) return subbasin_count_ + ch.code;
  return index_of(ch.code);
}

// --- Parts not built yet ---

void routing_element::set_irrigation_arrays(std::vector<std::vector<double>>* maxirrig,
                                         std::vector<std::vector<double>>* maxirrig_from_reservoirs) {
  // Only the pointers are kept, so the arrays must outlive their use by this element.
  maxirrig_ = maxirrig;
  maxirrig_from_reservoirs_ = maxirrig_from_reservoirs;
}

// --- Area shares ---

void routing_element::compute_area_shares() {
  // Works on the table shared by all elements: it reads the shares of the tributaries and finally
  // stores the sum for its own subbasin. Elements upstream must therefore be done first, and a
  // second call on the same table would add the tributaries again.
  std::vector<double>& s = area_shares_->share;
  std::vector<double>& f = area_shares_->factor;
  auto share_of = [&](int code) {
    const int i = index_of(code);
    return (i > 0 && static_cast<std::size_t>(i) < s.size()) ? s[static_cast<std::size_t>(i)] : 0.0;
  };
  const int R = index_of(tg_code_);
  double sum = share_of(tg_code_);
  area_share_[0] = sum;
  for (int i = 1; i <= counts_.ol; ++i) {
    // A channel that names the element's own subbasin counts 0, because that share is already in
    // the sum.
    const double share = index_of(channels_[i].code) == R ? 0.0 : share_of(channels_[i].code);
    area_share_[i] = share;
    sum += share;
  }
  for (int i = counts_.ol + 1; i <= counts_.ol + counts_.sumtrib; ++i) {
    double share = share_of(channels_[i].code);
    // The subbasins joined in one channel share one entry, the sum of their shares.
    for (int code : channels_[i].further_codes) share += share_of(code);
    area_share_[i] = share;
    sum += share;
  }
  // An element whose subbasins have no area keeps shares of 0 rather than
  // dividing by 0.
  const double scale = sum != 0 ? area_factor_ / sum : 0.0;
  for (int i = 0; i <= counts_.ol + counts_.sumtrib; ++i) area_share_[i] *= scale;
  if (R > 0 && static_cast<std::size_t>(R) < s.size() && static_cast<std::size_t>(R) < f.size()) {
    // Stores the unscaled sum, so that the element downstream sees this subbasin with everything
    // above it.
    s[static_cast<std::size_t>(R)] = sum;
    f[static_cast<std::size_t>(R)] = area_factor_;
  }
  if (!s.empty() && s[0] > 0) {
    // The total in entry 0 times the summed share: 500 and 0.5 give 250, which replaces a control
    // file value of 248. Differences up to 0.001 are left alone, and without a total the control
    // file value stays.
    const double A = s[0] * sum;
    if (std::fabs(tg_area_ - A) > 0.001) {
      *log << "INFO: Basin " << tg_code_ << ": area in contr.file: " << tg_area_ << " <-> zone-grid "
           << A << " (adjusted to the latter)" << DiagStream::kEndEntry;
      tg_area_ = A;
    }
  }
  // The abstractions work in mm over the element's effective area.
  for (int j = 1; j <= counts_.abstractions; ++j) {
    abstractions_[static_cast<std::size_t>(j)].set_area(tg_area_, area_factor_);
  }
}

int routing_element::travel_time_hours() const {
  int hours = 0;
  for (std::size_t i = 1; i < channels_.size(); ++i) {
    // Channels whose t has no entry 1 are skipped. The cast cuts off the fraction, so 5.9 counts
    // as 5.
    if (channels_[i].t.size() > 1) hours = std::max(hours, static_cast<int>(channels_[i].t[1]));
  }
  return hours;
}

int routing_element::get_max_storage_elements(int m) const {
  // The result is never below m or 0, so a maximum can be carried from one element to the next.
  int largest = std::max(m, 0);
  for (std::size_t i = 1; i < channels_.size(); ++i) largest = std::max(largest, channels_[i].queue_elements);
  return largest;
}

// --- Release ---

void routing_element::release() {
  // The order matters: queues are found through the channels' node lists, and output is flushed
  // while the counts still drive the loops. The text is collected first and logged as a single
  // entry.
  std::ostringstream text;
  text << " free memory TG " << tg_code_;
  for (int i = 1; i <= channel_count(); ++i) {
    const channel_record& ch = channels_[static_cast<std::size_t>(i)];
    if (!ch.upstream) {
      text << ", (only ZL's)";
    } else {
      text << ", OL " << i << " (Subb. " << ch.code;
      for (int code : ch.further_codes) text << ", " << code;
      text << ")";
    }
    if (nodes_ != nullptr) {
      // The queues of the channel's nodes belong to this element.
      for (auto& queues : nodes_->channel_queue) {
        for (int node : ch.nodes) {
          if (node >= 0 && static_cast<std::size_t>(node) < queues.size()) {
            // Swapping with an empty vector gives the memory back, whereas clear would keep the
            // capacity.
            std::vector<double>().swap(queues[static_cast<std::size_t>(node)]);
          }
        }
      }
    }
  }
  if (counts_.inflows > 0) {
    text << ", --> ZLs...";
    for (int k = 1; k <= counts_.inflows; ++k) {
      routing_inflow& z = inflows_[static_cast<std::size_t>(k)];
      z.table.reset();
      text << " " << z.number << ",";
    }
  }
  if (counts_.abstractions > 0) {
    text << ", --> ALs...";
    for (int j = 1; j <= counts_.abstractions; ++j) {
      abstraction& a = abstractions_[static_cast<std::size_t>(j)];
      a.flush_output(1);
      text << " " << a.number() << ",";
    }
  }
  if (counts_.reservoirs > 0) {
    text << ", --> SPs...";
    for (int m = 1; m <= counts_.reservoirs; ++m) {
      reservoir& sp = reservoirs_[static_cast<std::size_t>(m)];
      sp.flush_output(1);
      text << " " << m << " ";
    }
  }
  text << " Rest...";
  std::vector<channel_record>().swap(channels_);
  std::vector<double>().swap(area_share_);
  std::vector<std::vector<double>>().swap(element_outflow_);
  std::vector<std::vector<double>>().swap(channel_flow_);
  // The node arrays are not this element's own, so only the pointer is dropped.
  nodes_ = nullptr;
  text << " ok";
  if (log != nullptr) *log << text.str() << DiagStream::kEndEntry;
  // Reset last, since the loops above run by these counts. A further call then finds no inflows,
  // abstractions or reservoirs to handle.
  counts_ = routing_item_counts{};
}

// --- Small helpers ---

double routing_element::mix_concentration(double c1, double c2, double Q1, double Q2) {
  // Weights use the size of the flows, so opposite signs cannot cancel: concentrations 2 and 6
  // with flows 3 and -1 give (6 + 6) / 4 = 3. Without flow the result is 0 instead of a division
  // by 0.
  const double w = std::fabs(Q1) + std::fabs(Q2);
  if (w == 0) return 0.0;
  return (c1 * std::fabs(Q1) + c2 * std::fabs(Q2)) / w;
}

double routing_element::difference_ratio(double a, double b, double c) {
  // Only exact equality is caught; values of b and c that nearly agree still give a very large
  // result. For a = 2, b = 3, c = 1 it is 6 / 2 = 3.
  if (b == c) return 0.0;
  return b * a / (b - c);
}

double routing_element::max_of_subintervals(const std::vector<double>& values) const {
  // Entry 0 is left out, as sub-intervals start at 1. A series without entry 1 throws here, but
  // the loop does not check, so values must reach up to index subintervals_.
  double m = values.at(1);
  for (int j = 2; j <= subintervals_; ++j) m = std::max(m, values[static_cast<std::size_t>(j)]);
  return m;
}
