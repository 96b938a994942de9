/*
 * Pins down how a stored int is read from a C stream and from a line of text, and the wording of
 * the messages about bad stored numbers. One table of inputs drives both readers, so
 * scan_stored_int and parse_stored_int must agree on the state, on the sign and digits taken and
 * on the first character left unread. The second test compares whole message strings and tries
 * is_state_value on finite and non-finite doubles.
 */
#include "framework/stored_numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <limits>
#include <string>

namespace sc = storage_content;

namespace {

// The ints of a storage section are read as "%d" reads them, except that a
// number no int holds is told apart instead of wrapped into another int.
TEST(StoredNumbers, IntsAreReadAsPercentDExceptThoseNoIntHolds) {
  using status = sc::stored_int::status;
  const struct {
    const char* text;
    status state;
    int value;
    const char* number;  // the sign and digits taken
    int next;            // the character left unread (EOF: -1)
  } cases[] = {
      {"4 (number of subasins)\n", status::read, 4, "4", ' '},
      {" \n\t-17\t(code)", status::read, -17, "-17", '\t'},
      {"+2147483647(", status::read, INT_MAX, "+2147483647", '('},
      {"-2147483648", status::read, INT_MIN, "-2147483648", -1},
      {"4294967296 (useRunningAvg reservoir 1)", status::beyond_int, 0, "4294967296", ' '},
      {"4294967300\t(number of subasins)", status::beyond_int, 0, "4294967300", '\t'},
      {"-2147483649 x", status::beyond_int, 0, "-2147483649", ' '},
      {"99999999999999999999999 ", status::beyond_int, 0, "99999999999999999999999", ' '},
      {"(code)", status::missing, 0, "", '('},
      {"- 5", status::missing, 0, "-", ' '},
      {"", status::missing, 0, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.text, f);
    // The stream was just written, and C asks for a repositioning before the same stream may be
    // read.
    std::rewind(f);
    const sc::stored_int got = sc::scan_stored_int(f);
    EXPECT_EQ(got.state, c.state);
    // For a number beyond the int range only the text tells which number stood there, so the value
    // is compared for the read state alone.
    if (c.state == status::read) EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.text, c.number);
    EXPECT_EQ(std::fgetc(f), c.next);
    std::fclose(f);

    // The same from a line of text.
    std::string_view rest;
    const sc::stored_int parsed = sc::parse_stored_int(c.text, &rest);
    EXPECT_EQ(parsed.state, c.state);
    EXPECT_EQ(parsed.text, c.number);
    // fgetc gives an unsigned char or EOF, so the front of the rest is cast the same way to share
    // the expected value.
    EXPECT_EQ(rest.empty() ? -1 : static_cast<unsigned char>(rest.front()), c.next);
  }
}

TEST(StoredNumbers, MessagesNameSectionFileAndValue) {
  EXPECT_EQ(sc::beyond_int_message("snow_model", "in/storage.txt_0", "number of subasins", "4294967300"),
            "the section [snow_model] of the storage content file in/storage.txt_0 holds number of "
            "subasins 4294967300, beyond the int range");
  EXPECT_EQ(sc::not_finite_message("unsatzon_model", "s_0", "QDd[0][1]",
                                   std::numeric_limits<double>::quiet_NaN()),
            "the section [unsatzon_model] of the storage content file s_0 holds QDd[0][1] = nan, not a "
            "finite number (a run writes none)");
  EXPECT_TRUE(sc::is_state_value(0.0));
  EXPECT_TRUE(sc::is_state_value(-1e308));
  EXPECT_FALSE(sc::is_state_value(std::numeric_limits<double>::infinity()));
  // A NaN with its sign bit set must be refused as well.
  EXPECT_FALSE(sc::is_state_value(-std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
