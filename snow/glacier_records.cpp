// Glacier records, bands and the yearly geometry; see glacier_records.h.
#include "snow/glacier_records.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"

namespace snow {

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;
// Counted in cells, so a remainder of up to 0.00001 of a cell's area counts as placed, both within
// a band and for a whole glacier.
constexpr double kTolerance = 1e-5;
// Marks an elevation range into which no cell has been counted; reset_count sets it and the
// recounts test lowest against it.
constexpr double kUnset = 10000;
// Being negative, this code makes distribute_change pass over the cell, and being below -1 it
// keeps recount_glacier_cells from counting it. grow_glacier may claim such a cell again.
constexpr double kRemovedCode = -9999;

// Neighbour offsets: north, east, south, west, then the diagonals
// north-east, south-east, south-west, north-west.
constexpr int kDr[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
// The order matters: grow_glacier reads just the first four entries, the edge neighbours, while
// new_glacier_code reads all eight and so prefers an edge neighbour to a diagonal one.
constexpr int kDc[8] = {0, 1, 0, -1, 1, 1, -1, -1};
// Boundary tests look north, west, south, east.
constexpr int kBr[4] = {-1, 0, 1, 0};
constexpr int kBc[4] = {0, -1, 0, 1};

}  // namespace

// The floor keeps tiny or zero areas from giving no volume: with c = 30 and gamma = 1.5, an area
// of 0.005 counts as 0.01 and gives 30 * 0.001 = 0.03.
double glacier_volume(double area, double c, double gamma) {
  return c * std::pow(std::max(area, kMinGlacierAreaSetUp), gamma);
}

// --- Bands -----------------------------------------------------------------

void glacier_band::clear() {
  // The elevation limits stay, so an emptied band can be filled again without build_bands.
  count = 0;
  fraction.clear();
  code.clear();
  locked.clear();
}

// The first pass offers each unlocked cell x; what cells at a limit could not take is shared among
// those that took their full share. With x = 0.3 and fractions 0.9 and 0.2, the total is 0.6: the
// first cell stops at 1, the second reaches 0.5, and the remaining 0.2 lifts it to 0.7 in pass
// two. Locks are read but not changed here, which the weights in update_glacier_geometry rely on.
double glacier_band::distribute_change(double x, double nodata_code) {
  (void)nodata_code;
  std::vector<std::size_t> cells;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    if (locked[i] == 0) cells.push_back(i);
  }
  const double total = x * static_cast<double>(cells.size());
  double share = cells.empty() ? 0.0 : total / static_cast<double>(cells.size());
  double remainder = total;
  for (int pass = 1; pass <= 5; ++pass) {
    if (pass == 5) {
      std::cerr << "error: could not remove or add the required number of cells for the glacier"
                << std::endl;
    }
    const double before = remainder;
    std::vector<std::size_t> full;
    for (const std::size_t i : cells) {
      // A cell removed by an earlier call may still be unlocked. It was counted in total, so its
      // share stays in remainder and passes to the other cells.
      if (locked[i] != 0 || *code[i] < 0) continue;
      double& g = *fraction[i];
      const double d = share + g;
      // A cell that lands exactly on 0 does not come here: it keeps its code and leaves at the
      // next reduction.
      if (d < 0) {
        // The cell leaves the glacier; it gave up what it had.
        remainder -= -g;
        g = 0;
        *code[i] = kRemovedCode;
      } else if (d > 1) {
        // The cell takes just 1 - g: at g = 0.9 and a share of 0.3, d is 1.2 and the remainder
        // falls by 0.1.
        remainder -= share - (d - 1);
        g = 1;
      } else {
        g = d;
        remainder -= share;
        full.push_back(i);
      }
    }
    // Stops when the rest is negligible or when the pass placed next to nothing, as happens once
    // no cell can take more.
    if (!(std::abs(remainder) > kTolerance && std::abs(before - remainder) > kTolerance)) break;
    cells = std::move(full);
    share = cells.empty() ? 0.0 : remainder / static_cast<double>(cells.size());
  }
  return remainder;
}

// --- Records ---------------------------------------------------------------

void glacier_record::area_from_volume() {
  const double vmin = c * std::pow(kMinGlacierArea, gamma);
  // Volume 0 means none was derived yet, as in a record that a recount has just created. The
  // reference pair is set along with it.
  if (volume == 0) {
    volume = c * std::pow(area > 0 ? area : kMinGlacierArea, gamma);
    reference_area = area;
    reference_volume = volume;
  }
  // A volume at or below the minimum, negative ones included, is lifted to it, so the power below
  // gets a positive base and the glacier keeps a target area of at least 0.0543 km². Above it the
  // relation is inverted: with c = 30 and gamma = 1.5, a volume of 240 gives 8^(2/3) = 4 km².
  if (volume <= vmin) {
    volume = vmin;
    area = kMinGlacierArea;
  } else {
    area = std::pow(volume / c, 1 / gamma);
  }
}

void glacier_record::reference_area_from_volume() {
  const double vmin = c * std::pow(kMinGlacierArea, gamma);
  if (reference_volume == 0 && volume == 0) {
    reference_volume = c * std::pow(std::max(reference_area, 0.0), gamma);
  }
  // This floor is higher than the one of glacier_volume: a glacier set up with 0.02 km² keeps that
  // area in its current pair, but its reference pair is lifted to 0.0543 km².
  if (reference_volume <= vmin) {
    reference_volume = vmin;
    reference_area = kMinGlacierArea;
  } else {
    reference_area = std::pow(reference_volume / c, 1 / gamma);
  }
}

double glacier_record::cells_to_change() {
  // Gives a fractional number of cells, negative for a loss: growing from 1.00 to 1.02 km² with
  // 100 m cells is 0.02 * 1e6 / 10000 = 2 cells.
  to_change = (area - reference_area) * 1e6 / (cellsize * cellsize);
  remainder = 0;
  return to_change;
}

// Needed before a recount, because add_cell adds to the count and area it finds. Volumes and bands
// are left alone.
void glacier_record::reset_count() {
  cell_count = 0;
  area = 0;
  lowest = kUnset;
  highest = -kUnset;
}

void glacier_record::clear_bands() {
  for (glacier_band& b : bands) b.clear();
  registered = 0;
}

// The first cell after reset_count sets both bounds even when widen is false, so one counted cell
// is enough for a usable range.
void glacier_record::add_cell(double g, double cell_area, double elevation, bool widen) {
  ++cell_count;
  area += g * cell_area;
  if (cell_count == 1) {
    lowest = elevation;
    highest = elevation;
  } else if (widen) {
    if (elevation > highest) {
      highest = elevation;
    } else if (elevation < lowest) {
      lowest = elevation;
    }
  }
}

void glacier_record::build_bands() {
  // Replaces the old bands with their registered cells, so collect_boundary_cells has to follow. A
  // band count of 0 or less leaves no bands, and then no cell can be registered.
  bands.assign(static_cast<std::size_t>(std::max(band_count, 0)), glacier_band{});
  // A range of 2000 to 2300 m in 3 bands gives steps of 100 m, band 1 covering 2100 up to but not
  // including 2200.
  const double h = band_count > 0 ? (highest - lowest) / band_count : 0.0;
  for (int k = 0; k < band_count; ++k) {
    glacier_band& b = bands[static_cast<std::size_t>(k)];
    b.lower = lowest + k * h;
    b.upper = lowest + (k + 1) * h;
    b.step = h;
  }
}

// Stores pointers into the grids, so distribute_change writes straight to the cells; the grid rows
// must outlive the registration.
void glacier_record::add_cell_to_band(double* fraction, double* code_ref, double elevation) {
  const int n = static_cast<int>(bands.size());
  for (int k = 0; k < n; ++k) {
    glacier_band& b = bands[static_cast<std::size_t>(k)];
    // The outer bands also take cells beyond the range, and the top one takes a cell at exactly
    // the highest elevation, which contains excludes. In a flat glacier all bands have height 0,
    // and its cells go to band 0.
    if (b.contains(elevation) || (elevation >= highest && k == n - 1) ||
        (elevation <= lowest && k == 0)) {
      b.fraction.push_back(fraction);
      b.code.push_back(code_ref);
      b.locked.push_back(0);
      ++b.count;
      ++registered;
      return;
    }
  }
}

// --- List ------------------------------------------------------------------

glacier_record* glacier_list::find(int code) {
  const auto it = index_.find(code);
  return it == index_.end() ? nullptr : &records_[it->second];
}

glacier_record& glacier_list::new_record(int code, int subbasin, double cellsize) {
  // The map holds positions, not pointers, because appending can move the records. For the same
  // reason, a pointer from find or the reference returned here must not be used after another
  // record is added.
  index_[code] = records_.size();
  glacier_record& r = records_.emplace_back();
  r.code = code;
  r.cellsize = cellsize;
  r.c = p_.va_scaling;
  r.gamma = p_.va_exponent;
  r.band_count = p_.elevation_bands;
  r.band0_extra_weight = p_.band0_extra_weight;
  r.subbasin = subbasin;
  return r;
}

void glacier_list::build_glacier_list(const glacier_grids& g) {
  records_.clear();
  index_.clear();
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (!g.in_subbasin(r, c) || !(g.code[r][c] > 0)) continue;
      const int h = static_cast<int>(g.code[r][c]);
      const int subbasin = static_cast<int>(g.subbasin[r][c]);
      glacier_record* rec = find(h);
      if (rec == nullptr) rec = &new_record(h, subbasin, g.cellsize);
      // The subbasin of a glacier is the one of its first cell in row-major order; later cells are
      // compared with it.
      if (rec->subbasin != subbasin) {
        log_ << "FATAL: \n\n=======================================\n"
             << "!!!! ERROR !!!! \n\n"
             << "glacier " << g.code[r][c] << " is located in more than one subbasin:\n"
             << "First cell was found in subbasin " << rec->subbasin << ",\n"
             << "whereas the cell in row " << r << " and col " << c << " belongs to subbasin "
             << g.subbasin[r][c]
             << ".\nPlease make sure that each single glacier belongs to one specific subbasin "
                "only.";
        end_fatal_entry(log_, kGlacierInSubbasins);
      }
      // Cells whose firn total is not exactly 0 add their area but do not widen the elevation
      // range, unless they are the glacier's first cell.
      rec->add_cell(g.g[r][c], g.cell_area(), g.elevation[r][c], g.firn_total[r][c] == 0);
    }
  }
}

// Works from the areas and ranges that build_glacier_list summed. Bands must exist before the
// boundary cells are collected, since add_cell_to_band finds no place without them.
void glacier_list::set_up_volumes_and_bands(const glacier_grids& g) {
  for (glacier_record& rec : records_) {
    rec.volume = glacier_volume(rec.area, rec.c, rec.gamma);
    rec.reference_volume = rec.volume;
    rec.reference_area_from_volume();
    rec.build_bands();
  }
  collect_boundary_cells(g, kAll);
}

int glacier_list::new_glacier_code(const glacier_grids& g, int r, int c) const {
  for (int k = 0; k < 8; ++k) {
    const int rr = r + kDr[k];
    const int cc = c + kDc[k];
    // Joining a glacier across a subbasin border would break the rule of one subbasin per glacier.
    if (!g.in_grid(rr, cc) || g.subbasin[rr][cc] != g.subbasin[r][c]) continue;
    if (g.code[rr][cc] > 0) return static_cast<int>(g.code[rr][cc]);
  }
  if (index_.empty()) return 1;
  // The map is sorted, so its last key is the highest code. Records of glaciers that lost their
  // cells still count, so their codes are not given out again.
  const int highest = index_.rbegin()->first;
  if (highest == std::numeric_limits<int>::max()) {
    // Codes are ints: a glacier of the largest one leaves no code above it.
    log_ << "FATAL: \n------------- Fatal Error: -------------\n"
         << "The cell at row " << r << " and col " << c << " of GlacierCodes (" << g.code_file
         << ") is -1, a new glacier, but the highest glacier code is " << highest
         << ": no glacier code is left for it. Give the glaciers codes below 2147483647.";
    end_fatal_entry(log_, kNoNewGlacierCode);
  }
  return highest + 1;
}

void glacier_list::count_new_cell(const glacier_grids& g, int r, int c, int code, bool widen_all) {
  // With the old code equal to the new one, redistribute_lost_mass_balance treats the cell as
  // changed in fraction, not as gone from a glacier, unless its code changes again.
  g.code_old[r][c] = code;
  g.g[r][c] = g.new_fraction;
  glacier_record* rec = find(code);
  if (rec == nullptr) rec = &new_record(code, static_cast<int>(g.subbasin[r][c]), g.cellsize);
  const bool widen = widen_all || g.firn_total[r][c] == 0;
  rec->add_cell(g.g[r][c], g.cell_area(), g.elevation[r][c], widen);
  // Without this the added area would look like surplus and be removed again. With a reference
  // area of 1 km², a 100 m cell at fraction 0.25 makes it 1.0025; both volumes rise by the same
  // dv, so the difference between them is kept. A new record has volume 0 and skips this.
  if (rec->volume > 0) {
    // The new cell brings the ice of its area.
    const double a = rec->reference_area + g.cell_area() * g.g[r][c];
    const double dv = rec->c * std::pow(std::max(a, 0.0), rec->gamma) - rec->reference_volume;
    rec->reference_volume += dv;
    rec->reference_area = a;
    rec->volume += dv;
  }
}

// Adds cells to the records, which the caller must have reset. Code -1 asks for a glacier: the
// cell gets a neighbour's code or a new one. Cells whose code has no record are handled whatever
// the selection, so records may be appended and pointers to them become stale.
void glacier_list::recount_glacier_cells(const glacier_grids& g, int selection, bool widen) {
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (!g.in_subbasin(r, c) || !(g.code[r][c] >= -1)) continue;
      int f = static_cast<int>(g.code[r][c]);
      // Code 0 is no glacier, as at set-up.
      if (f == 0) continue;
      if (glacier_record* rec = find(f); rec != nullptr) {
        if (selection != kAll && selection != f) continue;
        // A known code on a cell without a fraction is a cell new to the glacier; it starts with
        // new_fraction.
        if (g.g[r][c] != g.nodata) {
          rec->add_cell(g.g[r][c], g.cell_area(), g.elevation[r][c], widen);
        } else {
          count_new_cell(g, r, c, f, widen);
        }
        continue;
      }
      if (f == -1) {
        f = new_glacier_code(g, r, c);
        // Stored at once so that later cells of the scan see it: of two adjoining -1 cells with
        // highest code 7, the first gets 8 and the second joins it.
        g.code[r][c] = f;
      }
      count_new_cell(g, r, c, f, false);
    }
  }
}

void glacier_list::collect_boundary_cells(const glacier_grids& g, int selection) {
  auto selected = [&](const glacier_record& rec) {
    return selection == kAll || rec.code == selection;
  };
  for (glacier_record& rec : records_) {
    if (selected(rec)) rec.clear_bands();
  }
  auto other_neighbour = [&](int r, int c) {
    for (int k = 0; k < 4; ++k) {
      const int rr = r + kBr[k];
      const int cc = c + kBc[k];
      // The edge of the grid does not count as another neighbour.
      if (g.in_grid(rr, cc) && g.code[rr][cc] != g.code[r][c]) return true;
    }
    return false;
  };
  // Pass A: boundary cells without firn.
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const double gv = g.g[r][c];
      if (!g.in_subbasin(r, c) || !(gv > 0) || !(g.code[r][c] > 0) || g.firn_total[r][c] > 0) {
        continue;
      }
      // Full cells surrounded by their own glacier are interior and stay out of the bands; a
      // partly covered cell is taken wherever it lies.
      if (!(gv < 1) && !other_neighbour(r, c)) continue;
      glacier_record* rec = find(static_cast<int>(g.code[r][c]));
      if (rec != nullptr && selected(*rec)) {
        rec->add_cell_to_band(&g.g[r][c], &g.code[r][c], g.elevation[r][c]);
      }
    }
  }
  // Pass B: a glacier whose boundary cells all carry firn takes them all.
  // Each glacier registers only its own cells, so no cell is in its bands
  // twice.
  std::vector<int> without;
  for (glacier_record& rec : records_) {
    if (selected(rec) && rec.registered == 0) without.push_back(rec.code);
  }
  if (without.empty()) return;
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (!(g.code[r][c] > 0)) continue;
      const double gv = g.g[r][c];
      // Unlike the first pass, this one also takes cells of fraction 0, such as those grow_glacier
      // has just claimed.
      if (!other_neighbour(r, c) && !(gv >= 0 && gv < 1)) continue;
      const int code = static_cast<int>(g.code[r][c]);
      if (std::find(without.begin(), without.end(), code) == without.end()) continue;
      if (glacier_record* rec = find(code); rec != nullptr) {
        rec->add_cell_to_band(&g.g[r][c], &g.code[r][c], g.elevation[r][c]);
      }
    }
  }
}

// Claims cells beside full cells of glacier a, at fraction 0, for distribute_change to fill later.
// Passes 1 and 3 take cells with a negative code next to a firn-free full cell; passes 2 and 4
// ignore the cell's code and accept neighbours with firn. Passes 3 and 4 also accept negative
// fractions, such as nodata. The first pass that registers a cell is the last.
void glacier_list::grow_glacier(const glacier_grids& g, int a) {
  glacier_record* rec = find(a);
  if (rec == nullptr) return;
  rec->clear_bands();
  // The first neighbour (north, east, south, west) in the grid and the
  // subbasin that is a full cell of glacier a; clean: without firn.
  auto full_neighbour = [&](int r, int c, bool clean, int& nr, int& nc) {
    for (int k = 0; k < 4; ++k) {
      const int rr = r + kDr[k];
      const int cc = c + kDc[k];
      if (!g.in_grid(rr, cc) || g.subbasin[rr][cc] != g.subbasin[r][c]) continue;
      if (g.g[rr][cc] != 1 || g.code[rr][cc] != a) continue;
      if (clean && !(g.firn_total[rr][cc] < 1e-4)) continue;
      nr = rr;
      nc = cc;
      return true;
    }
    return false;
  };
  for (int pass = 1; pass <= 4 && rec->registered == 0; ++pass) {
    const bool take_firn = pass == 2 || pass == 4;
    const bool strict_zero = pass <= 2;
    for (int r = 1; r <= g.nrows; ++r) {
      for (int c = 1; c <= g.ncols; ++c) {
        if (!g.in_subbasin(r, c)) continue;
        const double gv = g.g[r][c];
        if (strict_zero ? gv != 0 : !(gv <= 0)) continue;
        if (!take_firn && !(g.code[r][c] < 0)) continue;
        int nr = 0;
        int nc = 0;
        if (!full_neighbour(r, c, !take_firn, nr, nc)) continue;
        g.code[r][c] = a;
        // At 0 the cell cannot serve as a full neighbour in the same scan, so the ring is one cell
        // wide. Replacing nodata also makes the recount treat it as an existing cell.
        g.g[r][c] = 0;
        double* column = g.firn[r][c];
        if (take_firn) {
          const double t = g.firn_total[nr][nc];
          g.firn_total[r][c] = t;
          column[0] = t;
          // Level 0 holds the total and the others equal parts: a total of 600 over 3 levels gives
          // 200 each.
          for (int k = 1; k <= g.firn_levels; ++k) column[k] = t / g.firn_levels;
        } else {
          g.firn_total[r][c] = 0;
          for (int k = 0; k <= g.firn_levels; ++k) column[k] = 0;
        }
        rec->add_cell_to_band(&g.g[r][c], &g.code[r][c], g.elevation[r][c]);
      }
    }
  }
}

// The caller must call reset_count first, or the areas would add up twice. The code is copied at
// the start because rec may no longer be valid after the recount.
void glacier_list::recount_alone(const glacier_grids& g, glacier_record& rec) {
  const int code = rec.code;
  // Records may be appended by a recount: look the record up again.
  recount_glacier_cells(g, code, true);
  glacier_record* r = find(code);
  if (r->lowest == kUnset) {
    r->reset_count();
    recount_glacier_cells(g, code, true);
    r = find(code);
  }
  r->build_bands();
  collect_boundary_cells(g, code);
}

// Counts the present cells, adds the balance change to the volume of the last evaluation, derives
// the target area from it and spreads the difference over the boundary cells. Afterwards the
// target becomes the reference for the next call.
void glacier_list::update_glacier_geometry(const glacier_grids& g) {
  for (glacier_record& rec : records_) {
    rec.reset_count();
    // Has to come before the recount, because count_new_cell raises both volumes by the ice of new
    // cells.
    rec.volume = rec.reference_volume;
  }
  // The recount widens each range over all cells, so the bands keep their
  // heights.
  recount_glacier_cells(g, kAll, true);
  // Indexed, not a range loop, because the recount inside may append records and move the others.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].lowest == kUnset) {
      records_[i].reset_count();
      recount_glacier_cells(g, records_[i].code, true);
    }
    records_[i].build_bands();
  }
  collect_boundary_cells(g, kAll);
  const double cell_km2 = g.cell_area();
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (!g.in_subbasin(r, c) || !(g.g[r][c] >= 0) || !(g.code[r][c] >= 0)) continue;
      glacier_record* rec = find(static_cast<int>(g.code[r][c]));
      if (rec == nullptr) continue;
      // Turns mm of water into mm of ice, then metres; metres times km² are 10⁶ m³. A change of
      // -1700 mm on a 100 m cell with fraction 0.5 is -2000 mm of ice, or -0.01.
      rec->volume += (g.mass_balance[r][c] - g.old_mass_balance[r][c]) / kIceDensityRatio *
                     g.g[r][c] / 1000 * cell_km2;
    }
  }
  log_ << "DEBUG: Glacierbalance\n" << kEnd;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    records_[i].area_from_volume();
    double change = records_[i].cells_to_change();
    auto lock_unchangeable = [&](glacier_record& rec) {
      for (glacier_band& b : rec.bands) {
        for (std::size_t j = 0; j < b.fraction.size(); ++j) {
          const double gv = *b.fraction[j];
          if ((change > 0 && gv >= 1) || (change < 0 && gv <= 0)) b.locked[j] = 1;
        }
      }
    };
    lock_unchangeable(records_[i]);
    {
      const glacier_record& rec = records_[i];
      log_ << "DEBUG: " << "Glacier:\t" << i << "\n"
           << "Old Volume:\t" << rec.reference_volume << "\n"
           << "New Volume:\t" << rec.volume << "\n"
           << "Old Area:\t" << rec.reference_area << "\n"
           << "New Area:\t" << rec.area << "\n" << kEnd;
    }
    int repetition = 0;
    for (; repetition < 31; ++repetition) {
      if (std::abs(change) <= kTolerance) break;
      glacier_record& rec = records_[i];
      const int n = static_cast<int>(rec.bands.size());
      std::int64_t changeable_total = 0;
      std::vector<std::int64_t> changeable(static_cast<std::size_t>(n), 0);
      for (int k = 0; k < n; ++k) {
        glacier_band& b = rec.bands[static_cast<std::size_t>(k)];
        for (std::size_t j = 0; j < b.fraction.size(); ++j) {
          const double gv = *b.fraction[j];
          const bool can = *b.code[j] >= 0 && (change < 0 ? gv > 0 : gv < 1);
          // The locks are set once per repetition and hold through all rounds below, so each call
          // for a band counts the same cells as the weights do.
          b.locked[j] = can ? 0 : 1;
          if (can) ++changeable[static_cast<std::size_t>(k)];
        }
        changeable_total += changeable[static_cast<std::size_t>(k)];
      }
      if (n > 0 && changeable_total > 0) {
        double weights = 0;
        for (int k = 0; k < n; ++k) {
          // Counts how many cell changes the rounds below make, band k being changed n - k times.
          // With 3 bands of 2, 4 and 1 changeable cells the sum is 6 + 8 + 1 = 15; an extra weight
          // of 1 adds 1 * 3 * 2 = 6. A change of 2.1 cells then gives 0.1 per cell and call.
          weights += static_cast<double>(n - k) * static_cast<double>(changeable[static_cast<std::size_t>(k)]);
        }
        weights += static_cast<double>(rec.band0_extra_weight) * n * static_cast<double>(changeable[0]);
        const double per_cell = change / weights;
        log_ << "DEBUG: " << "number of cells to add: \t" << change << "\n"
             << "number of changeable cells: \t" << changeable_total << "\n"
             << "fraction of cells to add per iteration: \t" << per_cell << kEnd;
        // From here change gathers what the bands could not place, which the next repetition tries
        // again.
        change = 0;
        // Round m covers the lowest m bands, so the lowest is changed in each round and the
        // highest just in the last.
        for (int m = 1; m <= n; ++m) {
          rec.remainder = 0;
          for (int k = 0; k < m; ++k) {
            glacier_band& b = rec.bands[static_cast<std::size_t>(k)];
            rec.remainder += b.distribute_change(per_cell, g.nodata);
            if (k == 0) {
              for (int e = 0; e < rec.band0_extra_weight; ++e) {
                rec.remainder += b.distribute_change(per_cell, g.nodata);
              }
            }
          }
          change += rec.remainder;
        }
        if (std::abs(change) <= kTolerance) {
          ++repetition;
          break;
        }
      }
      // Saved because reset_count clears the area and a recount may raise the volume through new
      // cells.
      const double target_area = rec.area;
      const double target_volume = rec.volume;
      rec.reset_count();
      // Shrinking needs no step of its own: cells that lost their code turn their inner neighbours
      // into boundary cells, which the recount then registers.
      if (change > 0) {
        log_ << "DEBUG: " << "growing the glacier..." << kEnd;
        grow_glacier(g, rec.code);
      } else {
        log_ << "DEBUG: " << "shrinking the glacier..." << kEnd;
      }
      recount_alone(g, records_[i]);
      // The recount gives the present area; the target stays the one of
      // the volume.
      records_[i].area = target_area;
      records_[i].volume = target_volume;
    }
    if (repetition >= 31) {
      log_ << "WARNING: \n----------- WARNING: ----------\nThere were too many iterations when "
              "trying to remove or add glacier areas for glacier"
           << i << "\n-----------------------------\n" << kEnd;
    }
    log_ << "DEBUG: " << "---------------------------------\n\n" << kEnd;
    // Done even when the repetitions ran out, so a change that was not placed is not carried into
    // the next call.
    records_[i].reference_area = records_[i].area;
    records_[i].reference_volume = records_[i].volume;
  }
}

// Moves the balance of lost glacier area onto the remaining cells, keeping the sum of balance
// times fraction. Two cells at -1000 with old fractions 1 and 0.4, the second now gone, lose -400
// over a new sum of 1; the first becomes -1400, which equals -1000 * 1.4.
void glacier_list::redistribute_lost_mass_balance(const glacier_grids& g, int selection) {
  auto selected = [&](int code) { return selection == kAll || selection == code; };
  for (glacier_record& rec : records_) {
    if (!selected(rec.code)) continue;
    rec.lost_sum = 0;
    rec.new_fraction_sum = 0;
  }
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (!g.in_subbasin(r, c) || !(g.code_old[r][c] >= 0)) continue;
      const int o = static_cast<int>(g.code_old[r][c]);
      glacier_record* rec = find(o);
      if (rec == nullptr || !selected(o)) continue;
      const double b = g.mass_balance[r][c];
      // A cell that changed its code loses its whole old fraction; otherwise just the difference
      // counts, which is negative for a cell that grew.
      rec->lost_sum += g.code[r][c] != g.code_old[r][c] ? b * g.g_old[r][c]
                                                        : b * (g.g_old[r][c] - g.g[r][c]);
    }
  }
  auto for_new_cells = [&](auto&& body) {
    for (int r = 1; r <= g.nrows; ++r) {
      for (int c = 1; c <= g.ncols; ++c) {
        if (!g.in_subbasin(r, c) || !(g.code[r][c] >= 0)) continue;
        glacier_record* rec = find(static_cast<int>(g.code[r][c]));
        if (rec == nullptr || !selected(rec->code)) continue;
        body(*rec, r, c);
      }
    }
  };
  for_new_cells([&](glacier_record& rec, int r, int c) { rec.new_fraction_sum += g.g[r][c]; });
  for (glacier_record& rec : records_) {
    if (!selected(rec.code)) continue;
    // A glacier with no fraction left has no cell to carry the lost balance, so nothing is
    // redistributed for it.
    rec.redistribution = rec.new_fraction_sum > 0 ? rec.lost_sum / rec.new_fraction_sum : 0.0;
  }
  // Runs after all sums are complete, because lost_sum is built from the same mass balance grid
  // that is changed here.
  for_new_cells([&](glacier_record& rec, int r, int c) { g.mass_balance[r][c] += rec.redistribution; });
}

}  // namespace snow
