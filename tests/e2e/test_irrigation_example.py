"""The irrigation variant of the example basin (control_irrigation.txt).

Irrigation types of input/grids/irrigation.asc: 1 a schedule of 24 mm on
2 October from groundwater (outlet), 2 suction from surface water (upper
main valley, whose reservoir serves it), 3 ETR/ETP from groundwater
(eastern tributary), 4 a schedule of 48 mm on 1 and 3 October from surface
water (the western tributary below its rocks, river only), 5 a schedule of 24000 mm on
1 October from groundwater (the outlet's settlement; the aquifer delivers
less, and the pumping drains it within hours). The amounts applied are written every hour (irrig_<date>), the
amounts per subbasin go to the two irrigation tables, and the chloride
carried with precipitation and irrigation to chlirrig.sta.

The shared-memory program on one thread is the reference; the amounts, the
tables, the tracers and every other output are the same byte for byte on
two threads and with the MPI programs on 1 to 4 processes. The amounts
and tables are checked against the rules and the grid here, the demand
amounts against the water content of the soil table by van Genuchten, and
the reservoir's irrigation volume against the water its subbasin receives.
"""
import concurrent.futures
import datetime
import os
import re
import shutil
import tempfile
import unittest

from ruvel_e2e import copy_example, RUN_LEFTOVERS, EXAMPLE, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, MPI_RUNS, WorkDirTest, main, run

VARIANT = "control_irrigation.txt"
OUTPUT = os.path.join("output", "upper_valley")
NODATA = -9999.0
STEP_MINUTES = 60

GROUNDWATER_TYPES = (1, 3, 5)
SURFACE_TYPES = (2, 4)


def read_grid(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return [[float(v) for v in line.split()] for line in lines[6:] if line.strip()]


def read_table(path):
    """Rows of a statistics table: (month, day, hour) -> values of the
    subbasin columns 1..4."""
    rows = {}
    with open(path) as f:
        for line in f.read().splitlines()[3:]:
            fields = line.split("\t")
            if len(fields) < 8 or not fields[0].strip().isdigit():
                continue
            key = tuple(int(v) for v in fields[1:4])
            rows[key] = [float(v) for v in fields[4:8]]
    return rows


def soil_retention(control_text):
    """Per soil type of "[soil_table]" the van Genuchten parameters of its
    first horizon: theta_sat, theta_res, alpha (1/m), n."""
    soils = {}
    for m in re.finditer(r"(?m)^(\d+) \w+ \{ method = MultipleHorizons;(.*?)\}", control_text, re.S):
        body = m.group(2)
        first = {key: float(re.search(key + r" = ([\d.e-]+)", body).group(1))
                 for key in ("theta_sat", "theta_res", "alpha", "Par_n")}
        soils[int(m.group(1))] = first
    return soils


def water_content(soil, suction):
    """Water content at a suction (m) by van Genuchten (1980)."""
    n = soil["Par_n"]
    return soil["theta_res"] + (soil["theta_sat"] - soil["theta_res"]) / (
        1 + (soil["alpha"] * suction) ** n) ** (1 - 1 / n)


def step_keys():
    """(month, day, hour) of the example's hours, the last hour of a day
    written as 24, and the stamp of their irrigation grid."""
    keys = []
    for h in range(EXAMPLE_STEPS):
        t = EXAMPLE_FIRST_HOUR + datetime.timedelta(hours=h)
        hour = t.hour
        if hour == 0:
            t -= datetime.timedelta(days=1)
            hour = 24
        keys.append(((t.month, t.day, hour), "irrig_%04d%02d%02d.%02d00" % (t.year, t.month, t.day, hour)))
    return keys


class IrrigationExample(WorkDirTest):
    def check_amounts(self, basin):
        zones = read_grid(os.path.join(basin, "input", "grids", "subbasins.asc"))
        types = read_grid(os.path.join(basin, "input", "grids", "irrigation.asc"))
        out = os.path.join(basin, OUTPUT)
        groundwater = read_table(os.path.join(out, "irrigation_groundwater.stat"))
        surface = read_table(os.path.join(out, "irrigation_surface.stat"))
        cells = [(r, c) for r in range(len(zones)) for c in range(len(zones[r])) if zones[r][c] > 0]
        by_type = {k: [(r, c) for r, c in cells if types[r][c] == k] for k in range(1, 6)}
        for k, members in by_type.items():
            self.assertGreater(len(members), 0, k)

        scaled, demand_steps = 0, {2: 0, 3: 0}
        for step, (key, name) in enumerate(step_keys()):
            a = read_grid(os.path.join(out, name))
            month, day, _ = key
            with self.subTest(step=name):
                # Schedules: 24 mm per day on 2 October from groundwater, as
                # 24 x 60 / 1440 = 1 mm in every hour of that day.
                expected = 1.0 if (month, day) == (10, 2) else 0.0
                self.assertEqual({a[r][c] for r, c in by_type[1]}, {expected})
                # 24000 mm on 1 October: limited by what the aquifer of each
                # cell can deliver in the step. The pumped water leaves the
                # saturated zone, which runs dry within the day.
                gardens = [a[r][c] for r, c in by_type[5]]
                if step == 0:
                    self.assertTrue(all(0 < v < 1000 for v in gardens), gardens)
                elif day == 1:
                    self.assertTrue(all(0 <= v <= first for v, first in zip(gardens, first_hour)),
                                    gardens)
                    dry_by_evening = key[2] < 12 or set(gardens) == {0.0}
                    self.assertTrue(dry_by_evening, gardens)
                else:
                    self.assertEqual(set(gardens), {0.0})
                if step == 0:
                    first_hour = gardens
                # Nothing from surface water before the routing has run once;
                # then the western schedule from the river alone, scaled by one
                # coverage for the whole subbasin when the river falls short.
                orchard = {a[r][c] for r, c in by_type[4]}
                self.assertEqual(len(orchard), 1, orchard)
                (v,) = orchard
                if step == 0:
                    self.assertEqual({a[r][c] for r, c in by_type[2]}, {0.0})
                    self.assertEqual(v, 0.0)
                elif day == 2:
                    self.assertEqual(v, 0.0)
                else:
                    self.assertTrue(0 < v <= 2.0, v)
                    scaled += v < 2.0
                for k in demand_steps:
                    amounts = [a[r][c] for r, c in by_type[k]]
                    self.assertTrue(all(v >= 0 for v in amounts), amounts)
                    demand_steps[k] += any(v > 0 for v in amounts)
                # Each table holds the mean amount of its source over the
                # subbasin's cells (cells of the other source and without
                # irrigation count with 0).
                for table, sources in ((groundwater, GROUNDWATER_TYPES), (surface, SURFACE_TYPES)):
                    for z in range(1, 5):
                        members = [(r, c) for r, c in cells if zones[r][c] == z]
                        total = sum(a[r][c] for r, c in members if types[r][c] in sources)
                        self.assertAlmostEqual(table[key][z - 1], total / len(members), delta=6e-5,
                                               msg="subbasin %d" % z)
        # The river falls short of the western schedule; both demand rules
        # irrigate in some hours.
        self.assertGreater(scaled, 0)
        self.assertGreater(demand_steps[2], 0)
        self.assertGreater(demand_steps[3], 0)

    def check_demand_starts(self, basin):
        """A demand irrigation that starts in a step applies (SBHIGH - theta)
        x root depth x 1000 x 60 / 1440 mm, theta being the root zone's water
        content at the end of the step before and SBHIGH the water content at
        the stop suction: 0.05 m for the suction rule, the grass's HReduDry
        (0.3 m) for the ETR/ETP rule, taken from the soil table by van
        Genuchten."""
        with open(os.path.join(basin, VARIANT)) as f:
            soils = soil_retention(f.read())
        out = os.path.join(basin, OUTPUT)
        types = read_grid(os.path.join(basin, "input", "grids", "irrigation.asc"))
        soil = read_grid(os.path.join(basin, "input", "grids", "soil.asc"))
        keys = step_keys()
        amounts = [read_grid(os.path.join(out, name)) for _, name in keys]
        theta = [read_grid(os.path.join(out, name.replace("irrig_", "sb1_"))) for _, name in keys]
        roots = {d: read_grid(os.path.join(out, "rootd1_201910%02d.2400" % d)) for d in (1, 2, 3)}
        starts = {2: 0, 3: 0}
        for k, suction in ((2, 0.05), (3, 0.3)):
            for r in range(len(types)):
                for c in range(len(types[r])):
                    if types[r][c] != k:
                        continue
                    high = water_content(soils[int(soil[r][c])], suction)
                    for step in range(1, len(keys)):
                        a = amounts[step][r][c]
                        if not (a > 0 and amounts[step - 1][r][c] == 0):
                            continue
                        starts[k] += 1
                        day = keys[step][0][1]
                        root = roots[day][r][c]
                        expected = (high - theta[step - 1][r][c]) * root * 1000 * STEP_MINUTES / 1440
                        # The root depth of a day is known to the day's grid
                        # file, written with six digits at its end.
                        self.assertAlmostEqual(a, expected, delta=2e-3 * root * 1000 / 24,
                                               msg="type %d cell %d %d %s" % (k, r, c, keys[step][1]))
        # The ETR/ETP rule starts in the first step and never stops (see
        # check_demand_repeats); the suction rule starts again after a stop.
        self.assertGreater(starts[2], 0)

    def check_demand_repeats(self, basin):
        """A demand irrigation, once started, applies its starting amount in
        every step until the stop test holds: the suction rule until the root
        zone reaches the water content at 0.05 m suction (SBHIGH), the
        ETR/ETP rule (whose start test always holds here) for good. The
        groundwater rule can only be cut by what the aquifer delivers."""
        with open(os.path.join(basin, VARIANT)) as f:
            soils = soil_retention(f.read())
        out = os.path.join(basin, OUTPUT)
        types = read_grid(os.path.join(basin, "input", "grids", "irrigation.asc"))
        soil = read_grid(os.path.join(basin, "input", "grids", "soil.asc"))
        keys = step_keys()
        amounts = [read_grid(os.path.join(out, name)) for _, name in keys]
        theta = [read_grid(os.path.join(out, name.replace("irrig_", "sb1_"))) for _, name in keys]
        repeated = {2: 0, 3: 0}
        for r in range(len(types)):
            for c in range(len(types[r])):
                k = types[r][c]
                if k not in repeated:
                    continue
                high = water_content(soils[int(soil[r][c])], 0.05)
                for step in range(1, len(keys)):
                    before, now = amounts[step - 1][r][c], amounts[step][r][c]
                    where = "type %d cell %d %d %s" % (k, r, c, keys[step][1])
                    if before > 0 and now > 0:
                        if k == 2:
                            # Still running: the root zone has not reached SBHIGH.
                            self.assertLess(theta[step - 1][r][c], high + 1e-5, where)
                            self.assertEqual(now, before, where)
                        else:
                            self.assertLessEqual(now, before, where)
                        repeated[k] += now == before
                    elif before > 0 and now == 0:
                        # Only the suction rule stops, at SBHIGH.
                        self.assertEqual(k, 2, where)
                        self.assertGreaterEqual(theta[step - 1][r][c], high - 1e-5, where)
        self.assertGreater(repeated[2], 0)
        self.assertGreater(repeated[3], 0)

    def check_reservoir_volume(self, basin):
        """The valley reservoir gives the upper main valley the water its
        cells receive from surface water, in m3, step by step."""
        out = os.path.join(basin, OUTPUT)
        zones = read_grid(os.path.join(basin, "input", "grids", "subbasins.asc"))
        types = read_grid(os.path.join(basin, "input", "grids", "irrigation.asc"))
        with open(os.path.join(basin, "input", "grids", "subbasins.asc")) as f:
            cell = float(f.read().splitlines()[4].split()[1])
        with open(os.path.join(out, "reservoir_1.txt")) as f:
            lines = f.read().splitlines()
        column = lines[2].split("\t").index("Irrig[m3]")
        given = {tuple(int(v) for v in line.split("\t")[1:4]): float(line.split("\t")[column])
                 for line in lines[3:]}
        served = 0
        for key, name in step_keys():
            a = read_grid(os.path.join(out, name))
            applied = sum(a[r][c] for r in range(len(zones)) for c in range(len(zones[r]))
                          if zones[r][c] == 2 and types[r][c] == 2) * cell * cell / 1000
            self.assertAlmostEqual(given[key], applied, delta=1e-4 * applied + 1e-6, msg=name)
            served += applied > 0
        self.assertGreater(served, 0)

    def check_tracers(self, basin):
        out = os.path.join(basin, OUTPUT)
        chloride = read_table(os.path.join(out, "chlirrig.sta"))
        precipitation = read_table(os.path.join(out, "precipitation.stat"))
        first = (10, 1, 1)
        # Dry first hour: the outlet's water is the gardens' groundwater
        # irrigation alone, with the chloride of the groundwater (gwini 5),
        # not the 1.5 of the precipitation.
        self.assertEqual(precipitation[first][0], 0.0)
        self.assertEqual(chloride[first][0], 5.0)
        # Where it rains and nothing is irrigated the water keeps the
        # concentration of the precipitation.
        wet = [key for key, row in precipitation.items() if key[1] == 2 and row[3] > 0]
        self.assertTrue(wet)
        for key in wet:
            self.assertAlmostEqual(chloride[key][3], 1.5, delta=1e-4, msg=str(key))

    def reference_run(self):
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.example_basin("reference")
        # The root zone's water content of every step as well.
        control = os.path.join(reference, VARIANT)
        with open(control) as f:
            text = f.read()
        text, n = re.subn(r"(?m)^(sb1\.asc +# name of the SB05-Grids in\n)\d+", r"\g<1>2", text)
        self.assertEqual(n, 1)
        with open(control, "w") as f:
            f.write(text)
        ref = run("ruvelvzo64", [VARIANT], reference)
        self.assertEqual(ref.code, 0, ref)
        return reference

    def test_amounts_tables_and_tracers_follow_the_rules(self):
        reference = self.reference_run()
        self.check_amounts(reference)
        self.check_demand_starts(reference)
        self.check_demand_repeats(reference)
        self.check_reservoir_volume(reference)
        self.check_tracers(reference)

def close_texts(a, b, relative=1e-3, absolute=1e-4):
    """True when two output files hold the same words and numbers that agree
    within the tolerances."""
    wa, wb = a.decode(errors="replace").split(), b.decode(errors="replace").split()
    if len(wa) != len(wb):
        return False
    for x, y in zip(wa, wb):
        if x == y:
            continue
        try:
            fx, fy = float(x), float(y)
        except ValueError:
            return False
        if abs(fx - fy) > absolute + relative * max(abs(fx), abs(fy)):
            return False
    return True


class IrrigationAcrossProcesses(unittest.TestCase):
    """The shared-memory program on one thread, then on two threads and the
    MPI programs on 1 to 4 processes."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ruvel-e2e-")
        jobs = [("ruvelvzo64", 1, "1"), ("ruvelvzo64", 1, "2")]
        jobs += [(program, n, "2") for program, n in MPI_RUNS]
        cls.basins, cls.results = {}, {}
        for program, processes, threads in jobs:
            basin = os.path.join(cls.dir, "%s-%d-%s" % (program, processes, threads))
            copy_example(basin)
            os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
            # Equal speed weights: the strips do not depend on a timing.
            with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
                f.write("1\n")
            cls.basins[(program, processes, threads)] = basin
        # The reference runs alone; the others three at a time.
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = jobs[0]
        cls.results[reference] = run(reference[0], [VARIANT], cls.basins[reference])
        os.environ["OMP_NUM_THREADS"] = "2"
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            futures = {key: pool.submit(run, key[0], [VARIANT], cls.basins[key], processes=key[1])
                       for key in jobs[1:]}
            for key, future in futures.items():
                cls.results[key] = future.result()
        cls.reference = reference

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def outputs(self, key):
        out = os.path.join(self.basins[key], OUTPUT)
        result = {}
        for name in sorted(os.listdir(out)):
            if name.startswith("MPI") or name.startswith("storage_richards.txt_"):
                continue
            with open(os.path.join(out, name), "rb") as f:
                result[name] = f.read()
        return result

    def test_every_run_succeeds_and_agrees_within_the_printed_digits(self):
        expected = self.outputs(self.reference)
        self.assertIn("irrigation_surface.stat", expected)
        for key, result in self.results.items():
            with self.subTest(program=key[0], processes=key[1], threads=key[2]):
                self.assertEqual(result.code, 0, result)
                self.assertNotIn("FATAL", result.out)
                got = self.outputs(key)
                self.assertEqual(sorted(got), sorted(expected))
                apart = sorted(n for n in expected if not close_texts(expected[n], got[n]))
                self.assertEqual(apart, [], key)

    # The subbasin sums of the soil model are exact sums of the rows' sums,
    # the same for any process and thread count; the coverage of the western
    # valley's river shortage would carry any last-bit difference of the
    # runoff the routing receives into the printed amounts.
    def test_every_output_is_the_same_byte_for_byte(self):
        expected = self.outputs(self.reference)
        differing = {}
        for key in self.results:
            got = self.outputs(key)
            names = sorted(n for n in set(expected) | set(got) if expected.get(n) != got.get(n))
            if names:
                differing[key] = names
        self.assertEqual(differing, {})


if __name__ == "__main__":
    main()
