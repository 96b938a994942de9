"""The soil columns of the example basin under a groundwater table handed in
by a partner program.

The partner (coupling_partner.py) delivers the grid "GWTableExtern" every
step: the elevation of the surface minus a depth that falls, drops below the
soil columns and rises again. The run imposes each table on its columns
before the step and hands back, after the step, the table it holds
("groundwater_distance", m below the surface) and "Balance", the water the
table moved into the columns (mm, negative out of them).

- The columns follow the table: the distance handed back is the partner's
  depth, or the depth of the column (the soil table's layer thicknesses)
  where the table lies below it; within the step the water that percolates
  or rises moves it by a few centimetres at most.
- "Balance" is the water moved: with the sum of its basin means over the
  steps the basin's water balance closes as that of an uncoupled run does
  (test_water_balance.py): precipitation + moved water = evapotranspiration
  + runoff + change of storage. The soil water is that of the cells' parts
  without glacier ("ice_firn" where the control file lists it, clipped to
  0..1), so the moved water is
  weighted as it is.

With irrigation rules that take groundwater (the irrigation variant's
rules, all from groundwater) the pump takes its water from the saturated
zone of the columns, whose table the partner then lifts back to the one it
prescribes: the pumped water is part of the moved water, the balance closes
without it as an input, and the baseflow (QB) the rivers receive is what the
columns give less what was pumped, never below 0.
"""
import json
import os
import subprocess
import sys

import test_water_balance as balance
from ruvel_e2e import WorkDirTest, cold_start, main, run

PARTNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coupling_partner.py")

# Metres below the surface, one per exchange (= step): falling, below every
# column (the deepest is 1.7 m), rising.
DEPTHS = [1.0, 1.4, 2.5, 1.2, 0.6]
# Column depth per soil type of soil.asc: 2 layers of 0.05 m, then 8 of the
# second horizon's thickness ([soil_table] of the example).
COLUMN_DEPTH = {1: 1.7, 2: 1.7, 3: 1.3, 4: 0.9}

COUPLING = """
[ExternalCoupling]
1                   # coupling on
partner.sync        # written by the partner when its grid is ready
10                  # wait interval in milliseconds
I                   # exchange every step
60                  # the partner's time step in minutes
1                   # grids from the partner: file, identifier, fill code, rename code
gw_table.asc GWTableExtern 0 0
2                   # grids for the partner: file, identifier, write code
gw_distance.asc groundwater_distance Current
gw_balance.asc  Balance              Current
0                   # statistics for the partner
run.sync            # written for the partner after each exchange
Command=Continue;
"""


def values(path):
    with open(path) as f:
        words = f.read().split()
    return [float(w) for w in words[12:]]


class ExternalTable(WorkDirTest):
    def run_coupled(self, name, edit, depths):
        """Runs the example edited by edit against the partner, which hands
        it one table per depth and then finishes the run. Returns the basin
        and the snapshot directory (one sub-directory per exchange)."""
        basin = self.example_basin(name, edit)
        grids = os.path.join(basin, "input", "grids")
        out = os.path.join(basin, balance.OUTPUT)
        snapshots = self.path(name + "_snapshots")
        partner = subprocess.Popen(
            [sys.executable, PARTNER, "--zone-grid", os.path.join(grids, "subbasins.asc"),
             "--surface-grid", os.path.join(grids, "dem.asc"),
             "--depths"] + [str(d) for d in depths] +
            ["--grid", os.path.join(grids, "gw_table.asc"),
             "--partner-sync", os.path.join(basin, "partner.sync"),
             "--run-sync", os.path.join(basin, "run.sync"),
             "--exchanges", str(len(depths)), "--final", "Finish",
             "--snapshots", snapshots, "--timeout", "240", "--collect",
             os.path.join(out, "gw_distance.asc"), os.path.join(out, "gw_balance.asc")])
        try:
            result = run("ruvelvzo64", ["control.txt"], basin, timeout=300)
            partner.wait(timeout=300)
        finally:
            if partner.poll() is None:
                partner.kill()
        self.assertEqual(result.code, 99, result)  # the partner's "Finish"
        with open(os.path.join(snapshots, "exchanges.json")) as f:
            records = json.load(f)
        self.assertEqual(len(records), len(depths), records)
        self.assertTrue(all(r["grid_consumed"] for r in records), records)
        return basin, snapshots

    def soil_parts(self, basin):
        """Basin cells (indices into a grid's values) with the part of each
        that is not glacier."""
        grids = os.path.join(basin, "input", "grids")
        zone = values(os.path.join(grids, "subbasins.asc"))
        with open(os.path.join(basin, "control.txt")) as f:
            listed = "ice_firn.asc" in f.read()
        glacier = values(os.path.join(grids, "ice_firn.asc")) if listed else [0.0] * len(zone)
        cells = [i for i, z in enumerate(zone) if z != -9999]
        return {i: 1 - min(1.0, max(0.0, glacier[i])) for i in cells}

    def moved_water(self, basin, snapshots, exchanges):
        """Basin mean of "Balance" summed over the exchanges (mm)."""
        soil_part = self.soil_parts(basin)
        moved = 0.0
        for k in range(1, exchanges + 1):
            water = values(os.path.join(snapshots, str(k), "gw_balance.asc"))
            moved += sum(soil_part[i] * water[i] for i in soil_part) / len(soil_part)
        return moved

    def test_columns_follow_the_table_and_balance_is_the_moved_water(self):
        # From the cold start, whose columns hold little water above the
        # first tables, so that the table handed back is the partner's.
        basin, snapshots = self.run_coupled(
            "basic", lambda t: cold_start(balance.without_snow(t)) + COUPLING, DEPTHS)
        grids = os.path.join(basin, "input", "grids")
        soil = values(os.path.join(grids, "soil.asc"))
        soil_part = self.soil_parts(basin)
        cells = sorted(soil_part)
        moved = 0.0
        for k, depth in enumerate(DEPTHS, start=1):
            distance = values(os.path.join(snapshots, str(k), "gw_distance.asc"))
            water = values(os.path.join(snapshots, str(k), "gw_balance.asc"))
            for i in cells:
                expected = -min(depth, COLUMN_DEPTH[int(soil[i])])
                self.assertAlmostEqual(distance[i], expected, delta=0.05,
                                       msg="exchange %d, cell %d" % (k, i))
            mean = sum(soil_part[i] * water[i] for i in cells) / len(cells)
            # Falling tables drain the columns, rising ones fill them.
            if k > 1:
                self.assertEqual(mean > 0, depth < DEPTHS[k - 2], (k, mean))
            moved += mean
        residual, terms = balance.WaterBalance.balance(self, basin)
        terms["moved"] = moved
        self.assertGreater(abs(moved), 10, terms)
        self.assertLess(abs(residual + moved), balance.TOLERANCE_MM, terms)

    def test_irrigation_from_groundwater_is_pumped_from_the_columns(self):
        # The irrigation variant with all rules on groundwater: on 1 October
        # the gardens ask for more than the columns hold, the hayfield by
        # its ETR/ETP ratio. The table stays at 1 m, so that the columns'
        # saturated zone, which the pump draws down, is filled again.
        depths = [1.0] * 8
        basin, snapshots = self.run_coupled(
            "gw_irrigation", lambda t: balance.with_groundwater_irrigation(t) + COUPLING, depths)
        out = os.path.join(basin, balance.OUTPUT)
        pumped = balance.basin_column(os.path.join(out, "irrigation_groundwater.stat"))
        qb = balance.basin_column(os.path.join(out, "qb.stat"))
        moved = self.moved_water(basin, snapshots, len(depths))
        residual, terms = balance.WaterBalance.balance(self, basin, snow=True)
        terms.update(moved=moved, pumped=sum(pumped))
        self.assertGreater(sum(pumped), 5, terms)
        # The columns give the rivers no baseflow under the prescribed
        # table, and the pump takes nothing from them: QB stays at 0.
        self.assertEqual(qb, [0.0] * len(qb), terms)
        self.assertLess(abs(residual + moved), balance.TOLERANCE_MM, terms)


if __name__ == "__main__":
    main()
