// Control-point output of the soil model: for one grid cell the time series
// of its layer profiles (bottom fluxes, water contents, hydraulic heads,
// soil temperatures, uptake and interflow per layer, tracer concentrations)
// and of a set of cell values, written to tab-separated text files.
//
// Records are collected in memory, one per sub-step and file, and appended
// to the file in blocks: when a buffer holds as many records as fit into
// 2 MiB, when a flush is asked for (Ctrl-C menu, end of the run) and when
// the tracers are released. Only the process that owns the control cell
// makes these objects. On a fatal stop the records of the completed steps
// are appended (mark_complete at the end of every step, write_completed).
//
// File layout: one header line written when the file is created (mode
// "wt"), then rows "year\tmonth\tday\thour" followed by "\t%g" for every
// value of the record's range (the minute is not written).
//
// Writes the files it is given; logs "write <path>" and the buffer bytes of
// every append. Throws (FATAL entry first) 62 when a file cannot be created
// and 65 when a file cannot be appended to or a tracer file not created. A
// file that cannot be appended to keeps no other file from its rows: every
// file is appended, then the first failure's code is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DiagStream;

namespace control_point {

// Byte budget of one buffer.
inline constexpr std::size_t kBufferBytes = 2097152;
inline constexpr int kCreateFailed = 62;
inline constexpr int kAppendFailed = 65;

// Records that fit into the byte budget when a record holds values 0..last
// (a record costs (last + 1) doubles and a 32-byte stamp); at least 1.
std::size_t capacity_for(int last);

// "YY\tMM\tDD\tHH\t<name>[row][col]" then "[l]\t" for l = first..last, "\n".
std::string layer_header(const std::string& name, int row, int col, int first, int last);
// The etr-detail header: levels 0..layers, evaporation at level 0.
std::string etr_header(int row, int col, int layers);
// The Otherdata header: 18 cell values and six per land-use layer 1..m.
std::string otherdata_header(int row, int col, int landuse_layers);
// Values of an Otherdata record: 18 + 6 per land-use layer.
inline int otherdata_values(int landuse_layers) { return 18 + 6 * landuse_layers; }

struct record {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
  std::vector<double> values;  // index 0..last; first..last are written
};

// One point file with its buffer.
class point_file {
 public:
  point_file() = default;
  // first..last: the value range written of each record; capacity: records
  // held before the buffer counts as full.
  point_file(std::string path, int first, int last, std::size_t capacity);

  // Creates the file with its header (replacing an existing one). False
  // when the file cannot be opened or written.
  bool create(const std::string& header) const;
  void add(record r) { records_.push_back(std::move(r)); }
  bool full() const { return records_.size() >= capacity_; }
  std::size_t count() const { return records_.size(); }
  std::size_t capacity() const { return capacity_; }
  const std::string& path() const { return path_; }

  // Appends the buffered records to the file and empties the buffer; the
  // log gets "write <path>" and the buffer bytes ((layers + 4) * count * 8
  // of the budget). A Ctrl-C meanwhile is kept for the time loop: the
  // flag-setting handler is installed again afterwards. Throws 65 when the
  // file cannot be opened or written (the records stay buffered then).
  void append(DiagStream& log, int layers);
  // append when the buffer holds any record; an empty buffer leaves the
  // file untouched.
  void flush(DiagStream& log, int layers) {
    if (!records_.empty()) append(log, layers);
  }
  // The records held now belong to completed steps.
  void mark_complete() { completed_ = records_.size(); }
  // Drops the records added since mark_complete and appends the others.
  void write_completed(DiagStream& log, int layers) {
    if (records_.size() > completed_) records_.resize(completed_);
    flush(log, layers);
  }

 private:
  std::string path_;
  int first_ = 1;
  int last_ = 0;
  std::size_t capacity_ = 1;
  std::vector<record> records_;
  std::size_t completed_ = 0;
};

// The point files of the control cell, in the order they are appended:
// Qbottom, Theta, hhyd, temperature (with heat transfer), Otherdata,
// etr-detail, interflow; then one file per tracer.
struct file_names {
  std::string qbottom, theta, hhyd, otherdata, etr_detail, interflow;
  std::string temperature;  // empty without heat transfer
};

class control_point_files {
 public:
  control_point_files() = default;
  // Creates the files in the order hhyd, Otherdata, Theta, Qbottom,
  // etr-detail, interflow, temperature, each with its header. Throws 62
  // with the file's entry when one cannot be created.
  control_point_files(DiagStream& log, const file_names& names, int row, int col, int layers,
                      int landuse_layers);

  bool active() const { return active_; }
  int row() const { return row_; }
  int col() const { return col_; }

  // Adds a tracer's point file ("tracer concentration" profiles of layers
  // 1..n) and creates it with its header; throws 65 when it cannot be.
  void add_tracer(DiagStream& log, const std::string& path, const std::string& header_text);
  std::size_t tracer_count() const { return tracers_.size(); }

  // The profiles of one sub-step, each indexed 0..layers (level 0 unused).
  void add_profiles(const record& stamp, const double* q_down, const double* theta,
                    const double* heads, const double* temperature);
  // The solver's records of the sub-step: date (5 values) then uptake
  // 0..n, interflow 0..n and the cell values.
  void add_solver_records(const std::vector<std::vector<double>>& uptake,
                          const std::vector<std::vector<double>>& interflow,
                          const std::vector<std::vector<double>>& cell_values);
  // Appends every full buffer in the append order.
  void append_full(DiagStream& log);
  // One concentration profile of tracer t (1-based), 0..layers; the file is
  // appended when its buffer is full.
  void add_tracer_profile(DiagStream& log, int t, const record& stamp,
                          std::vector<double> concentrations);
  // Appends every buffer that holds records (not the tracers').
  void flush(DiagStream& log);
  // Appends the tracers' buffers that hold records.
  void flush_tracers(DiagStream& log);
  // Both: every buffer that holds records, the tracers' too.
  void flush_all(DiagStream& log);
  // Every file's records held now belong to completed steps.
  void mark_complete();
  // Appends every file's records of completed steps, tracers included; the
  // records of an unfinished step are dropped.
  void write_completed(DiagStream& log);

  point_file& qbottom() { return qbottom_; }
  point_file& theta() { return theta_; }
  point_file& hhyd() { return hhyd_; }
  point_file& temperature() { return temperature_; }
  point_file& otherdata() { return otherdata_; }
  point_file& etr_detail() { return etr_; }
  point_file& interflow() { return interflow_; }
  point_file& tracer(int t) { return tracers_.at(static_cast<std::size_t>(t - 1)); }

 private:
  // The profile and cell-value files in their append order (the
  // temperature file with heat transfer), then with tracers the tracers'.
  std::vector<point_file*> files(bool tracers);

  bool active_ = false;
  bool heat_ = false;
  int row_ = 0, col_ = 0, layers_ = 0;
  point_file qbottom_, theta_, hhyd_, temperature_, otherdata_, etr_, interflow_;
  std::vector<point_file> tracers_;
};

}  // namespace control_point
