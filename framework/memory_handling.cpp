/*
 * Allocates zero-filled grids of doubles in two and three dimensions and reports allocation
 * failures. Rows are addressed by their own number through a table of pointers, so a process can
 * hold a strip of a larger grid without shifting indices. The values sit in separate blocks owned
 * by the Matrix or Matrix3D, which frees them when an exception interrupts the set-up. Pointer
 * tables and values both come from zeroed(), which consults one replaceable, process-wide
 * allocator before falling back to calloc.
 */
#include "framework/memory_handling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"

namespace {

memory_handling::Allocator& allocator_override() {
  static memory_handling::Allocator allocator;
  return allocator;
}

// Zero-filled memory for count elements of size bytes; null on failure.
void* zeroed(std::int64_t count, std::size_t size) {
  if (count < 0) return nullptr;
  // A count of 0 still allocates one element, because calloc may answer a zero size with null,
  // which callers take for a failure. A last row of -1 without table_rows leads to such a count.
  const auto n = static_cast<std::size_t>(count == 0 ? 1 : count);
  if (const auto& hook = allocator_override()) return hook(n, size);
  return std::calloc(n, size);
}

template <typename T>
CallocPtr<T> zeroed_array(std::int64_t count) {
  return CallocPtr<T>(static_cast<T*>(zeroed(count, sizeof(T))));
}

// Row table length: long enough for the rows it holds, whatever the strip.
std::int64_t row_table_length(std::int64_t last_row, std::int64_t table_rows) {
  // Row numbers index the table from 0, hence the + 1. Last row 40 with 100 table rows gives 101
  // entries, last row 120 gives 121, and last row 40 without table rows gives 41.
  return (table_rows >= 1 ? std::max(table_rows, last_row) : last_row) + 1;
}

}  // namespace

void report_row_not_held(std::int64_t row, const char* what, const char* file, int line) {
  std::fprintf(stderr, "FATAL: row %lld is not held by this process (%s, %s:%d)\n",
               static_cast<long long>(row), what, file, line);
  std::fflush(stderr);
  std::abort();
}

void memory_handling::set_allocator_for_testing(Allocator allocator) {
  allocator_override() = std::move(allocator);
}

// Row pointers taken from the matrix earlier dangle after this call. The range 0 to -1 left behind
// stands for no rows.
void Matrix::reset() noexcept {
  blocks_.clear();
  table_.reset();
  block_first_rows_.clear();
  block_row_counts_.clear();
  first_row_ = 0;
  last_row_ = -1;
  last_col_ = -1;
  table_length_ = 0;
}

void Matrix3D::reset() noexcept {
  blocks_.clear();
  column_tables_.clear();
  table_.reset();
  first_row_ = 0;
  last_row_ = -1;
  first_col_ = 0;
  last_col_ = -1;
  nlev_ = 0;
  table_length_ = 0;
}

// Does not return, with or without a log; matrix and alloc_3d_matrix go on to use the pointers
// they have just checked.
void memory_handling::fatal(const char* message, int code) {
  if (log != nullptr) *log << message << DiagStream::kEndEntry;
  throw code;
}

// Counts halvings until x is at most 1: 1000 and 1024 give 10, 1025 gives 11. Infinity would never
// shrink, so it is answered before the loop.
double memory_handling::log2_ceil(double x) {
  if (std::isinf(x) && x > 0) return std::numeric_limits<double>::infinity();
  double n = 0;
  while (x > 1) {
    x /= 2;
    n += 1;
  }
  return n;
}

Matrix memory_handling::matrix(std::int64_t first_row, std::int64_t last_row,
                               std::int64_t /*first_col*/, std::int64_t last_col,
                               std::int64_t table_rows) {
  const std::int64_t r0 = first_row;
  const std::int64_t r1 = last_row;
  const std::int64_t c1 = last_col;
  if (r0 < 0 || c1 < 0 || r1 > std::numeric_limits<std::int64_t>::max() / 16) {
    fatal("FATAL: invalid matrix extents", err::kMatrixAllocation);
  }

  // 1. Row size.
  const std::int64_t row_bytes = (c1 + 1) * 8;
  if (row_bytes + 24 > kMaxBlockBytes) fatal("FATAL: too long matrix rows", err::kMatrixAllocation);

  // 2. One row more than the matrix holds; a tenth of that ends the halving.
  const std::int64_t total = (r1 - r0 + 2) * row_bytes;
  const auto tenth = static_cast<std::int64_t>(static_cast<double>(total) * 0.1);

  // 3. Row table.
  Matrix m;
  m.first_row_ = r0;
  m.last_row_ = r1;
  m.last_col_ = c1;
  m.table_length_ = row_table_length(r1, table_rows);
  m.table_ = zeroed_array<double*>(m.table_length_);
  if (!m.table_) fatal("FATAL: memory allocation error 1 in matrix()", err::kMatrixAllocation);
  if (r1 < r0) return m;  // no rows

  // One block of n rows starting at row, laid out row after row.
  auto add_block = [&](std::int64_t row, std::int64_t n) {
    CallocPtr<double> block = zeroed_array<double>(n * (c1 + 1));
    if (!block) fatal("FATAL: memory allocation error 2 in matrix()", err::kMatrixAllocation);
    for (std::int64_t i = 0; i < n; ++i) m.table_.get()[row + i] = block.get() + i * (c1 + 1);
    m.blocks_.push_back(std::move(block));
    m.block_first_rows_.push_back(row);
    m.block_row_counts_.push_back(n);
  };

  // 4. Blocks of a power of two less 24 bytes, halving as the rest shrinks.
  std::int64_t remaining = total;
  std::int64_t row = r0;
  // With 800-byte rows 1 to 100, total is 80800 and tenth 8080. Unless kMaxBlockBytes cuts in,
  // half is first 65536 and the block takes 65512 / 800 = 81 rows; then 15200 bytes remain, half
  // is 8192 and 10 rows follow. The remaining 7200 bytes are below tenth, so rows 92 to 100 form
  // the last block.
  for (;;) {
    const auto p = static_cast<int>(std::ceil(log2_ceil(static_cast<double>(remaining + 24))));
    const double whole = std::ldexp(1.0, p);
    const double half = std::ldexp(1.0, p - 1);
    if ((remaining <= tenth && whole < static_cast<double>(kMaxBlockBytes)) ||
        half < static_cast<double>(row_bytes + 24)) {
      // 5. The rest is the last block.
      add_block(row, r1 + 1 - row);
      break;
    }
    const std::int64_t block_bytes =
        std::min(static_cast<std::int64_t>(half) - 24, kMaxBlockBytes);
    // At least 1, since half and kMaxBlockBytes were both checked to hold a row plus 24 bytes;
    // otherwise the loop would not advance.
    const std::int64_t n = block_bytes / row_bytes;
    add_block(row, n);
    row += n;
    remaining = (r1 + 1 - row) * row_bytes;
    if (remaining < 1) break;
  }
  // 6. Entries after the last row stay null (the table is zero-filled).
  return m;
}

void memory_handling::free_matrix(Matrix& m) { m.reset(); }

Matrix3D memory_handling::alloc_3d_matrix(std::int64_t first_row, std::int64_t last_row,
                                          std::int32_t first_col, std::int64_t last_col,
                                          std::int64_t nlev, std::int64_t table_rows,
                                          const stack_columns& columns) {
  if (first_row < 0 || first_col < 0 || last_col < 0 || nlev < 0 ||
      last_row > std::numeric_limits<std::int64_t>::max() / 16) {
    fatal("FATAL: invalid matrix extents", err::kMatrixAllocation);
  }
  Matrix3D a;
  a.first_row_ = first_row;
  a.last_row_ = last_row;
  a.first_col_ = first_col;
  a.last_col_ = last_col;
  a.nlev_ = nlev;
  a.table_length_ = row_table_length(last_row, table_rows);
  a.table_ = zeroed_array<double**>(a.table_length_);
  if (!a.table_) fatal("FATAL: memory allocation error (1) in 3_d_matrix()", err::kMatrixAllocation);

  const std::int64_t cell = nlev + 1;
  for (std::int64_t row = first_row; row <= last_row; ++row) {
    CallocPtr<double*> column_table = zeroed_array<double*>(last_col + 1);
    if (!column_table) fatal("FATAL: memory allocation error (2) in 3_d_matrix()", err::kMatrixAllocation);
    // A whole row's block starts at column 0, an extent's at its first column.
    const bool in_extents =
        columns.extents != nullptr && row >= columns.first_row && row <= columns.last_row;
    // With extent 5 to 9 and nlev 2 the row needs 5 * 3 = 15 values, and column 7 starts at offset
    // (7 - 5) * 3 = 6. Columns outside the extent keep null pointers.
    const std::int64_t c0 =
        in_extents ? std::max<std::int64_t>(first_col, columns.extents[row].first_col) : 0;
    const std::int64_t c1 =
        in_extents ? std::min<std::int64_t>(last_col, columns.extents[row].last_col) : last_col;
    if (c1 >= c0) {
      CallocPtr<double> block;
      // Tested by division because the product itself could overflow; a row that is too large
      // leaves block null and ends in the same error.
      if (c1 - c0 + 1 <= std::numeric_limits<std::int64_t>::max() / cell) {
        block = zeroed_array<double>((c1 - c0 + 1) * cell);
      }
      if (!block) fatal("FATAL: memory allocation error (3) in 3_d_matrix()", err::kMatrixAllocation);
      double** cells = column_table.get();
      // Gives access to a whole row's block from column 0 even when first_col is larger; columns
      // between 0 and first_col stay null.
      if (!in_extents) cells[0] = block.get();
      for (std::int64_t c = std::max<std::int64_t>(c0, first_col); c <= c1; ++c) {
        cells[c] = block.get() + (c - c0) * cell;
      }
      a.blocks_.push_back(std::move(block));
    }
    a.table_.get()[row] = column_table.get();
    a.column_tables_.push_back(std::move(column_table));
  }
  return a;
}

void memory_handling::free_3d_matrix(Matrix3D& array) { array.reset(); }

CallocPtr<void> memory_handling::checked_calloc(std::int64_t bytes, std::int32_t error_code) {
  CallocPtr<void> buffer(bytes < 0 ? nullptr : zeroed(bytes, 1));
  if (!buffer) memory_error(error_code);
  return buffer;
}

// The given code appears only in the log; unlike fatal, which throws the code it receives, this
// throws err::kMemory.
void memory_handling::memory_error(std::int32_t error_code) {
  if (log != nullptr) {
    *log << "FATAL: memory allocation error in " << name << " (" << error_code << ")"
         << DiagStream::kEndEntry;
  }
  throw err::kMemory;
}
