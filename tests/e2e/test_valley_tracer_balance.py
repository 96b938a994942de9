"""Tracer mass balances of the valley basin.

One run of examples/valley/control.txt with ruvelvzo64, changed so that
every tracer term is in an output the run writes anyway:
  - the groundwater model, the irrigation, the lake cells and the
    assimilation of lake levels are off: the aquifers' tracer storage, the
    tracer that irrigation brings from the channels and the lakes'
    exchange with the channels are in no output that closes;
  - both tracers start at 0 in the soil and below its water table, so that
    the run starts with tracer only in the winter's snow pack, whose tracer
    grids make_grids.py writes (the start state of the soil's stacks is
    written nowhere).
The glacier cells take part. The run with surface routing has the
interception without the snow canopy (method 11 in place of 21, still before
the snow model), so that the glacier melts (below the crowns' weather grids
the glacier cells keep no air temperature of their own); the run without
surface routing has the example's snow canopy, whose crowns hold tracer. Both tracers do not
evaporate (the soil, snow, interception, crown and silting-up stores hold
them as amounts, mm times concentration). Chloride enters with the
precipitation at 1.5 mg/l, tritium at 0.2 and decays (half-life 4500
days).

For each tracer, in mm times its concentration unit over the basin (the
mean over the basin's cells), over the whole month:

    input with the precipitation on every cell, glacier cells included,
      + what the glacier's own ice and firn give as they melt
      + the winter's snow pack at the start (make_grids.py: the snow
        model's tracer grids and the snow on the glacier part)
      = what leaves with the total runoff handed to the channels (glacier
        runoff included)
        + the amount stored at the end in the interception, the snow held
          in the crowns, the snow pack, the soil (every level of its
          stack, the ponds included), the surface water of surface routing
          and the runoff in transit to the channels, the glacier's runoff
          storages and the snow on the glacier part of the glacier cells
        + decay (tritium)

The glacier water carries the tracer its cells received: what melts on the
glacier part of a cell (its snow, rain, firn and ice) leaves it with the
input concentration of that step and enters the glacier's runoff storages
with it, which keep the tracer beside their water (the storage file's
"[snow_model]" section holds both, to full precision). The snow on the
glacier part keeps no tracer store: its water leaves with the input
concentration of the step it melts in, so with the uniform input
concentration of this run it holds the concentration times its water (the
grid "snow_total_onGlacier.asc" at the end); melting glacier ice and firn
likewise give the input concentration times their melt. The input
concentration is uniform (the grids' default values), so the input is the
concentration times the precipitation sum grid. The runoff's tracer is the
total-runoff concentration per subbasin (surface routing's tracer table)
times the total runoff it hands on (qgsr: direct runoff, interflow,
baseflow and glacier runoff), summed over the steps. The stores at the end
are the grids and the soil stack that the modules write at the end of the
run (six significant digits). The water in transit in the direct-runoff
storage (from its outflow and recession constant) holds the concentration
of its outflow: the last step has no baseflow and no interflow, so that
outflow's tracer is the total's less the glacier runoff's (its
concentration from the storage file); the surface water of surface routing
at the end is known per subbasin only (srstorage.stat), its concentration
per cell: its tracer lies between 0 and the largest concentration times
the water and is booked as the middle of that range.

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
dropped the tracer it caught).

The bound is the rounding of the printed digits of every term: half a unit
of the last digit per row summed (tables with fixed decimals), per value
(six significant digits), summed with the weights the terms have. No
module's own outflow concentration is written (the snow pack's, the
interception's, the soil's towards surface routing), so the modules cannot
be closed one by one; the chain is closed from the precipitation to the
channels.
"""
import math
import os
import re

from ruvel_e2e import main
import valley_e2e
from valley_e2e import ice_firn_setting, read_grid, stored_glacier_water, subbasin_glacier_cells
import test_valley_module_balance as modules
from test_valley_module_balance import GLACIER_STORAGES, Term, print_bound

TRACERS = ("chl", "tri")


def edit(text):
    for section in ("groundwater_flow", "irrigation", "lake_model", "data_assimilation"):
        text = valley_e2e.switch(text, section, 0)
    text, n = re.subn(r"(?m)^((?:Chloride|Tritium) .*)soilini = \S+ gwini = \S+",
                      r"\1soilini = 0 gwini = 0", text)
    assert n == 2
    # The interception without the snow canopy (method 11 in place of 21,
    # still before the snow model).
    text, n = re.subn(r"(?m)^21( +# method for: 1, 2 after the snow model)", r"11\1", text)
    assert n == 1
    return text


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


class TracerTerms:
    """Terms shared by the balances with and without surface routing."""

    def control(self):
        with open(os.path.join(self.basin, "control.txt")) as f:
            return f.read()

    def input_concentrations(self):
        """The tracers' concentrations in the precipitation: the default
        values of their input grids, which the valley does not read."""
        control = self.control()
        values = {}
        for k, tracer in enumerate(TRACERS, 1):
            line = re.search(r"(?m)^tracer%d_input\.asc .*" % k, control).group(0)
            self.assertIn("readcode = 0", line)
            values[tracer] = float(re.search(r"defaultValue = (\S+)", line).group(1))
        return values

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
        the glacier's own ice and firn (the glacier tables of firn and ice
        melt: their firn column holds the snow melt on firn as well, which
        the snow on the glacier's balance books, so the ice and firn of the
        glacier body come from the melt grids' sums)."""
        cells, glacier = self.cells()
        rain, rounding = self.grid_mean("precipitation.sum", cells)
        terms = dict(precipitation=Term.given(concentration * rain, concentration * rounding))
        for name in ("glacier_firnmelt.sum", "glacier_icemelt.sum"):
            melt, bound = self.grid_mean(name, cells, glacier)
            terms[name.split(".")[0]] = Term.given(concentration * melt, concentration * bound)
        # The winter's pack at the start (make_grids.py): the snow model's
        # tracer store of every cell, and the snow on the glacier part,
        # which holds the input concentration times its water.
        grids = os.path.join(self.basin, "input", "grids")
        start, _ = read_grid(os.path.join(grids, tracer + "snow_.asc"))
        terms["snow_at_start"] = Term.given(sum(start[r][c] for r, c in cells) / len(cells), 0.0)
        pack, _ = read_grid(os.path.join(grids, "snow_total_onGlacier.asc"))
        terms["glacier_snow_at_start"] = Term.given(
            concentration * sum(pack[r][c] for r, c in glacier) / len(cells), 0.0)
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
        pack, bound = self.grid_mean("snow_total_onGlacier.asc", cells, glacier)
        storage["glacier_snow"] = Term.given(concentration * pack, concentration * bound)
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
        in the last step is the total's less the glacier runoff's (that
        step has next to no baseflow and interflow: under a hundredth of
        its runoff)."""
        conc, total = self.t(tracer + "Surfa.sta"), self.t("qgsr.stat")
        glacier = self.t(modules.GLACIER_RUNOFF)
        for name in ("qisr.stat", "qbsr.stat"):
            self.assertLess(sum(self.t(name).values[-1]), 1e-2 * sum(total.values[-1]), name)
        c_glacier = self.glacier_runoff_concentration(tracer)
        a = math.exp(-1.0 / modules.recession_constant(self.control(), "kelsqd"))
        factor = a / (1 - a)
        value = bound = 0.0
        for code, w, c, q in zip(conc.codes, conc.weights, conc.values[-1], total.values[-1]):
            g = glacier.column(code)[-1] if code in c_glacier else 0.0
            cg = c_glacier.get(code, 0.0)
            value += w * (c * q - cg * g)
            bound += w * (c * print_bound(total, 1) + q * half_unit(c)
                          + cg * print_bound(glacier, 1))
        return Term.given(factor * value, factor * bound)

    def surface_water_tracer(self, tracer, cells):
        """The tracer of surface routing's water at the end: its water per
        subbasin times a concentration between 0 and the largest of the
        module's concentration grid, booked as the middle of that range."""
        grid, _ = read_grid(os.path.join(self.out, tracer + "Surfa.asc"))
        largest = max(grid[r][c] for r, c in cells)
        water = self.t("srstorage.stat")
        held = sum(w * v for w, v in zip(water.weights, water.values[-1]))
        upper = largest * (held + print_bound(water, 1))
        return Term.given(upper / 2, upper / 2)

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
                               **self.stores(tracer, c, crowns=False))
                self.check(tracer, self.inflow(tracer, c), outflow, storage, steps)
                # The glacier melted: its runoff storages hold tracer.
                self.assertGreater(storage["glacier_storages"].value, 0.0)


def edit_without_surface_routing(text):
    """Surface routing off; the example's interception with the snow canopy
    before the snow model."""
    for section in ("groundwater_flow", "irrigation", "lake_model", "data_assimilation"):
        text = valley_e2e.switch(text, section, 0)
    text, n = re.subn(r"(?m)^((?:Chloride|Tritium) .*)soilini = \S+ gwini = \S+",
                      r"\1soilini = 0 gwini = 0", text)
    assert n == 2
    assert re.search(r"(?m)^21( +# method for: 1, 2 after the snow model)", text)
    return valley_e2e.switch(text, "SurfaceRoutingModel", 0)


class ValleyTracerRunWithoutSurfaceRouting(valley_e2e.SharedValleyRun):
    """The same run with surface routing off: the soil model concentrates
    the runoff itself (flow-time zones and the two linear storages)."""
    threads = 4
    prefix = "ruvel-e2e-valley-tracers-nosr-"
    edit = staticmethod(edit_without_surface_routing)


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
                self.check(tracer, self.inflow(tracer, c), outflow,
                           self.stores(tracer, c, crowns=True), steps)
                # The crowns caught snow and let it down: their tracer store
                # took part.
                self.assertGreater(sum(self.t("canopy_snow_unload.stat").total), 1.0)


if __name__ == "__main__":
    main()
