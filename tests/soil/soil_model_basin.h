// The 3 x 4 soil-model basin the soil model's tests share: subbasins 1 and 3,
// one nodata cell, ten layers of one van Genuchten loam, the grids the soil
// model reads, and a writer of its "[unsatzon_model]" section.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/irrigation_table.h"
#include "soil/richards_soil_model.h"
#include "support/diag_capture.h"
#include "support/submodel_fixture.h"

namespace {

// Subbasin 1 on the left, 3 on the right, and no cell at row 2, column 2.
double zone(int r, int c) {
  // Rows and columns count from 1, and a position outside the 3 x 4 cells is nodata too. With the
  // hole at row 2, column 2, subbasin 1 has 5 cells and subbasin 3 has 6.
  if (r < 1 || r > 3 || c < 1 || c > 4) return SubmodelBasin::kNodata;
  if (r == 2 && c == 2) return SubmodelBasin::kNodata;
  return c <= 2 ? 1 : 3;
}


// The settings the tests vary. The strings are written to the section verbatim, so one string can
// hold several values, such as one per subbasin.
struct section_options {
  int on = 1;
  int river_mode = 0;  // surface water interaction
  int ponding = 0;
  std::string control_point = "0 0";
  int read_storage = 0;
  std::string subbasin_codes = "1 3";
  std::string baseflow_factor = "1 1";  // per subbasin
  std::string state_dir;  // names of the state files read on warm starts
};

// The section's values carry no keys, so their order alone tells them apart; a line added or moved
// here shifts the meaning of those after it. A 0 follows each statistics file and each grid file.
std::string richards_soil_section(const section_options& o) {
  std::ostringstream s;
  s << o.on << "\n60\n2\n" << o.river_mode << "\n" << o.ponding << "\n0\n0\n1e-8\n3\n";
  for (const char* stat : {"qdrain", "gwstand", "gwn", "sb1", "sb2", "root", "infex", "pond", "qd",
                           "qi", "qb", "qg", "gwin", "gwex", "macro", "infilt"}) {
    s << stat << ".stat 0\n";
  }
  // The directory is put before the names without a separator, so a non-empty one must end with a
  // slash: "in/" gives "in/theta.stack". Only the state grids take it; the others keep their bare
  // names.
  const std::string& d = o.state_dir;
  for (const std::string& grid :
       {std::string("sb1.asc"), std::string("sb2.asc"), std::string("root.asc"),
        d + "theta.stack", d + "hh.stack", d + "hgeo.stack", std::string("qdown.stack"),
        d + "gwstand.asc", d + "gwtheta.asc", std::string("gwn.asc"), d + "gwlevel.asc",
        std::string("qdrain.asc"), std::string("satt.asc"), std::string("infex.asc"),
        std::string("qd.asc"), std::string("qi.asc"), d + "deltagw.asc", std::string("gwin.asc"),
        std::string("gwex.asc"), d + "pond.asc", std::string("uprise.asc"),
        std::string("percol.asc"), std::string("macro.asc"), std::string("irrig.asc")}) {
    s << grid << "\n0\n";
  }
  s << o.control_point << "\nqbot\ntheta\nhhyd\nother\netr\nintfl\n";
  // The fixed lists between the codes and the baseflow factors hold two values each, one per
  // subbasin, so both strings should name two subbasins as well.
  s << o.subbasin_codes << "\n3 3\n40 40\n1.5 1.5\n200 200\n" << o.baseflow_factor << "\n0.5 0.5\n"
    << o.read_storage << "\nstorage\n";
  return s.str();
}

// The land-use, evapotranspiration and surface grids the soil model reads,
// all 0.
inline void add_zero_soil_inputs(SubmodelBasin& basin) {
  for (const char* id : {"landuse1", "root_depth1", "vegetation_coverage_degree1",
                         "leaf_area_index1", "SurfaceCanopyResistance1",
                         "SurfaceIntercepResistance1", "RoughnessLength1", "pot_transpiration0",
                         "pot_transpiration1", "real_transpiration0", "real_transpiration1",
                         "SurfaceEvaporationResistance", "albedo", "potential_evaporation",
                         "real_evaporation"}) {
    basin.add_grid(id, [](int, int) { return 0.0; });
  }
}

// The constructor prepares soil, grids and working directory; a test then calls build() and reads
// results through grid(), stack() or log_lines().
class SoilModelBasinTest : public ::testing::Test, protected DiagCapture {
 protected:
  SoilModelBasinTest() : basin3x4_(dir_.path().string(), diag_, {3, 4, zone}) {
    soil_.resize(2);
    soil_[0].code = 1;
    // Entry 1 holds the loam, whose text starts with code 1, the value the soil_types grid gives
    // for its cells.
    soil_[1].init(1);
    soil_[1].parse_multiple_horizons(
        diag_,
        "1 loam { method = MultipleHorizons; layers = 10; thickness = 0.15; ksat = 2.0e-5; "
        "theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; }",
        "MultipleHorizons");
    // The same function shapes the basin itself, so both agree on the subbasins and the nodata
    // cell.
    for (const char* id : {"zonegrid_soilmodel"}) basin3x4_.add_grid(id, zone);
    basin3x4_.add_grid("soil_types", [](int, int) { return 1.0; });
    basin3x4_.add_grid("slope_angle", [](int, int) { return 30.0; });
    add_zero_soil_inputs(basin3x4_);
    // The plain log of the soil water lines goes to the working directory.
    previous_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // The working directory belongs to the whole process. This body runs before the members and
  // bases are destroyed, so the process has left the directory before dir_ goes.
  ~SoilModelBasinTest() override { std::filesystem::current_path(previous_dir_); }

  // The section must be set before the control file is written. The model gets a pointer into
  // soil_, so soil_ must not be resized after this. A test that expects a failure reads it from
  // code.
  std::unique_ptr<richards_soil_model> build(const section_options& o, int& code,
                                               const IrrigationTable* irrigation = nullptr) {
    basin3x4_.set_section("unsatzon_model", richards_soil_section(o));
    basin3x4_.write_control_file();
    ModuleContext context = basin3x4_.context();
    context.soil_table = soil_.data();
    return std::make_unique<richards_soil_model>(context, irrigation,
                                                  basin3x4_.directory() + "/out/", links_, cells_,
                                                  cells_, code);
  }
  std::unique_ptr<richards_soil_model> build(const section_options& o) {
    // Starting at -1 makes the check fail if the constructor never sets the code; a failed check
    // prints the captured console text.
    int code = -1;
    auto model = build(o, code);
    EXPECT_EQ(code, 0) << console_.str();
    return model;
  }
  // The model translates its own id into an index of the basin's pool, and the returned rows still
  // belong to that pool.
  double** grid(const richards_soil_model& m, const char* id) {
    const int index = m.own_index(id);
    EXPECT_GT(index, 0) << id;
    return basin3x4_.pool()[index].grid;
  }
  double*** stack(const richards_soil_model& m, const char* id) {
    return basin3x4_.pool()[m.own_index(id)].stack;
  }
  // The constructor made dir_ the working directory, so the log is found there. A missing log
  // gives an empty list.
  std::vector<std::string> log_lines() {
    std::ifstream f(dir_.path() / "modell_0.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  SubmodelBasin basin3x4_;
  std::vector<SoilRecord> soil_;
  // Both stay empty, meaning no river links, unless a test fills them before build().
  std::vector<RiverLink> links_;
  std::vector<std::vector<river_link_cell>> cells_;
  std::filesystem::path previous_dir_;
};

}  // namespace
