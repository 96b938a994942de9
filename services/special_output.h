// Point output: values of pool grids and stacks at chosen points, one text
// row per model step.
//
// Control-file section "[special_output]" (after the switch and time step
// that every submodel reads):
//
//     numfiles = 2;
//     file {
//       filename = points.txt;  header = some_text;
//       entity { ID = baseflow; Symbol = bf; Xcoords = 1050 1250; Ycoords = 2150 2250; }
//       entity { ID = soil_moisture; Symbol = sm; Xcoords = 1150; Ycoords = 2050; Level = 2; }
//     }
//     file { ... }
//
// A file block starts on a line holding its "{" and ends on the line whose
// "}" brings the brace count back to zero. Entity blocks hold no inner braces.
// `ID` names a grid-pool entry (a grid, or a stack when `Level` gives one
// level per point), `Symbol` labels the columns, `Xcoords`/`Ycoords` are
// coordinates in the grid's coordinate system.
//
// Grid pool use:
//   looks up  every entity's ID (missing: FATAL, code 33, at construction);
//             "MPIRegions" (owner process of every cell; required with more
//             than one process, without it a single process owns every cell)
//             and "MPIHelper", when the model object has not got them yet
//
// Sampling: the driver calls `collect_values` once per sub-step (s = 1,
// k = 1..n) and once at the end of every step (s = 0, k = 0). Entities whose
// ID holds a sub-step quantity (listed in the .cpp) are summed over the
// sub-steps of a step when the run has more than one sub-step; all others
// take their value at the end of the step. A point is sampled only by the
// process whose strip holds its row and whose number "MPIRegions" holds at
// the cell; every other process keeps -9999 for it.
//
// Output file (process 0 only; created at construction, appended with "a+"
// and not held open between writes):
//   YY\tMM\tDD\tHH{\t<Symbol>/<col>/<row>[/<level>]}
//   <header>
//   YY\tMM\tDD\tHH{\t<Symbol>/<x>/<y>[/<level>]}
//   rows: year\tmonth\tday\thour{\t%g}
// Rows wait in a buffer per file and are written when it holds 2 MiB, on
// `flush_buffers` and at `release`; the buffer grows with the rows it holds
// (memory fails: FATAL, code 81). With several processes every
// process sends each row to process 0 when the row is complete, and process
// 0 keeps, per point, the value of the process that sampled it; so on a
// fatal stop process 0 appends the rows of the completed steps on its own
// (framework/step_rows.h).
//
// Errors (returned by the constructor as its error code): 1006 X and Y
// counts differ, 1007 level count differs from the point count, 1007 a file
// that cannot be created, 1008 a point outside the grid, 33 an ID that names
// no pool entry (kept: it ends the run at set-up rather than writing -9999
// for the whole run), 104 a malformed section (missing key or block, a list
// element that is no number). `flush_rows` throws 65 when it cannot append.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/step_rows.h"
#include "framework/submodel.h"

class DiagStream;
class SpecialOutputClass;
struct grid_pool_entry;

// What one process may sample: its number, its strip of rows and the owner
// of every cell.
struct point_sampling_scope {
  int rank = 0;
  int first_row = 0;
  int last_row = -1;
  int ncols = 0;
  double** mpi_regions = nullptr;  // null: this process owns every cell
  const grid_pool_entry* grid_pool = nullptr;
};

class special_output_entity {
 public:
  // Reads one entity block body; geometry gives the model grid. The pool
  // index is found by the owner (it needs the model object's lookup).
  special_output_entity(DiagStream& diag, const std::string& block, double xllcorner,
                        double yllcorner, double cellsize, int ncols, int nrows,
                        int substep_count);

  int points() const { return static_cast<int>(x_coords.size()); }
  bool has_levels() const { return !levels.empty(); }
  bool is_substep_quantity() const { return substep_flag; }
  const std::string& id() const { return ID; }
  const std::string& symbol() const { return Symbol; }
  int column(int i) const { return columns[static_cast<std::size_t>(i)]; }
  int row(int i) const { return rows[static_cast<std::size_t>(i)]; }
  int level(int i) const { return levels[static_cast<std::size_t>(i)]; }
  double x(int i) const { return x_coords[static_cast<std::size_t>(i)]; }
  double y(int i) const { return y_coords[static_cast<std::size_t>(i)]; }
  int grid_index() const { return pool_index; }
  void set_grid_index(int index) { pool_index = index; }

  // The value at point i, or false when this process may not or cannot
  // sample it.
  bool sample(int i, const point_sampling_scope& scope, double& value) const;

  // True when the identifier names a quantity that is computed per sub-step.
  static bool names_substep_quantity(const std::string& identifier);

 private:
  std::string ID;
  std::string Symbol;
  std::vector<double> x_coords;
  std::vector<double> y_coords;
  std::vector<std::int32_t> levels;
  std::vector<std::int32_t> columns;  // 1..ncols
  std::vector<std::int32_t> rows;     // 1..nrows
  int pool_index = 0;
  bool substep_flag = false;
};

class special_output_file : public step_rows_keeper {
 public:
  static constexpr double kNoValue = -9999.0;
  static constexpr std::int64_t kRowBufferBytes = 2097152;

  // Reads the file block (text from the line with its "{" to the line with
  // the matching "}"), builds the entities (owner resolves their pool
  // indices) and, on process 0, creates the file with its header lines.
  special_output_file(SpecialOutputClass& owner, const std::string& block_text);

  // Samples every entity into the current row (see SpecialOutputClass).
  void collect(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
               std::int64_t year, int substep_flag, int substep_index,
               const point_sampling_scope& scope);
  // Appends the completed rows to the file (collective with several
  // processes) and empties the buffer. A row still being filled stays.
  void flush_rows();

  void mark_rows_complete() override { marked_ = completed_rows(); }
  // Process 0 appends the marked rows (no other process takes part).
  void write_completed_rows() override;

  int points() const { return point_count; }
  const std::string& file_name() const { return name; }
  const std::string& header_text() const { return header; }
  const std::vector<special_output_entity>& entity_list() const { return entities; }
  std::int64_t row_capacity() const { return capacity; }
  // Rows held, the row being filled included.
  std::int64_t rows_held() const { return row_count; }
  // Rows that are complete and wait to be written.
  std::int64_t completed_rows() const { return new_row ? row_count : row_count - 1; }
  // Bytes the row buffer holds now (it grows with the rows stored).
  std::int64_t row_buffer_bytes() const {
    return static_cast<std::int64_t>(dates.capacity() * sizeof(time_stamp) +
                                     values.capacity() * sizeof(double));
  }
  // Value of column 1..points of buffered row 1..rows_held().
  double value(std::int64_t row, int column) const;

  // Capacity of a row buffer of 2 MiB for rows of this many values.
  static std::int64_t capacity_for(int points);

 private:
  double* row_values(std::int64_t row) {
    return values.data() + (row - 1) * static_cast<std::int64_t>(point_count);
  }
  void write_header() const;
  // Process 0 receives buffered row `row` of every other process and keeps,
  // per point, the value of the process that sampled it.
  void gather_row(std::int64_t row);
  std::string format_rows(std::int64_t rows) const;

  SpecialOutputClass& owner;
  DiagStream& diag;
  std::string name;
  std::string header;
  std::vector<special_output_entity> entities;
  int point_count = 0;
  std::int64_t capacity = 1;
  std::int64_t row_count = 0;
  bool new_row = true;
  // Rows of completed steps at the front of the buffer.
  std::int64_t marked_ = 0;
  std::vector<time_stamp> dates;   // one per buffered row (up to capacity)
  std::vector<double> values;      // points per buffered row, row by row
};

class SpecialOutputClass : public submodel {
 public:
  // Reads "[special_output]" and builds its files. error_code: 0, or the
  // code of the failure (the FATAL entry is written).
  SpecialOutputClass(const ModuleContext& context, int substep_count, int& error_code);
  ~SpecialOutputClass() override;

  // Once per sub-step with (time, 1, i), once after the step with
  // (time, 0, 0). Every process calls it.
  virtual void collect_values(std::int64_t minute, std::int64_t hour, std::int64_t day,
                              std::int64_t month, std::int64_t year, int substep_flag,
                              int substep_index);
  // Writes the buffered rows of every file. Collective.
  virtual void flush_buffers();
  // Writes what is left and frees the files. Collective.
  void release() override;

  int file_count() const { return static_cast<int>(files.size()); }
  const special_output_file& file(int i) const { return *files[static_cast<std::size_t>(i)]; }

 protected:
  friend class special_output_file;
  point_sampling_scope sampling_scope() const;
  // Builds the files from the rest of the section.
  void read_section();
  // Collects the lines of the next file block; false at the end of the
  // section.
  bool next_file_block(std::string& block);

  std::vector<std::unique_ptr<special_output_file>> files;
  int number_of_files = 0;
};
