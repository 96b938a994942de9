"""Tracer mass balances of the valley basin.

One run of examples/valley/control.txt with ruvelvzo64, changed so that
every tracer term is in an output the run writes anyway:
  - the groundwater model, the irrigation, the lake cells and the
    assimilation of lake levels are off: the aquifers' tracer storage, the
    tracer that irrigation brings from the channels and the lakes'
    exchange with the channels are in no output that closes;
  - both tracers start at 0 in the soil and below its water table, so that
    the run starts with no tracer anywhere (the start state of the soil's
    stacks is written nowhere);
  - the interception runs without the snow canopy (method 11 in place of
    21, still before the snow model): the snow the crowns hold is no tracer
    storage of the interception model, so the crowns' share of the
    precipitation's tracer would leave the balance unbooked.
Both tracers do not evaporate (the soil, snow, interception and silting-up
stores hold them as amounts, mm times concentration). Chloride enters with
the precipitation at 1.5 mg/l, tritium at 0.2 and decays (half-life 4500
days).

For each tracer, in mm times its concentration unit over the basin (the
mean over the basin's cells), over the whole month:

    input with the precipitation on the ice-free cells
      = what leaves with the runoff handed to the channels
        + the amount stored at the end in the interception, the snow pack,
          the soil (every level of its stack, the ponds included), the
          surface water of surface routing and the runoff in transit to the
          channels (the silting-up model keeps no water of its own at the
          end: its storage concentrations are surface routing's)
        + decay (tritium)

The glacier cells keep no tracer and hand none on: their outflow carries
the precipitation's concentration out of the snow model, but the soil model
clears its fully glacierized cells (no input taken, no direct runoff for
surface routing), so that water and its tracer join neither the soil nor
surface routing, with or without surface routing. The input concentration
is uniform (the grids' default values), so the input is the concentration
times the precipitation sum grid on the ice-free cells. The runoff's tracer is
surface routing's total-runoff concentration per subbasin (its tracer
table) times the direct runoff, interflow and baseflow it hands on (qdsr,
qisr, qbsr), summed over the steps. The stores at the end are the grids and
the soil stack that the modules write at the end of the run (six
significant digits). The water in transit in the direct-runoff storage
(from its outflow and recession constant) holds the concentration of its
outflow, which is the total-runoff concentration of the last step while
the baseflow and interflow of that step are 0; the surface water of surface
routing at the end is known per subbasin only (srstorage.stat), its
concentration per cell: its tracer lies between 0 and the largest
concentration times the water and is booked as the middle of that range.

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
chloride).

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
from valley_e2e import read_grid
import test_valley_module_balance as modules
from test_valley_module_balance import Term, print_bound

TRACERS = ("chl", "tri")


def edit(text):
    for section in ("groundwater_flow", "irrigation", "lake_model", "data_assimilation"):
        text = valley_e2e.switch(text, section, 0)
    text, n = re.subn(r"(?m)^((?:Chloride|Tritium) .*)soilini = \S+ gwini = \S+",
                      r"\1soilini = 0 gwini = 0", text)
    assert n == 2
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

    def soil_stores(self, tracer, cells):
        """The tracer the interception, the snow pack and the soil hold at
        the end (every level of the soil's stack, the ponds included)."""
        storage = {}
        for name, file in (("interception", "inter.asc"), ("snow", "snow_.asc")):
            storage[name] = Term.given(*self.grid_mean(tracer + file, cells))
        levels = stack_values(os.path.join(self.out, tracer + "unsat.asc"))
        kept = [v for v in levels if v != -9999]
        storage["soil"] = Term.given(sum(kept) / len(cells),
                                     sum(half_unit(v) for v in kept) / len(cells))
        return storage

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


class TracerMassBalance(ValleyTracerRun, TracerTerms):
    def runoff_tracer(self, tracer):
        """What leaves with the runoff that surface routing hands on, and the
        water and tracer in transit in its direct-runoff storage at the end,
        as Terms (mm times concentration over the basin)."""
        conc = self.t(tracer + "Surfa.sta")
        flows = [self.t(n) for n in ("qdsr.stat", "qisr.stat", "qbsr.stat")]
        for table in flows:
            self.assertEqual(table.codes, conc.codes)
        value = bound = 0.0
        for k, row in enumerate(conc.values):
            for j, (w, c) in enumerate(zip(conc.weights, row)):
                q = sum(t.values[k][j] for t in flows)
                value += w * c * q
                bound += w * (c * sum(print_bound(t, 1) for t in flows) + q * half_unit(c))
        # In transit: the direct-runoff storage holds q a / (1 - a) with the
        # concentration of its outflow, the total-runoff concentration of the
        # last step while that step has no baseflow and no interflow.
        for name in ("qisr.stat", "qbsr.stat"):
            self.assertEqual(self.t(name).values[-1], [0.0] * len(conc.codes), name)
        a = math.exp(-1.0 / modules.recession_constant(self.control(), "kelsqd"))
        factor = a / (1 - a)
        direct = flows[0]
        transit = factor * sum(w * q * c for w, q, c in zip(conc.weights, direct.values[-1],
                                                           conc.values[-1]))
        transit_bound = factor * sum(w * (c * print_bound(direct, 1) + q * half_unit(c))
                                     for w, q, c in zip(conc.weights, direct.values[-1],
                                                        conc.values[-1]))
        return Term.given(value, bound), Term.given(transit, transit_bound)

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

    def terms(self, tracer, concentration):
        cells, glacier = self.cells()
        rain, rain_rounding = self.grid_mean("precipitation.sum", cells, set(cells) - glacier)
        inflow = dict(precipitation=Term.given(concentration * rain,
                                               concentration * rain_rounding))
        runoff, transit = self.runoff_tracer(tracer)
        outflow = dict(runoff=runoff)
        storage = dict(in_transit=transit,
                       surface_water=self.surface_water_tracer(tracer, cells),
                       **self.soil_stores(tracer, cells))
        return inflow, outflow, storage

    def test_tracer_mass_closes_from_the_precipitation_to_the_channels(self):
        concentrations = self.input_concentrations()
        steps = len(self.t("qdsr.stat").values)
        for tracer in TRACERS:
            with self.subTest(tracer=tracer):
                inflow, outflow, storage = self.terms(tracer, concentrations[tracer])
                terms = {**inflow, **outflow, **storage}
                residual = (sum(t.value for t in inflow.values())
                            - sum(t.value for t in outflow.values())
                            - sum(t.value for t in storage.values()))
                bound = sum(t.bound for t in terms.values())
                decayed = self.decay_limit(tracer, steps, outflow["runoff"].value
                                           + sum(t.value for t in storage.values()))
                shown = {k: round(t.value, 4) for k, t in terms.items()}
                print("\n%s: residual %.5f (bound %.5f, decay up to %.5f): %s"
                      % (tracer, residual, bound, decayed, shown))
                self.assertGreater(inflow["precipitation"].value, 50.0)
                self.assertGreater(outflow["runoff"].value, 0.1 * inflow["precipitation"].value)
                self.assertGreater(storage["soil"].value, 0.0)
                self.assertGreater(storage["snow"].value, 0.0)
                # No tracer is created: what leaves and what is stored never
                # exceeds what entered, to the rounding bound.
                self.assertGreater(residual, -bound, (tracer, shown))
                # No tracer goes missing beyond its decay.
                self.assertLess(residual, decayed + bound,
                                (tracer, shown))


def edit_without_surface_routing(text):
    return valley_e2e.switch(edit(text), "SurfaceRoutingModel", 0)


class ValleyTracerRunWithoutSurfaceRouting(valley_e2e.SharedValleyRun):
    """The same run with surface routing off: the soil model concentrates
    the runoff itself (flow-time zones and the two linear storages)."""
    threads = 4
    prefix = "ruvel-e2e-valley-tracers-nosr-"
    edit = staticmethod(edit_without_surface_routing)


class TracerMassBalanceWithoutSurfaceRouting(ValleyTracerRunWithoutSurfaceRouting, TracerTerms):
    """Without surface routing the glacier cells' outflow joins the total
    runoff as glacier runoff, which carries no tracer of the soil model:
    the input is the precipitation on the ice-free cells. The runoff's
    tracer is the soil's total-runoff concentration per subbasin (its
    tracer table) times the direct runoff, interflow and baseflow of its
    tables (qd, qi, qb). The tracer still in the flow-time zones and the
    storages at the end is in no output; it is small against the rounding
    of the other terms (the runoff of the last hours is a few hundredths of
    a millimetre)."""

    def soil_runoff_tracer(self, tracer):
        conc = self.t(tracer + "unsat.sta")
        flows = [self.t(n) for n in ("qd.stat", "qi.stat", "qb.stat")]
        for table in flows:
            self.assertEqual(table.codes, conc.codes)
        value = bound = 0.0
        for k, row in enumerate(conc.values):
            for j, (w, c) in enumerate(zip(conc.weights, row)):
                q = sum(t.values[k][j] for t in flows)
                value += w * c * q
                bound += w * (c * sum(print_bound(t, 1) for t in flows) + q * half_unit(c))
        return Term.given(value, bound)

    def test_tracer_mass_closes_from_the_precipitation_to_the_channels(self):
        concentrations = self.input_concentrations()
        steps = len(self.t("qd.stat").values)
        cells, glacier = self.cells()
        rain, rain_rounding = self.grid_mean("precipitation.sum", cells, set(cells) - glacier)
        for tracer in TRACERS:
            with self.subTest(tracer=tracer):
                c = concentrations[tracer]
                inflow = Term.given(c * rain, c * rain_rounding)
                runoff = self.soil_runoff_tracer(tracer)
                storage = self.soil_stores(tracer, cells)
                residual = (inflow.value - runoff.value
                            - sum(t.value for t in storage.values()))
                bound = (inflow.bound + runoff.bound
                         + sum(t.bound for t in storage.values()))
                decayed = self.decay_limit(tracer, steps, runoff.value
                                           + sum(t.value for t in storage.values()))
                shown = {"precipitation": round(inflow.value, 4),
                         "runoff": round(runoff.value, 4),
                         **{k: round(t.value, 4) for k, t in storage.items()}}
                print("\n%s without surface routing: residual %.5f (bound %.5f, decay up to %.5f): %s"
                      % (tracer, residual, bound, decayed, shown))
                self.assertGreater(runoff.value, 0.1 * inflow.value)
                self.assertGreater(storage["snow"].value, 0.0)
                # Melt water the soil's layered snow pack took with the
                # snow cover's tracer while the cover kept it made about a
                # sixth of the chloride twice.
                self.assertGreater(residual, -bound, (tracer, shown))
                self.assertLess(residual, decayed + bound, (tracer, shown))


if __name__ == "__main__":
    main()
