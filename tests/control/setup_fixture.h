// A set-up object on a small basin in a temporary directory: a control file
// with every set-up section, ASCII grids of 4 columns and 3 rows, its own
// grid pool, statistics registry and diagnostics stream. Tests replace
// sections of the control file and run the stages they need.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/model_setup.h"
#include "framework/grid_pool.h"
#include "framework/statistics_registry.h"
#include "support/diag_capture.h"
#include "support/temp_dir.h"

// The set-up object with its internals open to the tests and the calls of
// the periodic output and of the table checks recorded.
class TestSetup : public model_setup {
 public:
  using model_setup::model_setup;
  using model_setup::cellsize;
  using model_setup::first_row;
  using model_setup::grid_pool;
  using model_setup::last_row;
  using model_setup::mpi_regions_grid;
  using model_setup::multilayer_landuse_table;
  using model_setup::ncols;
  using model_setup::nodata;
  using model_setup::nrows;
  using model_setup::rank;
  using model_setup::row_extents;
  using model_setup::setup_grids;
  using model_setup::statistics_owner_grid;

  std::vector<int> outputs;          // pool indices given to output_grid
  std::vector<std::string> checks;   // table checks called, with their index
  void output_grid(int index, int /*distributed*/, bool /*hold*/) override {
    outputs.push_back(index);
  }
  bool record_table_checks = false;
  void check_landuse_Codes(int index) override {
    if (!record_table_checks) return model_setup::check_landuse_Codes(index);
    checks.push_back("landuse " + std::to_string(index));
  }
  // Root depth of land-use layer 1 for the soil grids, when set.
  root_depth_function root_depth_stub;
  root_depth_function layer1_root_depth() override {
    return root_depth_stub ? root_depth_stub : model_setup::layer1_root_depth();
  }
  void generateMultiLayerParameterGrids(int layers) override {
    if (!record_table_checks) return model_setup::generateMultiLayerParameterGrids(layers);
    checks.push_back("parameters " + std::to_string(layers));
  }
};

// The basin: row 1 "-9999 7 7 -9999", row 2 "3 3 5 5", row 3 all nodata.
inline const char* kZoneGrid =
    "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n"
    "-9999 7 7 -9999\n3 3 5 5\n-9999 -9999 -9999 -9999\n";
inline const char* kElevationGrid =
    "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n"
    "-9999 900 950 -9999\n700 720 800 810\n-9999 -9999 -9999 -9999\n";

inline std::string ascii_grid(const std::string& rows) {
  return "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n" +
         rows;
}

class SetupFixture : public ::testing::Test, protected DiagCapture {
 protected:
  SetupFixture() {
    std::filesystem::create_directories(dir_.file("out"));
    dir_.write("zones.asc", kZoneGrid);
    dir_.write("dem.asc", kElevationGrid);
    sections_["[output_interval]"] =
        "24\n0\n1\n0\nWriteAsciiGrids = 1\nInitialStateDirectory = " + dir_.file("") +
        "\nDefaultOutputDirectory = " + dir_.file("out/") + "\ntimestep = 60\n";
    sections_["[output_list]"] = "0\n";
    sections_["[coordinates]"] = "47\n11\n15\n0\n";
    sections_["[meteo_data_count]"] = "0\n";
    sections_["[meteo_names]"] = "\n";
    sections_["[model_time]"] =
        "startminute = 0\nstarthour = 0\nstartday = 1\nstartmonth = 1\nstartyear = 2020\n"
        "endminute = 0\nendhour = 23\nendday = 31\nendmonth = 12\nendyear = 2020\n";
    sections_["[zone_grid]"] = "zones.asc\n";
    sections_["[elevation_model]"] = "dem.asc\n";
    sections_["[standard_grids]"] = "0\n";
    sections_["[variable_grids]"] = "0\n";
    sections_["[landuse_table]"] = "0\n";
    sections_["[soil_table]"] = "0\n";
    sections_["[radiation_correction]"] = "0\n60\n";
    sections_["[irrigation]"] = "0\n60\n";
    sections_["[substance_transport]"] = "0\n";
    sections_["[region_transition_distance]"] = "1000\n";
  }

  // Writes the control file and builds a new set-up object on a new pool.
  TestSetup& make_setup(int variant = 2) {
    std::string text;
    for (const auto& [name, body] : sections_) text += name + "\n" + body + "\n";
    text += extra_;
    control_ = dir_.write("control.txt", text);
    pool_ = std::make_unique<grid_pool_table>();
    registry_ = std::make_unique<statistics_registry>();
    ModuleContext c;
    c.log = &diag_;
    c.control_file_name = control_;
    c.grid_pool = pool_->entries();
    c.registry = registry_.get();
    c.registry_capacity = statistics_registry::kCapacity;
    int error = -1;
    setup_ = std::make_unique<TestSetup>(error, c, variant);
    EXPECT_EQ(error, 0);
    return *setup_;
  }

  // Runs stages until the counter reaches stage (or the set-up is done).
  void run_to(int stage) {
    bool done = false;
    while (!done && setup_->get_stage() < stage) setup_->setup_step(done);
  }
  void run_all() {
    bool done = false;
    while (!done) setup_->setup_step(done);
  }

  grid_pool_entry& entry(int index) { return (*pool_)[index]; }
  int find(const std::string& identifier) {
    for (int i = 1; i < grid_pool_table::kFullIndex; ++i) {
      if ((*pool_)[i].identifier == identifier) return i;
    }
    return 0;
  }

  std::map<std::string, std::string> sections_;
  std::string extra_;  // text appended after the sections
  std::string control_;
  std::unique_ptr<grid_pool_table> pool_;
  std::unique_ptr<statistics_registry> registry_;
  std::unique_ptr<TestSetup> setup_;
};
