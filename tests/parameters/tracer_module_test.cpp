// The tracer table read from a control file and handed to a module built on
// the submodel base: the module's concentration and flux grids and
// statistics tables per tracer, and the decay of a radioactive tracer
// against its half time.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "parameters/tracer_settings.h"
#include "support/example_storage.h"
#include "support/submodel_fixture.h"

namespace {

class TracerModuleTest : public SubmodelFixture {
 protected:
  void SetUp() override {
    basin_.add_grid("example_input", [](int, int) { return 0.0; });
    const std::string keys = " min_conc = 0 max_conc = 1 mg/l soilini = 0 gwini = 0 statcode = 2001 "
                             "gridcode = 0 path = " + basin_.out("") + " statext = stat gridext = asc\n";
    basin_.set_section("substance_transport", "2\nChloride non_radioactive non_evaporating" + keys +
                                                  "Tritium radioactive half_time = 4500 d "
                                                  "non_evaporating" + keys);
  }
  // The module with the given step (minutes) and the tracers of the section.
  std::unique_ptr<example_storage> module_with_tracers(int minutes) {
    basin_.set_section("example_storage",
                       "1\n" + std::to_string(minutes) + "\n1\n0.1\n0\n");
    basin_.write_control_file();
    int code = -1;
    settings_ = std::make_unique<tracer_settings>(code, basin_.context(), count_, table_);
    EXPECT_EQ(code, 0) << console_.str();
    auto module = std::make_unique<example_storage>(basin_.context());
    module->init_tracers(code, count_, table_, nullptr, 0);
    EXPECT_EQ(code, 0) << console_.str();
    return module;
  }
  std::unique_ptr<tracer_settings> settings_;
  int count_ = 0;
  const TracerInfo* table_ = nullptr;
};

TEST_F(TracerModuleTest, EachTracerGetsItsGridsAndTable) {
  auto module = module_with_tracers(60);
  ASSERT_EQ(module->get_tracer_count(), 2);
  const char* names[] = {"", "chl", "tri"};
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const grid_pool_entry& conc = basin_.pool()[module->concentration_grid_index(n)];
    const grid_pool_entry& flux = basin_.pool()[module->flux_grid_index(n)];
    EXPECT_EQ(conc.identifier, "concstor_tracer_" + std::to_string(n) + "_example_storage");
    EXPECT_EQ(flux.identifier, "concflux_tracer_" + std::to_string(n) + "_example_storage");
    EXPECT_EQ(conc.file_name, basin_.out(std::string(names[n]) + "examp.asc"));
    ASSERT_NE(module->tracer_statistics(n), nullptr);
    EXPECT_TRUE(std::filesystem::exists(basin_.out(std::string(names[n]) + "examp.sta")));
  }
  module->release_tracers();
  module->release();
  settings_->release();
}

// The product of a radioactive tracer's decay factors over its half time is
// one half, for hourly and daily steps; a stable tracer does not decay.
TEST_F(TracerModuleTest, RadioactiveTracerHalvesInItsHalfTime) {
  for (int minutes : {60, 1440}) {
    SCOPED_TRACE(minutes);
    auto module = module_with_tracers(minutes);
    const double steps = table_[2].half_time * 1440.0 / minutes;
    EXPECT_NEAR(std::pow(module->get_decay_factor(2), steps), 0.5, 1e-9);
    double product = 1;
    for (int s = 0; s < static_cast<int>(steps); ++s) product *= module->get_decay_factor(2);
    EXPECT_NEAR(product, 0.5, 1e-9);
    EXPECT_EQ(module->get_decay_factor(1), 1.0);
    module->release_tracers();
    module->release();
    settings_->release();
  }
}

}  // namespace
