// Reading one grid file onto the model grid, as process 0 does it: opening
// with retries, recognising the format, reading the header and the values of
// ASCII, binary double and float, GIF and netCDF grids, resampling grids of
// another geometry. Built from explicit inputs (model geometry with its
// nodata value, the log, the allocator), so that it works without a model
// object; modelobject::read_grid drives it and does the steps between
// processes (broadcast, strips, scatter, halo).
//
// Failures are FATAL entries in the log and thrown codes: 21 (open), 22
// (format, header, values), and those of the GIF reader and the resampling.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "framework/gif_reader.h"
#include "framework/grid_file_io.h"
#include "framework/resampling.h"

class DiagStream;
class memory_handling;
class netcdf_grid_reader;

class grid_file_reader {
 public:
  // model: geometry and nodata value of the model grid (rows 1..nrows,
  // columns 1..ncols); memory allocates the temporary matrices.
  grid_file_reader(const GridGeometry& model, DiagStream& log, memory_handling& memory);

  // Where GIF images and netCDF grids lie: the mask grid over the model grid
  // (rows and columns from 1, may be null), x, y and cell size.
  void set_georeference(double** grid, double x, double y, double cell_size);
  // The georeference after a read (a GIF read gives the components that
  // were 0 their defaults).
  double georeference_x() const { return georeference_.x; }
  double georeference_y() const { return georeference_.y; }
  double georeference_cell_size() const { return georeference_.cell_size; }
  void set_gif_conversion(const GifConversion& conversion) { gif_ = conversion; }
  // The reader of netCDF grids (null: a netCDF grid is FATAL, code 22).
  void set_netcdf_reader(netcdf_grid_reader* reader) { netcdf_ = reader; }

  // Opens path for reading in binary mode; when that fails, logs the retry
  // entry and tries again after 200 ms, five times, then fails with 21.
  stdio_file open(const std::string& path);
  // The format code of an open file from its first bytes (file position
  // moved); not recognised: FATAL, code 22.
  int classify(std::FILE* file, const std::string& path);
  // Reads header values 1..6 (and 7..12 of binary files) from the start of
  // the file; GIF and netCDF: the model geometry. Code 22 when short, and
  // when a corner, the cell size, the nodata value or a corner of the grid
  // they give is not finite (header_not_finite). An
  // ASCII header with the keys xllcenter/yllcenter gives the centre of the
  // south-west cell: values 3 and 4 become its corner.
  void read_header(std::FILE* file, const std::string& path, int format);
  // The header read (values 1..12; index 0 unused); may be replaced by one
  // received from another process.
  std::array<double, 13>& header() { return header_; }
  // True when header values 1..5 of a file of the given format give the
  // model grid: the same size, the same corner (up to 1 % of a cell, or as
  // a float holds it in a float file) and the same cell size
  // (header_on_grid).
  bool header_on_model_grid(int format) const;
  // Reads the values behind the header into target (rows 1..nrows of the
  // model grid, columns 1..ncols): a regular grid directly, any other
  // resampled onto the model grid. Cells of the file's own nodata value get
  // the model's. Counts that the file cannot hold fail before anything is
  // allocated for them.
  void read_values(std::FILE* file, const std::string& path, int format, double** target,
                   bool regular);

 private:
  // Header values 1..6 from the model geometry, the others 0.
  void set_model_header();
  // The netCDF branch of read_values: the variable named by path, taken
  // directly when no georeference is set (its size must then be the
  // model's), resampled onto the model grid otherwise.
  void read_netcdf_values(const std::string& path, double** target);
  // Fails (code 22) when the header just read, with the header's words keys
  // (nullptr for a binary header), places the grid nowhere
  // (header_not_finite).
  void refuse_header_not_finite(const std::string& path, const std::string* keys);
  // Fails with the reader's message (code 22) when the rest of the file
  // cannot hold rows x cols values of its format.
  void require_file_holds_grid(std::FILE* file, const std::string& path, int format, double rows,
                               double cols);

  GridGeometry model_;
  DiagStream& log_;
  memory_handling& memory_;
  Georeference georeference_;
  double** georeference_grid_ = nullptr;
  GifConversion gif_;
  netcdf_grid_reader* netcdf_ = nullptr;
  std::array<double, 13> header_{};
};
