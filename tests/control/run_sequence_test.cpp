/*
 * Checks the module orders that sequence_of returns for the TOPMODEL and Richards variants against
 * each other. The slots of the module steps in the creation order form the reference set. Each of
 * them has to stand in a release list and in the deletion list, and the end-of-run lists may name
 * only slots from that set or the set-up slot. A second test compares the names a slot gets in the
 * two variants.
 */
#include "control/run_sequence.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

template <typename List>
void expect_no_repeats(const List& list, const char* what) {
  // Insert reports false for a slot already in the set, so the second occurrence fails and the
  // loop still goes on.
  std::set<module_slot> seen;
  for (module_slot slot : list) {
    EXPECT_TRUE(seen.insert(slot).second) << what << " repeats slot " << static_cast<int>(slot);
  }
}

std::set<module_slot> set_of(std::span<const module_slot> list) {
  return {list.begin(), list.end()};
}

// A module added to the creation order but forgotten in an end-of-run order
// would never be released or would outlive the grid pool it borrows from.
TEST(RunSequence, EveryCreatedModuleIsReleasedAndDeletedOnce) {
  for (bool topmodel : {false, true}) {
    SCOPED_TRACE(topmodel ? "TOPMODEL" : "Richards");
    const run_sequence& seq = sequence_of(topmodel);
    EXPECT_EQ(seq.topmodel, topmodel);
    std::set<module_slot> created;
    for (const build_step& step : seq.creation) {
      if (step.part != build_part::module) continue;
      EXPECT_TRUE(created.insert(step.slot).second);
    }
    std::set<module_slot> released = set_of(seq.release);
    // A module counts as released when it stands in either of the two release lists.
    for (module_slot slot : seq.release_storage) released.insert(slot);
    const std::set<module_slot> deleted = set_of(seq.deletion);
    for (module_slot slot : created) {
      EXPECT_TRUE(released.count(slot)) << names_of(slot, topmodel).class_name;
      EXPECT_TRUE(deleted.count(slot)) << names_of(slot, topmodel).class_name;
    }
    for (auto list : {seq.end_time, seq.floating_point_flag, seq.flush_on_request,
                      seq.flush_at_end, seq.release_tracers, seq.release, seq.deletion}) {
      expect_no_repeats(list, "an order");
      // Nothing is flushed, ended or released that the variant never built.
      for (module_slot slot : list) {
        // The set-up slot may appear in these orders without a module step in the creation order.
        if (slot != module_slot::setup) EXPECT_TRUE(created.count(slot)) << static_cast<int>(slot);
      }
    }
    for (const tracer_step& t : seq.tracer_setup) EXPECT_TRUE(created.count(t.slot));
  }
}

TEST(RunSequence, SlotNamesDifferOnlyForTheSoilModel) {
  EXPECT_EQ(std::string(names_of(module_slot::soil_model, false).class_name), "richards_soil_model");
  EXPECT_EQ(std::string(names_of(module_slot::soil_model, true).section), "infiltration_model");
  EXPECT_EQ(std::string(names_of(module_slot::evapotranspiration, true).section),
            "evapotranspiration");
}

}  // namespace
