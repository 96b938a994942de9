// Glacier records of the dynamic glacier model and the yearly geometry
// update. One `glacier_record` per glacier code holds the glacier's cells,
// its area and volume now and at the last evaluation, its elevation range
// and its elevation bands. Once a year the mass balance changes the volume,
// the volume-area relation V = c·A^γ (V in 10⁶ m³, A in km²) gives the new
// area, and the change of area is spread over the glacier's boundary cells,
// lowest band first, by changing their glacierized fractions; a glacier
// grows by a ring of neighbouring cells when that is not enough.
//
// Everything here runs on one process over whole grids (rows 1..nrows,
// columns 1..ncols) in row-major order. Records keep their creation order.
// Errors: a glacier in two subbasins, FATAL 84; a new glacier when the
// highest code is 2147483647, FATAL 80.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "snow/glacier_model.h"

class DiagStream;

namespace snow {

inline constexpr double kMinGlacierArea = 0.0543;     // km², area of the minimum volume
inline constexpr double kMinGlacierAreaSetUp = 0.01;  // km², smallest area at set-up
inline constexpr double kIceDensityRatio = 0.85;      // water equivalent per metre of ice
inline constexpr int kGlacierInSubbasins = 84;
inline constexpr int kNoNewGlacierCode = 80;  // the code of glacier inputs

// Volume (10⁶ m³) of area (km²), areas at or below 0.01 km² counting as
// 0.01 km².
double glacier_volume(double area, double c, double gamma);

// Whole grids the glacier operations read and change.
struct glacier_grids {
  int nrows = 0, ncols = 0;
  double nodata = -9999;
  double cellsize = 0;  // m
  double** g = nullptr;              // GlacierizedCells
  double** code = nullptr;           // GlacierCodes
  std::string code_file;             // the file GlacierCodes was read from
  double** g_old = nullptr;          // GlacierizedCellsOld
  double** code_old = nullptr;       // GlacierCodesOld
  double** mass_balance = nullptr;   // GlacierMassBalance
  double** old_mass_balance = nullptr;
  double*** firn = nullptr;          // levels 0..firn_levels
  double** firn_total = nullptr;
  int firn_levels = 0;
  double** elevation = nullptr;
  double** subbasin = nullptr;       // zonegrid_soilmodel
  double new_fraction = 0.25;        // relSizeNewGlacier
  double cell_area() const { return cellsize * cellsize / 1e6; }
  bool in_subbasin(int r, int c) const { return subbasin[r][c] != nodata; }
  bool in_grid(int r, int c) const { return r >= 1 && r <= nrows && c >= 1 && c <= ncols; }
};

// The cells of one elevation band whose fraction may change: references
// into GlacierizedCells and GlacierCodes with one lock flag per cell.
struct glacier_band {
  double lower = 0, upper = 0, step = 0;
  std::int64_t count = 0;
  std::vector<double*> fraction;
  std::vector<double*> code;
  std::vector<int> locked;

  bool contains(double elevation) const { return lower <= elevation && elevation < upper; }
  void clear();
  // Adds x to the fraction of every unlocked cell (passes over the cells
  // that took their full share until the rest is placed, at most five);
  // a cell that would fall below 0 leaves the glacier (code -9999). Returns
  // what could not be placed.
  double distribute_change(double x, double nodata_code);
};

struct glacier_record {
  int code = 0;
  double cellsize = 0;
  std::int64_t cell_count = 0;
  double area = 0;            // km²
  double volume = 0;          // 10⁶ m³
  double reference_area = 0;
  double reference_volume = 0;
  double c = 0, gamma = 0;
  double lowest = 10000, highest = -10000;
  int band_count = 0;
  double to_change = 0;       // cells to add (negative: remove)
  double remainder = 0;
  std::int64_t registered = 0;
  int band0_extra_weight = 0;
  int subbasin = 0;
  double lost_sum = 0, new_fraction_sum = 0, redistribution = 0;
  std::vector<glacier_band> bands;

  double volume_from_area() const { return glacier_volume(area, c, gamma); }
  void area_from_volume();            // current pair
  void reference_area_from_volume();  // reference pair
  double cells_to_change();
  void reset_count();
  void clear_bands();
  // Counts a cell of fraction g; the first sets both elevation bounds,
  // later ones widen the range when widen is set.
  void add_cell(double g, double cell_area, double elevation, bool widen);
  void build_bands();
  void add_cell_to_band(double* fraction, double* code, double elevation);
};

// The list of records (creation order) and the map from code to index.
class glacier_list {
 public:
  glacier_list(const glacier_parameters& p, DiagStream& log) : p_(p), log_(log) {}

  std::vector<glacier_record>& records() { return records_; }
  const std::vector<glacier_record>& records() const { return records_; }
  glacier_record* find(int code);

  // Set-up: one record per code > 0 with its cells; volumes from the
  // areas, bands and boundary cells.
  void build_glacier_list(const glacier_grids& g);
  void set_up_volumes_and_bands(const glacier_grids& g);
  // Selection: a glacier code, or kAll.
  static constexpr int kAll = -2;
  void recount_glacier_cells(const glacier_grids& g, int selection, bool widen);
  void collect_boundary_cells(const glacier_grids& g, int selection);
  void grow_glacier(const glacier_grids& g, int code);
  void update_glacier_geometry(const glacier_grids& g);
  void redistribute_lost_mass_balance(const glacier_grids& g, int selection);

 private:
  glacier_record& new_record(int code, int subbasin, double cellsize);
  int new_glacier_code(const glacier_grids& g, int r, int c) const;
  void count_new_cell(const glacier_grids& g, int r, int c, int code, bool widen_all);
  void recount_alone(const glacier_grids& g, glacier_record& rec);

  glacier_parameters p_;
  DiagStream& log_;
  std::vector<glacier_record> records_;
  std::map<int, std::size_t> index_;
};

}  // namespace snow
