// Matrices of the model: 2-D grids of doubles addressed [row][column] and
// 3-D arrays addressed [row][column][level], zero-filled, and the fatal
// report of an exhausted memory.
//
// `memory_handling` is the root of every model object. Its matrix operations
// return owning objects (`Matrix`, `Matrix3D`) that free their memory when
// they go out of scope or are handed to the matching free operation; the
// modules address the data through the row-pointer view (`rows()`), which
// stays valid as long as the owning object lives and is not moved from.
//
// Layout of a 2-D matrix: a row table of pointers; only the entries
// first_row..last_row are set, the others are null, so a strip of rows can be
// addressed with the row numbers of the whole grid. Each row holds
// last_col + 1 doubles (columns 0..last_col). Rows are grouped into a few
// contiguous blocks, each below 2^31 bytes, whose sizes halve as the rest of
// the matrix shrinks (see memory_handling::matrix).
//
// Layout of a 3-D array: a row table as above; per row a column table of
// last_col + 1 pointers and one block of (last_col + 1) * (nlev + 1) doubles;
// column entry 0 holds the block, entries first_col..last_col point to their
// cells, each cell holding the levels 0..nlev.
// Where the array is given the column extents of its rows (stack_columns),
// a row inside them holds a block for the columns of its extent only; its
// other column entries, entry 0 included, stay null, so that an access
// outside the extent stops on a null pointer instead of reading a
// neighbour's values. A row with an empty extent holds no block at all.
//
// Failures are fatal: a "FATAL: " entry on the log stream and a thrown int
// (1 for matrices, 81 for plain buffers).
//
// Row checks: under several processes a grid holds only the rows of its
// process (and halo), the other entries of its row table are null.
// RUVEL_HELD_ROW(table, r) yields row r of a row table; where
// RUVEL_CHECK_ROWS is 1 (builds with the tests, see the CMake option of that
// name) a row that is not held stops the program with a "FATAL: " message on
// standard error naming the row, the file and the line, instead of a silent
// crash or a read of memory that is not the grid's. Matrix and Matrix3D
// check their row index against the row table the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/decomposition_types.h"

class DiagStream;

#ifndef RUVEL_CHECK_ROWS
#define RUVEL_CHECK_ROWS 0
#endif

// Writes "FATAL: row <row> is not held by this process (<what>, <file>:<line>)"
// to standard error and aborts: an access outside the rows of a process is
// a fault of the program, which must not go on with wrong data.
[[noreturn]] void report_row_not_held(std::int64_t row, const char* what, const char* file,
                                      int line);

// Row r of a row table, checked where RUVEL_CHECK_ROWS is set.
template <typename Row>
inline Row held_row(Row const* table, std::int64_t r, const char* file, int line) {
  if (table == nullptr || r < 0 || table[r] == nullptr) {
    report_row_not_held(r, "no row pointer", file, line);
  }
  return table[r];
}
#if RUVEL_CHECK_ROWS
#define RUVEL_HELD_ROW(table, r) (held_row((table), (r), __FILE__, __LINE__))
#else
#define RUVEL_HELD_ROW(table, r) ((table)[r])
#endif

// Frees memory obtained from calloc.
struct CallocDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using CallocPtr = std::unique_ptr<T, CallocDeleter>;

// An owned 2-D matrix of doubles with its row-pointer view.
class Matrix {
 public:
  Matrix() = default;
  Matrix(Matrix&&) noexcept = default;
  Matrix& operator=(Matrix&&) noexcept = default;
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  // The row-pointer view, indexed [row][column]; null for an empty matrix.
  double** rows() const noexcept { return table_.get(); }
  // Row `row` (null when not held); with row checks, a row outside the row
  // table stops the program.
  double* operator[](std::int64_t row) const noexcept {
#if RUVEL_CHECK_ROWS
    if (row < 0 || row >= table_length_) report_row_not_held(row, "outside the row table", __FILE__, __LINE__);
#endif
    return table_.get()[row];
  }
  explicit operator bool() const noexcept { return table_ != nullptr; }
  // Whether row `row` is held (inside the table and not null).
  bool holds_row(std::int64_t row) const noexcept {
    return row >= 0 && row < table_length_ && table_.get()[row] != nullptr;
  }

  std::int64_t first_row() const noexcept { return first_row_; }
  std::int64_t last_row() const noexcept { return last_row_; }
  std::int64_t last_col() const noexcept { return last_col_; }
  // Number of entries of the row table.
  std::int64_t table_length() const noexcept { return table_length_; }
  // First row and number of rows of every block, in order.
  const std::vector<std::int64_t>& block_first_rows() const noexcept { return block_first_rows_; }
  const std::vector<std::int64_t>& block_row_counts() const noexcept { return block_row_counts_; }

  // Frees the blocks and the row table; the matrix becomes empty.
  void reset() noexcept;

 private:
  friend class memory_handling;
  CallocPtr<double*> table_;
  std::vector<CallocPtr<double>> blocks_;
  std::vector<std::int64_t> block_first_rows_;
  std::vector<std::int64_t> block_row_counts_;
  std::int64_t first_row_ = 0;
  std::int64_t last_row_ = -1;
  std::int64_t last_col_ = -1;
  std::int64_t table_length_ = 0;
};

// An owned 3-D array of doubles with its [row][column][level] view.
class Matrix3D {
 public:
  Matrix3D() = default;
  Matrix3D(Matrix3D&&) noexcept = default;
  Matrix3D& operator=(Matrix3D&&) noexcept = default;
  Matrix3D(const Matrix3D&) = delete;
  Matrix3D& operator=(const Matrix3D&) = delete;

  double*** rows() const noexcept { return table_.get(); }
  double** operator[](std::int64_t row) const noexcept {
#if RUVEL_CHECK_ROWS
    if (row < 0 || row >= table_length_) report_row_not_held(row, "outside the row table", __FILE__, __LINE__);
#endif
    return table_.get()[row];
  }
  explicit operator bool() const noexcept { return table_ != nullptr; }
  bool holds_row(std::int64_t row) const noexcept {
    return row >= 0 && row < table_length_ && table_.get()[row] != nullptr;
  }

  std::int64_t first_row() const noexcept { return first_row_; }
  std::int64_t last_row() const noexcept { return last_row_; }
  std::int64_t first_col() const noexcept { return first_col_; }
  std::int64_t last_col() const noexcept { return last_col_; }
  std::int64_t levels() const noexcept { return nlev_; }
  std::int64_t table_length() const noexcept { return table_length_; }

  void reset() noexcept;

 private:
  friend class memory_handling;
  CallocPtr<double**> table_;
  std::vector<CallocPtr<double*>> column_tables_;
  std::vector<CallocPtr<double>> blocks_;
  std::int64_t first_row_ = 0;
  std::int64_t last_row_ = -1;
  std::int64_t first_col_ = 0;
  std::int64_t last_col_ = -1;
  std::int64_t nlev_ = 0;
  std::int64_t table_length_ = 0;
};

// The columns each row of a 3-D array holds: rows first_row..last_row hold
// only the columns of their entry in `extents` (indexed by row number), the
// other rows every column. Null extents: every row holds every column.
struct stack_columns {
  const row_extent* extents = nullptr;
  std::int64_t first_row = 1;
  std::int64_t last_row = 0;
};

class memory_handling {
 public:
  // Largest block of a matrix, and the limit of one row plus 24 bytes.
  static constexpr std::int64_t kMaxBlockBytes = 2147480000;

  memory_handling() = default;
  virtual ~memory_handling() = default;
  memory_handling(const memory_handling&) = delete;
  memory_handling& operator=(const memory_handling&) = delete;

  // A zero-filled 3-D array of rows first_row..last_row, columns
  // first_col..last_col and levels 0..nlev. The row table has
  // max(table_rows, last_row) + 1 entries. With `columns`, the rows it
  // names hold only the columns of their extent (within first_col..last_col).
  // Failure: FATAL entry, throw 1.
  Matrix3D alloc_3d_matrix(std::int64_t first_row, std::int64_t last_row,
                           std::int32_t first_col, std::int64_t last_col, std::int64_t nlev,
                           std::int64_t table_rows, const stack_columns& columns = {});
  // Frees the array (an empty one is ignored).
  virtual void free_3d_matrix(Matrix3D& array);

  // A zero-filled 2-D matrix of rows first_row..last_row with columns
  // 0..last_col in row blocks below 2^31 bytes (first_col is not used: every
  // row starts at column 0). The row table has max(table_rows, last_row) + 1
  // entries. Failure: FATAL entry, throw 1.
  virtual Matrix matrix(std::int64_t first_row, std::int64_t last_row, std::int64_t first_col,
                        std::int64_t last_col, std::int64_t table_rows);
  // Frees the matrix (an empty one is ignored).
  virtual void free_matrix(Matrix& m);

  // A zero-filled buffer of the given size; failure: memory_error(code).
  virtual CallocPtr<void> checked_calloc(std::int64_t bytes, std::int32_t error_code);
  // Writes "FATAL: memory allocation error in <module> (<code>)" and throws 81.
  [[noreturn]] virtual void memory_error(std::int32_t error_code);
  // Number of halvings that bring x down to 1 or less: 0 for x <= 1, else the
  // smallest n with 2^n >= x.
  virtual double log2_ceil(double x);

  // A zero-filled array of count elements of a trivial type, through
  // checked_calloc.
  template <typename T>
  CallocPtr<T> checked_calloc_array(std::int64_t count, std::int32_t error_code) {
    const std::int64_t limit = INT64_MAX / static_cast<std::int64_t>(sizeof(T));
    if (count < 0 || count > limit) memory_error(error_code);
    return CallocPtr<T>(static_cast<T*>(
        checked_calloc(count * static_cast<std::int64_t>(sizeof(T)), error_code).release()));
  }

  DiagStream* log_stream() const noexcept { return log; }
  const std::string& module_name() const noexcept { return name; }

  // Replaces the zero-filled allocation (calloc) of every matrix and buffer,
  // so that tests can provoke allocation failures; null restores calloc.
  using Allocator = std::function<void*(std::size_t count, std::size_t size)>;
  static void set_allocator_for_testing(Allocator allocator);

 protected:
  int initialized = 0;        // the module was fully built (modelobject)
  DiagStream* log = nullptr;  // where this object's messages go (not owned)
  std::string name;           // the object's name, used in messages

 private:
  [[noreturn]] void fatal(const char* message, int code);
};
