"""Tracer mass balances of the valley basin.

Two runs of examples/valley/control.txt with ruvelvzo64, changed so that
every tracer term is in an output the run writes:
  - the groundwater model, the irrigation, the lake cells and the
    assimilation of lake levels are off: the aquifers' tracer storage, the
    tracer that irrigation brings from the channels and the lakes'
    exchange with the channels are in no output that closes;
  - both tracers start at 0 in the soil and below its water table, so that
    the run starts with tracer only in the winter's snow pack, whose tracer
    grids make_grids.py writes (the start state of the soil's stacks is
    written nowhere);
  - the precipitation's concentration changes on 1 May (chloride from 1.5
    to 4 mg/l, tritium from 0.2 to 0.05): the tracer input grids are read
    from dated files (periodicity of one month), so snow that fell in April
    and melts in May must leave with the concentration it fell with; the
    precipitation and the glacier's melt grids are written as daily sums,
    whose days before and from 1 May take their own concentration.
The glacier cells take part. The run with surface routing has the
example's interception with the snow canopy (method 21, before the snow
model), whose crowns hold tracer, and writes the water on the cells at the
end (the standard grid "SurfStorSiltingUp"), so that the surface water's
tracer is booked exactly. The run without surface routing has the
interception without the snow canopy (method 11, still before the snow
model), so that the snow on the glacier melts (below the crowns' weather
grids the glacier cells keep no air temperature of their own). Both tracers
do not evaporate (the soil, snow, interception, crown and silting-up stores
hold them as amounts, mm times concentration). Tritium decays (half-life
4500 days).

For each tracer, in mm times its concentration unit over the basin (the
mean over the basin's cells), over the whole month:

    input with the precipitation on every cell, glacier cells included,
      + what the glacier's own ice and firn give as they melt
      + the winter's snow pack at the start (make_grids.py: the snow
        model's tracer grids, and those of the snow on the glacier part)
      = what leaves with the total runoff handed to the channels (glacier
        runoff included)
        + the amount stored at the end in the interception, the snow held
          in the crowns, the snow pack, the soil (every level of its
          stack, the ponds included), the surface water of surface routing
          and the runoff in transit to the channels, the glacier's runoff
          storages and the snow on the glacier part of the glacier cells
        + decay (tritium)

The glacier water carries the tracer its cells received: the snow on the
glacier part keeps its tracer as an amount beside its water (the grids
"chlsnow__onGlacier.asc" and "trisnow__onGlacier.asc" at the start and at
the end) and its melt leaves with the concentration it holds; melting
glacier ice and firn give the input concentration of the step times their
melt. All of it enters the glacier's runoff storages, which keep the
tracer beside their water (the storage file's "[snow_model]" section holds
both, to full precision). The input concentration is uniform in space (the
grids' values), so the input is the concentration of each day times that
day's precipitation sum grid. The runoff's tracer is the total-runoff
concentration per subbasin (surface routing's tracer table) times the total
runoff it hands on (qgsr: direct runoff, interflow, baseflow and glacier
runoff), summed over the steps. The stores at the end are the grids and
the soil stack that the modules write at the end of the run (six
significant digits). The water in transit in the direct-runoff storage
(from its outflow and recession constant) holds the concentration of its
outflow: that outflow's tracer is the total's less the glacier runoff's
(its concentration from the storage file) less what the last step's
baseflow and interflow carried. Those two are under a hundredth of the
step's runoff; they leave the soil with its water's concentration, and the
largest concentration the soil's table gives a subbasin in that step,
times their water, bounds their tracer (it goes into the bound). The surface water of surface routing at the end is its
water grid times its concentration grid, cell by cell.

Decay: tritium decays in every store by the same factor per step; what has
decayed by the end is at most the share 1 - f^steps of the tracer that
stayed in the basin, i.e. at most that share of the stored and the runoff's
tracer; the residual of tritium must lie between 0 and that, to the
rounding bound.

The balance closes to the rounding bound on both sides: tracer read in the
wrong form or from the wrong module between two modules creates or loses
mass (melt water that reached the soil with the rain's concentration while
the snow pack kept its own made a fifth of the chloride twice; the surface
water that surface routing leaves for the next step, taken by the soil with
the input's concentration in place of its own, lost about 2.4 % of the
chloride; the glacier runoff joining the total with the soil runoff's
concentration made 14 % of the routed chloride, while the precipitation's
tracer on the glacier cells entered no store; the snow held in the crowns
dropped the tracer it caught; the snow on the glacier melting with the
concentration of the day it melts, not of the days it fell).

The bound is the rounding of the printed digits of every term: half a unit
of the last digit per row summed (tables with fixed decimals), per value
(six significant digits), summed with the weights the terms have. No
module's own outflow concentration is written (the snow pack's, the
interception's, the soil's towards surface routing), so the modules cannot
be closed one by one; the chain is closed from the precipitation to the
channels.
"""
import datetime
import glob
import math
import os
import re

from ruvel_e2e import main
import valley_e2e
from valley_e2e import ice_firn_setting, read_grid, stored_glacier_water, subbasin_glacier_cells
import test_valley_module_balance as modules
from test_valley_module_balance import GLACIER_STORAGES, Term, print_bound

TRACERS = ("chl", "tri")
# The precipitation's concentration of each tracer from 1 May on.
CHANGE_DAY = datetime.date(2020, 5, 1)
LATER_CONCENTRATIONS = {"chl": 4.0, "tri": 0.05}
# Grids written as daily sums ("<name>_<yymm>.<dd>s") as well as at the end.
DAILY = ("precipitation", "glacier_firnmelt", "glacier_icemelt")


def common_edit(text):
    """Groundwater, irrigation, lakes and assimilation off, no tracer in the
    soil at the start; the tracer input grids are read from dated files
    once a month (on the first step and on 1 May); the precipitation and
    the glacier's melt grids are written as daily sums."""
    for section in ("groundwater_flow", "irrigation", "lake_model", "data_assimilation"):
        text = valley_e2e.switch(text, section, 0)
    text, n = re.subn(r"(?m)^((?:Chloride|Tritium) .*)soilini = \S+ gwini = \S+",
                      r"\1soilini = 0 gwini = 0", text)
    assert n == 2
    text, n = re.subn(r"(?m)^(tracer\d_input\.asc .*defaultValue = \S+)$",
                      r"\1  periodicity = 1 M 1", text)
    assert n == 2
    text, n = re.subn(r"(?m)^(precipitation\.asc\n)13( )", r"\g<1>43\2", text)
    assert n == 1
    text, n = re.subn(r"(?m)^13( +# write code for (?:firn|ice) grid for)", r"43\1", text)
    assert n == 2
    return text


def edit(text):
    """The example's snow canopy (method 21); the water on the cells
    written at the end of the run."""
    text = common_edit(text)
    assert re.search(r"(?m)^21( +# method for: 1, 2 after the snow model)", text)
    text, n = re.subn(r"(?m)^(surfstor\.asc .*defaultValue = 0)$",
                      r"\1  writecode = 3  outname = surfstor_end.asc", text)
    assert n == 1
    return text


def dated_input_grids(basin):
    """The tracer input grids the runs read on their first step (the
    concentrations of the control file) and on 1 May."""
    grids = os.path.join(basin, "input", "grids")
    with open(os.path.join(grids, "dem.asc")) as f:
        lines = f.read().splitlines()
    header, rows = lines[:6], [line.split() for line in lines[6:] if line.strip()]
    with open(os.path.join(basin, "control.txt")) as f:
        control = f.read()
    for k, tracer in enumerate(TRACERS, 1):
        first = re.search(r"(?m)^tracer%d_input\.asc .*defaultValue = (\S+)" % k, control).group(1)
        for stamp, value in (("2020041001", first), ("2020050101", LATER_CONCENTRATIONS[tracer])):
            body = [" ".join("-9999" if v == "-9999" else str(value) for v in row) for row in rows]
            with open(os.path.join(grids, "tracer%d_input.asc_%s" % (k, stamp)), "w") as f:
                f.write("\n".join(header + body) + "\n")


def half_unit(value, digits=6):
    """What printing value with six significant digits may hide."""
    return 0.0 if value == 0 else 0.5 * 10.0 ** (math.floor(math.log10(abs(value))) - digits + 1)


def stack_values(path):
    """The values of an ASCII stack file (one per line after its header)."""
    with open(path) as f:
        lines = f.read().splitlines()
    start = next(k for k, line in enumerate(lines) if line.startswith("numlevels")) + 1
    return [float(v) for v in lines[start:] if v.strip()]


def glacier_storages(basin, out, tracers):
    """The glacier's runoff storages at the end, per subbasin with glacier
    cells: {code: (share of the basin, glacier part of the subbasin,
    {storage: (recession factor a, water q, {tracer: amount m})})}, q and m
    the contents of the storage file (outflow of the step per glacier
    area; the storage holds q a / (1 - a) and m a / (1 - a))."""
    line = ice_firn_setting(basin)
    stored, water = stored_glacier_water(out)
    amounts = {}
    for code, t, value, key in re.findall(
            r"(?m)^(\d+)\t(\d+)\t(\S+)\(TG code, tracer and (\w+) tracer amount\)", stored):
        amounts.setdefault(code, {}).setdefault(key, {})[tracers[int(t) - 1]] = float(value)
    cells, glacier, total = subbasin_glacier_cells(basin)
    result = {}
    for code, n in glacier.items():
        if n == 0:
            continue
        storages = {}
        for k, _, key in GLACIER_STORAGES:
            storages[key] = (math.exp(-1.0 / line(k)), water[code][key], amounts[code][key])
        result[code] = (cells[code] / total, n / cells[code], storages)
    return result


class ValleyTracerRun(valley_e2e.SharedValleyRun):
    """The run shared by the tests of this file."""
    threads = 4
    prefix = "ruvel-e2e-valley-tracers-"
    edit = staticmethod(edit)
    prepare = staticmethod(dated_input_grids)


class TracerTerms:
    """Terms shared by the balances with and without surface routing."""

    def control(self):
        with open(os.path.join(self.basin, "control.txt")) as f:
            return f.read()

    def input_concentrations(self):
        """The tracers' concentrations in the precipitation before 1 May:
        the default values of their input grids, which the dated grids of
        the first step repeat."""
        control = self.control()
        values = {}
        for k, tracer in enumerate(TRACERS, 1):
            line = re.search(r"(?m)^tracer%d_input\.asc .*" % k, control).group(0)
            self.assertIn("readcode = 0", line)
            values[tracer] = float(re.search(r"defaultValue = (\S+)", line).group(1))
        return values

    def daily_input(self, name, concentration, later, cells, where=None):
        """The tracer a daily-sum grid brings over the month: each day's sum
        times the concentration of that day (concentration before 1 May,
        later from then on), as the mean over the basin's cells, and its
        rounding. Every day of the run must have its grid."""
        days = value = bound = 0
        for path in sorted(glob.glob(os.path.join(self.out, name + "_*s"))):
            stamp = re.search(r"_(\d\d)(\d\d)\.(\d\d)s$", path)
            day = datetime.date(2000 + int(stamp.group(1)), int(stamp.group(2)), int(stamp.group(3)))
            c = concentration if day < CHANGE_DAY else later
            mean, rounding = self.grid_mean(os.path.basename(path), cells, where)
            value, bound, days = value + c * mean, bound + c * rounding, days + 1
        self.assertEqual(days, valley_e2e.STEPS // 24, name)
        return Term.given(value, bound)

    def cells(self):
        """The basin's cells (row, column) and which of them are glacier."""
        grids = os.path.join(self.basin, "input", "grids")
        zones, _ = read_grid(os.path.join(grids, "subbasins.asc"))
        ice, _ = read_grid(os.path.join(grids, "ice_firn.asc"))
        cells = [(r, c) for r, row in enumerate(zones) for c, v in enumerate(row) if v != -9999]
        return cells, {(r, c) for r, c in cells if ice[r][c] > 0}

    def grid_mean(self, name, cells, where=None):
        """The mean over the basin's cells of a grid the run wrote (cells
        outside where count 0), and its rounding."""
        grid, _ = read_grid(os.path.join(self.out, name))
        picked = [grid[r][c] for r, c in cells if where is None or (r, c) in where]
        return sum(picked) / len(cells), sum(half_unit(v) for v in picked) / len(cells)

    def inflow(self, tracer, concentration):
        """The tracer of the precipitation on every cell and of the melt of
        the glacier's own ice and firn, day by day with the day's
        concentration (the glacier tables of firn and ice melt: their firn
        column holds the snow melt on firn as well, which the snow on the
        glacier's balance books, so the ice and firn of the glacier body
        come from the melt grids' sums)."""
        cells, glacier = self.cells()
        later = LATER_CONCENTRATIONS[tracer]
        terms = dict(precipitation=self.daily_input("precipitation", concentration, later, cells))
        for name in ("glacier_firnmelt", "glacier_icemelt"):
            terms[name] = self.daily_input(name, concentration, later, cells, glacier)
        # The winter's pack at the start (make_grids.py): the snow model's
        # tracer store of every cell, and that of the snow on the glacier
        # part.
        grids = os.path.join(self.basin, "input", "grids")
        for name, file in (("snow_at_start", "snow_.asc"),
                           ("glacier_snow_at_start", "snow__onGlacier.asc")):
            start, _ = read_grid(os.path.join(grids, tracer + file))
            terms[name] = Term.given(sum(start[r][c] for r, c in cells) / len(cells), 0.0)
        return terms

    def stores(self, tracer, concentration, crowns):
        """The tracer the interception, the crowns (with the snow canopy),
        the snow pack and the soil hold at the end (every level of the
        soil's stack, the ponds included), the glacier's runoff storages and
        the snow on the glacier part."""
        cells, glacier = self.cells()
        storage = {}
        files = [("interception", "inter.asc"), ("snow", "snow_.asc")]
        if crowns:
            files.append(("crowns", "inter_canopy.asc"))
        for name, file in files:
            storage[name] = Term.given(*self.grid_mean(tracer + file, cells))
        levels = stack_values(os.path.join(self.out, tracer + "unsat.asc"))
        kept = [v for v in levels if v != -9999]
        storage["soil"] = Term.given(sum(kept) / len(cells),
                                     sum(half_unit(v) for v in kept) / len(cells))
        held = sum(share * part * sum(m[tracer] * a / (1 - a) for a, _, m in s.values())
                   for share, part, s in self.glacier.values())
        storage["glacier_storages"] = Term.given(held, 0.0)
        storage["glacier_snow"] = Term.given(
            *self.grid_mean(tracer + "snow__onGlacier.asc", cells, glacier))
        return storage

    def glacier_runoff_concentration(self, tracer):
        """The concentration of the glacier runoff of the last step per
        subbasin with glacier: the storages' tracer outflow over their
        water outflow."""
        return {code: sum(m[tracer] for _, _, m in s.values()) / sum(q for _, q, _ in s.values())
                for code, (_, _, s) in self.glacier.items()}

    def decay_limit(self, tracer, steps, stayed):
        """What may have decayed by the end: at most the share 1 - f^steps
        of the tracer that stayed in the basin (stored at the end or left
        with the runoff); 0 for a stable tracer."""
        line = re.search(r"(?m)^%s\w* .*" % tracer.capitalize(), self.control()).group(0)
        half_time = re.search(r"half_time = (\S+) d", line)
        if half_time and " radioactive" in " " + line.split(" ", 1)[1]:
            f = math.exp(-(1.0 / 24) / (1.442695041111 * float(half_time.group(1))))
            return (1 - f ** steps) * stayed
        return 0.0

    def runoff_tracer(self, concentration_table, runoff_table):
        """What leaves with the total runoff: its concentration per
        subbasin times the total, summed over the steps, as a Term."""
        conc, total = self.t(concentration_table), self.t(runoff_table)
        self.assertEqual(total.codes, conc.codes)
        value = bound = 0.0
        for k, row in enumerate(conc.values):
            for j, (w, c) in enumerate(zip(conc.weights, row)):
                q = total.values[k][j]
                value += w * c * q
                bound += w * (c * print_bound(total, 1) + q * half_unit(c))
        return Term.given(value, bound)

    def check(self, tracer, inflow, outflow, storage, steps):
        terms = {**inflow, **outflow, **storage}
        residual = (sum(t.value for t in inflow.values())
                    - sum(t.value for t in outflow.values())
                    - sum(t.value for t in storage.values()))
        bound = sum(t.bound for t in terms.values())
        decayed = self.decay_limit(tracer, steps, sum(t.value for t in outflow.values())
                                   + sum(t.value for t in storage.values()))
        shown = {k: round(t.value, 4) for k, t in terms.items()}
        print("\n%s: residual %.5f (bound %.5f, decay up to %.5f): %s"
              % (tracer, residual, bound, decayed, shown))
        self.assertGreater(inflow["precipitation"].value, 50.0)
        self.assertGreater(outflow["runoff"].value, 0.1 * inflow["precipitation"].value)
        for name in ("soil", "snow", "glacier_snow"):
            self.assertGreater(storage[name].value, 0.0, name)
        # No tracer is created: what leaves and what is stored never
        # exceeds what entered, to the rounding bound.
        self.assertGreater(residual, -bound, (tracer, shown))
        # No tracer goes missing beyond its decay.
        self.assertLess(residual, decayed + bound, (tracer, shown))


class TracerMassBalance(ValleyTracerRun, TracerTerms):
    def in_transit(self, tracer):
        """The tracer in the direct-runoff storage at the end: it holds
        q a / (1 - a) with the concentration of its outflow q, whose tracer
        in the last step is the total's less the glacier runoff's, less
        what that step's baseflow and interflow carried (under a hundredth
        of its runoff): at most their water times the largest concentration
        of the soil's table in that step, which the bound takes in."""
        conc, total = self.t(tracer + "Surfa.sta"), self.t("qgsr.stat")
        glacier = self.t(modules.GLACIER_RUNOFF)
        interflow, baseflow = self.t("qisr.stat"), self.t("qbsr.stat")
        for table in (interflow, baseflow):
            self.assertEqual(table.codes, total.codes)
            self.assertLess(sum(table.values[-1]), 1e-2 * sum(total.values[-1]))
        soil = self.t(tracer + "unsat.sta")
        c_soil = max(soil.values[-1])
        c_glacier = self.glacier_runoff_concentration(tracer)
        a = math.exp(-1.0 / modules.recession_constant(self.control(), "kelsqd"))
        factor = a / (1 - a)
        value = bound = 0.0
        for code, w, c, q, qi, qb in zip(conc.codes, conc.weights, conc.values[-1],
                                         total.values[-1], interflow.values[-1],
                                         baseflow.values[-1]):
            g = glacier.column(code)[-1] if code in c_glacier else 0.0
            cg = c_glacier.get(code, 0.0)
            value += w * (c * q - cg * g)
            bound += w * (c * print_bound(total, 1) + q * half_unit(c)
                          + cg * print_bound(glacier, 1)
                          + c_soil * (qi + qb + print_bound(interflow, 1)
                                      + print_bound(baseflow, 1)))
        return Term.given(factor * value, factor * bound)

    def surface_water_tracer(self, tracer, cells):
        """The tracer of surface routing's water at the end: the water on
        each cell (written at the end of the run) times the module's
        concentration there."""
        c, _ = read_grid(os.path.join(self.out, tracer + "Surfa.asc"))
        w, _ = read_grid(os.path.join(self.out, "surfstor_end.asc"))
        value = sum(c[r][k] * w[r][k] for r, k in cells)
        bound = sum(half_unit(c[r][k]) * w[r][k] + c[r][k] * half_unit(w[r][k]) for r, k in cells)
        return Term.given(value / len(cells), bound / len(cells))

    def test_tracer_mass_closes_from_the_precipitation_to_the_channels(self):
        concentrations = self.input_concentrations()
        steps = len(self.t("qgsr.stat").values)
        self.glacier = glacier_storages(self.basin, self.out, TRACERS)
        self.assertEqual(sorted(self.glacier), ["2", "3"])
        cells, _ = self.cells()
        for tracer in TRACERS:
            with self.subTest(tracer=tracer):
                c = concentrations[tracer]
                outflow = dict(runoff=self.runoff_tracer(tracer + "Surfa.sta", "qgsr.stat"))
                storage = dict(in_transit=self.in_transit(tracer),
                               surface_water=self.surface_water_tracer(tracer, cells),
                               **self.stores(tracer, c, crowns=True))
                self.check(tracer, self.inflow(tracer, c), outflow, storage, steps)
                # Surface routing held water with tracer at the end.
                self.assertGreater(storage["surface_water"].value, 0.0)
                # The crowns caught snow and let it down.
                self.assertGreater(sum(self.t("canopy_snow_unload.stat").total), 1.0)


def edit_without_surface_routing(text):
    """Surface routing off; the interception without the snow canopy
    (method 11 in place of 21, still before the snow model), so that the
    snow on the glacier melts."""
    text = common_edit(text)
    text, n = re.subn(r"(?m)^21( +# method for: 1, 2 after the snow model)", r"11\1", text)
    assert n == 1
    return valley_e2e.switch(text, "SurfaceRoutingModel", 0)


class ValleyTracerRunWithoutSurfaceRouting(valley_e2e.SharedValleyRun):
    """The same run with surface routing off: the soil model concentrates
    the runoff itself (flow-time zones and the two linear storages)."""
    threads = 4
    prefix = "ruvel-e2e-valley-tracers-nosr-"
    edit = staticmethod(edit_without_surface_routing)
    prepare = staticmethod(dated_input_grids)


class TracerMassBalanceWithoutSurfaceRouting(ValleyTracerRunWithoutSurfaceRouting, TracerTerms):
    """Without surface routing the soil model adds the glacier runoff to
    its total runoff (qg) with the glacier's concentration, and its tracer
    table gives the total's concentration. The tracer still in the
    flow-time zones and the storages of the runoff concentration at the end
    is in no output; it is small against the rounding of the other terms
    (the runoff of the last hours is a few hundredths of a millimetre)."""

    def test_tracer_mass_closes_from_the_precipitation_to_the_channels(self):
        concentrations = self.input_concentrations()
        steps = len(self.t("qg.stat").values)
        self.glacier = glacier_storages(self.basin, self.out, TRACERS)
        for tracer in TRACERS:
            with self.subTest(tracer=tracer):
                c = concentrations[tracer]
                outflow = dict(runoff=self.runoff_tracer(tracer + "unsat.sta", "qg.stat"))
                storage = self.stores(tracer, c, crowns=False)
                self.check(tracer, self.inflow(tracer, c), outflow, storage, steps)
                # The snow on the glacier melted: the glacier's runoff
                # storages, which start without tracer, hold some.
                self.assertGreater(storage["glacier_storages"].value, 0.0)


if __name__ == "__main__":
    main()
