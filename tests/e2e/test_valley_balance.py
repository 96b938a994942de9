"""Water balances of the valley basin, and what its month looks like.

One run of examples/valley/control.txt (the whole Richards chain) with
ruvelvzo64; every term comes from the outputs the run writes anyway.

Snow model, per elevation band below the glacier (bands 11 to 13, which are
statistics zones of the run), summed over the month, in mm:

    rain + snowfall - outflow - snow evaporation = snow storage at the end
                                                   - snow storage at the start

(the pack starts with the winter's snow of make_grids.py's state grids; the
tables print three or more decimals, so the sum over 720 steps may be off by
720 x 0.0005 mm per table).

Whole basin down to the channels, summed over the steps after the first
(whose end is the first row of the soil tables), in mm over the basin
(the terms of test_valley_module_balance.py, with the groundwater model and
the assimilation of the lake's level on):

    precipitation + irrigation from the rivers and lakes
      + what the channels gave the lakes' cells (inflow less outflow,
        irrigation and abstraction of the lakes, the last step's not yet
        on the cells) + the volume that assimilation set
      + what melts into the glacier's runoff storages (the glacier part's
        own snow pack, firn and ice: in no other table)
      = real evapotranspiration + sublimation in the crowns
        + runoff handed to the channels (qgsr.stat)
        + outflow of the lower aquifer at its fixed head
        + change of the water on the leaves, of the crown snow, the snow
          pack, soil water, ponds (the lakes are the ponds of their cells),
          surface water, the runoff in transit to the channels, the
          glacier's runoff storages and the water of the lower aquifer

The glacier's runoff storages start with the control file's contents and
end with those of the storage file (full precision); surface routing hands
their outflow, the glacier runoff, to the channels with the rest of the
runoff (qgsr).

The upper aquifer layer is the saturated soil and is held in the soil
water. The lower layer's water is its head above or below its top (the
base of the soil profile) times the storage coefficient of the side it lies
on, as the groundwater model stores it; its heads at the start are the
basin's initial head grid, those at the end the head grid of the last step,
printed with six significant digits (0.005 m: up to 0.75 mm in a cell below
its top). Its heads after the first step are in no output, so its change is
counted from the start: the first hour's leakage, whose counterpart in the
soil lies before the soil table's first row, is bounded by twice the
month's hourly mean change. What flows into the fixed-head cell leaves the
basin; its balance grid (sum over the run) gives it. The bound is what the
printed digits of every term can hide (half a unit of the last digit per
row summed, per table; for the lower aquifer per cell), about 1.1 mm, of
which the lower layer's heads make 0.65 mm.

Channels, over the month in mm over the basin: the runoff that surface
routing hands to the routing per subbasin (qgsr.stat), plus the lakes'
outflow and abstraction, less their inflow, the river irrigation and the
outlet discharge, is the water left in the channels, which is never
negative and stays a small part of the runoff (what a channel holds is in
no output that could close it).

Tracers: chloride enters with the precipitation at 1.5 mg/l and starts at
2 mg/l in the soil and 5 mg/l in the groundwater; tritium at 0.2, 0 and
0.1 (and decays). Both reach every module's table. The valley's tracers do
not evaporate: the water that evaporates leaves them behind, so their
concentrations may rise above every source. In a second run in which they
evaporate with the water, mixing cannot concentrate them: the
concentrations of every module's table from the irrigation and both
aquifer layers to the soil's runoff, silting-up, surface routing and the
channels stay within the largest source. The precipitation's tracer
enters: the interception and the snow pack hold some of it.

The explicit heat scheme (method 10) under the thin snow layers of the
layered snow pack must keep the soil temperatures within -60 to 60 deg C
(the second run).

The layered pack melts as the energy at its surface allows: over the warm
first week of May (3 to 9 May) band 13's pack, lying in one top layer
metres thick, gives off at least half of what the same run without the
layered pack gives (a run of its own, "[LayeredSnowModel]" off), and its
outflow grows day by day with the warming air as that run's does.

With the layered pack the melt table holds the pack's net loss of stored
water in the step: in the same month with two soil sub-steps per model step
(a third run, made when its test asks) no band's melt falls short of what
its pack lost in any step, and its month stays near the run with one.

The figures test works out the month's figures (precipitation, real
evapotranspiration, runoff, also of the run without the layered pack,
storage change with the lakes counted once, per elevation band the
snow-cover days, the snow at the start and at the end and the snow cover's
outflow, the peak discharge and its date, band 13's outflow on the first
and last day of the warm week) on the same run, prints them and compares
them with the table "The month in figures" of examples/valley/README.md and
the figures of its text, at the digits the README prints; the README's own
figures must close the month to what their rounding hides. Its row of the
TOPMODEL chain's runoff is test_valley_topmodel_balance.py's.
"""
import math
import os
import re

from valley_e2e import RESERVOIRS, Table, ValleyTest, basin_area, read_grid, reservoir_rows
from ruvel_e2e import main
import valley_e2e
import test_valley_module_balance as modules
from test_valley_module_balance import Term, closes, print_bound
from test_soil_thaw_table import check_thaw_table

STEPS = valley_e2e.STEPS
DT = 3600.0
# The tracer tables of the modules from the sources to the outlet:
# irrigation, both aquifer layers, the soil's runoff, silting-up, surface
# routing and the channels.
TRACER_TABLES = ("irrig.sta", "grou1.stat", "grou2.stat", "unsat.sta", "Silti.sta", "Surfa.sta",
                 "routi.sta")


# The rows of the README's table "The month in figures" that other runs than
# this file's give: the outlet's runoff of the TOPMODEL chain
# (test_valley_topmodel_balance.py checks and prints it).
TOPMODEL_RUNOFF = "runoff at the outlet of the TOPMODEL chain (`control_topmodel.txt`)"
OTHER_RUNS = (TOPMODEL_RUNOFF,)


def readme_figures():
    """The valley README's text with its lines joined (spaces collapsed),
    and the rows of its table "The month in figures" ({figure: value})."""
    with open(os.path.join(valley_e2e.VALLEY, "README.md")) as f:
        readme = f.read()
    table = readme[readme.index("## The month in figures"):]
    rows = dict(re.findall(r"(?m)^\| (.+?) \| (.+?) \|$", table))
    rows.pop("figure", None)
    rows.pop("---", None)
    return " ".join(readme.split()), rows


def outlet_runoff(out):
    """The month's discharge at the outlet (routed discharge of subbasin 1,
    m3/s every hour) in mm over the basin."""
    routed = Table(os.path.join(out, "Qrouted.stat"))
    return sum(routed.column(1)) * DT / basin_area() * 1000.0


def soil_depths(control):
    """The depth of the soil profile per soil type of [soil_table] (m)."""
    depths = {}
    for code, body in re.findall(r"(?m)^(\d+) \w+ \{([^}]*)\}", control):
        layers = [int(v) for v in re.search(r"layers = ([\d, ]+);", body).group(1).split(",")]
        thickness = [float(v) for v in re.search(r"thickness = ([\d. ]+);", body).group(1).split()]
        depths[int(code)] = sum(n * d for n, d in zip(layers, thickness))
    return depths


def half_unit(value, digits=6):
    """Half a unit of the last of digits significant digits of value: what
    printing it with %g may hide."""
    return 0.0 if value == 0 else 0.5 * 10.0 ** (math.floor(math.log10(abs(value))) - digits + 1)


def lower_aquifer(basin, out):
    """The change of the water held in the lower aquifer layer over the run,
    the water it gave to its fixed-head cell, and what the printed digits of
    the grids may hide in both, all in m3.

    The layer's top is the base of the soil profile. Above its top the
    layer stores with its own coefficient, below it with the upper layer's
    as the input gives it, as the groundwater model counts it. Its heads at
    the start are the initial head grid of the basin, at the end the head
    grid of the last step (six significant digits: 0.005 m rounding on a
    head of a thousand metres or more, 0.75 mm of water in a cell below its
    top); glacier cells keep their heads. The fixed-head cell holds its
    head: what flows into it leaves the basin, and its balance grid (the sum
    over the run, mm over the cell) gives it with the opposite sign."""
    grids = os.path.join(basin, "input", "grids")
    with open(os.path.join(basin, "control.txt")) as f:
        text = f.read()
    depth = soil_depths(text[text.index("[soil_table]"):])
    coefficients = {}
    for l in (1, 2):
        coefficients[l] = float(re.search(r"(?m)^gws%d\.asc .*defaultValue = (\S+)" % l,
                                          text).group(1))
    dem, size = read_grid(os.path.join(grids, "dem.asc"))
    soil, _ = read_grid(os.path.join(grids, "soil.asc"))
    ice, _ = read_grid(os.path.join(grids, "ice_firn.asc"))
    fix, _ = read_grid(os.path.join(grids, "gw_fix_h_2.asc"))
    start, _ = read_grid(os.path.join(grids, "gw_heads_2.asc"))
    end, _ = read_grid(os.path.join(out, "gw_heads_2.asc"))
    balance, _ = read_grid(os.path.join(out, "gw_balance_2.sum"))

    def coefficient(h, top):
        return coefficients[2] if h >= top else coefficients[1]

    change = fixed = rounding = 0.0
    for r, row in enumerate(dem):
        for c, z in enumerate(row):
            if z == -9999 or ice[r][c] > 0:
                continue
            if fix[r][c] != -9999:
                fixed -= balance[r][c] / 1000.0 * size * size
                rounding += half_unit(balance[r][c]) / 1000.0 * size * size
                continue
            top = z - depth[int(soil[r][c])]
            change += (coefficient(end[r][c], top) * (end[r][c] - top)
                       - coefficient(start[r][c], top) * (start[r][c] - top)) * size * size
            rounding += coefficient(end[r][c], top) * half_unit(end[r][c]) * size * size
    return change, fixed, rounding


def basin_terms(test, groundwater=True):
    """The basin's water balance down to the channels, as Terms in mm over
    the basin (inflow, outflow, storage change), over the steps after the
    first (whose end is the first row of the soil tables)."""
    t = test.t
    area = basin_area()
    after = dict(zone="basin", first=1)
    change = dict(zone="basin", kind="change")
    lakes, rows = modules.ModuleBalances.lake_exchange(test)
    # Assimilation sets a lake's volume at the start of a step; the lake's
    # table books what it adds in that step's row (Assim).
    assimilated = bound = 0.0
    for code, code_rows in rows.items():
        for row in code_rows[1:]:
            assimilated += row["Assim[m3]"] / area * 1000.0
            bound += 5e-6 * abs(row["Assim[m3]"]) / area * 1000.0
    inflow = dict(precipitation=Term(t("precipitation.stat"), **after),
                  irrigation=Term(t("irrigation_surface.stat"), **after),
                  lakes_from_channels=lakes,
                  assimilated=Term.given(assimilated, bound))
    outflow = dict(evapotranspiration=Term(t("etr.stat"), **after),
                   sublimation=Term(t("canopy_snow_sublim.stat"), "bands", first=1),
                   runoff=Term(t("qgsr.stat"), **after))
    storage = dict(leaves=Term(t("intercep_storage.stat"), **change),
                   crown_snow=Term(t("canopy_snow_load.stat"), "bands", "change"),
                   snow=Term(t("snow_storage.stat"), **change),
                   soil=Term(t("sb2.stat"), **change),
                   ponds=Term(t("pond.stat"), **change),
                   surface=Term(t("srstorage.stat"), **change),
                   **modules.ModuleBalances.runoff_in_transit(test))
    # The glacier's runoff storages: what melts into them and their change
    # (their outflow is in qgsr).
    glacier_melt, glacier_storage = modules.glacier_terms(test)
    inflow.update(glacier_melt)
    storage.update(glacier_storage)
    # The ice-free pack's outflow on the glacier cells reaches no soil: the
    # glacier part's own pack, which holds the same water, gives it to the
    # glacier's storages (modules.glacier_cell_snow_outflow).
    outflow["snow_outflow_on_glacier_cells"], _ = modules.glacier_cell_snow_outflow(test)
    if groundwater:
        lower, fixed, rounding = lower_aquifer(test.basin, test.out)
        lower, fixed, rounding = (v / area * 1000.0 for v in (lower, fixed, rounding))
        # The lower layer's heads at the end of the first step are in no
        # output: its change is counted from the start, while the soil's
        # counterpart of the first hour's leakage lies before the soil
        # table's first row. That hour is bounded by twice the month's
        # hourly mean change.
        outflow["fixed_head"] = Term.given(fixed, 0.0)
        storage["lower_aquifer"] = Term.given(lower, rounding + 2 * abs(lower) / STEPS)
    return inflow, outflow, storage


class ValleyRun(valley_e2e.SharedValleyRun):
    """The run shared by the tests of this file, and the same run without
    the layered snow pack."""
    threads = 4

    @classmethod
    def after_run(cls):
        probe = cls("run")
        probe.dir = cls.shared
        cls.plain = probe.valley(
            "without_layers", edit=lambda text: valley_e2e.switch(text, "LayeredSnowModel", 0))
        cls.plain_result = valley_e2e.run_program("ruvelvzo64", "control.txt", cls.plain,
                                                  threads=cls.threads)

    @classmethod
    def two_substeps(cls):
        """The output folder of the same month with two soil sub-steps per
        model step, run once when a test first asks for it."""
        if getattr(cls, "two_out", None) is None:
            probe = cls("run")
            probe.dir = cls.shared

            def edit(text):
                text, n = re.subn(r"(\[soil_surface_groundwater_substeps\]\n)1\n", r"\g<1>2\n", text)
                assert n == 1
                return text
            basin = probe.valley("two_substeps", edit=edit)
            result = valley_e2e.run_program("ruvelvzo64", "control.txt", basin,
                                            threads=cls.threads)
            assert result.code == 0, result
            cls.two_out = os.path.join(basin, valley_e2e.OUTPUT)
        return cls.two_out


class ValleyBalance(ValleyRun):
    def test_snow_closes_per_band_below_the_glacier(self):
        # Per band, summed over the month (mm):
        #   rain + snowfall - outflow - evaporation = storage at the end
        #                                             - storage at the start
        # The outflow is the snow cover's own: what leaves the pack, with the
        # layered pack on the soil also what drains from its layers, less the
        # surface water that enters them (not the water input that the
        # modules after the snow model write into the outflow grid, which
        # holds the run-on of the surface). The evaporation is the snow
        # evaporation table's: with the valley's energy-balance snow method
        # the pack's sublimation less its condensation.
        with open(os.path.join(self.basin, "control.txt")) as f:
            control = f.read()
        # The pack starts with the winter's snow of the state grids.
        self.assertRegex(control, r"(?m)^1 +# readgrid forr storage grids for")
        start = valley_e2e.initial_snow(self.basin)
        rain, snowfall = self.t("snow_rain.stat"), self.t("snow_snowfall.stat")
        outflow, storage = self.t("snow_outflow.stat"), self.t("snow_storage.stat")
        evaporation = self.t("evsnow.stat")
        for band in ("11", "12", "13"):
            with self.subTest(band=band):
                terms = dict(rain=sum(rain.column(band)), snowfall=sum(snowfall.column(band)),
                             outflow=sum(outflow.column(band)),
                             evaporation=sum(evaporation.column(band)),
                             storage_start=start[band], storage_end=storage.column(band)[-1])
                self.assertGreater(terms["snowfall"], 5.0, terms)
                # The layered pack on the soil takes the read pack over: the
                # first hour (no snowfall, no rain) keeps it, instead of
                # handing it to the soil as the snow cover's outflow.
                self.assertEqual((snowfall.values[0], rain.values[0]), ([0.0] * 5, [0.0] * 5))
                self.assertLess(abs(storage.column(band)[0] - start[band]),
                                0.01 * start[band] + 0.1, terms)
                self.assertLess(abs(outflow.column(band)[0]), 0.1, terms)
                residual = (terms["rain"] + terms["snowfall"] - terms["outflow"]
                            - terms["evaporation"]
                            - (terms["storage_end"] - terms["storage_start"]))
                self.assertLess(abs(residual), 4 * STEPS * 0.0005, terms)

    def test_rain_on_the_cold_pack_is_not_all_frozen(self):
        # Above 1700 m (band 13) the winter's pack lies a few degrees below
        # freezing when the rain of 27 April comes. Rain that soaks into a
        # cold layer freezes only as far as the layer's cold content takes up
        # the latent heat, which warms it to its freezing curve; the rest
        # stays liquid, is held up to the holding capacity, and what goes
        # beyond leaves the pack. Freezing all of it without the latent heat
        # kept every drop: the band's snow outflow stayed at or below 0 all
        # month (the snow layers drawing a little water up from the soil).
        rain, outflow = self.t("snow_rain.stat"), self.t("snow_outflow.stat")
        day = [k for k, d in enumerate(rain.dates) if d[:3] == (2020, 4, 27)]
        self.assertGreater(sum(rain.column("13")[k] for k in day), 20.0)
        self.assertGreater(sum(outflow.column("13")[k] for k in day), 1.0)
        self.assertGreater(sum(outflow.column("13")), 0.5 * sum(rain.column("13")))

    def test_warm_week_melts_band_13_as_its_surface_energy_allows(self):
        # Band 13's pack lies in one top layer metres thick. Its surface
        # once took the snow model's balance only up to the temperature of
        # the air plus 13 K: in the warm week it let a fifth of the energy
        # in, and the outflow fell from 7.6 to 2.2 mm a day (23.6 mm) while
        # the run without the layered pack gave 106.3 mm, rising day by day.
        self.assertEqual(self.plain_result.code, 0, self.plain_result)
        plain = Table(os.path.join(self.plain, valley_e2e.OUTPUT, "snow_outflow.stat"))

        def days(table):
            column = table.column("13")
            return [sum(v for d, v in zip(table.dates, column) if d[:3] == (2020, 5, day))
                    for day in range(3, 10)]
        layered, without = days(self.t("snow_outflow.stat")), days(plain)
        print("\nband 13, 3 to 9 May, snow outflow per day (mm): layered %s = %.1f, "
              "without layers %s = %.1f" % (["%.2f" % v for v in layered], sum(layered),
                                            ["%.2f" % v for v in without], sum(without)))
        self.assertGreater(sum(layered), 0.5 * sum(without))
        # The outflow grows with the warming days.
        self.assertGreater(layered[-1], layered[0])
        self.assertGreater(min(layered), 0.5 * layered[0])

    def test_melt_table_holds_every_soil_substep_of_the_step(self):
        # With the layered pack the melt table holds the pack's net loss of
        # stored water in the step. With two soil sub-steps per step it once
        # kept the last sub-step's only: bands 11 to 14 lost 67 to 74 % of
        # their month's melt while the snow outflow moved by 2 % at most.
        # In every step of the run with two sub-steps, each band's melt is at
        # least what its pack lost, less its evaporation (mean of the cells'
        # net losses, which are never below 0; 0.02 mm for the printed
        # digits and the glacier part's own pack in bands 14 and 15). Over
        # the month each band's melt lies within 10 % of the run with one
        # sub-step. The table starts from the storage the snow model hands
        # on, which holds the step's rain as far as the snow model's liquid
        # store has room (its holding capacity less the liquid the layers
        # hold), so rain the layers pass on in its step is booked as the
        # pack's loss. The number of sub-steps moves the liquid the layers
        # hold and so the store's room: the month of bands 13 and 14 is 3 to
        # 4 % smaller with two sub-steps than with one.
        out = self.two_substeps()
        melt = Table(os.path.join(out, "snow_melt.stat"))
        storage = Table(os.path.join(out, "snow_storage.stat"))
        evaporation = Table(os.path.join(out, "evsnow.stat"))
        one = self.t("snow_melt.stat")
        for band in ("11", "12", "13", "14", "15"):
            m, s, e = melt.column(band), storage.column(band), evaporation.column(band)
            short = [(melt.dates[k], m[k], s[k - 1] - s[k]) for k in range(1, len(m))
                     if m[k] < s[k - 1] - s[k] - max(e[k], 0.0) - 0.02]
            a, b = sum(one.column(band)), sum(m)
            print("band %s: melt table %.1f mm with one sub-step, %.1f with two" % (band, a, b))
            with self.subTest(band=band):
                self.assertEqual(short[:3], [], "%d steps melt less than the pack lost" % len(short))
                self.assertGreater(a, 1.0)
                self.assertLess(abs(b - a), 0.1 * a, (a, b))

    def test_thaw_depth_table_holds_the_zone_means_of_its_grids(self):
        # Heat transfer is on: the thaw-depth table has a row every step,
        # the zone means of the thaw-depth grid.
        check_thaw_table(self, self.out, os.path.join(self.basin, "input", "grids"), STEPS)

    def test_snow_outflow_grid_and_table_agree(self):
        # The snow outflow grid (its sum over the month) and the snow
        # outflow table hold the same quantity, the pack's own outflow: the
        # grid's mean over a band's cells is the band's column summed over
        # the month, to the digits the table prints (720 rows of three
        # decimals) and the grid's own. The grid once held the water input of
        # the modules after the snow model instead (the rain on the pack,
        # irrigation and run-on: one cell 25 m in the month).
        grids = os.path.join(self.basin, "input", "grids")
        bands, _ = read_grid(os.path.join(grids, "bands.asc"))
        grid, _ = read_grid(os.path.join(self.out, "snow_outflow.sum"))
        table = self.t("snow_outflow.stat")
        for band in table.codes:
            values = [v for row, g in zip(bands, grid) for b, v in zip(row, g)
                      if b != -9999 and str(int(b)) == band]
            with self.subTest(band=band):
                self.assertGreater(len(values), 100)
                self.assertAlmostEqual(sum(values) / len(values), sum(table.column(band)),
                                       delta=STEPS * 0.0005 + 0.01)

    def test_snow_layers_hold_their_water_within_their_pores(self):
        # A snow layer on the soil that melts and drains shrinks, but never
        # below the volume that the water it keeps fills: at the end of the
        # run no layer holds more water than its pores (theta_sat of the snow
        # properties), neither by its content nor by its water over its
        # thickness.
        with open(os.path.join(self.basin, "control.txt")) as f:
            control = f.read()
        section = control[control.index("[LayeredSnowProperties]"):]
        saturation = float(re.search(r"theta_sat = ([\d.]+);", section).group(1))

        def levels(name):
            with open(os.path.join(self.out, name)) as f:
                lines = f.read().splitlines()
            start = next(k for k, line in enumerate(lines) if line.startswith("numlevels")) + 1
            return [float(v) for line in lines[start:] for v in line.split()]

        theta = levels("snow_thetasnow.stack")
        solid, liquid = levels("snow_swes.stack"), levels("snow_swel.stack")
        thickness = levels("snow_thick.stack")
        self.assertEqual(len({len(theta), len(solid), len(liquid), len(thickness)}), 1)
        layers = [k for k, dz in enumerate(thickness) if dz > 0 and solid[k] > 0]
        self.assertGreater(len(layers), 100)
        fullest = max(layers, key=lambda k: (solid[k] + liquid[k]) / (1000.0 * thickness[k]))
        filled = (solid[fullest] + liquid[fullest]) / (1000.0 * thickness[fullest])
        self.assertLessEqual(filled, saturation + 1e-4,
                             (fullest, solid[fullest], liquid[fullest], thickness[fullest]))
        self.assertLessEqual(max(theta), saturation + 1e-4)

    def test_basin_closes(self):
        inflow, outflow, storage = basin_terms(self)
        self.assertGreater(inflow["precipitation"].value, 100)
        closes(self, "basin", inflow, outflow, storage)

    def test_channels_hand_on_the_runoff_of_surface_routing(self):
        # Surface routing concentrates the runoff per subbasin of the soil
        # model and hands it to the channel routing; the lakes are water on
        # their cells (the pond table holds it), which the channels feed
        # (Qin) and which gives its outflow and abstraction back to them.
        # The rivers also feed the fields of the demand irrigation (the
        # irrigation table less what the lakes gave). In mm over the basin,
        # summed over the month:
        #   runoff (qgsr.stat) + lake outflow and abstraction - lake inflow
        #   - irrigation from the rivers - outlet = water left in the channels
        # The channels cannot create water, and what a channel holds is not
        # readable from any output (its queues are in the storage file, but
        # in values per node over areas that no output gives, and the
        # set-up's starting state is in none): what is left is not negative
        # and stays the order of a day's discharge (under 1 mm of the
        # month's 148 mm).
        area = basin_area()
        mm = lambda m3: m3 / area * 1000.0
        runoff = sum(self.t("qgsr.stat").total)
        outlet = mm(sum(self.t("Qrouted.stat").column(1)) * DT)
        lakes = lake_irrigation = 0.0
        for code in RESERVOIRS:
            for row in reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code)):
                lakes += mm(row["Qout[m3]"] + row["Abstr[m3]"] - row["Qin[m3]"])
                lake_irrigation += mm(row["Irrig[m3]"])
        river_irrigation = sum(self.t("irrigation_surface.stat").total) - lake_irrigation
        channels = runoff + lakes - river_irrigation - outlet
        terms = dict(runoff=runoff, lakes_to_channels=lakes, river_irrigation=river_irrigation,
                     outlet=outlet, channels=channels)
        print("\nchannel balance (mm): %s" % {k: round(v, 3) for k, v in terms.items()})
        self.assertGreater(runoff, 10.0, terms)
        self.assertGreater(river_irrigation, 1.0, terms)
        self.assertGreaterEqual(channels, -1e-6 * runoff, terms)
        self.assertLessEqual(channels, 0.02 * runoff, terms)

    def test_tracers_reach_every_module(self):
        # Both tracers reach every module's table on the way from the
        # sources to the outlet, never below 0. They do not evaporate: the
        # water that evaporates from ponds, the surface and the soil leaves
        # them behind, so the soil's runoff may carry more than any source.
        # Their bound is checked where they evaporate with the water
        # (ValleyExplicitHeat).
        for tracer in ("chl", "tri"):
            for table_name in TRACER_TABLES:
                name = tracer + table_name
                with self.subTest(table=name):
                    table = self.t(name)
                    values = [v for row in table.values for v in row] + table.total
                    self.assertGreater(max(values), 0.0, name)
                    self.assertGreaterEqual(min(values), 0.0, name)

    def test_tracer_mass_of_the_precipitation_enters_the_basin(self):
        # The precipitation brings chloride at 1.5 mg/l and tritium at 0.2:
        # the leaves of the two vegetation layers hold some of it, and so
        # does the snow pack below them (both tables hold the stored mass
        # for these tracers, mm times concentration). A table that stays 0
        # all month means the precipitation's tracer never entered.
        for tracer in ("chl", "tri"):
            for module in ("inter.sta", "snow_.sta"):
                with self.subTest(table=tracer + module):
                    stored = self.t(tracer + module)
                    self.assertGreater(max(stored.total), 0.0)

    def test_demand_irrigation_from_the_river_keeps_running(self):
        # The tilled fields of the lower valley draw river water once the
        # suction of their soil passes 0.4 m, and go on drawing their amount
        # every step until it falls to 0.05 m; at a few hundredths of a
        # millimetre an hour that takes far more than a day. A field that
        # started goes on drawing the same amount: the band's total rises
        # step by step as more fields start, and does not fall within the
        # day after the first one started. The soil model clearing the
        # shared amounts grid after its sub-step must not end the
        # irrigation (it would draw once and stop).
        table = self.t("irrigation_surface.stat")
        first = next(k for k, total in enumerate(table.total) if total > 0)
        band = max(range(len(table.codes)), key=lambda j: table.values[first + 23][j])
        amounts = [row[band] for row in table.values[first:first + 24]]
        where = (table.dates[first], table.codes[band], amounts)
        self.assertGreater(amounts[0], 0.0, where)
        for before, after in zip(amounts, amounts[1:]):
            self.assertGreaterEqual(after, before, where)
        # Every field that started keeps drawing: the last hours of the day
        # draw the same amount.
        self.assertEqual(amounts[-6:], [amounts[-1]] * 6, where)

    def test_figures_of_the_month(self):
        # The month's figures, worked out on the same run as the balances,
        # must be those of the README's table, to the digits it prints.
        area = basin_area()
        mm = lambda m3: m3 / area * 1000.0
        p = sum(self.t("precipitation.stat").total)
        etr = sum(self.t("etr.stat").total) + sum(self.t("canopy_snow_sublim.stat").total)
        routed = Table(os.path.join(self.out, "Qrouted.stat"))
        outlet = routed.column(1)
        runoff = mm(sum(outlet) * DT)
        self.assertEqual(self.plain_result.code, 0, self.plain_result)
        plain_runoff = outlet_runoff(os.path.join(self.plain, valley_e2e.OUTPUT))
        soil, pond = self.t("sb2.stat").total, self.t("pond.stat").total
        lower, fixed, _ = lower_aquifer(self.basin, self.out)
        lakes = sum(mm(reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))[-1]["V[m3]"]
                       - v0) for code, v0 in RESERVOIRS.items())
        # The volume data assimilation set, which the lakes' change holds.
        assimilated = mm(sum(row["Assim[m3]"] for code in RESERVOIRS
                             for row in reservoir_rows(os.path.join(self.out,
                                                                    "reservoir_%d.txt" % code))))
        snow = self.t("snow_storage.stat")
        start = valley_e2e.initial_snow(self.basin)
        outflow = self.t("snow_outflow.stat")
        glaciers = modules.glacier_storages(self.basin, self.out)
        glacier = sum(share * (end - begin) for share, begin, end in glaciers.values())
        # The lakes are the ponds of their cells: the pond table starts with
        # their volumes over the subbasins that hold them. The lakes are
        # counted once, as lakes, and the soil item holds the other ponds.
        storage = dict(soil=soil[-1] - soil[0] + pond[-1] - pond[0] - lakes,
                       snow=snow.total[-1] - start["basin"],
                       glacier=glacier, lower_aquifer=mm(lower), lakes=lakes,
                       surface=(self.t("intercep_storage.stat").total[-1]
                                + self.t("canopy_snow_load.stat").total[-1]
                                + self.t("srstorage.stat").total[-1]))
        peak = max(outlet)
        when = routed.dates[outlet.index(peak)]
        bands = snow.codes
        days = {}
        for band in bands:
            # Days whose end finds more than 1 mm of snow on the band.
            ends = [v for d, v in zip(snow.dates, snow.column(band)) if d[3] == 24]
            days[band] = sum(1 for v in ends if v > 1.0)
        # Band 12's pack: its largest at the end of a day, and the date.
        ends12 = [(v, d) for d, v in zip(snow.dates, snow.column("12")) if d[3] == 24]
        most12, day12 = max(ends12)
        per_band = lambda values: " / ".join("%.1f" % v for v in values)
        # Cells without snow (1 mm or less) at the start (the state grids)
        # and at the end (the grid of the last step), per band.
        grids = os.path.join(self.basin, "input", "grids")
        band_grid, _ = read_grid(os.path.join(grids, "bands.asc"))
        first, _ = read_grid(os.path.join(grids, "snow_total.asc"))
        last, _ = read_grid(os.path.join(self.out, "snow_total.asc"))
        cells = {b: [0, 0, 0] for b in bands}
        for row, a, e in zip(band_grid, first, last):
            for b, v0, v1 in zip(row, a, e):
                if b == -9999:
                    continue
                count = cells[str(int(b))]
                count[0] += v0 <= 1.0
                count[1] += v1 <= 1.0
                count[2] += 1
        month = {4: "April", 5: "May"}
        days_text = ("%d in each of the bands 11 to 15" % days[bands[0]]
                     if len(set(days.values())) == 1
                     else " / ".join("%d" % days[b] for b in bands))
        expected = {
            "precipitation": "%.1f mm" % p,
            "real evapotranspiration (with sublimation in the crowns)": "%.1f mm" % etr,
            "runoff at the outlet": "%.1f mm" % runoff,
            "runoff at the outlet without the layered snow pack (`[LayeredSnowModel]` off)":
                "%.1f mm" % plain_runoff,
            "outflow of the lower aquifer at its fixed head": "%.1f mm" % mm(fixed),
            "volume that data assimilation set in lake 1 (part of the lakes' storage change)":
                "%+.1f mm" % assimilated,
            "storage change": "%+.1f mm (soil and the ponds beside the lakes %+.1f, snow %+.1f, "
                              "glacier runoff storages %+.1f, lower aquifer %+.1f, lakes %+.1f, "
                              "interception, crown snow and surface storage %+.1f)"
                              % ((sum(storage.values()),) + tuple(storage.values())),
            "snow at the start, bands 11 / 12 / 13 / 14 / 15":
                per_band(start[b] for b in bands) + " mm",
            "snow at the end, bands 11 / 12 / 13 / 14 / 15":
                per_band(snow.column(b)[-1] for b in bands) + " mm",
            "cells without snow (1 mm or less) at the start and at the end, bands 11 / 12 / 13 / "
            "14 / 15": "%s and %s of %s" % tuple(" / ".join("%d" % cells[b][k] for b in bands)
                                                 for k in range(3)),
            "outflow of the snow cover (melt and rain through the pack), bands 11 / 12 / 13 / 14 / 15":
                per_band(sum(outflow.column(b)) for b in bands) + " mm",
            "most snow on band 12 (end of a day)":
                "%.1f mm on %d %s 2020" % (most12, day12[2], month[day12[1]]),
            "snow-cover days (more than 1 mm at the end of the day)": days_text,
            "peak discharge at the outlet": "%.1f m3/s on %d %s %d, %02d:00"
                                            % (peak, when[2], month[when[1]], when[0], when[3]),
        }
        print("\nvalley, 10 April to 9 May 2020 (mm over the basin); the rows of the "
              "README's table (%s: test_valley_topmodel_balance.py):" % ", ".join(OTHER_RUNS))
        for name, value in expected.items():
            print("  | %s | %s |" % (name, value))
        readme, rows = readme_figures()
        self.assertEqual(sorted(rows), sorted(list(expected) + list(OTHER_RUNS)))
        for name, value in expected.items():
            with self.subTest(figure=name):
                self.assertEqual(rows[name], value)
        # The figures of the text below the table.
        channels = (sum(self.t("qgsr.stat").total) - runoff
                    + sum(mm(row["Qout[m3]"] + row["Abstr[m3]"] - row["Qin[m3]"])
                          for code in RESERVOIRS
                          for row in reservoir_rows(os.path.join(self.out,
                                                                 "reservoir_%d.txt" % code)))
                    - (sum(self.t("irrigation_surface.stat").total)
                       - sum(mm(row["Irrig[m3]"]) for code in RESERVOIRS
                             for row in reservoir_rows(os.path.join(self.out,
                                                                    "reservoir_%d.txt" % code)))))
        firn = sum(share * begin for share, begin, _ in glaciers.values())
        # Band 13's snow outflow on the first and the last day of the warm
        # week.
        band13 = [sum(v for d, v in zip(outflow.dates, outflow.column("13"))
                      if d[:3] == (2020, 5, day)) for day in (3, 9)]
        with open(os.path.join(self.basin, "control.txt")) as f:
            control = f.read()
        glacier_section = control[control.index("[ice_firn]"):]

        def value(pattern, text=control):
            return float(re.search(pattern, text).group(1))

        def figure(v):
            return ("%g" % v).replace("e-0", "e-")

        import importlib.util
        spec = importlib.util.spec_from_file_location(
            "make_grids", os.path.join(valley_e2e.VALLEY, "make_grids.py"))
        grids_module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(grids_module)
        dem, _ = read_grid(os.path.join(grids, "dem.asc"))
        heights = [z for row in dem for z in row if z != -9999]
        statements = [
            # The basin and the winter's pack of make_grids.py.
            "about %d km2, %d m to %d m" % (round(area / 1e6), min(heights), max(heights)),
            "none below %d m" % grids_module.SNOW_LINE,
            "%.1f m of water at 2100 m" % (grids_module.snow_water(2100.0) / 1000),
            "%.2f m at 2950 m" % (grids_module.snow_water(2950.0) / 1000),
            "%s days old" % {5.0: "five"}[grids_module.SNOW_AGE],
            # The groundwater of control.txt.
            "(%s and %s m/s)" % (figure(value(r"(?m)^gwkx2\.asc .*defaultValue = (\S+)")),
                                 figure(value(r"(?m)^gwky2\.asc .*defaultValue = (\S+)"))),
            "leakage (%s 1/s)" % figure(value(r"(?m)^gwkolm1\.asc .*defaultValue = (\S+)")),
            "as the input gives it (%s)" % figure(value(r"(?m)^gws1\.asc .*defaultValue = (\S+)")),
            "with\nits own (%s)" % figure(value(r"(?m)^gws2\.asc .*defaultValue = (\S+)")),
            "takes about %d mm from the soil" % round(mm(lower)),
            # The glacier's firn runoff storage.
            "(%d mm an\nhour draining with a %d-hour constant, %.1f mm over the basin)"
            % (value(r"(?m)^(\S+)\s+# initial Qfirn_els", glacier_section),
               value(r"(?m)^(\S+)\s+# kfirn_els", glacier_section), firn),
            "About %.1f mm of the month's runoff is still in the channels" % channels,
            # The layered pack's outflow in the warm week.
            "band 13 gives off %.0f mm on 3 May and %.0f mm on 9 May" % (band13[0], band13[-1]),
        ]
        print("  figures of the text:")
        for statement in statements:
            statement = " ".join(statement.split())
            print("    %s" % statement)
            with self.subTest(statement=statement):
                self.assertTrue(statement in readme, statement)
        # The month closes: what came in (precipitation, the volume
        # assimilation set) less what left (real evapotranspiration, the
        # outlet, the lower aquifer's fixed head) is the storage change and
        # the water left in the channels, to a fraction of a millimetre (the
        # soil tables start at the end of the first step, and every table
        # prints its digits only).
        residual = p + assimilated - etr - runoff - mm(fixed) - sum(storage.values()) - channels
        print("  the month's balance: %.3f mm left over" % residual)
        self.assertLess(abs(residual), 0.2, (p, assimilated, etr, runoff, mm(fixed), storage,
                                             channels))
        # The README's own figures close the month to what their rounding
        # hides (half a unit of the last printed digit of each): precipitation
        # + assimilated - evapotranspiration - outlet - fixed head - storage
        # change - channels, and the storage change is the sum of its items.

        def printed(name, pattern=r"([-+]?\d+\.\d+) mm"):
            return float(re.match(pattern, rows[name]).group(1))
        figures = dict(
            precipitation=printed("precipitation"),
            assimilated=printed("volume that data assimilation set in lake 1 (part of the lakes' "
                                "storage change)"),
            evapotranspiration=printed("real evapotranspiration (with sublimation in the crowns)"),
            outlet=printed("runoff at the outlet"),
            fixed_head=printed("outflow of the lower aquifer at its fixed head"),
            storage=printed("storage change"),
            channels=float(re.search(r"About (\d+\.\d) mm of the month's runoff is still in the "
                                     r"channels", readme).group(1)))
        items = [float(v) for v in re.findall(r" ([-+]\d+\.\d)[,)]", rows["storage change"])]
        self.assertEqual(len(items), len(storage), rows["storage change"])
        self.assertLessEqual(abs(figures["storage"] - sum(items)),
                             0.05 * (len(items) + 1) + 1e-9, (figures, items))
        closing = (figures["precipitation"] + figures["assimilated"]
                   - figures["evapotranspiration"] - figures["outlet"] - figures["fixed_head"]
                   - figures["storage"] - figures["channels"])
        self.assertLessEqual(abs(closing), 0.05 * len(figures) + 1e-9, figures)
        self.assertGreater(p, 100)
        # The thunderstorm of 2 May makes the peak.
        self.assertEqual(when[:3], (2020, 5, 2))
        # The pack thins on the valley floor, and stays high up.
        self.assertLess(snow.column("11")[-1], start["11"])
        self.assertGreater(snow.column("15")[-1], start["15"])


class ValleyBalanceWithoutGroundwater(ValleyTest):
    def test_surface_water_handed_back_to_the_soil_under_the_snow_pack_stays(self):
        # Silting-up hands the water that surface routing left on a cell back
        # to the soil through the water-input grid, which the layered snow
        # pack takes over as its own input on every cell. A month without
        # groundwater keeps that water (dropped there, 146 mm of the 484 mm
        # went missing): the basin closes down to the channels to the print
        # bound of its terms, with the lake levels assimilated.
        edit = lambda text: valley_e2e.switch(text, "groundwater_flow", 0)
        self.basin = self.valley("without_groundwater", edit=edit)
        self.out = self.run_valley(self.basin, "ruvelvzo64", threads=4)
        self.t = lambda name: Table(os.path.join(self.out, name))
        inflow, outflow, storage = basin_terms(self, groundwater=False)
        closes(self, "basin without groundwater", inflow, outflow, storage)


class ValleyExplicitHeat(valley_e2e.SharedValleyRun):
    """A second run: the explicit heat scheme, and both tracers evaporating
    with the water (two changes that do not touch each other, on one run to
    keep the file short)."""
    threads = 4
    prefix = "ruvel-e2e-valley-explicit-"

    @staticmethod
    def edit(text):
        text, n = re.subn(r"(?m)^11( +# method of heat transfer modelling)", r"10\1", text)
        assert n == 1
        text, n = re.subn(r"(?m)^((?:Chloride|Tritium) .*) non_evaporating ",
                          r"\1 evaporating ", text)
        assert n == 2
        return text

    @staticmethod
    def prepare(basin):
        # The snow model keeps an evaporating tracer as a concentration
        # (an amount, mm times concentration, when it does not evaporate,
        # as make_grids.py writes it): the winter's pack starts with the
        # precipitation's concentrations.
        grids = os.path.join(basin, "input", "grids")
        swe, _ = read_grid(os.path.join(grids, "snow_solid.asc"))
        for tracer, concentration in (("chl", 1.5), ("tri", 0.2)):
            path = os.path.join(grids, tracer + "snow_.asc")
            with open(path) as f:
                head = f.read().splitlines()[:6]
            rows = [" ".join("-9999" if v == -9999 else ("%g" % concentration if v > 0 else "0")
                             for v in row) for row in swe]
            with open(path, "w") as f:
                f.write("\n".join(head + rows) + "\n")

    def test_tracer_concentrations_stay_within_their_sources(self):
        # Chloride enters with the precipitation at 1.5 mg/l and starts at
        # 2 in the soil and 5 in the groundwater; tritium at 0.2, 0 and 0.1
        # (and decays). When they leave with the evaporating water, mixing
        # cannot concentrate them: every module's table on the way from the
        # sources to the outlet stays within the largest source (to its
        # printed digits). A table that leaves the bound names the module
        # where tracer mass was created.
        bounds = {"chl": 5.0, "tri": 0.2}
        for tracer, bound in bounds.items():
            for table_name in TRACER_TABLES:
                name = tracer + table_name
                with self.subTest(table=name):
                    table = Table(os.path.join(self.out, name))
                    values = [v for row in table.values for v in row] + table.total
                    self.assertGreater(max(values), 0.0, name)
                    self.assertGreaterEqual(min(values), 0.0, name)
                    self.assertLessEqual(max(values), bound + print_bound(table, 1), name)

    def test_explicit_heat_scheme_stays_bounded_under_the_snow_layers(self):
        out = self.out
        with open(os.path.join(out, "soiltemp.stack")) as f:
            lines = f.read().splitlines()
        levels = int(float(lines[11].split()[1]))
        self.assertEqual(levels, 10)
        values = [float(v) for v in lines[12:] if v.strip() and float(v) != -9999]
        self.assertTrue(values)
        self.assertGreaterEqual(min(values), -60.0)
        self.assertLessEqual(max(values), 60.0)


if __name__ == "__main__":
    main()
