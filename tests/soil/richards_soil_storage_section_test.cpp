// The soil model's section of the storage content file on the 3 x 4 basin
// (subbasins 1 and 3, travel-time zones 2 and 1): a warm start continues
// exactly where the writing run stopped, write -> read -> write gives the
// same file, and a section that does not fit the run ends it with 71 and
// the label of what differs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "framework/domain_decomposition.h"
#include "framework/error_codes.h"
#include "framework/storage_content_file.h"
#include "soil/soil_model_basin.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNodata = SubmodelBasin::kNodata;

// Subbasin 1: zone 1 in column 1, zone 2 in column 2; subbasin 3: zone 1.
double flow_time(int, int c) { return c == 1 ? 0.0 : c == 2 ? 7200.0 : c == 3 ? 3600.0 : kNodata; }

class SoilStorageSection : public SoilModelBasinTest {
 protected:
  // A model with its zones built; `storage` is the read switch.
  std::unique_ptr<richards_soil_model> set_up(int storage, int& code) {
    double** times = basin3x4_.grid("flow_times");
    if (times == nullptr) {
      basin3x4_.add_grid("flow_times", flow_time);
      times = basin3x4_.grid("flow_times");
    }
    // The model turns the grid into steps in place.
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) times[r][c] = zone(r, c) == kNodata ? kNodata : flow_time(r, c);
    }
    section_options o;
    o.read_storage = storage;
    o.state_dir = basin3x4_.directory() + "/";
    auto m = build(o);
    m->init_tracers(code, 0, nullptr, nullptr, 0);
    return m;
  }
  // One step with the solver replaced: runoff r mm direct, r/3 interflow.
  void step(richards_soil_model& m, double r) {
    double** direct = grid(m, "directflow");
    double** inter = grid(m, "interflow");
    m.run_before_substeps(0, 1, 1, 10, 2019);
    for (int row = 1; row <= 3; ++row) {
      for (int c = 1; c <= 4; ++c) {
        if (zone(row, c) == kNodata) continue;
        direct[row][c] = r * (1 + 0.1 * c);
        inter[row][c] = r / 3;
      }
    }
    m.sum_substep();
    m.run_after_substeps(0, 1, 1, 10, 2019);
  }
  // Writes the section as at the end of a run and hands it to the next run.
  std::string finish(std::unique_ptr<richards_soil_model> m) {
    // The state grids a warm start reads besides the section.
    const std::string dir = basin3x4_.directory() + "/";
    for (auto [id, file] : {std::pair{"theta", "theta.stack"}, std::pair{"hydraulic_heads", "hh.stack"},
                            std::pair{"geodetic_heads", "hgeo.stack"}}) {
      m->write_stack(dir + file, stack(*m, id), 10, true, true, false);
    }
    for (auto [id, file] : {std::pair{"groundwater_distance", "gwstand.asc"},
                            std::pair{"Theta_in_GWLEVEL", "gwtheta.asc"},
                            std::pair{"groundwater_level", "gwlevel.asc"},
                            std::pair{"baseflow", "deltagw.asc"}}) {
      m->write_grid_partial(dir + file, grid(*m, id), true, true, false);
    }
    m->set_initialized(1);
    m->release_with_storage(0);
    const std::string written = basin3x4_.directory() + "/out/storage_0";
    std::filesystem::copy_file(written, basin3x4_.directory() + "/storage_0",
                               std::filesystem::copy_options::overwrite_existing);
    return read_file(written);
  }
  void put_stored(const std::string& text) {
    std::ofstream(basin3x4_.directory() + "/storage_0", std::ios::binary) << text;
  }
};

TEST_F(SoilStorageSection, WarmStartContinuesTheRunExactlyAndRewritesTheSameFile) {
  std::filesystem::create_directories(basin3x4_.directory() + "/out");
  // Continuous: three steps.
  int code = -1;
  auto whole = set_up(0, code);
  ASSERT_EQ(code, 0) << console_.str();
  for (double r : {1.0 / 3, 2.0 / 7, 0.9}) step(*whole, r);

  // Split: two steps, section written, read back, the third step.
  auto first = set_up(0, code);
  for (double r : {1.0 / 3, 2.0 / 7}) step(*first, r);
  const std::string written = finish(std::move(first));
  EXPECT_EQ(written.rfind("[unsatzon_model]\n2 (number of subasins)\n1\t3\t(code)\n180 180 (kelsqd in min)\n", 0),
            0u)
      << written;
  EXPECT_NE(written.find("0 (number of tracers)\n0 (0=runoff, 1...9 = tracers)\n1 2 (zone 1 and "
                         "maxzeit)\n"),
            std::string::npos);
  // One pair of zone lines for the one-zone subbasin.
  EXPECT_NE(written.find("(zone 2 and maxzeit)\n"), std::string::npos);
  EXPECT_EQ(written.back(), '\n');

  auto second = set_up(1, code);
  ASSERT_EQ(code, 0) << console_.str();
  // Write -> read -> write: the same bytes.
  {
    auto copy = set_up(1, code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(finish(std::move(copy)), written);
  }
  step(*second, 0.9);
  for (int s = 1; s <= 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(second->runoff().QDd[0][s], whole->runoff().QDd[0][s]);
    EXPECT_EQ(second->runoff().QIi[0][s], whole->runoff().QIi[0][s]);
    for (int k = 1; k <= whole->flow_zones().zone_count(s); ++k) {
      EXPECT_EQ(std::memcmp(&second->flow_zones().direct(0, s)[k], &whole->flow_zones().direct(0, s)[k],
                            sizeof(zoneFZT)),
                0);
      EXPECT_EQ(std::memcmp(&second->flow_zones().interflow(0, s)[k],
                            &whole->flow_zones().interflow(0, s)[k], sizeof(zoneFZT)),
                0);
    }
  }
  second->release_with_storage(0);
  whole->release_with_storage(0);
}

TEST_F(SoilStorageSection, SectionThatDoesNotFitTheRunEndsItWithItsLabel) {
  std::filesystem::create_directories(basin3x4_.directory() + "/out");
  int code = -1;
  auto m = set_up(0, code);
  step(*m, 0.5);
  const std::string written = finish(std::move(m));

  // Replaces the first occurrence of `from`.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // kelsqd is stored in minutes: 180 for the 3 h of the control file.
  struct failing {
    const char* what;
    std::string stored;
    int code;
    const char* entry;
  } cases[] = {
      {"kelsqd within 0.0005 %", edited("180 180 (kelsqd", "180.0009 180 (kelsqd"), 0, ""},
      {"kelsqd off by 0.002 %", edited("180 180 (kelsqd", "180.0036 180 (kelsqd"), 71,
       "error in storage file content reading m:;value in actual control is:   "},
      {"subbasin count", edited("2 (number of subasins)", "3 (number of subasins)"), 71,
       "reading number of subbasins:"},
      {"subbasin code", edited("1\t3\t(code)", "1\t4\t(code)"), 71, "reading subbasin code:"},
      {"kelsqi", edited("2400 2400 (kelsqi", "2400 2500 (kelsqi"), 71, "reading kelsqi:"},
      {"tracer count", edited("0 (number of tracers)", "1 (number of tracers)"), 71,
       "reading number of tracers:"},
      {"zone count", edited("1 2 (zone 1", "1 3 (zone 1"), 71, "reading maxzeit of actual subbasin:"},
      {"section without line end", "[unsatzon_model]", 71,
       "error locking for the section [unsatzon_model] in "},
      {"no file", "", 64, "error opening storage content file "},
  };
  for (const failing& f : cases) {
    SCOPED_TRACE(f.what);
    console_.str("");
    if (std::string(f.what) == "no file") {
      std::filesystem::remove(basin3x4_.directory() + "/storage_0");
    } else {
      put_stored(f.stored);
    }
    int failed = -1;
    auto reader = set_up(1, failed);
    EXPECT_EQ(failed, f.code);
    if (f.code != 0) EXPECT_NE(xml().find(f.entry), std::string::npos) << xml();
  }
}

TEST_F(SoilStorageSection, ZoneRecordWithTooFewFieldsIsAMismatch) {
  std::filesystem::create_directories(basin3x4_.directory() + "/out");
  int code = -1;
  std::string written = finish(set_up(0, code));
  // The first direct-runoff record loses its last two fields.
  const std::size_t end = written.find(" (zoneFZT_QD");
  const std::size_t cut = written.rfind(' ', written.rfind(' ', end - 1) - 1);
  written.replace(cut, end - cut, "\n");
  put_stored(written);
  auto reader = set_up(1, code);
  EXPECT_EQ(code, 71);
  EXPECT_NE(xml().find("reading number of fields for zonal statistics QD:;value in actual control "
                       "is:   5;but value in storage file is: 3"),
            std::string::npos)
      << xml();
}

TEST_F(SoilStorageSection, UnwritableFileEndsTheRunInsteadOfLosingTheSection) {
  // A directory where the file should be: it cannot be created.
  std::filesystem::create_directories(basin3x4_.directory() + "/out/storage_0");
  int code = -1;
  auto m = set_up(0, code);
  m->set_initialized(1);
  int failed = err::code_of([&] { m->release_with_storage(0); });
  EXPECT_EQ(failed, 64);
  EXPECT_NE(xml().find("error opening storage content file "), std::string::npos);
}

TEST_F(SoilStorageSection, LentFlagDecidesBetweenCreatingAndAppending) {
  std::filesystem::create_directories(basin3x4_.directory() + "/out");
  const std::string path = basin3x4_.directory() + "/out/storage_0";
  int code = -1;
  for (bool begun : {false, true}) {
    SCOPED_TRACE(begun);
    std::ofstream(path) << "[routing_model]\n\n";
    storage_content::storage_file_writers writers;
    if (begun) std::fputs("[routing_model]\n\n", writers.open_section(path).get());
    auto m = set_up(0, code);
    m->lend_storage_writers(&writers);
    m->set_initialized(1);
    m->release_with_storage(0);
    EXPECT_TRUE(writers.begun());
    EXPECT_EQ(writers.complete(), "");
    EXPECT_EQ(read_file(path).rfind("[routing_model]", 0) == 0, begun);
    EXPECT_NE(read_file(path).find("[unsatzon_model]"), std::string::npos);
  }
}

}  // namespace
