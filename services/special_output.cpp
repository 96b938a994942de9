#include "services/special_output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/output_file.h"
#include "framework/printf_string.h"
#include "framework/sigint_scope.h"
#include "services/key_value_blocks.h"

namespace {

constexpr const char* kSection = "Error in section [special_output]: ";

// Every module constructor first writes where it was built from; this runs
// before the base reads the section.
const ModuleContext& announce_source(const ModuleContext& context) {
  if (context.log != nullptr) {
    *context.log << "file " << "special_output.cpp"
                 << ", compiled at " << __DATE__ << ", " << __TIME__ << DiagStream::kEndEntry;
  }
  return context;
}
// Tag of the row messages sent to process 0.
constexpr int kRowTag = 7341;

// Quantities that the modules compute once per sub-step; an ID that contains
// one of them is summed over the sub-steps of a step.
constexpr std::string_view kSubstepQuantities[] = {
    "baseflow",           "irrigation_amounts",   "macropore_infiltration",
    "groundwater_recharge", "Capillar_Uprise",    "Percolation",
    "DirectRunoffSiltingUp", "directflow",        "interflow",
    "infiltration_excess", "total_infiltration",  "drainage_flow",
    "river_infiltration", "river_exfiltration",   "q_down",
    "SurfaceRoutingFluxes", "SurfaceRoutingHead", "SurfaceRoutingQIn",
    "SurfaceRoutingQOut", "gw_flow_x_",           "gw_flow_y_",
    "gw_leakage_"};

// A section that cannot be read as written.
struct malformed_section : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* kBlanks = " \t\n\v\f\r";
constexpr std::string_view kEntityWord = "entity";

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Position of the next word "entity" (standing alone, not part of a name
// such as "entity_points.txt"), or npos.
std::size_t find_entity_word(const std::string& text) {
  const std::string_view bounds = " \t\n\v\f\r;{}";
  for (std::size_t pos = text.find(kEntityWord); pos != std::string::npos;
       pos = text.find(kEntityWord, pos + 1)) {
    const std::size_t after = pos + kEntityWord.size();
    const bool starts = pos == 0 || bounds.find(text[pos - 1]) != std::string_view::npos;
    const bool ends = after == text.size() || bounds.find(text[after]) != std::string_view::npos;
    if (starts && ends) return pos;
  }
  return std::string::npos;
}

// The list elements written for `key`, found the way the list readers find
// them (last occurrence of the key, value between the next "=" and ";").
std::vector<std::string> list_elements(const std::string& block, const std::string& key) {
  std::vector<std::string> elements;
  const std::size_t pos = block.rfind(key);
  if (pos == std::string::npos) return elements;
  const std::size_t eq = block.find('=', pos);
  const std::size_t semi = block.find(';', pos);
  std::size_t begin = pos;
  std::size_t end = semi == std::string::npos ? block.size() : semi;
  if (eq != std::string::npos) {
    begin = eq + 1;
    end = (semi != std::string::npos && semi > eq) ? semi : block.size();
  }
  std::vector<std::string> tokens;
  split_tokens(block.substr(begin, end - begin), "\t ;,", tokens);
  for (const std::string& token : tokens) {
    std::string element = trimmed(token);
    if (!element.empty()) elements.push_back(std::move(element));
  }
  return elements;
}

bool is_real_number(const std::string& text) {
  const char* start = text.c_str();
  char* stop = nullptr;
  errno = 0;
  const double value = std::strtod(start, &stop);
  return stop != start && *stop == '\0' && errno != ERANGE && std::isfinite(value);
}

bool is_integer(const std::string& text) {
  const char* start = text.c_str();
  char* stop = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &stop, 10);
  return stop != start && *stop == '\0' && errno != ERANGE &&
         value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

// Reads a required list; every element must be a number of the list's kind.
template <typename T>
void read_list(DiagStream& diag, const std::string& block, const std::string& key,
               const std::string& entity, bool required, std::vector<T>& values) {
  if (block.find(key) == std::string::npos) {
    if (!required) return;
    diag << "FATAL: " << kSection << "key " << key << " is missing for entity " << entity
         << DiagStream::kEndEntry;
    throw malformed_section(key);
  }
  for (const std::string& element : list_elements(block, key)) {
    const bool ok = std::is_integral_v<T> ? is_integer(element) : is_real_number(element);
    if (!ok) {
      diag << "FATAL: " << kSection << "value \"" << element << "\" of " << key
           << " is not a valid " << (std::is_integral_v<T> ? "integer" : "number")
           << " for entity " << entity << DiagStream::kEndEntry;
      throw malformed_section(key);
    }
  }
  if constexpr (std::is_integral_v<T>) {
    read_key_int_list(block, key, values);
  } else {
    read_key_double_list(block, key, values);
  }
}

// Reads a required word; a missing key or an empty value is fatal.
std::string read_word(DiagStream& diag, const std::string& block, const std::string& key,
                      const std::string& where, bool may_be_empty) {
  std::string word;
  try {
    read_key_string(block, key, word);
  } catch (const std::out_of_range&) {
    diag << "FATAL: " << kSection << "key " << key << " is missing " << where << DiagStream::kEndEntry;
    throw malformed_section(key);
  }
  if (word.empty() && !may_be_empty) {
    diag << "FATAL: " << kSection << "key " << key << " has no value " << where
         << DiagStream::kEndEntry;
    throw malformed_section(key);
  }
  return word;
}

}  // namespace

// ---------------------------------------------------------------------------
// special_output_entity

bool special_output_entity::names_substep_quantity(const std::string& identifier) {
  return std::any_of(std::begin(kSubstepQuantities), std::end(kSubstepQuantities),
                     [&](std::string_view q) { return identifier.find(q) != std::string::npos; });
}

special_output_entity::special_output_entity(DiagStream& diag, const std::string& block,
                                             double xllcorner, double yllcorner,
                                             double cellsize, int ncols, int nrows,
                                             int substep_count) {
  ID = read_word(diag, block, "ID", "in an entity block", false);
  Symbol = read_word(diag, block, "Symbol", "for entity " + ID, false);
  read_list(diag, block, "Xcoords", ID, true, x_coords);
  read_list(diag, block, "Ycoords", ID, true, y_coords);
  read_list(diag, block, "Level", ID, false, levels);

  if (x_coords.size() != y_coords.size()) {
    diag << "FATAL: " << kSection
         << "count of X coordinates dos not match the number of Y coordinates for entity " << ID
         << DiagStream::kEndEntry;
    throw err::kPointCountMismatch;
  }
  if (!levels.empty() && levels.size() != x_coords.size()) {
    diag << "FATAL: " << kSection
         << "number of levels dos not match the number of X and Y coordinates for entity " << ID
         << ". EIther each point has a level or none has." << DiagStream::kEndEntry;
    throw err::kPointLevelMismatch;
  }

  // A point on the left or upper edge lies outside, one on the right or
  // lower edge inside. The cell numbers are tested as doubles, before they
  // are converted, so that no coordinate can overflow them.
  for (std::size_t i = 0; i < x_coords.size(); ++i) {
    const double column = std::ceil((x_coords[i] - xllcorner) / cellsize);
    if (!(column >= 1 && column <= ncols)) {
      diag << "FATAL: " << kSection << "x-coordinate " << x_coords[i] << ", defined as point "
           << static_cast<int>(i) << " for entity " << ID
           << ", is located outside the actual grid." << DiagStream::kEndEntry;
      throw err::kPointOutsideGrid;
    }
    columns.push_back(static_cast<std::int32_t>(column));
  }
  for (std::size_t i = 0; i < y_coords.size(); ++i) {
    const double row = nrows - std::floor((y_coords[i] - yllcorner) / cellsize);
    if (!(row >= 1 && row <= nrows)) {
      diag << "FATAL: " << kSection << "y-coordinate " << y_coords[i] << ", defined as point "
           << static_cast<int>(i) << " for entity " << ID
           << ", is located outside the actual grid." << DiagStream::kEndEntry;
      throw err::kPointOutsideGrid;
    }
    rows.push_back(static_cast<std::int32_t>(row));
  }
  substep_flag = substep_count > 1 && names_substep_quantity(ID);
}

bool special_output_entity::sample(int i, const point_sampling_scope& scope,
                                   double& value) const {
  const int r = row(i);
  const int c = column(i);
  // Strip first: the grids of a process hold no rows outside its strip.
  if (r < scope.first_row || r > scope.last_row || c < 1 || c > scope.ncols) return false;
  if (scope.mpi_regions != nullptr) {
    const double* owner_row = scope.mpi_regions[r];
    if (owner_row == nullptr || owner_row[c] != scope.rank) return false;
  }
  if (pool_index <= 0 || scope.grid_pool == nullptr) return false;
  const grid_pool_entry& entry = scope.grid_pool[pool_index];
  if (entry.stack != nullptr && has_levels()) {
    const int lev = level(i);
    if (lev < 0 || lev > entry.levels) return false;
    double** cells = entry.stack[r];
    if (cells == nullptr || cells[c] == nullptr) return false;
    value = cells[c][lev];
    return true;
  }
  if (entry.grid == nullptr || entry.grid[r] == nullptr) return false;
  value = entry.grid[r][c];
  return true;
}

// ---------------------------------------------------------------------------
// special_output_file

std::int64_t special_output_file::capacity_for(int points) {
  const std::int64_t row_bytes = (static_cast<std::int64_t>(points) + 1) * 8 + 32;
  return std::max<std::int64_t>(1, kRowBufferBytes / row_bytes);
}

special_output_file::special_output_file(SpecialOutputClass& owner_object,
                                         const std::string& block_text)
    : owner(owner_object), diag(*owner_object.log) {
  // Separate the entity blocks from the file's own items, so that a key of
  // the file is never found inside an entity and the reverse.
  std::string rest = block_text;
  std::string own_items;
  std::vector<std::string> bodies;
  for (std::size_t pos = find_entity_word(rest); pos != std::string::npos;
       pos = find_entity_word(rest)) {
    own_items += rest.substr(0, pos);
    rest.erase(0, pos);
    const std::size_t open = rest.find_first_not_of(kBlanks, kEntityWord.size());
    if (open == std::string::npos || rest[open] != '{' ||
        rest.find('}', open) == std::string::npos) {
      diag << "FATAL: " << kSection << "entity without a block in braces in the block:\n"
           << block_text << DiagStream::kEndEntry;
      throw malformed_section("entity");
    }
    bodies.push_back(block_body(rest));
  }
  own_items += rest;

  header = read_word(diag, own_items, "header", "in a file block", true);
  name = read_word(diag, own_items, "filename", "in a file block", false);
  owner.prefix_path(owner.default_output_directory, name);

  for (const std::string& body : bodies) {
    entities.emplace_back(diag, body, owner.xllcorner, owner.yllcorner, owner.cellsize,
                          owner.ncols, owner.nrows, owner.substep_count);
    // An ID that is not in the pool would give -9999 for the whole run.
    entities.back().set_grid_index(owner.get_grid(entities.back().id()));
  }

  for (const special_output_entity& e : entities) point_count += e.points();
  // The buffer grows with the rows stored (see collect), so that a run that
  // writes few rows keeps little memory per file.
  capacity = capacity_for(point_count);

  write_header();
}

void special_output_file::write_header() const {
  int failed = 0;
  if (owner.rank == 0) {
    ctrl_c_rearm_scope guard;
    std::string line1 = "YY\tMM\tDD\tHH";
    std::string line3 = "YY\tMM\tDD\tHH";
    for (const special_output_entity& e : entities) {
      for (int i = 0; i < e.points(); ++i) {
        line1 += printf_string("\t%s/%d/%d", e.symbol().c_str(), e.column(i), e.row(i));
        line3 += printf_string("\t%s/%lg/%lg", e.symbol().c_str(), e.x(i), e.y(i));
        if (e.has_levels()) {
          line1 += printf_string("/%d", e.level(i));
          line3 += printf_string("/%d", e.level(i));
        }
      }
    }
    const std::string text = line1 + "\n" + header + "\n" + line3 + "\n";
    std::FILE* file = output_file::open(name, "wt");
    if (file == nullptr) {
      failed = 1;
    } else {
      const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      failed = (std::fclose(file) != 0 || !written) ? 1 : 0;
    }
  }
  // Every process learns of the failure, so that none goes on alone.
  if (owner.size > 1) failed = comm::allreduce_max(static_cast<std::int32_t>(failed));
  if (failed != 0) {
    diag << "FATAL: error opening file for special output of file\n" << name
         << "\n-> check file name, disk space or user rights" << DiagStream::kEndEntry;
    throw err::kPointFileCreate;
  }
}

double special_output_file::value(std::int64_t row, int column) const {
  if (row < 1 || row > row_count || column < 1 || column > point_count) return kNoValue;
  return values[static_cast<std::size_t>((row - 1) * point_count + (column - 1))];
}

void special_output_file::collect(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                  std::int64_t month, std::int64_t year, int substep_flag,
                                  int substep_index, const point_sampling_scope& scope) {
  if (new_row) {
    const std::size_t rows = static_cast<std::size_t>(row_count) + 1;
    if (rows > dates.size()) {
      // Room for twice the rows, up to the capacity: the rows are written
      // when it is full, so the buffer never needs more.
      const std::size_t grown = std::min<std::size_t>(static_cast<std::size_t>(capacity),
                                                      std::max<std::size_t>(16, 2 * rows));
      try {
        dates.resize(grown);
        values.resize(grown * static_cast<std::size_t>(point_count), kNoValue);
      } catch (const std::bad_alloc&) {
        diag << "FATAL: no free memory for the rows of " << name << DiagStream::kEndEntry;
        throw err::kMemory;
      }
    }
    ++row_count;
    dates[rows - 1] = time_stamp{minute, hour, day, month, year};
    std::fill_n(row_values(row_count), point_count, kNoValue);
    new_row = false;
  }
  double* row = row_values(row_count);
  int column = 0;
  for (const special_output_entity& e : entities) {
    const bool in_substep = substep_flag != 0;
    if (e.is_substep_quantity() != in_substep) {
      column += e.points();
      continue;
    }
    for (int i = 0; i < e.points(); ++i, ++column) {
      double sampled = kNoValue;
      const bool own = e.sample(i, scope, sampled);
      if (in_substep && substep_index > 1) {
        // A point that this process does not sample stays -9999 rather than
        // summing -9999 once per sub-step.
        if (own) row[column] = row[column] == kNoValue ? sampled : row[column] + sampled;
      } else {
        row[column] = own ? sampled : kNoValue;
      }
    }
  }
  if (substep_flag == 0) {
    // The row is complete: it goes to process 0 at once, and a full buffer
    // is written with it.
    gather_row(row_count);
    new_row = true;
    if (row_count >= capacity) flush_rows();
  }
}

void special_output_file::gather_row(std::int64_t row) {
  if (owner.size <= 1 || point_count == 0) return;
  double* mine = row_values(row);
  if (owner.rank != 0) {
    comm::send(mine, point_count, 0, kRowTag);
    return;
  }
  // Only the process that sampled a point holds a value other than -9999
  // for it; process 0 takes that value whatever its sign.
  std::vector<double> received(static_cast<std::size_t>(point_count));
  for (int p = 1; p < owner.size; ++p) {
    comm::recv(received.data(), point_count, p, kRowTag);
    for (int k = 0; k < point_count; ++k) {
      if (received[static_cast<std::size_t>(k)] != kNoValue) mine[k] = received[static_cast<std::size_t>(k)];
    }
  }
}

std::string special_output_file::format_rows(std::int64_t rows) const {
  std::string text;
  for (std::int64_t r = 1; r <= rows; ++r) {
    const time_stamp& d = dates[static_cast<std::size_t>(r - 1)];
    text += printf_string("%ld\t%ld\t%ld\t%ld", static_cast<long>(d.year), static_cast<long>(d.month),
                   static_cast<long>(d.day), static_cast<long>(d.hour));
    const double* row = values.data() + (r - 1) * point_count;
    for (int i = 0; i < point_count; ++i) text += printf_string("\t%g", row[i]);
    text += '\n';
  }
  return text;
}

void special_output_file::flush_rows() {
  const std::int64_t rows = completed_rows();
  if (rows <= 0) return;
  ctrl_c_rearm_scope guard;

  std::int32_t failed = 0;
  if (owner.rank == 0) {
    diag << "write " << name << DiagStream::kEndEntry;
    std::FILE* file = std::fopen(name.c_str(), "a+");
    if (file == nullptr) {
      failed = 1;
    } else {
      const std::string text = format_rows(rows);
      const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      failed = (std::fclose(file) != 0 || !written) ? 2 : 0;
    }
    if (failed == 0) {
      diag << "(" << static_cast<std::int64_t>((point_count + 4) * rows * 8) << " of "
           << static_cast<std::int64_t>(kRowBufferBytes) << " buffer-bytes)" << DiagStream::kEndEntry;
    }
  }
  if (owner.size > 1) comm::broadcast(&failed, 1, 0);

  // The row being filled moves to the front.
  if (rows < row_count) {
    dates[0] = dates[static_cast<std::size_t>(row_count - 1)];
    std::copy_n(row_values(row_count), point_count, row_values(1));
  }
  row_count -= rows;
  marked_ = std::max<std::int64_t>(0, marked_ - rows);

  if (failed == 1) {
    diag << "FATAL: \nerror opening file " << name << DiagStream::kEndEntry;
    throw err::kAppend;
  }
  if (failed == 2) {
    diag << "FATAL: \nerror writing file " << name << DiagStream::kEndEntry;
    throw err::kAppend;
  }
}

void special_output_file::write_completed_rows() {
  const std::int64_t rows = std::min(marked_, completed_rows());
  if (owner.rank != 0 || rows <= 0) return;
  std::FILE* file = std::fopen(name.c_str(), "a+");
  if (file == nullptr) {
    diag << "FATAL: \nerror opening file " << name << DiagStream::kEndEntry;
    return;
  }
  const std::string text = format_rows(rows);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) {
    diag << "FATAL: \nerror writing file " << name << DiagStream::kEndEntry;
  }
  row_count = 0;
  new_row = true;
  marked_ = 0;
}

// ---------------------------------------------------------------------------
// SpecialOutputClass

SpecialOutputClass::SpecialOutputClass(const ModuleContext& context, int substep_count_of_run,
                                       int& error_code)
    : submodel(announce_source(context), "special_output") {
  error_code = 0;
  set_substep_count(substep_count_of_run);
  try {
    if (module_switch > 0) {
      if (log == nullptr) throw err::kModuleSection;
      // The decomposition registers the owner grid; with several processes
      // the owner of a point cannot be known without it (FATAL, code 33).
      find_decomposition_grids();
      if (size > 1 && mpi_regions_grid == nullptr) get_grid("MPIRegions");
      read_section();
    }
  } catch (int code) {
    error_code = code;
  } catch (const malformed_section&) {
    error_code = err::kModuleSection;
  } catch (const std::exception& e) {
    if (log != nullptr) {
      *log << "FATAL: " << kSection << e.what() << DiagStream::kEndEntry;
    }
    error_code = err::kModuleSection;
  }
  if (control_file.is_open()) {
    control_file.rewind();
    control_file.close();
  }
}

SpecialOutputClass::~SpecialOutputClass() = default;

void SpecialOutputClass::read_section() {
  std::string line;
  bool terminated = false;
  number_of_files = 0;
  if (control_file.next_line(line, terminated)) {
    std::int32_t count = 0;
    try {
      read_key_int(line, "numfiles", count);
      // A value that is written but is no number is no "absent".
      const std::vector<std::string> value = list_elements(line, "numfiles");
      if (value.size() != 1 || !is_integer(value.front())) {
        *log << "FATAL: " << kSection << "numfiles must be an integer, read: " << line
             << DiagStream::kEndEntry;
        throw malformed_section("numfiles");
      }
    } catch (const std::out_of_range&) {
      count = 0;
    }
    number_of_files = std::max(0, count);
  }
  for (int f = 1; f <= number_of_files; ++f) {
    std::string block;
    if (!next_file_block(block)) {
      *log << "FATAL: " << kSection << "numfiles is " << number_of_files << ", but file block "
           << f << " was not found or is not closed by \"}\"" << DiagStream::kEndEntry;
      throw malformed_section("file block");
    }
    files.push_back(std::make_unique<special_output_file>(*this, block));
  }
  close_control_file();
}

bool SpecialOutputClass::next_file_block(std::string& block) {
  std::string line;
  bool terminated = false;
  block.clear();
  // The block begins on the next line that holds a "{"; a section header
  // ends the search.
  for (;;) {
    if (!control_file.next_line(line, terminated)) return false;
    const std::string first = trimmed(line);
    if (!first.empty() && first.front() == '[') return false;
    if (line.find('{') != std::string::npos) break;
  }
  // Every brace counts, so that a line closing two blocks closes both.
  long depth = 0;
  for (;;) {
    depth += std::count(line.begin(), line.end(), '{');
    depth -= std::count(line.begin(), line.end(), '}');
    block += line;
    block += '\n';
    if (depth <= 0) return true;
    if (!control_file.next_line(line, terminated)) return false;
    // A section header inside a block: the block was never closed.
    const std::string first = trimmed(line);
    if (!first.empty() && first.front() == '[') return false;
  }
}

point_sampling_scope SpecialOutputClass::sampling_scope() const {
  point_sampling_scope scope;
  scope.rank = rank;
  scope.first_row = first_row;
  scope.last_row = last_row;
  scope.ncols = ncols;
  scope.mpi_regions = mpi_regions_grid;
  scope.grid_pool = grid_pool;
  return scope;
}

void SpecialOutputClass::collect_values(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                        std::int64_t month, std::int64_t year,
                                        int substep_flag, int substep_index) {
  if (files.empty()) return;
  const point_sampling_scope scope = sampling_scope();
  for (auto& f : files) {
    f->collect(minute, hour, day, month, year, substep_flag, substep_index, scope);
  }
}

void SpecialOutputClass::flush_buffers() {
  for (auto& f : files) {
    if (f->completed_rows() > 0) f->flush_rows();
  }
}

void SpecialOutputClass::release() {
  // The files are freed even when a write fails; the failure is passed on.
  int failure = 0;
  for (auto& f : files) {
    try {
      if (f->completed_rows() > 0) f->flush_rows();
    } catch (int code) {
      if (failure == 0) failure = code;
    }
  }
  files.clear();
  number_of_files = 0;
  submodel::release();
  if (failure != 0) throw failure;
}
