// The land-use code check: the grid and the multilayer layer codes become
// table positions; unknown codes and empty first layers end the set-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "parameters/landuse_code_check.h"
#include "parameters/landuse_record.h"
#include "parameters/multilayer_landuse_record.h"
#include "support/diag_capture.h"

namespace {

// The same number marks a cell outside the zone grid and is handed to the check as the grid's
// nodata value; the layer codes below write it out as an integer for an empty layer.
constexpr double kNodata = -9999;

// A grid of one row: the values given, zone value 1 everywhere except where
// outside is set.
struct OneRow {
  // Element 0 is padding, because columns count from 1.
  std::vector<double> values;
  std::vector<double> zone;
  // Row 0 is a null entry, because rows count from 1. The pointers refer to the buffers of the two
  // vectors above, so those must not be resized after construction.
  std::vector<double*> value_rows;
  std::vector<double*> zone_rows;

  // The entries of outside are columns counted from 1: four values with outside {2, 4} give the
  // zone row 1, -9999, 1, -9999.
  explicit OneRow(std::vector<double> v, std::vector<int> outside = {}) {
    values.assign(1, 0);
    values.insert(values.end(), v.begin(), v.end());
    zone.assign(values.size(), 1.0);
    for (int c : outside) zone[static_cast<std::size_t>(c)] = kNodata;
    value_rows = {nullptr, values.data()};
    zone_rows = {nullptr, zone.data()};
  }
  landuse_code_grid grid() {
    // The grid refers to this object's buffers, so what the check rewrites shows up in row(). The
    // padding is not a column: four values make a vector of five and ncols 4.
    return {.grid = value_rows.data(), .zone = zone_rows.data(), .first_row = 1, .last_row = 1,
            .ncols = static_cast<int>(values.size()) - 1, .nodata = kNodata,
            .file_name = "lu.asc", .identifier = "landuse"};
  }
  std::vector<double> row() const { return {values.begin() + 1, values.end()}; }
};

class LanduseCodeCheckTest : public ::testing::Test, protected DiagCapture {
 protected:
  // Land-use entries with the given codes (entry 0 holds the count).
  void landuse(const std::vector<int>& codes) {
    // The whole table is replaced, so a second call in one test starts afresh. Codes {2, 1} put
    // code 2 at position 1 and code 1 at position 2.
    landuse_.assign(codes.size() + 1, LanduseRecord());
    landuse_[0].code = static_cast<int>(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) landuse_[i + 1].code = codes[i];
  }
  // Multilayer entries: code and layer codes.
  void multilayer(const std::vector<std::pair<int, std::vector<int>>>& entries) {
    multilayer_.assign(entries.size() + 1, MultilayerLanduseRecord());
    multilayer_[0].code = static_cast<int>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      MultilayerLanduseRecord& m = multilayer_[i + 1];
      m.code = entries[i].first;
      // Layer codes follow the same layout, with the count in element 0: layers {2, -9999} are
      // stored as 2, 2, -9999.
      m.layer_codes.assign(1, static_cast<int>(entries[i].second.size()));
      m.layer_codes.insert(m.layer_codes.end(), entries[i].second.begin(), entries[i].second.end());
      m.layer_count = static_cast<int>(entries[i].second.size());
      // Copied once the codes are filled in; the run then changes layer_codes in place.
      m.layer_codes_as_read = m.layer_codes;
    }
  }
  void run(OneRow& g) {
    // The counts leave out entry 0, so landuse() has to be called before run(), even for an empty
    // table. Without multilayer entries the check gets a null table with count 0, and the grid
    // codes are looked up among the land-use codes instead.
    LanduseCodeCheck check(diag_, landuse_.data(), static_cast<int>(landuse_.size()) - 1,
                           multilayer_.empty() ? nullptr : multilayer_.data(),
                           multilayer_.empty() ? 0 : static_cast<int>(multilayer_.size()) - 1);
    check.run(g.grid());
  }
  // Leaves out the count in element 0 and gives the codes as they stand after the run.
  std::vector<int> layer_codes(int entry) {
    return {multilayer_[static_cast<std::size_t>(entry)].layer_codes.begin() + 1,
            multilayer_[static_cast<std::size_t>(entry)].layer_codes.end()};
  }

  std::vector<LanduseRecord> landuse_;
  std::vector<MultilayerLanduseRecord> multilayer_;
};

TEST_F(LanduseCodeCheckTest, CodesEqualToTheirPositionsLeaveTheGridAndLogUnchanged) {
  landuse({1, 2, 3});
  OneRow g({1, 2, 3, 2});
  run(g);
  EXPECT_EQ(g.row(), (std::vector<double>{1, 2, 3, 2}));
  EXPECT_EQ(console_.str().find("replaced"), std::string::npos) << console_.str();
}

// The replacement reads a copy: 2 becomes 1 and 1 becomes 2, never 1 then 2.
TEST_F(LanduseCodeCheckTest, SwappedCodesSwapCleanly) {
  // Replacing in place, one code after the other, would first make every cell 1 and then every
  // cell 2.
  landuse({2, 1});
  OneRow g({1, 2, 2, 1});
  run(g);
  EXPECT_EQ(g.row(), (std::vector<double>{2, 1, 1, 2}));
  EXPECT_NE(console_.str().find("2 replaced by 1 ..."), std::string::npos);
  EXPECT_NE(console_.str().find("1 replaced by 2 ..."), std::string::npos);
  // Both steps are logged also without a multilayer table.
  EXPECT_NE(console_.str().find("1.: checking codes in land use grid"), std::string::npos)
      << console_.str();
  EXPECT_NE(console_.str().find("2.:replacing codes in land use grid lu.asc"), std::string::npos)
      << console_.str();

  // The same through the multilayer table: grid codes and layer codes.
  landuse({2, 1});
  // Grid codes now become multilayer positions, while layer codes become land-use positions. An
  // empty layer keeps its -9999.
  multilayer({{2, {1, 2}}, {1, {2, -9999}}});
  OneRow m({1, 2});
  run(m);
  EXPECT_EQ(m.row(), (std::vector<double>{2, 1}));
  EXPECT_EQ(layer_codes(1), (std::vector<int>{2, 1}));
  EXPECT_EQ(layer_codes(2), (std::vector<int>{1, -9999}));
  // The message names the entry by position, not by code: the entry at position 1 has code 2, and
  // its first layer goes from 1 to 2.
  EXPECT_NE(console_.str().find("Code replacement in MultiLayer-Landuse 1: changed Layer-Code #1 "
                                "from 1 to 2"),
            std::string::npos)
      << console_.str();
}

// A fractional value counts as its integer part in the check and in the
// rewrite, also where the code already equals its position.
TEST_F(LanduseCodeCheckTest, FractionalCodesBecomeThePositionOfTheirIntegerPart) {
  // The fraction is cut off, not rounded: 1.9 becomes 1.
  landuse({1, 2, 3});
  OneRow same({3.5, 1.9});
  run(same);
  EXPECT_EQ(same.row(), (std::vector<double>{3, 1}));

  // 3.5 counts as code 3, which stands at position 2; 7.2 counts as code 7 at position 1.
  landuse({7, 3});
  OneRow moved({3.5, 7.2});
  run(moved);
  EXPECT_EQ(moved.row(), (std::vector<double>{2, 1}));
}

TEST_F(LanduseCodeCheckTest, CellsOutsideTheZoneGridAreNotCheckedButRewritten) {
  // Column 2 holds 99, which no table has, yet the run goes through and leaves it alone. Column 4
  // is outside too, but its known code 5 still becomes 1.
  landuse({5, 6});
  OneRow g({5, 99, 6, 5}, {2, 4});
  run(g);
  EXPECT_EQ(g.row(), (std::vector<double>{1, 99, 2, 1}));
}

TEST_F(LanduseCodeCheckTest, UnknownCodesAndEmptyFirstLayersEndTheRun) {
  struct Case {
    const char* what;
    std::vector<int> landuse;
    std::vector<std::pair<int, std::vector<int>>> multilayer;
    std::vector<double> grid;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"grid code not in the land-use table", {1, 2}, {}, {1, 4.5}, err::kLanduseCode,
       "land use 4.5 in grid lu.asc (landuse)\nis not present in the land use table in the "
       "control file"},
      {"grid code not in the multilayer table", {1, 2}, {{1, {1, 2}}}, {1, 2}, err::kMultilayerCode,
       "land use 2 in grid lu.asc (landuse)\nis not present in the multilayer-landuse-table"},
      {"layer code not in the land-use table", {1, 2}, {{1, {1, 8}}}, {1}, err::kLayerCode,
       "not all layer codes from landuse 1 from MultiLayer_Landuse-Table\nare present in the "
       "landuse-table in the control file: Here, code 8 is missing."},
      {"empty first layer", {1, 2}, {{1, {1, 2}}, {4, {-9999, 1}}}, {1, 4}, err::kLayerCode,
       "Here, line 2 contains -9999 as first layer code."},
      {"empty land-use table", {}, {}, {1}, err::kLanduseCode, "land use 1 in grid lu.asc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    landuse(c.landuse);
    // The fixture lives through the whole loop, so a multilayer table left from the case before
    // would otherwise decide where the grid codes are looked up.
    multilayer_.clear();
    if (!c.multilayer.empty()) multilayer(c.multilayer);
    OneRow g(c.grid);
    const std::string log = expect_thrown(c.code, [&] { run(g); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

TEST_F(LanduseCodeCheckTest, AnEmptyLowerLayerIsAccepted) {
  landuse({11, 12});
  // Only an empty first layer ends the run. Here -9999 is the second layer and stays, while 12
  // becomes its land-use position 2.
  multilayer({{3, {12, -9999}}});
  OneRow g({3, 3});
  run(g);
  EXPECT_EQ(g.row(), (std::vector<double>{1, 1}));
  EXPECT_EQ(layer_codes(1), (std::vector<int>{2, -9999}));
}

}  // namespace
