// netCDF grid files: the adapter between model grids and the netCDF library
// (netcdf-cxx4).
//
// Both directions exchange a grid as one array of rows x columns values in
// column order: all rows of the first column from the top (northernmost) row
// down, then the second column, and so on; the cell of row r and column c
// (both from 0) is at index c * rows + r.
//
// Files written (netCDF-4): dimensions "x" (columns), "y" (rows) and an
// unlimited "t"; double coordinate variables "x" and "y" (the lower-left
// corners of the cells, y from the top row down), "t" (the time index) and,
// when handed over, "lat" and "lon" over (x, y); per grid a variable over
// (t, x, y) of doubles or floats with the attribute "missing_value". All but
// "t" are compressed with deflate level 9, without shuffle.
//
// Files read: a variable over (time, rows, columns) in either this layout
// (second dimension named "x") or the common one of rows of column values,
// such as (time, y, x) or (time, lat, lon), with the y axis ascending or
// descending. "scale_factor" and "add_offset" are applied; values equal to
// "_FillValue" or "missing_value" become the model's nodata value.
//
// Used from process 0 only, outside OpenMP regions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class DiagStream;
namespace netCDF {
class NcFile;
}

// Output name + ".nc".
std::string netcdf_file_name(const std::string& output_name);
// Variable name of an output name: the part behind the last "/" or "\\", cut
// before its first ".", without "_" and "-" (out/tsoil_20230115.1200 gives
// tsoil20230115).
std::string netcdf_variable_name(const std::string& output_name);

// Most files a reader holds open at the same time.
inline constexpr std::size_t kNetcdfMaxOpenFiles = 200;

class netcdf_grid_writer {
 public:
  explicit netcdf_grid_writer(DiagStream& log);

  // Lower-left corner and cell size of the grids written next.
  void set_geometry(double x_origin, double y_origin, double cell_size);
  // Latitudes / longitudes of the cells, rows x columns values in column
  // order; borrowed, they must stay valid while grids are written.
  void set_latitude_grid(const double* latitude_values);
  void set_longitude_grid(const double* longitude_values);

  // Writes one time step of `variable` into `file`: the values are dvalues
  // when double_data is set, else fvalues (the other may be null). The first
  // write of this writer to a file creates it (replacing an older one);
  // repeated writes of a (file, variable) pair append time steps; a new
  // variable in a known file is added and written at time index 0. Any
  // failure: "FATAL: error creating <file> for writing in netCDF: <reason>",
  // code 26.
  void write_variable(bool double_data, const double* dvalues, const float* fvalues,
                      const std::string& file, const std::string& variable, double missing,
                      int rows, int cols);
  // Records that `variable` has been written to `file`.
  void remember_variable(const std::string& file, const std::string& variable);

  double x_origin() const { return x_origin_; }
  double y_origin() const { return y_origin_; }
  double cell_size() const { return cell_size_; }
  const std::vector<std::string>& created_files() const { return created_files_; }
  const std::vector<std::string>& written_files() const { return written_files_; }
  const std::vector<std::string>& written_variables() const { return written_variables_; }

 private:
  bool written(const std::string& file, const std::string& variable) const;

  double x_origin_ = 0.0;
  double y_origin_ = 0.0;
  double cell_size_ = 1.0;
  DiagStream* log_;
  bool latitude_present_ = false;
  bool longitude_present_ = false;
  const double* latitude_values_ = nullptr;
  const double* longitude_values_ = nullptr;
  std::vector<std::string> created_files_;
  std::vector<std::string> written_files_;
  std::vector<std::string> written_variables_;
};

class netcdf_grid_reader {
 public:
  explicit netcdf_grid_reader(DiagStream& log);
  ~netcdf_grid_reader();
  netcdf_grid_reader(const netcdf_grid_reader&) = delete;
  netcdf_grid_reader& operator=(const netcdf_grid_reader&) = delete;

  // Reads one time step. `reference` is file name + "<" + variable + ">"
  // + time index and is cut to the file name. On return `values` holds
  // rows x cols values in column order (row 0 the top row), and rows and
  // cols the variable's numbers of rows and columns (on entry they are the
  // sizes the caller expects). Cells equal to "_FillValue" or
  // "missing_value" become `nodata`; the others are value * scale_factor +
  // add_offset. Files stay open until close_all. Fatal: code 50 for a
  // reference without "<...>", 1100 for a 201st open file, 26 for every
  // netCDF failure (no variable name, unknown variable, a time index that
  // is no number or lies beyond the time steps, a row coordinate among the
  // two that give the order of the rows that is not finite, a file that is
  // not netCDF). With sizes_must_match, a
  // variable whose numbers of rows and columns are not those on entry is not
  // read: rows and cols become its sizes and values is left empty, so that
  // the caller refuses it before anything of that size is allocated.
  void read_variable(std::string& reference, std::vector<double>& values, int& rows,
                     int& cols, double nodata = -9999.0, bool sizes_must_match = false);

  // Closes every open file.
  void close_all();

  std::size_t open_file_count() const { return open_files_.size(); }

 private:
  netCDF::NcFile* current_file_ = nullptr;
  std::map<std::string, std::unique_ptr<netCDF::NcFile>> open_files_;
  DiagStream* log_;
};
