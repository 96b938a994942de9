"""The river-exchange variant of the example basin (control_river_exchange.txt).

The groundwater example with the soil model on and the surface water
interaction 2: every river cell of "river_links" has a channel (depth,
width and bed leakage grids), the river-link cells are computed one link
after another by the process that handles the link, and the main river
crosses the strip borders of 2, 3 and 4 processes. The channel routing
gives the rivers their discharge and the channels are 5 cm deep, so river
water infiltrates into the soil ("gwin.stat") in the valley. The shared-memory
program on one thread is the reference; on more threads and with both MPI
programs on 1 to 4 processes every output file is the same byte for byte.

The variant's water balance over its 72 steps, in mm over the basin:

    precipitation + river water infiltrated into the soil ("gwin.stat")
        = runoff + change of the soil water, ponds and interception
          + runoff in transit at the end
          + outflow of the lower aquifer layer at its fixed head
          + change of the water held in the lower aquifer layer

(the terms of test_water_balance.py, plus the lower layer). The upper layer
is the saturated soil and is held in the soil water. The lower layer starts
at the soil's initial water table (the set-up's "gwstand.asc" over the
elevation model) and ends at its head grid of the last step; above its top
(the base of the soil profile) it holds its own coefficient times the head
over the top, below it the upper layer's coefficient as the input gives it.
What flows into the fixed-head cell leaves the basin: its balance grid
(sum over the run) gives it. Tolerance: the precipitation table's three
decimals over 72 rows (0.036 mm), the upper layer's last hand-over to the
soil, which the soil takes at the next step (its leakage of the last hour,
at most 1e-8 1/s x 1 m x 3600 s = 0.036 mm), and the end heads' six
significant digits (0.005 m in a cell below its top: 0.75 mm at the
coefficient 0.15).
"""
import concurrent.futures
import os

import re

import test_groundwater_example as example
import test_water_balance
from ruvel_e2e import EXAMPLE, MPI_RUNS, WorkDirTest, main, run
from test_valley_balance import read_grid, soil_depths

VARIANT = "control_river_exchange.txt"


class RiverExchangeExample(example.GroundwaterRuns):
    def prepare_river(self, name):
        return self.prepare(name)

    def outputs(self, basin):
        out = os.path.join(basin, example.OUTPUT)
        return {n: self.read_output(basin, n) for n in sorted(os.listdir(out))
                if not n.startswith("MPI") and not n.startswith("storage_richards.txt_")}

    def test_in_order_river_exchange_does_not_depend_on_processes(self):
        os.environ["OMP_WAIT_POLICY"] = "passive"
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.prepare_river("reference")
        ref = run("ruvelvzo64", [VARIANT], reference, timeout=1200)
        self.assertEqual(ref.code, 0, ref)
        expected = self.outputs(reference)
        for name in ("gwin.stat", "gwex.stat", "qg.stat", "Qrouted.stat"):
            self.assertNotEqual(expected.get(name, b""), b"", name)
        # Re-infiltration happens: the basin column of the table sums above 0.
        rows = expected["gwin.stat"].decode().splitlines()[3:]
        infiltrated = sum(float(row.split("\t")[-1]) for row in rows if row.strip())
        self.assertGreater(infiltrated, 0.01, rows[:5])
        os.environ["OMP_NUM_THREADS"] = "2"
        jobs = {("ruvelvzo64", 1): self.prepare_river("ruvelvzo64-2-threads")}
        for program, processes in MPI_RUNS:
            jobs[(program, processes)] = self.prepare_river("%s-%d" % (program, processes))
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = {key: pool.submit(run, key[0], [VARIANT], basin,
                                        processes=key[1], timeout=1200)
                       for key, basin in jobs.items()}
            for key, future in results.items():
                with self.subTest(program=key[0], processes=key[1]):
                    result = future.result()
                    self.assertEqual(result.code, 0, result)
                    got = self.outputs(jobs[key])
                    differing = sorted(n for n in set(expected) | set(got)
                                       if expected.get(n) != got.get(n))
                    self.assertEqual(differing, [], key)


def lower_layer(basin):
    """The change of the water held in the lower aquifer layer and what left
    it at its fixed-head cell, in mm over the basin (the cells of the
    subbasin grid)."""
    grids = os.path.join(basin, "input", "grids")
    out = os.path.join(basin, example.OUTPUT)
    with open(os.path.join(basin, "control.txt")) as f:
        text = f.read()
    depth = soil_depths(text[text.index("[soil_table]"):])
    coefficient = {l: float(re.search(r"(?m)^gws%d\.asc .*defaultValue = (\S+)" % l,
                                      text).group(1)) for l in (1, 2)}
    dem, size = read_grid(os.path.join(grids, "dem.asc"))
    soil, _ = read_grid(os.path.join(grids, "soil.asc"))
    zones, _ = read_grid(os.path.join(grids, "subbasins.asc"))
    fix, _ = read_grid(os.path.join(grids, "gw_fix_h_2.asc"))
    distance, _ = read_grid(os.path.join(out, "gwstand.asc"))
    end, _ = read_grid(os.path.join(out, "gw_heads_2.asc"))
    balance, _ = read_grid(os.path.join(out, "gw_balance_2.sum"))

    def stored(h, top):
        return (coefficient[2] if h >= top else coefficient[1]) * (h - top)

    change = fixed = 0.0
    cells = 0
    for r, row in enumerate(dem):
        for c, z in enumerate(row):
            if z == -9999 or zones[r][c] == -9999:
                continue
            cells += 1
            if fix[r][c] != -9999:
                fixed -= balance[r][c] / 1000.0
                continue
            top = z - depth[int(soil[r][c])]
            change += stored(end[r][c], top) - stored(z + distance[r][c], top)
    return change / cells * 1000.0, fixed / cells * 1000.0


class RiverExchangeBalance(WorkDirTest):
    def test_balance_closes_with_both_aquifer_layers(self):
        with open(os.path.join(EXAMPLE, VARIANT)) as f:
            variant = f.read()
        basin = self.example_basin("balance", lambda text: variant)
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        residual, terms = test_water_balance.WaterBalance.balance(self, basin)
        lower, fixed = lower_layer(basin)
        terms.update(lower_aquifer=lower, fixed_head=fixed)
        residual -= lower + fixed
        self.assertGreater(terms["precipitation"], 10, terms)
        self.assertGreater(terms["river_infiltration"], 0.01, terms)
        self.assertLess(abs(residual), 0.036 + 0.036 + 0.75, dict(terms, residual=residual))

    def test_lower_layer_without_leakage_keeps_its_water(self):
        # The lower layer cut off from the soil (no leakage) and, with the
        # conductivity of a gravel aquifer, draining over the three days to
        # its fixed head, from cells under pressure to cells below their
        # tops: what it lost from its heads is what left at the fixed head.
        # The soil model rewrites the upper layer's storage coefficient after
        # every step; a lower layer that drained with the rewritten values
        # gave 3.7 mm more than its heads lost. Tolerance: the end heads'
        # print precision (0.75 mm, as above).
        with open(os.path.join(EXAMPLE, VARIANT)) as f:
            variant = f.read()
        for key, value in (("gwkolm1", "0"), ("gwkx2", "5e-5"), ("gwky2", "2e-5")):
            variant, n = re.subn(r"(?m)^(%s\.asc .*defaultValue = )\S+" % key, r"\g<1>" + value,
                                 variant)
            self.assertEqual(n, 1, key)
        basin = self.example_basin("isolated", lambda text: variant)
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        lower, fixed = lower_layer(basin)
        self.assertGreater(fixed, 1.0)
        self.assertLess(abs(lower + fixed), 0.75, dict(lower_aquifer=lower, fixed_head=fixed))


if __name__ == "__main__":
    main()
