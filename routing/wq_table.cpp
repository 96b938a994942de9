// Water-level/discharge tables of the channels of a routing element.
//
// Per channel, once at set-up: specific discharges q spaced evenly on a log
// scale from q_min to q_max (rows 1..n+1), the discharge Q = q * A_c, and
// for it the Manning-Strickler normal flow (v = k_s R^(2/3) sqrt(I)) in a
// rectangular main channel; when the main-channel depth exceeds the bank
// height, the flow is split between the main channel and rectangular flood
// plains until both water levels agree within 0.01 m. From the mean
// velocity: the travel time L / v, the number of sub-channels in series
// (each spans at most one step of travel-time spread) and the translation
// delay of one sub-channel in sub-intervals. The step looks the current
// discharge up here (table_row) instead of solving the hydraulics.
//
// Writes "wq_table.%.3d" (by the subbasin index of the channel code) in the
// default output directory. Errors: 1 memory ("FATAL: memory allocation
// error 1017 "), 17 a channel outside the description's items, a travel time
// that is not finite or longer than kLongestTravelHours, or a queue too long
// to address, 41 a channel code or group member that is no subbasin.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "framework/error_codes.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/storage_content_file.h"
#include "routing/routing_element.h"

namespace {

// Defaults of parameters that are not positive.
double positive_or(double value, double fallback) { return value > 0 ? value : fallback; }

// A routing description names a code that is no subbasin.
constexpr int kNoSubbasin = 41;

constexpr double kVelocityTolerance = 0.005;  // m/s
constexpr int kMaxEvaluations = 50;
constexpr double kLevelTolerance = 0.01;      // m
constexpr int kMaxSplitPasses = 50;
// The longest travel time of a channel, at the smallest discharge of its
// table (hours, about eleven years). The queues of a channel hold its travel
// time in sub-intervals and are shifted every step, and a cold start routes
// once per step of the longest travel times; a channel slower than this
// belongs to no basin and would only make the run endless.
constexpr double kLongestTravelHours = 1e5;

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

double routing_element::manning_iteration(double Q, double w, double& depth, double& radius,
                                       double& velocity, double strickler, double root_slope,
                                       double tolerance, int max_count) {
  double v = velocity;
  double v_new = 0;
  for (int count = 1; count <= max_count; ++count) {
    const double A = v > 0 ? Q / v : 0.0;
    depth = A / w;
    const double P = w + 2 * depth;
    radius = P > 0 ? A / P : 0.0;
    v_new = radius > 0 ? std::pow(radius, 0.66667) * strickler * root_slope : 0.0;
    if (std::fabs(v - v_new) <= tolerance) break;
    v = v_new;
  }
  velocity = v_new;
  return v_new;
}

int routing_element::build_wq_table(int channel, int code, std::span<const int> further_codes,
                                 const channel_parameters& p, bool upstream) {
  const int a = counts_.ol;
  const int b = counts_.sumtrib;
  if (channel < 1 || channel > channel_count()) {
    ::fatal(*log, err::kControlFileEntry, "routing: subbasin ", tg_code_, ": channel ", channel,
          " is not one of the ", channel_count(), " channels of its description");
  }
  channel_record& ch = channels_[static_cast<std::size_t>(channel)];
  ch.code = code;
  ch.upstream = upstream;
  ch.further_codes.clear();
  if (channel > a && channel <= a + b) ch.further_codes.assign(further_codes.begin(), further_codes.end());
  ch.nodes.clear();
  if (upstream) {
    // Every code of a channel that starts at subbasin outlets must name a
    // subbasin: node 0 holds no subbasin.
    for (int member : ch.further_codes) {
      if (index_of(member) < 1 || index_of(member) > subbasin_count_) {
        ::fatal(*log, kNoSubbasin, "routing: subbasin ", tg_code_, ": code ", member,
                " of channel ", channel, " is no subbasin");
      }
      ch.nodes.push_back(index_of(member));
    }
    if (index_of(code) < 1 || index_of(code) > subbasin_count_) {
      ::fatal(*log, kNoSubbasin, "routing: subbasin ", tg_code_, ": code ", code, " of channel ",
              channel, " is no subbasin");
    }
  }
  ch.nodes.push_back(channel_node(channel));

  const double k_main = positive_or(p.storage_main, 0.01);
  const double k_flood = positive_or(p.storage_flood, 0.01);
  ch.width_main = positive_or(p.width_main, 0.1);
  ch.width_flood = positive_or(p.width_flood, 0.1);
  ch.depth_main = positive_or(p.depth_main, 0.1);
  ch.strickler_main = positive_or(p.strickler_main, 1.0);
  ch.strickler_flood = positive_or(p.strickler_flood, 1.0);
  ch.root_slope = p.slope > 0 ? std::sqrt(p.slope) : 0.0316;
  ch.length = positive_or(p.length, 1.0);
  ch.catchment_area = positive_or(p.catchment_area, 1e-6);
  ch.q_min = q_min_;
  ch.q_max = q_max_;
  ch.intervals = intervals_;
  if (!(q_min_ > 0) || !(q_max_ >= q_min_) || !(intervals_ >= 1) || intervals_ > INT_MAX - 2) {
    ::fatal(*log, err::kControlFileEntry, "routing: the table range needs 0 < q_min <= q_max and one "
          "interval or more (q_min ", q_min_, ", q_max ", q_max_, ", intervals ", intervals_, ")");
  }
  const int n = static_cast<int>(intervals_);
  const double dt = step_minutes_;
  const int O = subintervals_;

  const auto rows = static_cast<std::size_t>(n) + 2;
  try {
    for (auto* column : {&ch.q, &ch.q_mm, &ch.Q, &ch.v, &ch.vm, &ch.vf, &ch.t, &ch.Rm, &ch.Rf,
                         &ch.dm, &ch.df, &ch.flood_share}) {
      column->assign(rows, 0.0);
    }
    ch.delta.assign(rows, 0);
  } catch (const std::bad_alloc&) {
    allocation_failure("memory allocation error ", 1017);
  }

  ch.log_step = std::log(q_max_ / q_min_) / n;
  ch.inverse_log_step = ch.log_step > 0 ? 1.0 / ch.log_step : 0.0;
  ch.log_q_min = std::log(q_min_);
  ch.flow_to_specific = 16666.668 / dt;
  ch.last_row = n + 1;
  const double log_q_max = std::log(q_max_);
  double v_main = 1.0;
  for (int j = n + 1; j >= 1; --j) {
    const double q = std::exp(log_q_max - (n + 1 - j) * ch.log_step);
    ch.q[j] = q;
    ch.q_mm[j] = 0.0036 * q * dt / 60.0;
    double Q = q / 1000.0 * ch.catchment_area;
    if (upstream) Q /= area_factor_;
    ch.Q[j] = Q;

    double Q_main = Q, Q_flood = 0;
    double d_main = 0, R_main = 0, d_flood = 0, R_flood = 0, v_flood = 0;
    manning_iteration(Q_main, ch.width_main, d_main, R_main, v_main, ch.strickler_main,
                      ch.root_slope, kVelocityTolerance, kMaxEvaluations);
    if (d_main > ch.depth_main) {
      v_flood = v_main;
      for (int pass = 1; pass <= kMaxSplitPasses; ++pass) {
        const double d_target = (d_main + d_flood + ch.depth_main) / 2;
        d_flood = d_target - ch.depth_main;
        double x;
        if (d_main > d_target) {
          x = std::min((d_main - d_target) * ch.width_main * v_main,
                       (d_main - d_target) * ch.width_flood * v_flood);
          Q_main -= x;
          Q_flood += x;
        } else {
          // No more than the flood plains carry goes back.
          x = std::min({(d_target - d_main) * ch.width_main * v_main,
                        (d_target - d_main) * ch.width_flood * v_flood, Q_flood});
          Q_main += x;
          Q_flood -= x;
        }
        manning_iteration(Q_main, ch.width_main, d_main, R_main, v_main, ch.strickler_main,
                          ch.root_slope, kVelocityTolerance, kMaxEvaluations);
        manning_iteration(Q_flood, ch.width_flood, d_flood, R_flood, v_flood, ch.strickler_flood,
                          ch.root_slope, kVelocityTolerance, kMaxEvaluations);
        if (std::fabs(d_main - d_flood - ch.depth_main) <= kLevelTolerance) break;
      }
    }
    ch.vm[j] = v_main;
    ch.vf[j] = v_flood;
    ch.v[j] = (Q_main * v_main + Q_flood * v_flood) / (Q_main + Q_flood);
    ch.Rm[j] = R_main;
    ch.Rf[j] = R_flood;
    ch.dm[j] = d_main;
    ch.df[j] = d_flood;
    ch.flood_share[j] = Q_flood / (Q_flood + Q_main);
    ch.t[j] = ch.length / ch.v[j] / 3600.0;
    if (!std::isfinite(ch.t[j]) || !std::isfinite(ch.flood_share[j])) {
      ::fatal(*log, err::kControlFileEntry, "routing: the travel time of channel ", channel, " (code ",
            code, ") to the outlet of subbasin ", tg_code_, " is not finite at table row ", j,
            "; check its width, roughness, slope and length");
    }
  }

  const double longest_hours = *std::max_element(ch.t.begin() + 1, ch.t.begin() + n + 2);
  if (longest_hours > kLongestTravelHours) {
    ::fatal(*log, err::kControlFileEntry, "routing: the travel time of channel ", channel, " (code ",
            code, ") to the outlet of subbasin ", tg_code_, " is ", longest_hours,
            " hours at the smallest discharge of its table, more than the ", kLongestTravelHours,
            " hours a channel may take; check its length L = ", storage_content::round_trip(ch.length),
            " m and its width, roughness and slope");
  }

  // Sub-channels: the spread of travel times within one sub-channel is at
  // most one step.
  const double step_hours = dt / 60.0;
  const double spread = ch.t[1] - ch.t[n + 1];
  double E = 1;
  if (spread > step_hours) {
    E = std::max(2.0, std::ceil(spread / step_hours));
    while (E > 2 && ch.t[1] / (E - 1) <= ch.t[n + 1] / (E - 1) + step_hours) E -= 1;
    while (!(ch.t[1] / E <= ch.t[n + 1] / E + step_hours)) E += 1;
  }
  // Delays and queue length, formed in floating point so that a very long
  // channel is reported instead of overflowing.
  double largest_delay = 0;
  std::vector<double> delays(rows, 0.0);
  for (int j = 1; j <= n + 1; ++j) {
    delays[j] = std::floor(ch.t[j] / E / dt * 60.0 * O);
    largest_delay = std::max(largest_delay, delays[j]);
  }
  const double queue = (O + largest_delay) * E;
  if (E > INT_MAX / 4 || queue + O + 1 > static_cast<double>(INT_MAX / 4)) {
    ::fatal(*log, err::kControlFileEntry, "routing: the translation queue of channel ", channel,
          " (code ", code, ") to the outlet of subbasin ", tg_code_, " would hold ", queue + O + 1,
          " values; check its length and velocities");
  }
  for (int j = 1; j <= n + 1; ++j) ch.delta[j] = static_cast<int>(delays[j]);
  ch.subchannels = static_cast<int>(E);
  ch.segment_length = O + static_cast<int>(largest_delay);
  ch.queue_elements = static_cast<int>(queue);

  ch.recession_main = std::exp(-1.0 / k_main);
  ch.recession_flood = std::exp(-1.0 / k_flood);

  try {
    const auto sub = static_cast<std::size_t>(ch.subchannels) + 2;
    ch.last_write.assign(sub, 0);
    ch.previous_flood_share.assign(sub, 0.0);
    ch.balance.assign(static_cast<std::size_t>(tracer_count_) + 1, std::vector<double>(sub, 0.0));
    ch.previous_outflow.assign(static_cast<std::size_t>(ch.subchannels) + 1,
                               std::vector<double>(static_cast<std::size_t>(O) + 1, 0.0));
    ch.previous_flood_outflow = ch.previous_outflow;
  } catch (const std::bad_alloc&) {
    allocation_failure("memory allocation error ", 1030);
  }
  return ch.queue_elements;
}

int routing_element::table_row(int channel, double h) const {
  const channel_record& ch = channels_[static_cast<std::size_t>(channel)];
  if (!(ch.log_step > 0)) return 1;
  // h in mm per step -> l/s/km2; the divisions are done once per channel.
  const double x = std::max(1e-7, ch.flow_to_specific * h);
  const double row = std::ceil((std::log(x) - ch.log_q_min) * ch.inverse_log_step);
  if (!(row >= 1)) return 1;
  if (row >= ch.last_row) return ch.last_row;
  return static_cast<int>(row);
}

void routing_element::write_wq_tables() {
  const int a = counts_.ol;
  const int b = counts_.sumtrib;
  for (int i = 1; i <= channel_count(); ++i) {
    const channel_record& ch = channels_[static_cast<std::size_t>(i)];
    std::string file_name = i <= a + b ? printf_string("wq_table.%.3d", index_of(ch.code))
                                       : printf_string("wq_tabZL.%.3d", ch.code);
    prefix_path(default_output_directory, file_name);
    std::unique_ptr<std::FILE, file_closer> file(output_file::open(file_name, "w"));
    if (!file) {
      *log << "FATAL: error opening file " << file_name << " (check user rights or disk space)"
           << DiagStream::kEndEntry;
      continue;
    }
    std::FILE* f = file.get();
    if (i <= a) {
      std::fprintf(f, "waterlevel-discharge-table for the channel of subbasin %d to the outlet of subbasin %d\n",
                   ch.code, tg_code_);
    } else if (i <= a + b) {
      std::fprintf(f, "waterlevel-discharge-table for the channel of subbasins %d", ch.code);
      const std::size_t members = ch.further_codes.size();
      for (std::size_t k = 0; k + 1 < members; ++k) std::fprintf(f, ", %d", ch.further_codes[k]);
      if (members > 0) {
        std::fprintf(f, " and %d to the outlet of subbasin %d\n", ch.further_codes[members - 1], tg_code_);
      } else {
        std::fprintf(f, " to the outlet of subbasin %d\n", tg_code_);
      }
    } else {
      std::fprintf(f, "waterlevel-discharge-table for the channel of inflow %d to the outlet of subbasin %d\n",
                   ch.code, tg_code_);
    }
    std::fprintf(f, "input parameters from the control file:\n");
    std::fprintf(f, "------------------------------------------\n");
    auto storage_constant = [](double factor) {
      if (!(factor > 0)) return -9999.0;
      if (factor == 1) return 0.0;
      return -1.0 / std::log(factor);
    };
    std::fprintf(f, "storage constant mean channel [h] : %7.2f\n", storage_constant(ch.recession_main));
    std::fprintf(f, "storage constant flood plain [h]  : %7.2f\n", storage_constant(ch.recession_flood));
    std::fprintf(f, "width of the mean channel [m]     : %7.2f\n", ch.width_main);
    std::fprintf(f, "width of flood plains  [m]        : %7.2f\n", ch.width_flood);
    std::fprintf(f, "depth of mean channel  [m]        : %7.2f\n", ch.depth_main);
    std::fprintf(f, "Manning-coef. mean chan[m^(1/3)/s]: %7.2f\n", ch.strickler_main);
    std::fprintf(f, "Manning-ceof. flood pl.[m^(1/3)/s]: %7.2f\n", ch.strickler_flood);
    std::fprintf(f, "slope angle            [1/1]      : %7.4f\n", ch.root_slope * ch.root_slope);
    std::fprintf(f, "channel length         [m]        : %7.1f\n", ch.length);
    std::fprintf(f, "catchment area         [km^2]     : %7.2f\n", ch.catchment_area);
    std::fprintf(f, "min. spec. discharge   [l/s/km^2] : %7.1f\n", ch.q_min);
    std::fprintf(f, "max. spec. discharge   [l/s/km^2] : %7.1f\n", ch.q_max);
    std::fprintf(f, "intervals for w-q-table[-]        : %7.0f\n", ch.intervals + 1);
    std::fprintf(f, "sub-intervals (time)   [-]        : %7d  \n", subintervals_);
    std::fprintf(f, "number of sub-channels            : %7.0f\n", static_cast<double>(ch.subchannels));
    std::fprintf(f, "total number of storage elements  : %7d  \n", subintervals_ + ch.queue_elements);
    std::fprintf(f,
                 "-------------------------------------------------------------------------------\n"
                 "  #    q      q       Q     dm    df     v      vm     vf     t   delta   Qm/Q \n"
                 "     [mm]  l/s/km2 [m^3/s]  [m]   [m]   [m/s]  [m/s]  [m/s]  [h]  [Int]   [1/1]\n"
                 "-------------------------------------------------------------------------------\n");
    const int n = static_cast<int>(ch.intervals);
    for (int j = 1; j <= n + 1; ++j) {
      std::fprintf(f, "%3d  %5.3f %6.1f %7.2f  %5.2f %5.2f %5.2f  %5.2f  %5.2f  %5.2f  %3d   %5.3f\n", j,
                   ch.q_mm[j], ch.q[j], ch.Q[j], ch.dm[j], ch.df[j], ch.v[j], ch.vm[j], ch.vf[j], ch.t[j],
                   ch.delta[j], ch.flood_share[j]);
    }
  }
}
