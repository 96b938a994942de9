// The check of the land-use grid against the land-use tables, and the
// rewriting of its codes into table positions.
//
// The grid holds land-use codes as the user wrote them. With a multilayer
// land-use table the grid names multilayer entries and every layer code of
// those entries must be a land-use entry; without it the grid names land-use
// entries directly. After the check every grid value and every multilayer
// layer code is the 1-based position of its entry, so later look-ups index
// the tables directly.
//
// A grid value counts by its integer part (truncated toward zero): 3.5 is
// code 3 in the check and becomes the position of code 3 in the rewrite.
// Only cells with a zone value above nodata are checked; every cell of the
// grid is rewritten. The rewrite reads an unchanged copy of the grid, so that
// codes that trade places (2 and 1 at positions 1 and 2) swap cleanly.
//
// A layer code at or below nodata is an empty layer; layer 1 must not be
// empty.
//
// Codes thrown after their FATAL entries: 311 a grid code missing from the
// multilayer table, 31 a grid code missing from the land-use table (no
// multilayer table), 312 a layer code missing from the land-use table or an
// empty first layer. When the grid was resampled onto the model grid, the
// entry of a missing grid code says that the code may be a blend of the
// codes around the cell, and names the cell.
#pragma once

#include <string>

#include "framework/error_codes.h"

class DiagStream;
struct LanduseRecord;
struct MultilayerLanduseRecord;

struct landuse_code_grid {
  double** grid = nullptr;  // rows first_row..last_row, columns 1..ncols
  double** zone = nullptr;  // the zone grid over the same rows
  int first_row = 1;
  int last_row = 0;
  int ncols = 0;
  double nodata = -9999;
  std::string file_name;
  std::string identifier;
  // The grid did not lie on the model grid and was resampled bilinearly:
  // a cell between two classes can hold a code that the file does not.
  bool resampled = false;
};

class LanduseCodeCheck {
 public:
  static constexpr int kLanduseCodeError = err::kLanduseCode;
  static constexpr int kMultilayerCodeError = err::kMultilayerCode;
  static constexpr int kLayerCodeError = err::kLayerCode;

  // landuse: entries 0..landuse_count; multilayer: entries 0..multilayer_count
  // or null without a multilayer table.
  LanduseCodeCheck(DiagStream& log, LanduseRecord* landuse, int landuse_count,
                   MultilayerLanduseRecord* multilayer, int multilayer_count);

  // Checks and rewrites the grid and, with a multilayer table, the layer
  // codes of its entries.
  void run(const landuse_code_grid& g);

 private:
  // Position 1..n of the entry whose code is code, 0 when there is none.
  int landuse_position(int code) const;
  int multilayer_position(int code) const;
  void check_grid(const landuse_code_grid& g) const;
  void replace_grid_codes(const landuse_code_grid& g) const;
  void check_layer_codes(double nodata) const;
  void replace_layer_codes() const;
  bool with_multilayer() const { return multilayer_ != nullptr && multilayer_count_ > 0; }

  DiagStream& log_;
  LanduseRecord* landuse_;
  int landuse_count_;
  MultilayerLanduseRecord* multilayer_;
  int multilayer_count_;
};
