/*
 * Validates a grid of land-use codes against in-memory tables, then overwrites the codes in place
 * with 1-based table positions. The table that grid values are looked up in is chosen by whether a
 * multilayer table with entries exists; if so, the layer codes of its entries go through the same
 * check and rewrite against the land-use table. Both stages share the truncation of cell values
 * and the linear position searches, where 0 means no match. Each check has to precede its rewrite,
 * because afterwards a position can no longer be told from a code.
 */
#include "parameters/landuse_code_check.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/diag_stream.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"

namespace {

const char* kRule = "-----------------------------------------------------------------------\n";

// The code a grid value stands for: its integer part. Values too large for
// an int never name an entry.
bool code_of(double value, int& code) {
  const double t = std::trunc(value);
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected before
  // the cast; converting NaN or an out-of-range double to int is undefined behaviour. 3.7 gives 3
  // and -0.5 gives 0.
  if (!(t >= -2147483647.0 && t <= 2147483647.0)) return false;
  code = static_cast<int>(t);
  return true;
}

}  // namespace

// A null table gets the count 0 whatever the caller passed, so the search loops end before they
// dereference the pointer.
LanduseCodeCheck::LanduseCodeCheck(DiagStream& log, LanduseRecord* landuse, int landuse_count,
                                   MultilayerLanduseRecord* multilayer, int multilayer_count)
    : log_(log),
      landuse_(landuse),
      landuse_count_(landuse != nullptr ? landuse_count : 0),
      multilayer_(multilayer),
      multilayer_count_(multilayer != nullptr ? multilayer_count : 0) {}

// Starts at 1, so record 0 never matches and 0 is free to mean "not found". With a code given
// twice, the lower position is returned.
int LanduseCodeCheck::landuse_position(int code) const {
  for (int i = 1; i <= landuse_count_; ++i) {
    if (landuse_[i].get_code() == code) return i;
  }
  return 0;
}

int LanduseCodeCheck::multilayer_position(int code) const {
  for (int i = 1; i <= multilayer_count_; ++i) {
    if (multilayer_[i].get_code() == code) return i;
  }
  return 0;
}

// Meant for one pass per grid: the records keep their codes, so a second call would take the
// positions written by the first for codes.
void LanduseCodeCheck::run(const landuse_code_grid& g) {
  // Without a multilayer table the grid is checked against the land-use
  // table; both steps are logged alike.
  log_ << "1.: checking codes in land use grid" << DiagStream::kEndEntry;
  check_grid(g);
  log_ << "2.:replacing codes in land use grid " << g.file_name << DiagStream::kEndEntry;
  replace_grid_codes(g);
  if (!with_multilayer()) return;
  check_layer_codes(g.nodata);
  replace_layer_codes();
}

void LanduseCodeCheck::check_grid(const landuse_code_grid& g) const {
  const bool multi = with_multilayer();
  for (int r = g.first_row; r <= g.last_row; ++r) {
    if (g.grid[r] == nullptr || g.zone[r] == nullptr) continue;
    for (int c = 1; c <= g.ncols; ++c) {
      // The negated comparison also skips cells whose zone value is NaN.
      if (!(g.zone[r][c] > g.nodata)) continue;
      const double value = g.grid[r][c];
      int code = 0;
      // A value that code_of rejects counts as unknown and ends in the fatal entry. Zero and
      // negative values get no exemption inside the zone; they too must name an entry.
      const bool known = code_of(value, code) &&
                         (multi ? multilayer_position(code) : landuse_position(code)) > 0;
      if (known) continue;
      log_ << "FATAL: \n" << kRule << "land use " << value << " in grid " << g.file_name << " ("
           << g.identifier << ")\nis not present in the "
           << (multi ? "multilayer-landuse-table" : "land use table") << " in the control file \n"
           << kRule << "\n";
      if (g.resampled) {
        log_ << "the grid does not lie on the model grid (size, lower-left corner or cell size "
                "differ) and was resampled bilinearly onto it: the value of row "
             << r << ", column " << c << " is a blend of the codes around it, not a code of "
             << "the file; give the land-use grid on the model grid\n";
      }
      end_fatal_entry(log_, multi ? kMultilayerCodeError : kLanduseCodeError);
    }
  }
}

// Every cell takes the position of the entry its code names; cells whose
// code names no entry (outside the zone grid) keep their value. A code that
// already equals its position is rewritten too, so that a fraction never
// survives into the position.
void LanduseCodeCheck::replace_grid_codes(const landuse_code_grid& g) const {
  const bool multi = with_multilayer();
  const int count = multi ? multilayer_count_ : landuse_count_;
  for (int j = 1; j <= count; ++j) {
    const int u = multi ? multilayer_[j].get_code() : landuse_[j].get_code();
    if (u != j) log_ << u << " replaced by " << j << " ..." << DiagStream::kEndEntry;
  }
  for (int r = g.first_row; r <= g.last_row; ++r) {
    double* row = g.grid[r];
    if (row == nullptr) continue;
    // Each cell is read once and written at most once, so working in place is enough for codes
    // that trade places: with codes 2 and 1 at positions 1 and 2, a cell holding 2 becomes 1 and
    // is not looked up again.
    for (int c = 1; c <= g.ncols; ++c) {
      int code = 0;
      if (!code_of(row[c], code)) continue;
      const int position = multi ? multilayer_position(code) : landuse_position(code);
      if (position > 0) row[c] = position;
    }
  }
}

void LanduseCodeCheck::check_layer_codes(double nodata) const {
  for (int l = 1; l <= multilayer_count_; ++l) {
    const MultilayerLanduseRecord& entry = multilayer_[l];
    const std::vector<int>& codes = entry.get_layer_codes_as_read();
    const int n = entry.get_layer_count();
    // Layer codes are 1-based like the tables, so the vector needs n + 1 elements to hold n
    // layers; the size test stops the loop early when it is shorter.
    for (int i = 1; i <= n && i < static_cast<int>(codes.size()); ++i) {
      const int code = codes[static_cast<std::size_t>(i)];
      if (code <= nodata) {
        // An empty layer above the first is passed over without ending the loop, so codes after a
        // gap are still checked.
        if (i > 1) continue;
        log_ << "FATAL: \n\n" << kRule
             << "Error: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid "
                "entry (not 9999 or larger):\nHere, line "
             << l << " contains " << code << " as first layer code.\n" << kRule << "\n";
        end_fatal_entry(log_, kLayerCodeError);
      }
      if (landuse_position(code) > 0) continue;
      log_ << "FATAL: \n" << kRule << "Error: not all layer codes from landuse " << entry.get_code()
           << " from MultiLayer_Landuse-Table\nare present in the landuse-table in the control "
              "file: Here, code "
           << code << " is missing.\n" << kRule << "\n";
      end_fatal_entry(log_, kLayerCodeError);
    }
  }
}

// Matches against the codes as read, so that one replacement never feeds
// the next.
void LanduseCodeCheck::replace_layer_codes() const {
  for (int l = 1; l <= landuse_count_; ++l) {
    const int v = landuse_[l].get_code();
    if (v == l) continue;
    for (int w = 1; w <= multilayer_count_; ++w) {
      MultilayerLanduseRecord& entry = multilayer_[w];
      const std::vector<int>& as_read = entry.get_layer_codes_as_read();
      std::vector<int>& codes = entry.get_layer_codes();
      // The size is cast to int before 1 is subtracted, so an empty vector gives -1 and no
      // iterations instead of a huge unsigned bound.
      const int n = std::min<int>(entry.get_layer_count(), static_cast<int>(as_read.size()) - 1);
      for (int i = 1; i <= n && i < static_cast<int>(codes.size()); ++i) {
        // With codes 2 and 1 at positions 1 and 2, layers read as 2, 1 become 1, 1 in the first
        // pass and 1, 2 in the second; the first layer is left alone there because its value as
        // read is still 2.
        if (as_read[static_cast<std::size_t>(i)] != v) continue;
        codes[static_cast<std::size_t>(i)] = l;
        log_ << "Code replacement in MultiLayer-Landuse " << w << ": changed Layer-Code #" << i
             << " from " << v << " to " << l << DiagStream::kEndEntry;
      }
    }
  }
}
