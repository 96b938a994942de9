// Key and value syntax of parameter-table entries.
#include <gtest/gtest.h>

#include <string>

#include "parameters/table_entry.h"

namespace {

// Runs short entry texts through TableEntry and checks how keys are found, where a value ends, and
// how numbers, lists and the leading code and name are read. A lookup first finds the key, then
// takes the text between "=" and ";", and only then converts it, so errors can come from each
// stage. By default a key also matches inside a longer one, which is why ksat finds ksat_topmodel
// if that comes first.
TEST(TableEntry, KeysAreFoundAnywhereOrAsWholeKeys) {
  const std::string text = "1 loam { ksat_topmodel = 5; ksat = 2; }";
  EXPECT_EQ(TableEntry(text).number("ksat"), 5);
  EXPECT_EQ(TableEntry(text, KeyMatch::whole_key).number("ksat"), 2);
  EXPECT_FALSE(TableEntry(text, KeyMatch::whole_key).has("sat"));
  // The first occurrence counts.
  EXPECT_EQ(TableEntry("{ a = 1; a = 2; }").integer("a"), 1);
}

TEST(TableEntry, ValueRunsFromEqualsToSemicolon) {
  const TableEntry entry("{ Albedo = 0.2 0.3 ;RootDist=1.5; last = 7 }");
  // The blanks around the value are kept; it is the number scan that skips them.
  EXPECT_EQ(entry.value_text("Albedo"), " 0.2 0.3 ");
  EXPECT_EQ(entry.number("RootDist"), 1.5);
  // Without a ";" the value runs to the end of the text.
  EXPECT_EQ(entry.integer("last"), 7);
}

TEST(TableEntry, KeyWithoutEqualsBeforeItsSemicolonFails) {
  const TableEntry entry("{ RootDist 1.5; TReduWet = 2; }");
  EXPECT_THROW(entry.value_text("RootDist"), TableEntryError);
  EXPECT_THROW(entry.number("missing"), TableEntryError);
  // The fallback is for a key that is absent.
  EXPECT_EQ(entry.number_or("missing", 4.5), 4.5);
}

TEST(TableEntry, SingleNumbersAreScannedFromTheStart) {
  struct Case {
    const char* text;
    double number;
    // The integer scan stops at the first character that is no digit, so 1.9 gives 1 and 2e2 gives
    // 2, not 200.
    int integer;
  } cases[] = {{" 12.5abc", 12.5, 12}, {"abc", 0, 0}, {"\t-3", -3, -3}, {"1.9", 1.9, 1},
               {"", 0, 0},          {"2e2", 200, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(TableEntry::leading_double(c.text), c.number) << c.text;
    EXPECT_EQ(TableEntry::leading_int(c.text), c.integer) << c.text;
  }
  // A key's number that is not finite is no value: the entry fails.
  const TableEntry entry("{ A = nan; B = -inf; C = Infinity 2; D = 1e999; E = 1e308; }");
  for (const char* key : {"A", "B", "C", "D"}) {
    EXPECT_THROW(entry.number(key), TableEntryError) << key;
  }
  EXPECT_EQ(entry.number("E"), 1e308);
  try {
    entry.number("B");
  } catch (const TableEntryError& e) {
    EXPECT_STREQ(e.what(), "value -inf of key \"B\" is not a finite number");
  }
}

TEST(TableEntry, ListsUseTheSeparatorsThatCountThem) {
  const TableEntry entry("{ JulDays = 1,120, 240;366 ; A = 1\t2\n3; B = 1 x 3; C = 1 2; }");
  EXPECT_EQ(entry.integers("JulDays"), (std::vector<int>{1, 120, 240}));  // ";" ends the value
  EXPECT_EQ(entry.numbers("A"), (std::vector<double>{1, 2, 3}));
  EXPECT_THROW(entry.numbers("B"), TableEntryError);
  double out[4] = {};
  // C has two values where three are asked for, which is an error. Values beyond the number asked
  // for are ignored, as with A below.
  EXPECT_THROW(entry.read_numbers("C", out, 3), TableEntryError);
  entry.read_numbers("A", out, 2);
  // Values are stored from index 1; slot 0 is left to the caller.
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 2);
  const TableEntry commas("{ JulDays = 1,120,240,366; }");
  EXPECT_EQ(commas.integers("JulDays"), (std::vector<int>{1, 120, 240, 366}));
}

TEST(TableEntry, CodeAndNameAreCheckedAndNeverCut) {
  int code = 0;
  std::string name;
  TableEntry("  12 forest { }").read_code_and_name(code, name);
  EXPECT_EQ(code, 12);
  EXPECT_EQ(name, "forest");
  // 199 characters is the longest name accepted. One more is an error rather than a shortened
  // name.
  const std::string longest(199, 'n');
  TableEntry("3 " + longest + " {").read_code_and_name(code, name);
  EXPECT_EQ(name, longest);
  EXPECT_THROW(TableEntry("3 " + longest + "x {").read_code_and_name(code, name), TableEntryError);
  EXPECT_THROW(TableEntry("forest {").read_code_and_name(code, name), TableEntryError);
  EXPECT_THROW(TableEntry(" 4 ").read_code_and_name(code, name), TableEntryError);
}

TEST(TableEntry, KeepFromBrace) {
  TableEntry entry("5 name_with_rsc { rsc = 1; }");
  // The name itself contains "rsc", which a search inside longer words would find before the real
  // key, so code and name are dropped first.
  entry.keep_from_brace();
  EXPECT_EQ(entry.text(), "{ rsc = 1; }");
}

}  // namespace
