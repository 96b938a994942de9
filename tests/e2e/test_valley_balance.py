"""Water balances of the valley basin, and what its month looks like.

One run of examples/valley/control.txt (the whole Richards chain) with
ruvelvzo64; every term comes from the outputs the run writes anyway.

Reservoirs (lake 1 with its cells on the middle valley floor, lake 2 behind
the dam), every step, in m3 from "reservoir_<n>.txt":

    V(t) - V(t-1) = Qin + QGW + PREC - Qout - ETR - Irrig - Abstr

(inflow from the routing, exchange with the groundwater below the lake cells,
precipitation on the lake, outflow by the operating rule, evaporation,
irrigation and abstraction), V(0) being the V0 of the routing description.
The table prints six significant digits: the balance must close to 1e-5 of
the volume plus the gross flux of the step.

Snow model, per elevation band below the glacier (bands 11 to 13, which are
statistics zones of the run), summed over the month, in mm:

    rain + snowfall - outflow - snow evaporation = snow storage at the end

(the pack starts empty; the tables print three or more decimals, so the sum
over 720 steps may be off by 720 x 0.0005 mm per table).

Whole basin, summed over the month, in mm over the basin:

    precipitation = real evapotranspiration + sublimation in the crowns
                    + discharge at the outlet
                    + change of soil water, ponds, interception and crown
                      snow, snow pack, surface storage and lake volumes

The outlet discharge is routed discharge of subbasin 1 (m3/s) times the
step over the basin area. The soil water at the start and the end is the
first and last row of the soil water table (mm) and the pond table; the
others start empty. The tolerance is the print precision of the tables
(0.0005 mm per row of the precipitation table, 720 rows) plus 1e-6 of the
precipitation.

Channels, over the month in mm over the basin: the runoff that surface
routing hands to the routing per subbasin of the soil model (qgsr.stat),
plus what groundwater and precipitation bring into the lakes, less their
evaporation, irrigation and abstraction, is the outlet discharge, the
change of both lakes (without what assimilation set) and the water left in
the channels, which is never negative and stays a small part of the runoff.

Routing only: routing_only.txt routes the total runoff per subbasin that
the run wrote (qg.stat) through the same network, with the lake and the dam
as plain reservoirs. Over the month, in m3:

    runoff of the subbasins = outlet discharge + change of both reservoirs
                              + water in the channels at the end

The channels cannot create water and hold little of a month's runoff: the
water left in them must lie between 0 and 2 % of the runoff (the outputs do
not give it exactly).

Tracers: chloride enters with the precipitation at 1.5 mg/l and starts at
2 mg/l in the soil and 5 mg/l in the groundwater; tritium at 0.2, 0 and
0.1 (and decays). Mixing cannot concentrate them, and the little water that
evaporates in a month of snow melt can at most double them: every routed
concentration and every soil concentration stays within twice the largest
source.

The explicit heat scheme (method 10) under the thin snow layers of the
layered snow pack must keep the soil temperatures within -60 to 60 deg C
(a second run).

The plausibility test prints the month's figures (per elevation band the
snow-cover days) and checks only that they are sane.
"""
import os
import re
import subprocess

from valley_e2e import Table, ValleyTest, reservoir_rows, run_program, VALLEY
from ruvel_e2e import BIN, main, mpi_environment
import valley_e2e

STEPS = valley_e2e.STEPS
DT = 3600.0
RESERVOIRS = {1: 120000.0, 2: 80000.0}   # V0 of the routing descriptions (m3)
# Steps at which data assimilation sets the level of lake 1.
ASSIMILATED = {1: {(2020, 4, 20, 12), (2020, 5, 3, 6)}, 2: set()}



class ValleyRun(valley_e2e.SharedValleyRun):
    """The run shared by the tests of this file."""
    threads = 4


class ValleyBalance(ValleyRun):
    def test_reservoirs_close_every_step(self):
        for code, v0 in RESERVOIRS.items():
            rows = reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
            self.assertEqual(len(rows), STEPS)
            before = v0
            worst = (0.0, None)
            for row in rows:
                flux = (row["Qin[m3]"] + row["QGW[m3]"] + row["PREC[m3]"] - row["Qout[m3]"]
                        - row["ETR[m3]"] - row["Irrig[m3]"] - row["Abstr[m3]"])
                gross = sum(abs(row[k]) for k in ("Qin[m3]", "QGW[m3]", "PREC[m3]", "Qout[m3]",
                                                  "ETR[m3]", "Irrig[m3]", "Abstr[m3]"))
                error = row["V[m3]"] - before - flux
                allowed = 1e-5 * (row["V[m3]"] + gross) + 0.01
                date = tuple(int(row[k]) for k in ("YY", "MM", "DD", "HH"))
                if date in ASSIMILATED[code]:
                    error = 0.0
                if abs(error) / allowed > worst[0]:
                    worst = (abs(error) / allowed, (row["YY"], row["MM"], row["DD"], row["HH"],
                                                    error, allowed))
                before = row["V[m3]"]
            with self.subTest(reservoir=code):
                self.assertLessEqual(worst[0], 1.0, worst)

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
        # A cold start: the pack starts empty.
        self.assertRegex(control, r"(?m)^0 +# readgrid forr storage grids for")
        rain, snowfall = self.t("snow_rain.stat"), self.t("snow_snowfall.stat")
        outflow, storage = self.t("snow_outflow.stat"), self.t("snow_storage.stat")
        evaporation = self.t("evsnow.stat")
        for band in ("11", "12", "13"):
            with self.subTest(band=band):
                terms = dict(rain=sum(rain.column(band)), snowfall=sum(snowfall.column(band)),
                             outflow=sum(outflow.column(band)),
                             evaporation=sum(evaporation.column(band)),
                             storage_start=0.0, storage_end=storage.column(band)[-1])
                self.assertGreater(terms["snowfall"], 5.0, terms)
                residual = (terms["rain"] + terms["snowfall"] - terms["outflow"]
                            - terms["evaporation"]
                            - (terms["storage_end"] - terms["storage_start"]))
                self.assertLess(abs(residual), 4 * STEPS * 0.0005, terms)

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
        with open(os.path.join(VALLEY, "input", "grids", "subbasins.asc")) as f:
            lines = f.read().splitlines()
        cell = float(lines[4].split()[1])
        area = cell * cell * sum(1 for line in lines[6:] for v in line.split() if v != "-9999")
        routed = Table(os.path.join(self.out, "Qrouted.stat"))
        lakes = 0.0
        for code, v0 in RESERVOIRS.items():
            rows = reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
            lakes += (rows[-1]["V[m3]"] - v0) / area * 1000.0
        soil, pond = self.t("sb2.stat").total, self.t("pond.stat").total
        terms = dict(
            precipitation=sum(self.t("precipitation.stat").total),
            evapotranspiration=sum(self.t("etr.stat").total),
            sublimation=sum(self.t("canopy_snow_sublim.stat").total),
            outlet=sum(routed.column(1)) * DT / area * 1000.0,
            soil=soil[-1] - soil[0],
            pond=pond[-1] - pond[0],
            interception=self.t("intercep_storage.stat").total[-1],
            crown_snow=self.t("canopy_snow_load.stat").total[-1],
            snow=self.t("snow_storage.stat").total[-1],
            surface=self.t("srstorage.stat").total[-1],
            lakes=lakes)
        print("\nbasin balance (mm): %s" % {k: round(v, 3) for k, v in terms.items()})
        self.assertGreater(terms["precipitation"], 100, terms)
        residual = terms["precipitation"] - sum(v for k, v in terms.items() if k != "precipitation")
        self.assertLess(abs(residual), STEPS * 0.0005 + 1e-6 * terms["precipitation"], terms)


    def test_channels_hand_on_the_runoff_of_surface_routing(self):
        # Surface routing concentrates the runoff per subbasin of the soil
        # model and hands it to the channel routing; the channels and the two
        # reservoirs can neither create water nor hold much of a month's
        # runoff. In mm over the basin, summed over the month:
        #   runoff (qgsr.stat) + groundwater, precipitation into the lakes
        #   - their evaporation, irrigation and abstraction
        #   = outlet + change of both lakes - what assimilation set
        #     + water left in the channels
        # The channels cannot create water: what is left in them is not
        # negative. It stays a small part of the runoff (the lakes' own
        # closure is checked step by step above).
        with open(os.path.join(VALLEY, "input", "grids", "subbasins.asc")) as f:
            lines = f.read().splitlines()
        cell = float(lines[4].split()[1])
        area = cell * cell * sum(1 for line in lines[6:] for v in line.split() if v != "-9999")
        mm = lambda m3: m3 / area * 1000.0
        runoff = sum(self.t("qgsr.stat").total)
        outlet = mm(sum(self.t("Qrouted.stat").column(1)) * DT)
        lakes = assimilated = exchange = 0.0
        for code, v0 in RESERVOIRS.items():
            rows = reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
            lakes += mm(rows[-1]["V[m3]"] - v0)
            before = v0
            for row in rows:
                flux = (row["QGW[m3]"] + row["PREC[m3]"] - row["ETR[m3]"] - row["Irrig[m3]"]
                        - row["Abstr[m3]"])
                exchange += mm(flux)
                date = tuple(int(row[k]) for k in ("YY", "MM", "DD", "HH"))
                if date in ASSIMILATED[code]:
                    assimilated += mm(row["V[m3]"] - before - flux - row["Qin[m3]"]
                                      + row["Qout[m3]"])
                before = row["V[m3]"]
        channels = runoff + exchange - outlet - (lakes - assimilated)
        terms = dict(runoff=runoff, lakes_exchange=exchange, outlet=outlet, lakes=lakes,
                     assimilated=assimilated, channels=channels)
        print("\nchannel balance (mm): %s" % {k: round(v, 3) for k, v in terms.items()})
        self.assertGreater(runoff, 10.0, terms)
        self.assertGreaterEqual(channels, -1e-6 * runoff, terms)
        self.assertLessEqual(channels, 0.1 * runoff, terms)

    def test_routing_only_run_keeps_the_runoff(self):
        basin = os.path.dirname(os.path.dirname(self.out))
        proc = subprocess.run([os.path.join(BIN, "ruvelvzo64"), "-mode:routing", "routing_only.txt"],
                              cwd=basin, env=mpi_environment(), capture_output=True, text=True,
                              timeout=600, errors="replace")
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:])
        with open(os.path.join(VALLEY, "input", "grids", "subbasins.asc")) as f:
            lines = f.read().splitlines()
        cell = float(lines[4].split()[1])
        area = cell * cell * sum(1 for line in lines[6:] for v in line.split() if v != "-9999")
        runoff = self.t("qg.stat")
        inflow = sum(sum(v * w for v, w in zip(row, runoff.weights)) for row in runoff.values)
        inflow *= area / 1000.0
        outlet = sum(self.t("Qrouted_only.stat").column(1)) * DT
        stored = 0.0
        for code, v0 in RESERVOIRS.items():
            rows = reservoir_rows(os.path.join(self.out, "reservoir_%d_routing_only.txt" % code))
            stored += rows[-1]["V[m3]"] - v0
        channels = inflow - outlet - stored
        terms = dict(inflow=inflow, outlet=outlet, reservoirs=stored, channels=channels)
        self.assertGreater(inflow, 1e6, terms)
        self.assertGreaterEqual(channels, -1e-5 * inflow, terms)
        self.assertLessEqual(channels, 0.02 * inflow, terms)

    def test_tracer_concentrations_stay_within_their_sources(self):
        for name, bound in (("chlrouti.sta", 2 * 5.0), ("chlunsat.sta", 2 * 5.0),
                            ("trirouti.sta", 2 * 0.2), ("triunsat.sta", 2 * 0.2)):
            with self.subTest(table=name):
                table = self.t(name)
                values = [v for row in table.values for v in row] + table.total
                self.assertGreater(max(values), 0.0, name)
                self.assertGreaterEqual(min(values), 0.0, name)
                self.assertLessEqual(max(values), bound, name)


class ValleyExplicitHeat(ValleyTest):
    def test_explicit_heat_scheme_stays_bounded_under_the_snow_layers(self):
        def explicit(text):
            text, n = re.subn(r"(?m)^11( +# method of heat transfer modelling)", r"10\1", text)
            self.assertEqual(n, 1)
            return text
        basin = self.valley("explicit", edit=explicit)
        out = self.run_valley(basin, "ruvelvzo64", threads=4)
        with open(os.path.join(out, "soiltemp.stack")) as f:
            lines = f.read().splitlines()
        levels = int(float(lines[11].split()[1]))
        self.assertEqual(levels, 10)
        values = [float(v) for v in lines[12:] if v.strip() and float(v) != -9999]
        self.assertTrue(values)
        self.assertGreaterEqual(min(values), -60.0)
        self.assertLessEqual(max(values), 60.0)


class ValleyPlausibility(ValleyRun):
    def test_figures_of_the_month(self):
        p = sum(self.t("precipitation.stat").total)
        etr = sum(self.t("etr.stat").total)
        qg = sum(self.t("qg.stat").total)
        soil = self.t("sb2.stat").total
        snow = self.t("snow_storage.stat")
        routed = Table(os.path.join(self.out, "Qrouted.stat"))
        outlet = routed.column(1)
        peak = max(outlet)
        when = routed.dates[outlet.index(peak)]
        print("\nvalley, 10 April to 9 May 2020 (basin means):")
        print("  precipitation %.1f mm, real evapotranspiration %.1f mm, runoff %.1f mm"
              % (p, etr, qg))
        print("  change of soil water %.1f mm, snow pack at the end %.1f mm"
              % (soil[-1] - soil[0], snow.total[-1]))
        for band in snow.codes:
            # Days whose end finds more than 1 mm of snow on the band.
            ends = [v for d, v in zip(snow.dates, snow.column(band)) if d[3] == 24]
            print("  band %s: %d snow-cover days, snow at the end %.1f mm"
                  % (band, sum(1 for v in ends if v > 1.0), snow.column(band)[-1]))
        print("  peak discharge at the outlet %.2f m3/s on %d-%02d-%02d %02d:00" % ((peak,) + when))
        self.assertGreater(p, 100)
        self.assertGreaterEqual(etr, 0)
        self.assertGreater(peak, 0)
        # The thunderstorm of 2 May makes the peak.
        self.assertEqual(when[:3], (2020, 5, 2))
        # Snow stays longest high up.
        self.assertGreater(snow.column("15")[-1], snow.column("11")[-1])


if __name__ == "__main__":
    main()
