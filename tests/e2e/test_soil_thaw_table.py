"""The soil thaw-depth table (temper.stat) of the control files that run
heat transfer in the soil: the cold variant of the example basin and the
valley. The table holds one row per model step, on the dates of the other
step tables of the soil model, and each row gives the mean thaw depth of
every statistics zone: every cell of the zone that is not wholly glacier
counts once per sub-step. The row of a step whose thaw-depth grid the run
wrote (the daily grids and the grid at the end) must be the zone means of
that grid's cells. The valley's table is checked on the valley run of
test_valley_balance.py (check_thaw_table).
"""
import os
import re

from ruvel_e2e import EXAMPLE_STEPS, OUTPUT, main, run
from valley_e2e import Table, ValleyTest, read_grid

# A value of a table row has five decimals; a cell of a grid file six
# significant digits.
TABLE_ROUNDING = 0.5e-5 + 1e-6
NODATA = -9999
# Daily thaw-depth grids: <name>_<yyyymmdd>.<hhmm>, written at the end of
# the step of that date.
DAILY = re.compile(r"^thawdepth_(\d{4})(\d{2})(\d{2})\.(\d{2})00$")


def zone_means(depth, zones, glacier):
    """The mean thaw depth per zone code ("1" ...) over the cells of the zone
    that are not wholly glacier (glacier share clipped to 0..1 below 1), and
    over all such cells of the basin ("total")."""
    sums = {}
    for depth_row, zone_row, glacier_row in zip(depth, zones, glacier):
        for d, z, g in zip(depth_row, zone_row, glacier_row):
            if z == NODATA or min(max(g, 0.0), 1.0) >= 1:
                continue
            for key in (str(int(z)), "total"):
                total, n = sums.get(key, (0.0, 0))
                sums[key] = (total + d, n + 1)
    return {key: total / n for key, (total, n) in sums.items()}


def check_thaw_table(test, out, grids, steps):
    """The thaw-depth table of the run that wrote out: one row per step on
    the dates of the soil's other tables, and the zone means of every
    thaw-depth grid it wrote in the row of that grid's step."""
    thaw = Table(os.path.join(out, "temper.stat"))
    # Every step has its row, dated as the soil model's other step tables.
    test.assertEqual(len(thaw.dates), steps, "rows of temper.stat")
    test.assertEqual(thaw.dates, Table(os.path.join(out, "gwstand.stat")).dates)

    zones, _ = read_grid(os.path.join(grids, "subbasins.asc"))
    glacier, _ = read_grid(os.path.join(grids, "ice_firn.asc"))
    # The grid at the end and the daily grids, each with its row.
    written = [(os.path.join(out, "thawdepth.asc"), len(thaw.dates) - 1)]
    for name in sorted(os.listdir(out)):
        m = DAILY.match(name)
        if m:
            written.append((os.path.join(out, name), thaw.dates.index(
                tuple(int(v) for v in m.groups()))))
    thawed = False
    for path, row in written:
        depth, _ = read_grid(path)
        means = zone_means(depth, zones, glacier)
        with test.subTest(grid=os.path.basename(path), date=thaw.dates[row]):
            test.assertEqual(sorted(thaw.codes), sorted(k for k in means if k != "total"))
            for code in thaw.codes:
                test.assertAlmostEqual(thaw.column(code)[row], means[code],
                                       delta=TABLE_ROUNDING, msg=code)
            test.assertAlmostEqual(thaw.total[row], means["total"], delta=TABLE_ROUNDING)
        thawed = thawed or any(v != 0 for v in means.values())
    # Some zone holds a front: the comparison is not one of zeros alone.
    test.assertTrue(thawed)


class ThawDepthTable(ValleyTest):
    def test_cold_variant_of_the_example_basin(self):
        basin = self.example_basin("cold")
        r = run("ruvelvzo64", ["control_cold.txt"], basin)
        self.assertEqual(r.code, 0, r)
        check_thaw_table(self, os.path.join(basin, OUTPUT), os.path.join(basin, "input", "grids"),
                         EXAMPLE_STEPS)


if __name__ == "__main__":
    main()
