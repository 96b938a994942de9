/*
 * Feeds parse_entity and parse_entity_count with entity text and checks either the parsed fields
 * or the entity_error thrown. One valid entity, kEntity, serves both entity tests: the first reads
 * it whole, the second breaks it in one place per case, so each error can be traced to a single
 * edit. Changing its text or spacing therefore also affects the replacements in the bad cases.
 */
#include "meteo/superposition_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace meteo;

// The order counts as well as the codes: a list of 1, 3, 2 is rejected, not sorted.
const std::vector<int> kRegions{1, 2, 3};

const std::string kEntity =
    "  precip_sup {\n"
    "  entityinputgrid = precip_idw; regions = 1, 2, 3; weights = 0.6, 0.3, 0.1;\n"
    "  entityinputgrid = regression_regions_p; regions = 1 2\t3; weights = 0.4,0.7,0.9;\n"
    "  outputgrid = precsup; writecode = 2; outputtable = precsup.stat; statcode = 1001;\n"
    "}\n";

TEST(SuperpositionEntity, ReadsTheKeysInOrder) {
  const auto e = parse_entity(kEntity, "RegionalSuperposition", kRegions);
  EXPECT_EQ(e.name, "precip_sup");
  ASSERT_EQ(e.inputs.size(), 2u);
  EXPECT_EQ(e.inputs[0].identifier, "precip_idw");
  EXPECT_EQ(e.inputs[0].weights, (std::vector<double>{0.6, 0.3, 0.1}));
  // A grid name containing a key word is not taken for the key.
  EXPECT_EQ(e.inputs[1].identifier, "regression_regions_p");
  // This list is separated by a blank and a tab instead of commas and must still read as the same
  // codes.
  EXPECT_EQ(e.inputs[1].regions, kRegions);
  EXPECT_EQ(e.inputs[1].weights, (std::vector<double>{0.4, 0.7, 0.9}));
  EXPECT_EQ(e.output_file, "precsup");
  EXPECT_EQ(e.write_code, 2);
  EXPECT_EQ(e.table_file, "precsup.stat");
  EXPECT_EQ(e.stat_code, 1001);
}

TEST(SuperpositionEntity, BadEntities) {
  struct Case {
    std::string from, to;
    // In these cases 134 goes with a bad region list, 135 with a weight count that differs from
    // the regions, and 17 with text that cannot be read.
    int code;
    std::string message;
  } cases[] = {
      {"regions = 1, 2, 3; weights = 0.6", "regions = 1, 2; weights = 0.6", 134,
       "The number of regions here (2) does not equal the number of\nregions in the regiongrid (3)"},
      {"regions = 1, 2, 3; weights = 0.6", "regions = 1, 3, 2; weights = 0.6", 134,
       "region on position 2 in the region list should have value 2\nbut was read as 3"},
      {"regions = 1, 2, 3; weights = 0.6", "regions = 1, 7, 3; weights = 0.6", 134,
       "region on position 2 was read as 7\nThere is now region with this code"},
      {"regions = 1, 2, 3; weights = 0.6", "regions = 0, 2, 3; weights = 0.6", 134,
       "region on position 1 was read as 0"},
      {"weights = 0.6, 0.3, 0.1;", "weights = 0.6, 0.3;", 135,
       "The number of regions (3) does not equal the number of weights (2)"},
      {"writecode = 2;", "", 17, "superposition entity precip_sup: missing key \"writecode\""},
      {"statcode = 1001;", "statcode = 1001", 17, "no \";\" behind the value of key \"statcode\""},
      {"outputgrid = precsup;", "outputgrid precsup;", 17, "no \"=\" behind key \"outputgrid\""},
      {"writecode = 2;", "writecode = 2", 17, "no \";\" behind the value of key \"writecode\""},
      {"weights = 0.6, 0.3, 0.1;", "weights = 0.6, x, 0.1;", 17, "unreadable weight"},
  };
  for (const auto& c : cases) {
    std::string text = kEntity;
    // Only the first match is replaced, so region and weight edits hit the first input. Each
    // "from" must occur literally in kEntity, or replace throws std::out_of_range on npos.
    text.replace(text.find(c.from), c.from.size(), c.to);
    try {
      parse_entity(text, "RegionalSuperposition", kRegions);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const entity_error& e) {
      EXPECT_EQ(e.code, c.code) << e.message;
      // The expected message is only a part of the full one, so surrounding text may vary.
      EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
    }
  }
}

TEST(SuperpositionEntity, CountLine) {
  EXPECT_EQ(parse_entity_count("NumberOfEntities = 2; comment"), 2);
  // A line without the key gives -1, while a key with an unreadable or unterminated value throws.
  EXPECT_EQ(parse_entity_count("Entities = 2;"), -1);
  EXPECT_THROW(parse_entity_count("NumberOfEntities = two;"), entity_error);
  EXPECT_THROW(parse_entity_count("NumberOfEntities = 2"), entity_error);
}

}  // namespace
