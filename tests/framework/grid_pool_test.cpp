/*
 * Checks the grid pool from the digits of a write code up to a full table. Most tests act through
 * the object, by registering, looking up or releasing grids, and then read the same entries
 * through pool_. A reference taken from pool_ stays bound to its entry, so assertions after a
 * further registration or release see the new state. Failures are expected as thrown codes, 33 for
 * a grid that is not found and 12 for a full pool, and several tests also compare the console
 * text.
 */
#include "framework/grid_pool.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "grid_object_fixture.h"

namespace {

TEST(GridPoolWriteCode, DigitsOfTheWriteCode) {
  struct Case {
    int code;
    int write_mode, sum_mode, keep_min, keep_max, vegetation_mode;
  };
  // Read from the right, the digits are write_mode, sum_mode, the minimum and maximum digit, and
  // vegetation_mode: 2053 gives 3, 5, 0 and 2. The hundreds digit becomes two flags, where 1 keeps
  // the minimum, 2 the maximum, 3 both and 4 to 9 neither. That is why 9999 gives 9, 9, 0, 0 and
  // 9.
  const Case cases[] = {
      {2053, 3, 5, 0, 0, 2},   // written at the end, run mean, vegetation mean
      {1310, 0, 1, 1, 1, 1},   // not written, run sum, min and max, vegetation sum
      {10008, 8, 0, 0, 0, 0},  // only the four lowest digits count
      {100, 0, 0, 1, 0, 0},    {200, 0, 0, 0, 1, 0},  {300, 0, 0, 1, 1, 0},
      {400, 0, 0, 0, 0, 0},    {500, 0, 0, 0, 0, 0},  {600, 0, 0, 0, 0, 0},
      {700, 0, 0, 0, 0, 0},    {800, 0, 0, 0, 0, 0},  {900, 0, 0, 0, 0, 0},
      {90, 0, 9, 0, 0, 0},     {9999, 9, 9, 0, 0, 9}, {0, 0, 0, 0, 0, 0},
      {-53, 0, 0, 0, 0, 0},    // negative: nothing written or kept
  };
  for (const Case& c : cases) {
    const write_code_digits d = split_write_code(c.code);
    EXPECT_EQ(std::make_tuple(d.write_mode, d.sum_mode, d.keep_min, d.keep_max, d.vegetation_mode),
              std::make_tuple(c.write_mode, c.sum_mode, c.keep_min, c.keep_max, c.vegetation_mode))
        << "code " << c.code;
  }
}

TEST(GridPoolTable, NewPoolHasItsInitialValues) {
  grid_pool_table pool;
  EXPECT_EQ(pool.lowest_free_index(), 1);
  // Entries 0 and 1000 exist and have the same defaults as the others, but neither is handed out:
  // the lowest free index of an empty pool is 1, and a registration at 1000 fails in the FullPool
  // test.
  for (int i : {0, 1, 500, 1000}) {
    const grid_pool_entry& e = pool[i];
    EXPECT_TRUE(e.is_free());
    EXPECT_EQ(e.grid, nullptr);
    EXPECT_EQ(e.levels, 1);
    // This starts at 1, whereas the registration with code 2053 in the next test leaves it at 0.
    EXPECT_EQ(e.sum_count, 1.0);
    EXPECT_EQ(e.period_count, -1);
    EXPECT_EQ(e.period_counter, -1);
    EXPECT_TRUE(e.persistent);
    EXPECT_EQ(e.read_code, 1);
    EXPECT_EQ(e.write_mode, 0);
  }
}

class GridPoolTest : public GridObjectFixture {
 protected:
  GridPoolTest() {
    // Rows 1 to 3 and columns 1 to 4 match the default geometry. The fixture owns both matrices,
    // and the pool is given only their row pointers.
    g1_ = object_->matrix(1, 3, 1, 4, 3);
    g2_ = object_->matrix(1, 3, 1, 4, 3);
  }
  // With the grid left null the entry still counts as taken. FullPool relies on this: after adding
  // "a" at 1 and "c" at 3, the lowest free index is 2.
  void add(int index, const std::string& id, double** grid = nullptr, int code = 0) {
    object_->register_grid({.index = index, .identifier = id, .file_name = "file_" + id,
                            .grid = grid, .write_code = code, .first_row = 1, .last_row = 3});
  }
  Matrix g1_, g2_;
};

TEST_F(GridPoolTest, RegistrationAllocatesWhatTheDigitsAskFor) {
  object_->register_grid({.index = 1, .identifier = "runoff", .file_name = "out/runoff.asc",
                          .grid = g1_.rows(), .write_code = 2053, .first_row = 1, .last_row = 3});
  const grid_pool_entry& a = pool_[1];
  EXPECT_EQ(a.identifier, "runoff");
  EXPECT_EQ(a.file_name, "out/runoff.asc");
  EXPECT_EQ(a.output_name, "out/runoff.asc");
  EXPECT_EQ(a.output_name_owned, 1);
  EXPECT_EQ(a.grid, g1_.rows());
  EXPECT_EQ(a.sum_count, 0.0);
  EXPECT_TRUE(a.sum_grid);
  EXPECT_EQ(a.sum_name, "out/runoff.asc");
  EXPECT_FALSE(a.min_grid);
  EXPECT_FALSE(a.max_grid);
  EXPECT_TRUE(a.vegetation_grid);
  EXPECT_EQ(a.vegetation_name, "out/runoff.asc");
  // Accumulation grids cover the given rows and the model's columns.
  EXPECT_EQ(a.sum_grid.first_row(), 1);
  EXPECT_EQ(a.sum_grid.last_row(), 3);
  EXPECT_EQ(a.sum_grid.last_col(), 4);
  EXPECT_EQ(a.sum_grid[2][4], 0.0);

  object_->register_grid({.index = 2, .identifier = "b", .file_name = "b.asc", .grid = g2_.rows(),
                          .write_code = 1310, .first_row = 2, .last_row = 3});
  // 1310 splits into 0, 1, 3 and 1. A write_mode of 0 does not suppress the accumulations: the
  // sum, both extremes and the vegetation grid are allocated all the same.
  const grid_pool_entry& b = pool_[2];
  EXPECT_EQ(b.write_mode, 0);
  EXPECT_TRUE(b.sum_grid && b.min_grid && b.max_grid && b.vegetation_grid);
  EXPECT_EQ(b.min_name, "b.asc");
  EXPECT_EQ(b.max_name, "b.asc");
  EXPECT_EQ(b.min_grid.first_row(), 2);
  // Row 1 lies before the registered first row 2, so its slot in the row table is null. Loops over
  // an accumulation grid must start at its own first_row, not at 1.
  EXPECT_EQ(b.min_grid[1], nullptr);

  // Hundreds 4 to 9 keep neither; tens 9 keeps a sum grid.
  object_->register_grid({.index = 3, .identifier = "c", .file_name = "c.asc", .grid = g2_.rows(),
                          .write_code = 790, .first_row = 1, .last_row = 3});
  // 790 splits into 0, 9, 7 and 0.
  EXPECT_FALSE(pool_[3].min_grid || pool_[3].max_grid);
  EXPECT_TRUE(pool_[3].sum_grid);
  EXPECT_EQ(pool_[3].sum_mode, 9);
}

TEST_F(GridPoolTest, WriteModeEightWritesAtRegistration) {
  std::vector<std::tuple<int, int, bool>> calls;
  // While the callback is set, the override records the call instead of passing it on to
  // modelobject.
  object_->on_output = [&](int i, int d, bool h) { calls.emplace_back(i, d, h); };
  add(4, "x", g1_.rows(), 10008);
  add(5, "y", g1_.rows(), 18);
  add(6, "z", g1_.rows(), 7);
  // Only the last digit matters here: 10008 and 18 both end in 8 and cause one call each from
  // within register_grid, while 7 causes none.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(4, 1, false));
  EXPECT_EQ(calls[1], std::make_tuple(5, 1, false));

  // Until the periodic output exists, the grid is written under its output name.
  object_->on_output = nullptr;
  // With the callback empty the override reaches the real output again, and this flag selects the
  // ASCII form.
  object_->WriteAsciiGrids = true;
  g1_[2][3] = 7.5;
  object_->register_grid({.index = 7, .identifier = "w", .file_name = "written.asc",
                          .grid = g1_.rows(), .write_code = 8, .first_row = 1, .last_row = 3});
  // A bare file name ends up in the default output directory. Row 2 holds 7.5 in column 3, so its
  // four columns read 0, 0, 7.5, 0 with tabs between them.
  std::string text = read_file(out("written.asc"));
  EXPECT_NE(text.find("0\t0\t7.5\t0\n"), std::string::npos) << text;
}

TEST_F(GridPoolTest, ReRegistrationKeepsTheOutputName) {
  object_->register_grid({.index = 3, .identifier = "q", .file_name = "first.asc",
                          .grid = g1_.rows(), .write_code = 1310, .first_row = 1, .last_row = 3});
  object_->register_grid({.index = 3, .identifier = "q", .file_name = "second.asc",
                          .grid = g2_.rows(), .write_code = 1310, .first_row = 1, .last_row = 3});
  const grid_pool_entry& e = pool_[3];
  EXPECT_EQ(e.file_name, "second.asc");
  EXPECT_EQ(e.output_name, "first.asc");
  // The accumulation names follow the latest file name, unlike output_name, which is filled only
  // while it is empty.
  EXPECT_EQ(e.sum_name, "second.asc");
  EXPECT_EQ(e.min_name, "second.asc");
  EXPECT_EQ(e.max_name, "second.asc");
  // A code without accumulations drops those of the earlier registration.
  object_->register_grid({.index = 3, .identifier = "q", .file_name = "third.asc",
                          .grid = g2_.rows(), .write_code = 1, .first_row = 1, .last_row = 3});
  EXPECT_FALSE(e.sum_grid || e.min_grid || e.max_grid || e.vegetation_grid);

  // An output name set before (standard grids) is not touched.
  pool_[9].output_name = "std_out.asc";
  object_->register_grid({.index = 9, .identifier = "std", .file_name = "std.asc",
                          .grid = g1_.rows(), .first_row = 1, .last_row = 3});
  EXPECT_EQ(pool_[9].output_name, "std_out.asc");
  // The flag tells where the name came from: it is 1 when the registration filled in output_name,
  // as for "runoff", and stays 0 when a name was already there.
  EXPECT_EQ(pool_[9].output_name_owned, 0);
}

TEST_F(GridPoolTest, LookupsByIdentifier) {
  // A free pool finds nothing.
  EXPECT_EQ(object_->find_grid("a", true), 0);
  EXPECT_EQ(object_->find_grid("", true), 0);
  // A miss is 0 from find_grid but a thrown 33 from get_grid, so only callers of find_grid have to
  // check the result.
  expect_thrown(33, [&] { object_->get_grid("a"); });

  add(1, "a", g1_.rows());
  add(2, "dup", g1_.rows());
  add(3, "dup", g2_.rows());
  object_->register_grid({.index = 4, .identifier = "stack_only", .file_name = "s", .levels = 3,
                          .first_row = 1, .last_row = 3});
  add(5, "behind", g1_.rows());
  add(7, "after_gap", g1_.rows());  // entry 6 is free

  EXPECT_EQ(object_->find_grid("dup", false), 2);  // the lower index wins
  EXPECT_EQ(object_->get_grid("dup"), 2);
  // An entry without a grid counts only with include_empty, and ends no search.
  EXPECT_EQ(object_->find_grid("stack_only", false), 0);
  EXPECT_EQ(object_->find_grid("stack_only", true), 4);
  // get_grid accepts an entry without a grid, as find_grid does with include_empty. A caller can
  // therefore receive an index whose grid pointer is null.
  EXPECT_EQ(object_->get_grid("stack_only"), 4);
  EXPECT_EQ(object_->find_grid("behind", false), 5);
  // Gaps end no search either.
  EXPECT_EQ(object_->find_grid("after_gap", false), 7);
  EXPECT_EQ(object_->get_grid("after_gap"), 7);
  // Exact, case-sensitive comparison of the whole identifier.
  EXPECT_EQ(object_->find_grid("Dup", true), 0);
  EXPECT_EQ(object_->find_grid("du", true), 0);
  // The last usable index is searched.
  add(999, "last", g1_.rows());
  EXPECT_EQ(object_->get_grid("last"), 999);
}

TEST_F(GridPoolTest, MissingGridNamesIdentifierAndModule) {
  add(1, "a", g1_.rows());
  // The message repeats the identifier that was searched for and takes the module name from the
  // object, which make_object set to test_module.
  const std::string console = expect_thrown(33, [&] { object_->get_grid("tempinterpol"); });
  EXPECT_EQ(console,
            "\n---------------- !!! ERROR !!!  --------------------------\n"
            "tempinterpol not found in memory,\nThese data are needed within test_module \n"
            "if they are interpolated data, please specify an interpolator for\n"
            "tempinterpol in the control file or read it in as a standardfile,\n"
            "-----------------------------------------------------------\n\n");
}

TEST_F(GridPoolTest, FirstPresentAlternativeWins) {
  add(2, "third", g1_.rows());
  add(5, "first", g1_.rows());
  EXPECT_EQ(object_->get_grid_of_three("none", "nix", "third"), 2);
  // The order of the arguments decides, not the pool index: "first" sits at 5 and "third" at 2,
  // and the result is 5.
  EXPECT_EQ(object_->get_grid_of_three("first", "nix", "third"), 5);
  EXPECT_EQ(object_->get_grid_of_three("", "first", "third"), 5);
  EXPECT_EQ(object_->get_grid_of_four("a", "b", "c", "third"), 2);
  EXPECT_EQ(object_->get_grid_of_four("a", "first", "c", "third"), 5);

  std::string console = expect_thrown(33, [&] { object_->get_grid_of_three("a", "b", "c"); });
  EXPECT_EQ(console,
            "\n---------------- !!! ERROR !!!  ------------------------------------\n"
            "Wether a, b or c \nwhere found in memory,\n"
            "One of these data sets has to be present within test_module \n"
            "If the data are to be interpolated, please specify an interpolatior for\n"
            "a, b or c in the control file,\nor read it as a standard grid \n"
            "-----------------------------------------------------------------------\n\n");
  console = expect_thrown(33, [&] { object_->get_grid_of_four("a", "b", "c", "d"); });
  EXPECT_NE(console.find("Wether a, b, c or d \n"), std::string::npos);
  EXPECT_NE(console.find("interpolatior for\na, b, c or d in the control file"), std::string::npos);
}

TEST_F(GridPoolTest, ReleaseFreesTheEntry) {
  // 1312 splits into 2, 1, 3 and 1, so the entry holds all four accumulation grids and the release
  // has each kind to free.
  object_->register_grid({.index = 3, .identifier = "r", .file_name = "r.asc", .grid = g1_.rows(),
                          .write_code = 1312, .first_row = 1, .last_row = 3});
  // 1001 and -1 lie just outside the table of 0 to 1000. Releasing them neither throws nor changes
  // an entry.
  object_->release_grid(1001);  // ignored
  object_->release_grid(-1);
  EXPECT_EQ(pool_[3].identifier, "r");

  object_->release_grid(3);
  const grid_pool_entry& e = pool_[3];
  EXPECT_TRUE(e.is_free());
  EXPECT_TRUE(e.file_name.empty());
  EXPECT_TRUE(e.output_name.empty());
  EXPECT_EQ(e.grid, nullptr);
  // A released entry is not identical to a new one: levels is 0 instead of 1, and sum_mode below
  // keeps the 1 from code 1312. Use is_free to tell whether an entry is available, not these
  // fields.
  EXPECT_EQ(e.levels, 0);
  EXPECT_EQ(e.write_mode, 0);
  EXPECT_FALSE(e.sum_grid || e.min_grid || e.max_grid || e.vegetation_grid);
  EXPECT_TRUE(e.sum_name.empty() && e.min_name.empty() && e.vegetation_name.empty());
  EXPECT_EQ(e.sum_mode, 1);  // the digits stay
  EXPECT_EQ(object_->find_grid("r", true), 0);
  object_->release_grid(3);  // a second release frees nothing more
  // The answer is 1 because nothing was registered there in this test, not because entry 3 was
  // released.
  EXPECT_EQ(object_->free_grid_index(), 1);
  // The owner's grid is not freed.
  g1_[1][1] = 2;
  EXPECT_EQ(g1_[1][1], 2);
}

TEST_F(GridPoolTest, FullPool) {
  // Index 1000 is refused even though the pool is empty, so 999 is the highest usable index.
  const std::string console = expect_thrown(12, [&] { add(1000, "x", g1_.rows()); });
  EXPECT_EQ(console, "no free grid in memory,(max. 1000)!\n");
  EXPECT_TRUE(pool_[1000].is_free());

  add(1, "a");
  add(3, "c");
  EXPECT_EQ(object_->free_grid_index(), 2);
  // Asking for a free index after each step skips the taken entry 3, so the loop fills 2 and then
  // 4 to 999. It advances with lowest_free_index because that returns 1000 for a full pool and
  // ends the loop, while free_grid_index would throw 12 at that point.
  for (int i = object_->free_grid_index(); i < 1000; i = pool_.lowest_free_index()) {
    add(i, "g" + std::to_string(i));
  }
  EXPECT_EQ(pool_.lowest_free_index(), 1000);
  expect_thrown(12, [&] { object_->free_grid_index(); });
  // Everything registered before stays.
  EXPECT_EQ(object_->get_grid("g999"), 999);
  // A registration without an index finds the pool full as well, and logs
  // the text it brings, or the common one without.
  EXPECT_EQ(expect_thrown(12, [&] { object_->register_grid({.identifier = "late", .grid = g1_.rows()}); }),
            "no free grid in memory,(max. 1000)!\n");
  EXPECT_EQ(expect_thrown(12,
                          [&] {
                            // The text is given without a line end, and the console shows it with
                            // one added.
                            object_->register_grid({.identifier = "late",
                                                    .grid = g1_.rows(),
                                                    .pool_full_text = "ERROR: no free grid at 1000"});
                          }),
            "ERROR: no free grid at 1000\n");
}

// Without an index a registration takes the lowest free one and returns it;
// without rows its accumulation grids cover the object's strip.
TEST_F(GridPoolTest, RegistrationWithoutIndexOrRows) {
  add(1, "a", g1_.rows());
  add(3, "c", g1_.rows());
  const int taken = object_->register_grid(
      {.identifier = "sum", .file_name = "sum.asc", .grid = g2_.rows(), .write_code = 10});
  // The gap at 2 is used rather than the index after the highest taken one, 3.
  EXPECT_EQ(taken, 2);
  const grid_pool_entry& e = pool_[taken];
  EXPECT_EQ(e.identifier, "sum");
  // Code 10 has a last digit of 0 and a tens digit of 1, which are the values of these two
  // constants.
  EXPECT_EQ(e.write_mode, write_code::kNotWritten);
  EXPECT_EQ(e.sum_mode, write_code::kRunSum);
  EXPECT_EQ(std::make_pair(e.first_row, e.last_row), std::make_pair(std::int64_t{1}, std::int64_t{3}));
  ASSERT_TRUE(e.sum_grid);
  EXPECT_EQ(e.sum_grid.first_row(), 1);
  EXPECT_EQ(e.sum_grid.last_row(), 3);
  EXPECT_EQ(object_->register_grid({.identifier = "next", .grid = g1_.rows()}), 4);
  // A given index is returned unchanged, although 5 would be the lowest free one here.
  EXPECT_EQ(object_->register_grid({.index = 7, .identifier = "given", .grid = g1_.rows()}), 7);
}

}  // namespace
