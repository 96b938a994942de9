/*
 * Runs the set-up object stage by stage on the fixture's small basin and checks what the stages
 * log, leave in the grid pool and export. Changes to sections_ and extra_ take effect only with
 * the next make_setup, which writes the control file and starts over with a new pool and set-up
 * object. After that setup_step, through run_to or run_all, moves the stage counter forward.
 * Failure cases compare the error code and the logged text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/setup_fixture.h"
#include "framework/build_variant.h"

namespace {

using StagedSetupTest = SetupFixture;

// Position of text in log, failing when it is missing.
std::size_t position_of(const std::string& log, const std::string& text) {
  // A missing text does not end the test. The returned npos is the largest position, so any text
  // found after it fails the order check as well.
  const std::size_t at = log.find(text);
  EXPECT_NE(at, std::string::npos) << "missing: " << text;
  return at;
}

TEST_F(StagedSetupTest, RunsEveryStageInOrderAndStopsAfterStage23) {
  TestSetup& s = make_setup();
  std::vector<int> returned;
  bool done = false;
  while (!done) returned.push_back(s.setup_step(done));
  std::vector<int> expected;
  // The calls return stages 1 to 23, and one further call returns 23 again and sets done, which
  // makes 24 values.
  for (int i = 1; i <= 23; ++i) expected.push_back(i);
  expected.push_back(23);
  EXPECT_EQ(returned, expected);
  EXPECT_EQ(s.get_stage(), 23);

  const std::string log = console_.str();
  const std::vector<std::string> order = {
      "compiling symbols in control file",   // 0
      "reading " + dir_.file("zones.asc"),    // 6
      "ranking zones from zones.asc for defaults",  // 7
      "before reading variable grids0",       // 8
      "check_SOIL_Codes...",                  // 16
      "make_Slope_and_Aspect...",             // 18
      "check_ice_firn_grid...",               // 19
      "MakeRegionWeightGrids...",             // 20
      "GetCouplingParameters...",             // 22
  };
  // Each text is looked up from the start of the log, so its first occurrence counts.
  std::size_t previous = 0;
  for (const std::string& text : order) {
    const std::size_t at = position_of(log, text);
    EXPECT_GE(at, previous) << text;
    previous = at;
  }
  EXPECT_EQ(log.find("generateMultiLayerParameterGrids"), std::string::npos);
  EXPECT_EQ(log.find("make_nFK_kWert_and_Na"), std::string::npos);  // Richards variant

  // What the stages left behind.
  EXPECT_EQ(s.get_report_interval(), 1);
  EXPECT_EQ(s.get_ncols(), 4);
  EXPECT_EQ(s.get_nrows(), 3);
  EXPECT_EQ(s.get_first_row(), 1);
  EXPECT_EQ(s.get_last_row(), 3);
  // The zone grid holds the codes 3, 5 and 7.
  EXPECT_EQ(s.get_zone_count(), 3);
  EXPECT_DOUBLE_EQ(s.get_max_elevation(), 950);
  // The key counts minutes as if each month had 31 days: 44640 per month and 12 * 44640 = 535680
  // per year. Later times thus get larger keys, but differences across months are not true
  // durations.
  EXPECT_EQ(s.get_end_key(), 2020LL * 535680 + 12 * 44640 + 31 * 1440 + 23 * 60);
  EXPECT_EQ(entry(1).identifier, "[zone_grid]");
  EXPECT_EQ(entry(2).identifier, "[elevation_model]");
  EXPECT_NE(find("MPIRegions"), 0);
  EXPECT_NE(find("RelCellArea"), 0);
  EXPECT_EQ(s.get_substep_count(), 1);
}

// The MPI programs write the decomposition once, whatever the number of
// processes (one process too); the shared-memory programs write none.
TEST_F(StagedSetupTest, RegionGridIsWrittenByTheMpiProgramsOnly) {
  // build_variant hands out shared state, so the copy is put back at the end to keep later tests
  // on the original variant.
  const BuildVariant saved = build_variant();
  for (const bool mpi : {true, false}) {
    SCOPED_TRACE(mpi ? "MPI" : "shared memory");
    build_variant().mpi = mpi;
    // Both passes write to the same directory, so a file from the MPI pass would otherwise be
    // found in the shared-memory pass.
    std::filesystem::remove(dir_.file("out/MPIRegions_0"));
    make_setup();
    // The MPI programs read their speed from the working directory (no
    // benchmark).
    dir_.write("MpiSpeedFactor.dat", "1\n");
    // The working directory belongs to the whole process and is restored right after the run.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    run_all();
    std::filesystem::current_path(before);
    EXPECT_EQ(std::filesystem::exists(dir_.file("out/MPIRegions_0")), mpi);
    if (mpi) {
      // Owner 0 at every cell of the model, nodata elsewhere.
      const std::string regions = read_file(dir_.file("out/MPIRegions_0"));
      EXPECT_NE(regions.find("-9999\t0\t0\t-9999\n0\t0\t0\t0\n"), std::string::npos)
          << regions;
    }
  }
  build_variant() = saved;
}

TEST_F(StagedSetupTest, ExportsTheRunSettings) {
  // Two entries, the codes 3 and 7.
  sections_["[output_list]"] = "2\n3\n7\n";
  TestSetup& s = make_setup();
  run_all();
  const setup_exports x = s.export_settings();
  const ModuleContext& c = x.context;
  EXPECT_EQ(c.control_file_name, control_ + ".intern");
  EXPECT_EQ(c.report_interval, 24);  // the value read, not the set-up's own 1
  EXPECT_EQ(c.step_minutes, 60);
  EXPECT_EQ(c.grid_pool, pool_->entries());
  EXPECT_EQ(c.registry, registry_.get());
  EXPECT_EQ(c.ncols, 4);
  EXPECT_EQ(c.nrows, 3);
  EXPECT_DOUBLE_EQ(c.cellsize, 100);
  EXPECT_DOUBLE_EQ(c.xllcorner, 1000);
  EXPECT_DOUBLE_EQ(c.nodata, -9999);
  EXPECT_EQ(c.first_row, 1);
  EXPECT_EQ(c.last_row, 3);
  EXPECT_EQ(c.zone_count, 3);
  EXPECT_EQ(c.highest_zone_code, 7);
  // Ranks are looked up by zone code and follow ascending codes: 3, 5 and 7 have ranks 1, 2 and 3.
  EXPECT_EQ(c.zone_ranks[7], 3);
  EXPECT_EQ(c.row_extents[2].last_col, 4);
  ASSERT_NE(c.output_list_codes, nullptr);
  EXPECT_EQ(c.output_list_count, 2);
  EXPECT_EQ(c.end_time.year, 2020);
  EXPECT_EQ(c.start_time.month, 1);
  EXPECT_NE(c.cells_per_process, nullptr);
  ASSERT_NE(c.landuse_table, nullptr);  // entry 0 of an empty table
  EXPECT_EQ(c.multilayer_landuse_table, nullptr);
  EXPECT_EQ(c.irrigation_table, nullptr);
  EXPECT_EQ(x.meteo_count, 0);
  EXPECT_EQ(x.discharge_unit, 1);
  EXPECT_DOUBLE_EQ(x.max_elevation, 950);
  EXPECT_EQ(x.grid_count, s.get_grid_count());
}

TEST_F(StagedSetupTest, SwitchedOffIrrigationAndTopmodelIrrigationAreNoError) {
  sections_["[irrigation]"] = "0 switch\n60\n";
  make_setup(2);
  run_all();
  EXPECT_EQ(setup_->get_irrigation_switch(), 0);

  // The TOPMODEL variant reads no irrigation table and runs stage 17.
  sections_["[irrigation_table]"] = "1\n";
  make_setup(1);
  // make_setup keeps the captured console text, so it is emptied to leave only the log of the
  // second run.
  console_.str("");
  run_all();
  EXPECT_NE(console_.str().find("make_nFK_kWert_and_Na...\n"), std::string::npos)
      << console_.str();
}

TEST_F(StagedSetupTest, LandUseWithoutMultilayerTableIsOneLayer) {
  dir_.write("landuse.asc", ascii_grid("-9999 5 5 -9999\n3 3 5 5\n-9999 -9999 -9999 -9999\n"));
  sections_["[standard_grids]"] = "1\nlanduse.asc landuse 0\n";
  TestSetup& s = make_setup();
  // With recording on, the overrides note the calls and skip the real checks, for which the empty
  // land-use table has no entry.
  s.record_table_checks = true;
  run_to(13);
  const int index = find("landuse");
  // Entries 1 and 2 hold the zone and elevation grids, so the first standard grid gets 3.
  ASSERT_EQ(index, 3);
  // Goes on from stage 13 with the same object. The stages up to 15 rename the grid to "landuse1"
  // as the single layer.
  run_to(15);
  EXPECT_EQ(entry(index).identifier, "landuse1");
  EXPECT_EQ(find("landuse"), 0);
  EXPECT_EQ(s.get_landuse_layer_count(), 1);
  // The layer is the pool's own grid, not a copy.
  EXPECT_EQ(s.get_landuse_layer(1), entry(index).grid);
  EXPECT_EQ((std::vector<std::string>{"landuse 3", "parameters 1"}), s.checks);
  EXPECT_NE(console_.str().find("generateMultiLayerParameterGrids...\n"), std::string::npos);
}

TEST_F(StagedSetupTest, NoLandUseGridMeansNoLayersAndNoChecks) {
  TestSetup& s = make_setup();
  s.record_table_checks = true;
  run_all();
  EXPECT_TRUE(s.checks.empty());
  EXPECT_EQ(s.get_landuse_layer_count(), 0);
}

TEST_F(StagedSetupTest, SubstepCountFromItsSection) {
  make_setup();
  run_all();
  // Without the section the count is 1.
  EXPECT_EQ(setup_->read_substep_count(), 1);

  // Text after the number is ignored, so "4 sub-steps" gives 4.
  extra_ = "[soil_surface_groundwater_substeps]\n4 sub-steps\n";
  make_setup();
  run_all();
  EXPECT_EQ(setup_->read_substep_count(), 4);
  EXPECT_EQ(setup_->export_settings().context.substep_count, 4);

  // The set-up still completes with this text. The error appears only when read_substep_count
  // reads the section.
  extra_ = "[soil_surface_groundwater_substeps]\nfour\n";
  make_setup();
  run_all();
  const std::string log = expect_thrown(17, [&] { setup_->read_substep_count(); });
  EXPECT_NE(log.find("sub step counter from [soil_surface_groundwater_substeps] not found"),
            std::string::npos);
}

TEST_F(StagedSetupTest, MissingSectionsAndGridsAreFatal) {
  sections_.erase("[zone_grid]");
  make_setup();
  expect_thrown(17, [&] { run_all(); });

  sections_["[zone_grid]"] = "missing.asc\n";
  make_setup();
  const std::string log = expect_thrown(21, [&] { run_all(); });
  EXPECT_NE(log.find("error opening " + dir_.file("missing.asc")), std::string::npos);

  // Restores the zone grid so that the run gets past it and fails on the radiation section
  // instead.
  sections_["[zone_grid]"] = "zones.asc\n";
  sections_.erase("[radiation_correction]");
  make_setup();
  expect_thrown(17, [&] { run_all(); });
}

}  // namespace
