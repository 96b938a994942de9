// Surface routing tests: a basin of one or more subbasins on given terrain
// with the surface-routing section, and helpers to run sub-steps and sum
// grids over the basin.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_pool.h"
#include "lateral/surface_routing_model.h"
#include "parameters/landuse_record.h"
#include "support/submodel_fixture.h"

namespace surface_test {

using CellValue = std::function<double(int, int)>;
constexpr double kNodata = SubmodelBasin::kNodata;

inline CellValue constant(double v) {
  return [v](int, int) { return v; };
}

// The numeric settings are kept as strings so that a test value such as "1e-10" reaches the
// section text unchanged; std::to_string(1e-10) would give "0.000000".
struct Section {
  int method = 1;
  int switch_value = 1;
  std::string step = "60";
  std::string min_step = "1";
  std::string max_step = "60";
  std::string velocity_error = "0.0001";
  std::string velocity_steps = "20";
  std::string storage_line = "storage.stat 0";
  std::string min_crop_depth = "0.01";
  std::string concentration_factor = "1";
  std::string velocity_write_code = "0";
  std::string read_code = "0";
  // Joins the fields by position, not in member order: the switch and the step come before the
  // method, and most lines carry no label. A field moved here lands in another setting's place.
  std::string text() const {
    return std::to_string(switch_value) + " # switch\n" + step + " # step\n" +
           std::to_string(method) + " # method\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\n" +
           "velocity.stack\n" + velocity_write_code + "\nfluxes.stack\n0\n0.001\n10\n" + velocity_error + "\n" +
           velocity_steps + "\n" + min_step + "\n" + max_step + "\n" + min_crop_depth + "\n" +
           concentration_factor + "\n" + read_code + " # read code\n" +
           storage_line + "\n";
  }
};

// Ends in "; " because make() appends the SR_K_ST entry directly behind it.
const std::string kLanduse =
    "JulDays = 1 366; Albedo = 0.2 0.3; rsc = 50 60; LAI = 1 2; Z0 = 0.1 0.2; VCF = 0.5 0.6; "
    "RootDepth = 0.3 0.4; AltDep = 0 0; RootDist = 1; TReduWet = 0.9; HReduDry = 3.45; ";

// A basin of one or more subbasins on given terrain; every cell has land use
// 1 (bare surface, Strickler coefficient `strickler`).
class SurfaceBasin : public ::testing::Test, protected DiagCapture {
 protected:
  // Replaces the basin of an earlier call, so a test can go through several terrains; models and
  // grid pointers taken from the old basin must not be used afterwards. `river` fills both the
  // depth and the width, so 1.0 in a cell gives a river with depth 1 and width 1, and the default
  // 0 leaves the basin without river cells.
  void make(SubmodelBasin::layout shape, double strickler = 10, CellValue river = constant(0),
            CellValue flow_times = nullptr) {
    basin_ = std::make_unique<SubmodelBasin>(dir_.path().string(), diag_, shape);
    landuse_.assign(2, LanduseRecord{});
    landuse_[1].parse_entry(diag_,
                            "1 bare { method = VariableDayCount; " + kLanduse +
                                "SR_K_ST = " + std::to_string(strickler) + "; SR_cultivation = other; }",
                            "VariableDayCount");
    landuse_[0].set_code(1);  // entry 0 holds the number of classes
    // The context gets a bare pointer into landuse_, so the vector must not be resized while a
    // model uses it.
    basin_->raw_context().landuse_table = landuse_.data();
    basin_->add_grid("landuse1", constant(1));
    basin_->add_grid("vegetation_coverage_degree1", constant(0));
    basin_->add_grid("soil_types", constant(1));
    basin_->add_grid("SurfStorSiltingUp", constant(0));
    basin_->add_grid("directflow", constant(0));
    basin_->add_grid("interflow", constant(0));
    basin_->add_grid("river_depth", river);
    basin_->add_grid("river_width", river);
    basin_->add_grid("river_links", constant(0));
    // An empty function, the default, leaves this grid out altogether instead of filling it with
    // zeros.
    if (flow_times) basin_->add_grid("flow_times", flow_times);
  }
  std::unique_ptr<surface_routing_model> build(const Section& s, int substeps, int expected = 0) {
    basin_->set_section("SurfaceRoutingModel", s.text());
    basin_->write_control_file();
    // Starts at -1 so that a constructor that never sets the code fails the check against an
    // expected 0.
    int code = -1;
    console_.str("");
    auto m = std::make_unique<surface_routing_model>(basin_->context(), code, substeps);
    EXPECT_EQ(code, expected) << console_.str();
    // A test that expects an error code gets the model back without its tracers initialised and
    // must not run it.
    if (code == 0) {
      m->init_tracers(code, 0, nullptr, nullptr, 0);
      EXPECT_EQ(code, 0) << console_.str();
    }
    return m;
  }
  // As build, with `tracers` tracers (all evaporating or none), their
  // "_CONC_QD_i_"/"_CONC_QI_i_" grids added at 0.
  std::unique_ptr<surface_routing_model> build_with_tracers(const Section& s, int substeps,
                                                          int tracers, bool evaporating) {
    for (int i = 1; i <= tracers; ++i) {
      basin_->add_grid(("_CONC_QD_" + std::to_string(i) + "_").c_str(), constant(0));
      basin_->add_grid(("_CONC_QI_" + std::to_string(i) + "_").c_str(), constant(0));
    }
    basin_->set_section("SurfaceRoutingModel", s.text());
    basin_->write_control_file();
    int code = -1;
    console_.str("");
    auto m = std::make_unique<surface_routing_model>(basin_->context(), code, substeps);
    EXPECT_EQ(code, 0) << console_.str();
    // Tracers count from 1 and slot 0 stays unused: two tracers need three entries, named "tr1"
    // and "tr2" in slots 1 and 2.
    tracer_settings_.assign(static_cast<std::size_t>(tracers) + 1, TracerInfo{});
    for (int i = 1; i <= tracers; ++i) {
      tracer_settings_[static_cast<std::size_t>(i)].name = "tr" + std::to_string(i);
      tracer_settings_[static_cast<std::size_t>(i)].evaporating = evaporating ? 1 : 0;
    }
    m->init_tracers(code, tracers, tracer_settings_.data(), nullptr, 0);
    EXPECT_EQ(code, 0) << console_.str();
    return m;
  }
  // Gives the basin's own values, indexed [row][column] from 1, so writing through the pointer
  // sets the input of the next sub-step.
  double** grid(const char* id) { return basin_->grid(id); }
  // One sub-step with `rain` mm on every cell: the soil model hands back the
  // surface storage of the last sub-step plus the rain as direct runoff.
  void substep(surface_routing_model& m, double rain) {
    double** direct = grid("directflow");
    double** surface = grid("SurfStorSiltingUp");
    for (int r = 1; r <= basin_->rows(); ++r) {
      for (int c = 1; c <= basin_->cols(); ++c) {
        // Assigns rather than adds, so what the last run left in directflow is dropped: 3 mm still
        // stored plus 10 mm of rain gives 13 mm.
        if (basin_->in_basin(r, c)) direct[r][c] = surface[r][c] + rain;
      }
    }
    // Every sub-step runs with the same date, 1 June 2021, hour 0.
    m.run_substep(0, 0, 1, 6, 2021);
  }
  // Sum over the cells of a grid (mm), optionally of river cells only.
  double total(const char* id, bool rivers_only = false) {
    double** g = grid(id);
    double** depth = grid("river_depth");
    double sum = 0;
    for (int r = 1; r <= basin_->rows(); ++r) {
      for (int c = 1; c <= basin_->cols(); ++c) {
        // A river cell is one with a river depth above 0; written as a negation, the test also
        // skips a NaN depth.
        if (!basin_->in_basin(r, c) || (rivers_only && !(depth[r][c] > 0))) continue;
        sum += g[r][c];
      }
    }
    return sum;
  }

  std::unique_ptr<SubmodelBasin> basin_;
  std::vector<LanduseRecord> landuse_;
  std::vector<TracerInfo> tracer_settings_;
};

// The ground is flat or sloping only if `z` makes it so. `zone` gives each cell's subbasin number,
// and the default puts all cells into subbasin 1.
inline SubmodelBasin::layout plane(int rows, int cols, double cellsize, std::function<double(int, int)> z,
                            std::function<double(int, int)> zone = [](int, int) { return 1.0; }) {
  SubmodelBasin::layout shape;
  shape.rows = rows;
  shape.cols = cols;
  shape.cellsize = cellsize;
  shape.zone = std::move(zone);
  shape.elevation = std::move(z);
  return shape;
}

}  // namespace surface_test
