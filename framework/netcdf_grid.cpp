/*
 * Turns column-ordered model grids into netCDF variables and back. The writer opens and closes the
 * file within each write and relies on its own lists of created files and written (file, variable)
 * pairs to choose between creating a file, appending a time step and adding a variable. Geometry
 * and latitude/longitude grids go into a file only at its creation, so they must be set before its
 * first write. The reader instead keeps its files open in a map until close_all, and works out
 * layout, row order, packing and missing values from the variable itself. Failures are logged and
 * thrown as codes from err.
 */
#include "framework/netcdf_grid.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <netcdf>
#include <stdexcept>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/output_file.h"

using netCDF::NcDim;
using netCDF::NcFile;
using netCDF::NcType;
using netCDF::NcVar;

namespace {

constexpr int kDeflateLevel = 9;

// Deflate at level 9, without shuffle.
void compress(NcVar& var) { var.setCompression(false, true, kDeflateLevel); }

std::vector<std::size_t> index(std::initializer_list<std::size_t> v) { return v; }

// All numeric values of an attribute (an empty list for text attributes).
std::vector<double> numeric_values(const netCDF::NcAtt& att) {
  const int type = att.getType().getId();
  // netCDF does not convert between text and numbers, so reading such an attribute into doubles
  // would fail.
  if (type == NC_CHAR || type == NC_STRING) return {};
  std::vector<double> v(att.getAttLength());
  if (!v.empty()) att.getValues(v.data());
  return v;
}

}  // namespace

std::string netcdf_file_name(const std::string& output_name) { return output_name + ".nc"; }

std::string netcdf_variable_name(const std::string& output_name) {
  // The directory goes first, so that a dot in it cannot end the name: "run.1/t_soil.asc" becomes
  // "t_soil.asc", then "t_soil", then "tsoil". Names that differ only in the removed parts give
  // the same variable name.
  std::string name = output_name;
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  std::erase_if(name, [](char c) { return c == '_' || c == '-'; });
  return name;
}

// ---------------------------------------------------------------- writer

netcdf_grid_writer::netcdf_grid_writer(DiagStream& log) : log_(&log) {}

// The values are used when a file is created; files this writer has already created keep their
// coordinates.
void netcdf_grid_writer::set_geometry(double x_origin, double y_origin, double cell_size) {
  x_origin_ = x_origin;
  y_origin_ = y_origin;
  cell_size_ = cell_size;
}

void netcdf_grid_writer::set_latitude_grid(const double* latitude_values) {
  latitude_values_ = latitude_values;
  // Passing null switches the latitude variable off for files created from then on.
  latitude_present_ = latitude_values != nullptr;
}

void netcdf_grid_writer::set_longitude_grid(const double* longitude_values) {
  longitude_values_ = longitude_values;
  longitude_present_ = longitude_values != nullptr;
}

void netcdf_grid_writer::remember_variable(const std::string& file, const std::string& variable) {
  // The two lists run in parallel: entry i of one belongs to entry i of the other, so both must
  // grow together. A pair recorded here is appended to only if the file is also in created_files_,
  // because write_variable checks that list first.
  written_files_.push_back(file);
  written_variables_.push_back(variable);
}

bool netcdf_grid_writer::written(const std::string& file, const std::string& variable) const {
  for (std::size_t i = 0; i < written_files_.size(); ++i)
    if (written_files_[i] == file && written_variables_[i] == variable) return true;
  return false;
}

void netcdf_grid_writer::write_variable(bool double_data, const double* dvalues,
                                        const float* fvalues, const std::string& file,
                                        const std::string& variable, double missing, int rows,
                                        int cols) {
  try {
    // Only the array chosen by double_data is checked; the other one is never read.
    if (double_data ? dvalues == nullptr : fvalues == nullptr)
      throw std::invalid_argument("no values given");
    if (rows <= 0 || cols <= 0)
      throw std::invalid_argument("grid of " + std::to_string(rows) + " rows and " +
                                  std::to_string(cols) + " columns");
    const NcType value_type = double_data ? NcType(netCDF::ncDouble) : NcType(netCDF::ncFloat);
    const auto rows_u = static_cast<std::size_t>(rows);
    const auto cols_u = static_cast<std::size_t>(cols);
    auto put_values = [&](NcVar& var, std::size_t step) {
      const auto start = index({step, 0, 0});
      // The last netCDF dimension varies fastest, so the order (t, x, y) matches the column order
      // of the input and no reordering is needed. With 3 rows and 2 columns, the value at index 5
      // lands at x = 1, y = 2.
      const auto count = index({1, cols_u, rows_u});
      if (double_data)
        var.putVar(start, count, dvalues);
      else
        var.putVar(start, count, fvalues);
    };
    auto add_data_variable = [&](NcFile& nc, const NcDim& t, const NcDim& x, const NcDim& y) {
      NcVar var = nc.addVar(variable, value_type, std::vector<NcDim>{t, x, y});
      compress(var);
      // The attribute is a double even when the data are floats, which is why the reader also
      // compares float data with the fill value rounded to float.
      var.putAtt("missing_value", netCDF::ncDouble, missing);
      return var;
    };

    // The list decides, not the disk: a file left by an earlier run is not in it and is therefore
    // replaced.
    if (std::find(created_files_.begin(), created_files_.end(), file) == created_files_.end()) {
      created_files_.push_back(file);
      remember_variable(file, variable);
      // A link of the file's name is replaced, never written through.
      if (!output_file::remove_link(file)) throw std::runtime_error(std::strerror(errno));
      // Deflate compression needs the netCDF-4 format; the classic formats do not offer it.
      NcFile nc(file, NcFile::replace, NcFile::nc4);
      const NcDim x = nc.addDim("x", cols_u);
      const NcDim y = nc.addDim("y", rows_u);
      // A dimension added without a size is unlimited, which lets later writes append time steps.
      const NcDim t = nc.addDim("t");

      std::vector<double> coord(cols_u);
      // Lower-left corners from west to east: an origin of 1000 and a cell size of 500 give 1000,
      // 1500, 2000.
      for (std::size_t i = 0; i < cols_u; ++i) coord[i] = x_origin_ + i * cell_size_;
      NcVar vx = nc.addVar("x", netCDF::ncDouble, x);
      compress(vx);
      vx.putVar(coord.data());
      vx.putAtt("units", "m East of reference point");

      coord.resize(rows_u);
      // Row 0 is the northernmost, so the coordinates fall: 3 rows, origin 0 and cell size 100
      // give 200, 100, 0. The reader recognises this order and leaves the rows unflipped.
      for (std::size_t i = 0; i < rows_u; ++i) coord[i] = y_origin_ + (rows_u - 1 - i) * cell_size_;
      NcVar vy = nc.addVar("y", netCDF::ncDouble, y);
      compress(vy);
      vy.putVar(coord.data());
      vy.putAtt("units", "m North of reference point");

      NcVar vt = nc.addVar("t", netCDF::ncDouble, t);
      const double zero = 0.0;
      vt.putVar(index({0}), index({1}), &zero);

      auto add_coordinates = [&](const char* name, const char* units, const double* values) {
        NcVar v = nc.addVar(name, netCDF::ncDouble, std::vector<NcDim>{x, y});
        compress(v);
        v.putAtt("units", units);
        // Same cell order as the data variables, so the borrowed array is written in one piece
        // without copying.
        v.putVar(index({0, 0}), index({cols_u, rows_u}), values);
      };
      if (latitude_present_) add_coordinates("lat", "degrees north", latitude_values_);
      if (longitude_present_) add_coordinates("lon", "degrees east", longitude_values_);

      NcVar var = add_data_variable(nc, t, x, y);
      put_values(var, 0);
      // Closing here rather than in the destructor lets a failure while the data are flushed reach
      // the catch below.
      nc.close();
    } else if (written(file, variable)) {
      // A further time step of a variable written before.
      NcFile nc(file, NcFile::write);
      // The length of t has to be taken before the write to t, which extends it. With 3 steps in
      // the file, n is 3: t[3] becomes 3.0 and the grid goes to index 3. The length belongs to the
      // file's t dimension and is not counted per variable.
      const std::size_t n = nc.getDim("t").getSize();
      const double step = static_cast<double>(n);
      nc.getVar("t").putVar(index({n}), index({1}), &step);
      NcVar var = nc.getVar(variable);
      if (var.isNull()) throw std::runtime_error("variable " + variable + " not found");
      put_values(var, n);
      nc.close();
    } else {
      // A new variable joins the existing dimensions and starts at index 0. The values of t stay
      // untouched, and no coordinate variables are added.
      remember_variable(file, variable);
      NcFile nc(file, NcFile::write);
      const NcDim t = nc.getDim("t");
      const NcDim x = nc.getDim("x");
      const NcDim y = nc.getDim("y");
      if (t.isNull() || x.isNull() || y.isNull())
        throw std::runtime_error("dimensions t, x and y not found");
      NcVar var = add_data_variable(nc, t, x, y);
      put_values(var, 0);
      nc.close();
    }
  } catch (const std::exception& e) {
    *log_ << "FATAL: error creating " << file << " for writing in netCDF: " << e.what()
          << DiagStream::kEndEntry;
    // The exceptions of the netCDF library derive from std::exception, so its failures and the
    // checks above end in the same code.
    throw err::kNetcdf;
  }
}

// ---------------------------------------------------------------- reader

netcdf_grid_reader::netcdf_grid_reader(DiagStream& log) : log_(&log) {}

netcdf_grid_reader::~netcdf_grid_reader() { close_all(); }

void netcdf_grid_reader::close_all() {
  // The pointer refers to a file owned by the map, so it is reset before the map destroys its
  // files.
  current_file_ = nullptr;
  open_files_.clear();  // the files close themselves
}

void netcdf_grid_reader::read_variable(std::string& reference, std::vector<double>& values,
                                       int& rows, int& cols, double nodata,
                                       bool sizes_must_match) {
  // For "in/t.nc<temp>5" lt is 7 and gt is 12, which gives the file "in/t.nc", the variable "temp"
  // and time index 5. A "<" at position 0 is refused because it leaves no file name.
  const std::size_t lt = reference.find('<');
  const std::size_t gt = lt == std::string::npos ? lt : reference.find('>', lt + 1);
  if (lt == std::string::npos || lt == 0 || gt == std::string::npos) {
    *log_ << "FATAL: Give netcdf input files as filename<varname>timestep." << DiagStream::kEndEntry;
    throw err::kNetcdfReference;
  }
  const std::string file = reference.substr(0, lt);
  const std::string variable = reference.substr(lt + 1, gt - lt - 1);
  // The time index: the number the (at most ten) characters after ">"
  // begin with.
  const std::string index_text = reference.substr(gt + 1, 10);
  char* index_end = nullptr;
  // Ten characters cannot overflow a long long. Parsing stops at the first character that is no
  // digit, so "12ab" gives 12; if nothing can be parsed, index_end stays at the start and
  // index_read is false.
  const long long timestep = std::strtoll(index_text.c_str(), &index_end, 10);
  const bool index_read = index_end != index_text.c_str();
  const std::string index_written = reference.substr(gt + 1);
  // The parts are copied out before this line overwrites their source. The caller gets the bare
  // file name even if the read fails later.
  reference = file;

  try {
    if (!index_read)
      throw std::runtime_error("the time index \"" + index_written + "\" of variable " + variable +
                               " is not a number");
    auto it = open_files_.find(file);
    if (it == open_files_.end()) {
      // Only a file that is not yet open counts against the limit; further reads from an open file
      // still work when the map is full.
      if (open_files_.size() >= kNetcdfMaxOpenFiles) {
        *log_ << "FATAL: more than 200 different netCDF files can not be hold open at the same "
                 "time. If you read time series of input grids from netCDF, please put all the "
                 "single nc files into one large file or into some groups of files"
              << DiagStream::kEndEntry;
        throw err::kNetcdfTooManyFiles;
      }
      // The file enters the map only after it has been opened, so a failed open leaves no entry
      // behind.
      auto nc = std::make_unique<NcFile>(file, NcFile::read);
      it = open_files_.emplace(file, std::move(nc)).first;
    }
    current_file_ = it->second.get();
    NcFile& nc = *current_file_;

    if (variable.empty()) {
      *log_ << "FATAL: No variable name given for reading from netCDF." << DiagStream::kEndEntry;
      throw err::kNetcdf;
    }
    NcVar var = nc.getVar(variable);
    if (var.isNull()) {
      *log_ << "FATAL: cannot find variable " << variable << " in file " << file
            << " for reading from netCDF." << DiagStream::kEndEntry;
      throw err::kNetcdf;
    }

    const std::vector<NcDim> dims = var.getDims();
    if (dims.size() != 3)
      throw std::runtime_error("variable " + variable + " has " + std::to_string(dims.size()) +
                               " dimensions, expected 3 (time, rows, columns)");
    const std::size_t steps = dims[0].getSize();
    // A variable without any time step refuses every index, including 0.
    if (timestep < 0 || static_cast<unsigned long long>(timestep) >= steps)
      throw std::runtime_error("time index " + std::to_string(timestep) + " beyond the " +
                               std::to_string(steps) + " time steps of variable " + variable);

    // Layout: second dimension "x" (columns of y values, as this adapter
    // writes) or rows of column values (second dimension y, lat, ...). The
    // sizes come from the variable itself.
    const bool x_second = dims[1].getName() == "x";
    const std::size_t nr = x_second ? dims[2].getSize() : dims[1].getSize();
    const std::size_t nc_cols = x_second ? dims[1].getSize() : dims[2].getSize();
    const std::string row_dim_name = x_second ? dims[2].getName() : dims[1].getName();
    // Rows and columns are ints; a longer dimension (a netCDF-4 file may
    // declare one without holding its data) would wrap the sizes below.
    if (nr > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        nc_cols > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      *log_ << "FATAL: variable " << variable << " in netCDF file " << file << " has " << nr
            << " rows and " << nc_cols << " columns; a grid has at most 2147483647 of each"
            << DiagStream::kEndEntry;
      throw err::kNetcdf;
    }
    // A variable that must lie on the caller's grid and does not is
    // refused by the caller from its sizes alone: a netCDF-4 file may
    // declare far more cells than it holds.
    if (sizes_must_match && (nr != static_cast<std::size_t>(rows) ||
                             nc_cols != static_cast<std::size_t>(cols))) {
      values.clear();
      rows = static_cast<int>(nr);
      cols = static_cast<int>(nc_cols);
      return;
    }

    double scale = 1.0, offset = 0.0;
    std::vector<double> fill_values;
    for (const auto& [name, att] : var.getAtts()) {
      // The name only has to contain this text. If several attributes match, the last one visited
      // wins.
      if (name.find("scale_factor") != std::string::npos) {
        const auto v = numeric_values(att);
        if (!v.empty()) scale = v[0];
      } else if (name.find("add_offset") != std::string::npos) {
        const auto v = numeric_values(att);
        if (!v.empty()) offset = v[0];
      }
      // Both attributes may be present, and all their values count as missing.
      if (name == "_FillValue" || name == "missing_value") {
        const auto v = numeric_values(att);
        fill_values.insert(fill_values.end(), v.begin(), v.end());
      }
    }
    // Float data compare with the fill value as a float would hold it.
    if (var.getType().getId() == NC_FLOAT) {
      // The count is fixed before the loop because the loop lengthens the list. A fill value of
      // -9999.9 also gets the entry -9999.900390625, which is what float data hold.
      const std::size_t n = fill_values.size();
      for (std::size_t i = 0; i < n; ++i)
        fill_values.push_back(static_cast<double>(static_cast<float>(fill_values[i])));
    }

    // Orientation of the rows: from the coordinate variable "y", else from
    // the coordinate variable of the row dimension; ascending coordinates
    // mean the rows run from south to north. Without either the rows are
    // taken as ascending.
    bool ascending = true;
    NcVar coordinate = nc.getVar("y");
    if (coordinate.isNull() || coordinate.getDimCount() != 1) coordinate = nc.getVar(row_dim_name);
    if (!coordinate.isNull() && coordinate.getDimCount() == 1) {
      // Two coordinates are enough to tell the direction. With a single row the direction does not
      // matter, since flipping one row changes nothing.
      const std::size_t n = std::min<std::size_t>(2, coordinate.getDim(0).getSize());
      double first_two[2] = {0.0, 0.0};
      if (n > 0) coordinate.getVar(index({0}), index({n}), first_two);
      for (std::size_t i = 0; i < n; ++i) {
        // A comparison with NaN is false, so without this check such a coordinate could silently
        // pass for a descending order.
        if (std::isfinite(first_two[i])) continue;
        const char* value = std::isnan(first_two[i]) ? "nan" : first_two[i] > 0 ? "inf" : "-inf";
        throw std::runtime_error("coordinate " + coordinate.getName() + " holds " + value +
                                 " at index " + std::to_string(i) +
                                 ": the order of the rows needs finite coordinates");
      }
      ascending = n < 2 || first_two[1] >= first_two[0];
    }

    std::vector<double> raw(nr * nc_cols);
    if (!raw.empty()) {
      const auto start = index({static_cast<std::size_t>(timestep), 0, 0});
      // The counts follow the dimension order of the file, so raw keeps the file's layout until
      // the loop below rearranges it.
      const auto count = x_second ? index({1, nc_cols, nr}) : index({1, nr, nc_cols});
      var.getVar(start, count, raw.data());
    }
    auto convert = [&](double v) {
      // Fill values are compared with the stored number, before scaling. With a scale of 0.1 and a
      // fill value of -32768, a stored 215 becomes 21.5 and a stored -32768 becomes nodata, not
      // -3276.8. NaN needs its own test because it never equals itself.
      for (double f : fill_values)
        if (v == f || (std::isnan(f) && std::isnan(v))) return nodata;
      return v * scale + offset;
    };

    values.assign(raw.size(), nodata);
    for (std::size_t c = 0; c < nc_cols; ++c) {
      for (std::size_t r = 0; r < nr; ++r) {
        // Ascending rows start in the south, so they are flipped to put the north on top. For 3
        // rows, 2 columns and rows of column values, the cell r = 0, c = 1 comes from src_row 2,
        // index 2 * 2 + 1 = 5, and goes to index 1 * 3 + 0 = 3.
        const std::size_t src_row = ascending ? nr - 1 - r : r;
        const std::size_t src = x_second ? c * nr + src_row : src_row * nc_cols + c;
        values[c * nr + r] = convert(raw[src]);
      }
    }
    // The sizes are set last, so after a failed read rows and cols still hold what the caller
    // passed in.
    rows = static_cast<int>(nr);
    cols = static_cast<int>(nc_cols);
  } catch (const std::exception& e) {
    *log_ << "FATAL: exception occured when reading from netCDF file " << file
          << ". Internal message is: " << e.what() << DiagStream::kEndEntry;
    throw err::kNetcdf;
  }
}
