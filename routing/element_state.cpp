// A routing element's record in the routing section of the storage content
// file: the translation queues of its channels, the states of their
// sub-channels, the river exchange values of the channel nodes and the
// volumes of its reservoirs.
//
// Record, in this order (T tracers, O sub-intervals, N = O + queue elements
// of the channel, E sub-channels; every line of numbers ends with a comment
// in parentheses that the reader skips):
//   "<TG> (routing subbasin with tributaries <OL codes>"
//   per OL and SUMTRIB channel, per node (the further codes' nodes of a
//   SUMTRIB group, then the channel's own node):
//     per tracer "t u (tracer/flow index and tributary subbasin)", then the
//     N queue values, ten to a line;
//     per sub-channel its O previous outflows and its previous flood share;
//     with river exchange records bound: the record's values 0..T, then its
//     discharge and velocity
//   per inflow channel, node S + inflow number: per tracer the index line
//   and the N queue values (the next tracer's line follows on the same
//   line), then the sub-channel lines
//   "<count> (number of reservoirs)"; per reservoir its volume and
//   concentrations, "<hours> (useRunningAvg reservoir m)" and, for hours
//   above 0, the running-average list on one line
//   two empty lines
// Values are written as the shortest text that reads back to the same
// double, so a warm start continues from exactly the written state; records
// written with fewer digits read as well. Records without the useRunningAvg
// lines are accepted.
//
// Every value is taken from the line the layout puts it on: a line that
// ends before its values, holds more than them or lacks its comment, and a
// record that does not end with its two empty lines, do not fit (a line
// lost, doubled or cut would otherwise shift every later value).
//
// Errors: 71 when the stored record does not fit the element (another TG
// code, tracer or node, reservoir count, a value that is not a number, a
// state value that is not finite, a count beyond the int range, or the line
// structure above), with the file name and the count of record lines read
// so far.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/error_codes.h"
#include "framework/printf_string.h"
#include "framework/river_exchange_record.h"
#include "framework/storage_content_file.h"
#include "framework/stored_numbers.h"
#include "routing/routing_element.h"

namespace {

constexpr int kStorageContent = 71;

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// Value text followed by one blank.
std::string value(double v) { return storage_content::round_trip(v) + " "; }

// Field t of a river exchange record's channel values; a record holds ten
// (water and nine tracers), further tracers read and write 0.
double record_value(const river_exchange_record& rec, int t) {
  return t >= 0 && t < 10 ? rec.channel_values[t] : 0.0;
}
void set_record_value(river_exchange_record& rec, int t, double v) {
  if (t >= 0 && t < 10) rec.channel_values[t] = v;
}

// The reader of one record: takes every value from the line the layout
// puts it on, counts the lines it has read for the messages and ends the
// run with 71 on anything that does not fit (a line that ends early, holds
// more than its values or lacks its comment).
class record_reader {
 public:
  record_reader(std::FILE* file, const std::string& name, DiagStream& log)
      : in_(file), name_(name), log_(log) {}

  [[noreturn]] void fail(const char* what) {
    ::fatal(log_, kStorageContent, what, name_, " (position ", in_.lines(), ")");
  }
  int read_int(const char* what) {
    int v = 0;
    if (!in_.read_int(v)) fail(what);
    return v;
  }
  // A state value; what names it in the message when it is not finite (a
  // run writes finite values only).
  double read_double(const char* what) {
    double v = 0;
    if (!in_.read_double(v)) fail("error reading routing states in file ");
    if (!storage_content::is_state_value(v)) {
      ::fatal(log_, kStorageContent, storage_content::not_finite_message("routing_model", name_, what, v),
              " (position ", in_.lines(), ")");
    }
    return v;
  }
  // A count no int holds, named as the file has it.
  [[noreturn]] void fail_beyond_int(const char* what, const std::string& text) {
    ::fatal(log_, kStorageContent, storage_content::beyond_int_message("routing_model", name_, what, text),
            " (position ", in_.lines(), ")");
  }
  // The end of a line of values: its comment, or nothing but the line end.
  void end_line(bool comment = true) {
    if (!in_.end_line(comment)) fail("error reading routing states in file ");
  }
  storage_content::line_reader& lines() { return in_; }

 private:
  storage_content::line_reader in_;
  const std::string& name_;
  DiagStream& log_;
};

}  // namespace

void routing_element::write_state(std::FILE* file) {
  require_nodes();
  std::string text = printf_string("%d (routing subbasin with tributaries", tg_code_);
  for (int l = 1; l <= counts_.ol; ++l) text += printf_string(" %d", channels_[at(l)].code);
  text += "\n";
  const int T = tracer_count_;
  const int O = subintervals_;
  auto& queues = nodes_->channel_queue;

  const auto queue_values = [&](int t, int u, int N, bool end_line) {
    const std::vector<double>& q = queues[at(t)][at(u)];
    for (int p = 1; p <= N; ++p) {
      text += value(p < static_cast<int>(q.size()) ? q[at(p)] : 0.0);
      if (p % 10 == 0) text += "\n";
    }
    if (end_line) text += "\n";
  };
  const auto subchannel_lines = [&](const channel_record& ch, int l) {
    for (int c = 1; c <= ch.subchannels; ++c) {
      for (int j = 1; j <= O; ++j) text += value(ch.previous_outflow[at(c)][at(j)]);
      text += printf_string(" (wqtab[local tributary %d].Qaus[subchannel %d][1..%d])\n", l, c, O);
      text += storage_content::round_trip(ch.previous_flood_share[at(c)]) +
              printf_string(" (wqtab[local tributary %d].qvzuq[subchannel %d])\n", l, c);
    }
  };

  for (int l = 1; l <= counts_.ol + counts_.sumtrib; ++l) {
    const channel_record& ch = channels_[at(l)];
    const int N = O + ch.queue_elements;
    for (int u : ch.nodes) {
      for (int t = 0; t <= T; ++t) {
        text += printf_string("%d %d (tracer/flow index and tributary subbasin)\n", t, u);
        queue_values(t, u, N, true);
      }
      subchannel_lines(ch, l);
      if (river_records_ != nullptr && u >= 1 && u <= subbasin_count_) {
        river_exchange_record& rec = river_records_[u];
        for (int t = 0; t <= T; ++t) text += value(record_value(rec, t));
        text += printf_string("(riverflow_table[%d].flow_mm[%d])\n", u, T + 1);
        text += value(rec.discharge) + value(rec.velocity) +
                printf_string("(riverflow_table[%d].flowm3s/speed\n", u);
      }
    }
  }
  for (int k = 1; k <= counts_.inflows; ++k) {
    const int l = counts_.ol + counts_.sumtrib + k;
    const channel_record& ch = channels_[at(l)];
    const int N = O + ch.queue_elements;
    const int u = channel_node(l);
    for (int t = 0; t <= T; ++t) {
      text += printf_string("%d %d (tracer/flow index and external inflow)\n", t, u);
      queue_values(t, u, N, false);
    }
    text += "\n";
    subchannel_lines(ch, k);
  }
  text += printf_string("%d (number of reservoirs)\n", counts_.reservoirs);
  for (int m = 1; m <= counts_.reservoirs; ++m) {
    const reservoir& sp = reservoirs_[at(m)];
    for (int t = 0; t <= T; ++t) text += value(sp.current()[at(t)]);
    text += printf_string(" (reservoir %d)\n", m);
    text += printf_string("%d (useRunningAvg reservoir %d)\n", sp.running_average_hours(), m);
    if (sp.running_average_hours() > 0) {
      for (double v : sp.running_average()) text += value(v);
      text += "\n";
    }
  }
  text += "\n\n";
  std::fputs(text.c_str(), file);
}

void routing_element::read_state(std::FILE* file, const std::string& file_name) {
  require_nodes();
  record_reader in(file, file_name, *log);
  const int T = tracer_count_;
  const int O = subintervals_;
  auto& queues = nodes_->channel_queue;

  const int code = in.read_int("error reading subbasin code in file ");
  if (code != tg_code_) in.fail("error reading subbasin code in file ");
  in.end_line();

  // A tracer's index line and its N queue values, ten to a line; the values
  // of a channel end their line, those of an inflow channel are followed on
  // their line by the next tracer's index line.
  const auto tracer_block = [&](int t, int u, int N, bool end_line) {
    const int stored_t = in.read_int("error reading tracer code in file ");
    if (stored_t != t) in.fail("error reading tracer code in file ");
    const int stored_u = in.read_int("error reading tributary index in file ");
    if (stored_u != u) in.fail("error reading tributary index in file ");
    in.end_line();
    std::vector<double>& q = queues[at(t)][at(u)];
    if (static_cast<int>(q.size()) < N + 1) q.resize(at(N) + 1, 0.0);
    for (int p = 1; p <= N; ++p) {
      q[at(p)] = in.read_double("a translation queue value");
      if (p % 10 == 0) in.end_line(false);
    }
    if (end_line) in.end_line(false);
  };
  const auto subchannel_lines = [&](channel_record& ch) {
    for (int c = 1; c <= ch.subchannels; ++c) {
      for (int j = 1; j <= O; ++j) ch.previous_outflow[at(c)][at(j)] = in.read_double("Qaus of a sub-channel");
      in.end_line();
      ch.previous_flood_share[at(c)] = in.read_double("qvzuq of a sub-channel");
      in.end_line();
      // The flood plains' part of the outflow follows in the sub-channel
      // state lines; a file without them split it by the flood share.
      for (int j = 1; j <= O; ++j) {
        ch.previous_flood_outflow[at(c)][at(j)] = ch.previous_flood_share[at(c)] * ch.previous_outflow[at(c)][at(j)];
      }
    }
  };

  for (int l = 1; l <= counts_.ol + counts_.sumtrib; ++l) {
    channel_record& ch = channels_[at(l)];
    const int N = O + ch.queue_elements;
    for (int u : ch.nodes) {
      for (int t = 0; t <= T; ++t) tracer_block(t, u, N, true);
      subchannel_lines(ch);
      if (river_records_ != nullptr && u >= 1 && u <= subbasin_count_) {
        river_exchange_record& rec = river_records_[u];
        for (int t = 0; t <= T; ++t) set_record_value(rec, t, in.read_double("a river exchange value"));
        in.end_line();
        rec.discharge = in.read_double("a river exchange discharge");
        rec.velocity = in.read_double("a river exchange velocity");
        in.end_line();
      }
    }
  }
  for (int k = 1; k <= counts_.inflows; ++k) {
    const int l = counts_.ol + counts_.sumtrib + k;
    channel_record& ch = channels_[at(l)];
    const int N = O + ch.queue_elements;
    const int u = channel_node(l);
    for (int t = 0; t <= T; ++t) tracer_block(t, u, N, false);
    in.end_line(false);
    subchannel_lines(ch);
  }

  const int reservoirs = in.read_int("error reading reservoir code in file ");
  if (reservoirs != counts_.reservoirs) in.fail("error reading reservoir code in file ");
  in.end_line();
  for (int m = 1; m <= counts_.reservoirs; ++m) {
    reservoir& sp = reservoirs_[at(m)];
    std::vector<double>& current = sp.current();
    if (static_cast<int>(current.size()) < T + 1) current.resize(at(T) + 1, 0.0);
    for (int t = 0; t <= T; ++t) current[at(t)] = in.read_double("a reservoir volume or concentration");
    in.end_line();
    // The useRunningAvg line is optional: without it the reader goes back.
    const long mark = std::ftell(file);
    std::string line;
    if (in.lines().line(line) && line.find("useRunningAvg") != std::string::npos) {
      std::string_view rest;
      const storage_content::stored_int stored = storage_content::parse_stored_int(line, &rest);
      if (stored.beyond_int()) in.fail_beyond_int("useRunningAvg", stored.text);
      const std::size_t comment = rest.find_first_not_of(" \t\r\n\v\f");
      if (!stored.read() || comment == std::string_view::npos || rest[comment] != '(') {
        in.fail("error reading routing states in file ");
      }
      const int hours = stored.value;
      sp.set_running_average_hours(hours);
      if (hours > 0) {
        // The list replaces what the set-up left (initialisation passes):
        // the values of one line, nothing else on it.
        std::deque<double>& list = sp.running_average();
        list.clear();
        double v = 0;
        while (in.lines().read_double(v)) {
          if (!storage_content::is_state_value(v)) {
            ::fatal(*log, kStorageContent,
                    storage_content::not_finite_message("routing_model", file_name, "a running-average value", v),
                    " (position ", in.lines().lines(), ")");
          }
          list.push_back(v);
        }
        in.end_line(false);
      }
    } else {
      std::fseek(file, mark, SEEK_SET);
    }
  }
  // The two empty lines that end the record.
  in.end_line(false);
  in.end_line(false);
}

namespace {
constexpr const char* kSubchannelMarker = "(sub-channel state:";
}  // namespace

void routing_element::write_subchannel_states(std::FILE* file) const {
  std::string text;
  for (int m = 1; m <= channel_count(); ++m) {
    const channel_record& ch = channels_[at(m)];
    for (int U = 1; U <= ch.subchannels; ++U) {
      text += printf_string("%d %d %d %d ", tg_code_, m, U, ch.last_write[at(U)]);
      for (int t = 0; t <= tracer_count_; ++t) text += value(ch.balance[at(t)][at(U)]);
      for (int j = 1; j <= subintervals_; ++j) text += value(ch.previous_flood_outflow[at(U)][at(j)]);
      text += printf_string(
          "%s routing subbasin, channel, sub-channel, last write position, balance store of "
          "tracer/flow index 0..%d, flood-plain outflow of sub-interval 1..%d)\n",
          kSubchannelMarker, tracer_count_, subintervals_);
    }
  }
  std::fputs(text.c_str(), file);
}

void routing_element::read_subchannel_states(std::FILE* file, const std::string& file_name) {
  const auto fail = [&]() {
    ::fatal(*log, kStorageContent, "error reading the sub-channel states in file ", file_name,
            " (routing subbasin ", tg_code_, ")");
  };
  storage_content::line_reader in(file);
  for (int m = 1; m <= channel_count(); ++m) {
    channel_record& ch = channels_[at(m)];
    for (int U = 1; U <= ch.subchannels; ++U) {
      int numbers[4] = {};
      for (int& n : numbers) {
        if (!in.read_int(n)) fail();
      }
      // The position lies in the sub-channel's segment: after the shift the
      // last value written is O + delay positions into it.
      const long first = static_cast<long>(ch.segment_length) * (U - 1) + subintervals_;
      const long last = static_cast<long>(ch.segment_length) * U;
      if (numbers[0] != tg_code_ || numbers[1] != m || numbers[2] != U || numbers[3] < first ||
          numbers[3] > last) {
        fail();
      }
      ch.last_write[at(U)] = numbers[3];
      const auto finite = [&](double v, const char* what) {
        if (storage_content::is_state_value(v)) return;
        ::fatal(*log, kStorageContent, storage_content::not_finite_message("routing_model", file_name, what, v),
                " (sub-channel states of routing subbasin ", tg_code_, ")");
      };
      for (int t = 0; t <= tracer_count_; ++t) {
        if (!in.read_double(ch.balance[at(t)][at(U)])) fail();
        finite(ch.balance[at(t)][at(U)], "the balance store of a sub-channel");
      }
      // The flood plains' part of the previous outflow (absent in older
      // lines, which keep the split by the flood share).
      for (int j = 1; j <= subintervals_; ++j) {
        double v = 0;
        if (!in.read_double(v)) {
          if (j == 1) break;
          fail();
        }
        finite(v, "the flood-plain outflow of a sub-channel");
        ch.previous_flood_outflow[at(U)][at(j)] = v;
      }
      std::string comment;
      if (!in.line(comment) || comment.find_first_not_of(' ') == std::string::npos ||
          comment.compare(comment.find_first_not_of(' '), std::strlen(kSubchannelMarker),
                          kSubchannelMarker) != 0) {
        fail();
      }
    }
  }
}
