"""The water balance of the example basin closes.

Over the 72 hourly steps, as basin means in mm:

    precipitation = evapotranspiration + runoff + change of storage

with the storage of the soil columns, the ponds, the interception and the
runoff on its way to the outlet (the flow-time zones and the two linear
storages of every subbasin). The run's own outputs give every term:

- precipitation, evapotranspiration (transpiration, interception and soil
  evaporation) and runoff (Qg: direct runoff, interflow and baseflow leaving
  the linear storages) are the basin columns of their statistics tables;
- the soil water at the start and at the end are the "mean soil water
  content ... at model-start" and "... at model-end" lines of modell_0.log
  (m, six decimals); the interception storage and the ponds at the end are
  the last rows of their tables, both start empty;
- the runoff in transit at the end is in the soil model's section of the
  storage content files "storage_richards.txt_<process>": the runoff of the
  flow-time zones 2 and further (zone 1 has reached the outlet in the last
  step), summed over the processes and divided by the subbasin's weight (the
  weight of zone 1 on process 0), and the content of each linear storage,
  which in the storage's discrete form Q' = I (1 - a) + Q a with
  a = exp(-dt/k) holds S = Q a / (1 - a) exactly (S' - S = I - Q').

Tolerance: the precipitation table prints three decimals per step, so its
sum over 72 steps may be off by up to 72 x 0.0005 = 0.036 mm; the other
tables print five or six decimals and the log lines six decimals of metres
(0.0005 mm). The balance must close within 0.04 mm, about 0.2 % of the
precipitation of the run.

The example runs once with the snow model off and once as it stands, with
snow (method 2) and the snow canopy of the interception (method 21). Two
more runs of the example as it stands hold water paths the example leaves
out: macropores in the four soil types (the storm of the run opens them),
and the soil temperatures of the cold variant's heat transfer with the
explicit scheme (method 10), under which some soil water freezes. With
snow on, the balance also holds the snow pack at the end (it starts
without snow), the snow held in the crowns at the end and the snow the
crowns sublimate; the pack's own evaporation is part of the real
evapotranspiration table. The example has no glacier.

The irrigation variant with every rule taking groundwater moves water
inside the basin: the pumped water comes from the saturated zone of the
soil columns (first the baseflow the aquifer would give the rivers, then its
storage), so precipitation without the irrigation stays the only input and
the baseflow table never falls below 0. Under the groundwater flow model
(the re-infiltration variant's aquifer) the same rules pump from that
model's aquifer, whose heads the soil columns follow.

With re-infiltration the shallow channels of the river-exchange variant lie
on every river cell and the saturated zone of the soil columns flows
laterally (one aquifer layer without fixed heads, so its water is the
columns' own): the river water that infiltrates into the soil ("gwin.stat")
is an input besides the precipitation, and the exfiltration into the rivers
is the baseflow part of the runoff. It runs ruvelvzo64 and ruvelmpi64 on 3
processes, whose strips split the river links.

Runs ruvelvzo64 and ruvelmpi64 on 3 processes.
"""
import concurrent.futures
import glob
import math
import os
import re

from ruvel_e2e import EXAMPLE, WorkDirTest, cold_start, main, run

OUTPUT = os.path.join("output", "upper_valley")
STEP_MINUTES = 60
TOLERANCE_MM = 0.04


def without_snow(text):
    # The snow canopy of the interception (methods 21 and above) hands the
    # snow it unloads to the snow model: without it the interception runs
    # method 2.
    text = re.sub(r"(\[interception_model\]\n1 .*\n\$step .*\n)[23]\d ", r"\g<1>2 ", text)
    return re.sub(r"(\[snow_model\]\n)1", r"\g<1>0", text)


def basin_column(path):
    """The basin mean column (tot_average) of every row of a table."""
    with open(path) as f:
        lines = f.read().splitlines()
    return [float(line.split("\t")[-1]) for line in lines[3:] if line.strip()]


MACROPORES = "PMacroThresh = 1; MacroCapacity = 20; CapacityRedu = 0.5; MacroDepth = 0.5; }"


def with_macropores(text):
    """Macropores in every soil type, their infiltration as a table."""
    head, rest = text.split("[soil_table]", 1)
    table, tail = rest.split("[standard_grids]", 1)
    table = re.sub(r";\s*}", "; " + MACROPORES, table)
    text = head + "[soil_table]" + table + "[standard_grids]" + tail
    return re.sub(r"(?m)^macro\.stat 0 ", "macro.stat 2001 ", text)


def with_explicit_heat(text):
    """The heat transfer of the cold variant, with the explicit scheme."""
    with open(os.path.join(EXAMPLE, "control_cold.txt")) as f:
        cold = f.read()
    start = cold.index("[heat_transfer]")
    section = cold[start:cold.index("\n\n", start)]
    section = re.sub(r"(\[heat_transfer\]\n1 .*\n)11 ", r"\g<1>10 ", section)
    assert "\n10 " in section
    # Started cold: the settled state of the example holds no soil
    # temperatures.
    return cold_start(text).rstrip("\n") + "\n\n" + section + "\n"


def with_groundwater_irrigation(text):
    """The irrigation variant with every rule taking groundwater: the water
    moves inside the basin, from the saturated zone to the surface, so the
    precipitation (without irrigation) still is the only input."""
    with open(os.path.join(EXAMPLE, "control_irrigation.txt")) as f:
        variant = f.read()
    start = variant.index("\n[irrigation_table]")
    end = variant.index("\n\n", start)
    table = re.sub(r"(?m)^(\d \w+ +\d) 2 ", r"\1 1 ", variant[start:end])
    assert len(re.findall(r"(?m)^\d \w+ +\d 1 ", table)) == 5, table
    return variant[:start] + table + variant[end:]


REINFILTRATION_GRIDS = """river_depth_shallow.asc  river_depth  0
river_width.asc  river_width  0
kolmation.asc  kolmation  0
gwb1.asc       aquifer_thickness_1   fillcode = 0  readcode = 0  defaultValue = 2
gwkx1.asc      gw_k_x_1              fillcode = 0  readcode = 0  defaultValue = 1e-4
gwky1.asc      gw_k_y_1              fillcode = 0  readcode = 0  defaultValue = 1e-4
gws1.asc       gw_storage_coeff_1    fillcode = 0  readcode = 0  defaultValue = 0.15
gwfixh1.asc    gw_boundary_fix_h_1   fillcode = 0  readcode = 0  defaultValue = -9999
gwfixq1.asc    gw_boundary_fix_q_1   fillcode = 0  readcode = 0  defaultValue = -9999
"""

REINFILTRATION_SECTION = """
# Lateral flow in the saturated zone of the soil columns: one aquifer layer
# without fixed heads or fluxes, so that its water stays in the columns.
[groundwater_flow]
1           # switch: on
$step       # time step in minutes
1           # method: relaxation
200         # maxiter
0.0001      # maxerror_allowed (m)
1.0         # alpha
1.5         # sor-parameter
0           # grid read parameter
1           # number of layers
0 0         # control_row/column
gw_control_point.txt
0           # use ponded water: no
gw_heads_1.asc
0
gw_flow_x_1.asc
0
gw_flow_y_1.asc
0
gw_balance_1.asc
0
"""


def with_reinfiltration(text):
    """The rivers exchange water with the soil: the shallow channels of the
    river-exchange variant on every river cell, the soil's surface water
    interaction 2 (in link order; it carries no tracers) and lateral flow in
    the saturated zone, which the exchange needs. Started cold, with the
    table near the surface, so that the soil also gives water to the rivers."""
    text = cold_start(text)
    m = re.search(r"\[standard_grids\]\n(\d+)\n", text)
    count = int(m.group(1)) + REINFILTRATION_GRIDS.count("\n")
    text = text[:m.start()] + "[standard_grids]\n%d\n" % count + REINFILTRATION_GRIDS + text[m.end():]
    text = re.sub(r"(?m)^0( +#  surface water interaction)", r"2\1", text)
    text = re.sub(r"(?m)^2( +# number of tracers)", r"0\1", text)
    for table in ("gwin", "gwex"):
        text = re.sub(r"(?m)^%s\.stat 0" % table, "%s.stat 2001" % table, text)
    return text.rstrip("\n") + "\n" + REINFILTRATION_SECTION


def soil_water(log, when):
    m = re.search(r"mean soil water content for unglacierized or only partly unglacierized "
                  r"cells at model-%s: ([-\d.]+) m\^3/m\^2" % when, log)
    return 1000 * float(m.group(1))


def recession_constants(control):
    """kelsqd and kelsqi (h) of the first subbasin of "[unsatzon_model]"."""
    section = control.split("[unsatzon_model]", 1)[1]
    kd = re.search(r"(?m)^([\d.]+) +[\d.]+ +# kelsqd", section).group(1)
    ki = re.search(r"(?m)^([\d.]+) +[\d.]+ +# kelsqi", section).group(1)
    return float(kd), float(ki)


def transit(files, kelsqd_h, kelsqi_h):
    """Runoff in transit per subbasin code (mm over the subbasin) from the
    soil sections of the storage content files, process 0's first."""
    zones = {}     # code -> summed sx of zones 2.. (direct runoff and interflow)
    weight = {}    # code -> weight of zone 1 on process 0
    storage = {}   # code -> content of both linear storages
    a_d = math.exp(-STEP_MINUTES / (60.0 * kelsqd_h))
    a_i = math.exp(-STEP_MINUTES / (60.0 * kelsqi_h))
    for p, path in enumerate(files):
        with open(path) as f:
            lines = f.read().split("[unsatzon_model]", 1)[1].splitlines()
        i = 0
        while i < len(lines):
            head = re.match(r"(\d+) (\d+) \(zone (\d+) and maxzeit\)", lines[i])
            if not head:
                if re.match(r"[1-9]\d* \(0=runoff", lines[i]):
                    break  # the tracer records follow
                i += 1
                continue
            code, count = int(head.group(1)), int(head.group(2))
            records = [lines[i + 1 + k].split() for k in range(2 * count)]
            for k, record in enumerate(records):
                if k >= 2:  # zones 2.. of both components
                    zones[code] = zones.get(code, 0.0) + float(record[1])
            if p == 0:
                weight[code] = float(records[0][4])
                qdd = float(lines[i + 1 + 2 * count].split()[0])
                qii = float(lines[i + 2 + 2 * count].split()[0])
                storage[code] = qdd * a_d / (1 - a_d) + qii * a_i / (1 - a_i)
            i += 3 + 2 * count
    return {code: zones.get(code, 0.0) / weight[code] + storage[code] for code in weight}


class WaterBalance(WorkDirTest):
    def balance(self, basin, snow=False):
        out = os.path.join(basin, OUTPUT)
        table = lambda name: basin_column(os.path.join(out, name))
        with open(os.path.join(basin, "modell_0.log")) as f:
            log = f.read()
        with open(os.path.join(basin, "control.txt")) as f:
            control = f.read()
        precipitation = sum(table("precipitation.stat"))
        # A variant without evapotranspiration or interception, or that
        # writes no pond table (the river-exchange variant), has 0 for them.
        optional = lambda name: (table(name) if os.path.exists(os.path.join(out, name))
                                 else [0.0])
        evapotranspiration = sum(optional("etr.stat"))
        runoff = sum(table("qg.stat"))
        soil = soil_water(log, "end") - soil_water(log, "start")
        # The soil table's last row is the same soil water as the end line.
        self.assertAlmostEqual(table("sb2.stat")[-1], soil_water(log, "end"), delta=0.001)
        interception = optional("intercep_storage.stat")[-1]
        pond = optional("pond.stat")[-1]
        files = sorted(glob.glob(os.path.join(out, "storage_richards.txt_*")),
                       key=lambda p: int(p.rsplit("_", 1)[1]))
        in_transit = transit(files, *recession_constants(control))
        # Subbasin weights of the basin column: the first table's share row.
        with open(os.path.join(out, "precipitation.stat")) as f:
            shares = [float(v) for v in f.read().splitlines()[2].split("\t")[4:-1]]
        codes = sorted(in_transit)
        self.assertEqual(len(codes), len(shares))
        on_the_way = sum(s * in_transit[c] for s, c in zip(shares, codes))
        terms = dict(precipitation=precipitation, evapotranspiration=evapotranspiration,
                     runoff=runoff, soil=soil, interception=interception, pond=pond,
                     transit=on_the_way)
        if snow:
            terms.update(snow_pack=table("snow_storage.stat")[-1],
                         canopy_snow=table("canopy_snow_load.stat")[-1],
                         canopy_sublimation=sum(table("canopy_snow_sublim.stat")))
        inputs = ("precipitation", "river_infiltration")
        gwin = os.path.join(out, "gwin.stat")
        if os.path.exists(gwin):
            # River water that infiltrated into the soil columns enters
            # them; the exfiltration is the baseflow part of the runoff.
            terms["river_infiltration"] = sum(basin_column(gwin))
        residual = (sum(v for k, v in terms.items() if k in inputs)
                    - sum(v for k, v in terms.items() if k not in inputs))
        return residual, terms

    def test_example_basin_balance_closes(self):
        jobs = {}
        for snow, edit in ((False, without_snow), (True, None)):
            for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 3)):
                name = f"{program}_{processes}_{'snow' if snow else 'nosnow'}"
                jobs[(program, processes, snow)] = self.example_basin(name, edit)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = {key: pool.submit(run, key[0], ["control.txt"], basin, processes=key[1])
                       for key, basin in jobs.items()}
            for key, future in futures.items():
                with self.subTest(program=key[0], processes=key[1], snow=key[2]):
                    result = future.result()
                    self.assertEqual(result.code, 0, result)
                    residual, terms = self.balance(jobs[key], snow=key[2])
                    # Water moves: the balance is not trivially zero.
                    self.assertGreater(terms["precipitation"], 10, terms)
                    self.assertGreater(terms["transit"], 0.1, terms)
                    if key[2]:
                        self.assertGreater(terms["snow_pack"], 0.1, terms)
                        self.assertGreater(terms["canopy_sublimation"], 0.01, terms)
                    self.assertLess(abs(residual), TOLERANCE_MM, terms)

    def test_balance_closes_with_macropores_and_explicit_heat(self):
        variants = {"macropores": with_macropores, "heat10": with_explicit_heat}
        jobs = {name: self.example_basin(name, edit) for name, edit in variants.items()}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = {name: pool.submit(run, "ruvelvzo64", ["control.txt"], basin)
                       for name, basin in jobs.items()}
            for name, future in futures.items():
                with self.subTest(variant=name):
                    result = future.result()
                    self.assertEqual(result.code, 0, result)
                    residual, terms = self.balance(jobs[name], snow=True)
                    self.assertGreater(terms["precipitation"], 10, terms)
                    if name == "macropores":
                        macro = sum(basin_column(os.path.join(jobs[name], OUTPUT, "macro.stat")))
                        self.assertGreater(macro, 1, terms)
                    else:
                        self.assertTrue(os.path.exists(
                            os.path.join(jobs[name], OUTPUT, "temper.stat")))
                    self.assertLess(abs(residual), TOLERANCE_MM, terms)

    def test_balance_closes_with_reinfiltration_from_the_rivers(self):
        # The river-link cells are computed as pseudo cells by the process
        # that handles their link, also across the strip borders.
        jobs = {(program, processes): self.example_basin("%s_%d" % (program, processes),
                                                          with_reinfiltration)
                for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 3))}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = {key: pool.submit(run, key[0], ["control.txt"], basin, processes=key[1])
                       for key, basin in jobs.items()}
            for key, future in futures.items():
                with self.subTest(program=key[0], processes=key[1]):
                    result = future.result()
                    self.assertEqual(result.code, 0, result)
                    residual, terms = self.balance(jobs[key], snow=True)
                    out = os.path.join(jobs[key], OUTPUT)
                    exfiltration = sum(basin_column(os.path.join(out, "gwex.stat")))
                    self.assertGreater(terms["river_infiltration"], 0.05, terms)
                    self.assertGreater(exfiltration, 0.01, terms)
                    self.assertLess(abs(residual), TOLERANCE_MM, terms)

    def test_balance_closes_with_irrigation_from_groundwater(self):
        # Schedules and demand rules pump from the saturated zone of their
        # cells; the gardens ask for more than it holds. The pumped water
        # leaves the aquifer and no longer reaches the rivers as baseflow.
        basin = self.example_basin("gw_irrigation", with_groundwater_irrigation)
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        residual, terms = self.balance(basin, snow=True)
        out = os.path.join(basin, OUTPUT)
        pumped = sum(basin_column(os.path.join(out, "irrigation_groundwater.stat")))
        self.assertGreater(pumped, 5, terms)
        self.assertEqual(basin_column(os.path.join(out, "irrigation_surface.stat")),
                         [0.0] * len(basin_column(os.path.join(out, "irrigation_surface.stat"))))
        self.assertGreaterEqual(min(basin_column(os.path.join(out, "qb.stat"))), 0, terms)
        self.assertLess(abs(residual), TOLERANCE_MM, dict(terms, pumped=pumped))

    def test_balance_closes_with_irrigation_from_groundwater_under_lateral_flow(self):
        # With the groundwater flow model the aquifer is that model's: the
        # pumped water lowers its heads, and the soil columns follow them.
        basin = self.example_basin(
            "gw_irrigation_lateral", lambda text: with_reinfiltration(with_groundwater_irrigation(text)))
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        residual, terms = self.balance(basin, snow=True)
        pumped = sum(basin_column(os.path.join(basin, OUTPUT, "irrigation_groundwater.stat")))
        self.assertGreater(pumped, 5, terms)
        self.assertLess(abs(residual), TOLERANCE_MM, dict(terms, pumped=pumped))


if __name__ == "__main__":
    main()
