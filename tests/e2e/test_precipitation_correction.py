"""Precipitation correction and regional superposition of the example basin
with every program.

control.txt corrects the station values of precipitation (rain above 0.5
deg C: 1.03 + 0.015 u, snow: 1.10 + 0.07 u). Every step's mean precipitation
therefore lies between 1.03 times and (1.10 + 0.07 u_max) times the
uncorrected mean, u_max being the highest wind speed of the station file,
and all four programs give the same table.

control_superposition.txt blends two interpolations of precipitation over
two regions into the grid "precipitation" and corrects that grid. Its
outputs are the same for every program, thread count and process count."""
import concurrent.futures
import os
import re

from ruvel_e2e import ALL_PROGRAMS, EXAMPLE_STEPS, MPI_RUNS, WorkDirTest, main, run

OUTPUT = os.path.join("output", "upper_valley")


def stat_totals(basin, name):
    """The total column of a statistics table, one value per step."""
    with open(os.path.join(basin, OUTPUT, name)) as f:
        return [float(line.split("\t")[-1]) for line in f.read().splitlines()[3:]]


def highest_wind(basin):
    with open(os.path.join(basin, "input", "meteo", "wind_speed_upper_valley.dat")) as f:
        return max(float(v) for line in f.read().splitlines()[5:] for v in line.split()[4:])


def switched_off(text):
    text, n = re.subn(r"(\[precipitation_correction\]\n)1 ", r"\g<1>0 ", text)
    assert n == 1
    return text


EXCEPTED = re.compile(r"(.*\.xml|modell_\d+\.log|MPIRegions_\d+|.*_\d{3})$")


def outputs(basin):
    """The outputs of a run by relative name, with their bytes."""
    root = os.path.join(basin, OUTPUT)
    files = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if not EXCEPTED.match(name):
                with open(os.path.join(dirpath, name), "rb") as f:
                    files[os.path.relpath(os.path.join(dirpath, name), root)] = f.read()
    return files


class PrecipitationCorrectionTest(WorkDirTest):
    def test_station_values_corrected_alike_in_every_program(self):
        off = self.example_basin("off", switched_off)
        result = run("ruvelvzo64", ["control.txt"], off)
        self.assertEqual(result.code, 0, result)
        basins = {p: self.example_basin(p) for p in ALL_PROGRAMS}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(basins)) as pool:
            jobs = {p: pool.submit(run, p, ["control.txt"], b,
                                   processes=2 if p.startswith("ruvelmpi") else 1)
                    for p, b in basins.items()}
            results = {p: j.result() for p, j in jobs.items()}
        for program, result in results.items():
            self.assertEqual(result.code, 0, "%s\n%s" % (program, result))

        raw = stat_totals(off, "precipitation.stat")
        corrected = stat_totals(basins["ruvelvzo64"], "precipitation.stat")
        self.assertEqual(len(corrected), EXAMPLE_STEPS)
        upper = 1.10 + 0.07 * highest_wind(off)
        wet = [(p, q) for p, q in zip(raw, corrected) if p > 0.1]
        self.assertGreater(len(wet), 5)
        for p, q in wet:
            self.assertGreaterEqual(q, 1.03 * p - 0.0015)
            self.assertLessEqual(q, upper * p + 0.0015)
        self.assertTrue(any(q > 1.05 * p for p, q in wet))

        with open(os.path.join(basins["ruvelvzo64"], OUTPUT, "precipitation.stat")) as f:
            reference = f.read()
        for program in ALL_PROGRAMS:
            with open(os.path.join(basins[program], OUTPUT, "precipitation.stat")) as f:
                self.assertEqual(f.read(), reference, program)

    def test_stations_far_outside_the_grid_take_its_edge_cells(self):
        """The correction takes temperature and wind at each station from
        the grid cell that holds it, limited to the grid: a station 1e20 m
        east and one 1e20 m south of the grid (an offset in cells that no
        int holds) take the edge cells, and the run ends normally without a
        floating-point error from converting the offset."""
        basin = self.example_basin("far_stations")
        path = os.path.join(basin, "input", "meteo", "precipitation_upper_valley.dat")
        with open(path) as f:
            lines = f.read().splitlines(keepends=True)
        x, y = lines[2].split(), lines[3].split()
        x[4], y[5] = "1e20", "-1e20"
        lines[2], lines[3] = " ".join(x) + "\n", " ".join(y) + "\n"
        with open(path, "w") as f:
            f.writelines(lines)
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        console = result.out + result.err
        self.assertFalse("floating point error" in console, console[-3000:])
        self.assertEqual(len(stat_totals(basin, "precipitation.stat")), EXAMPLE_STEPS)

    def test_superposed_and_corrected_grid_alike_everywhere(self):
        control = ["control_superposition.txt"]
        reference = self.example_basin("threads-1")
        saved = os.environ.get("OMP_NUM_THREADS")
        try:
            os.environ["OMP_NUM_THREADS"] = "1"
            result = run("ruvelvzo64", control, reference)
            self.assertEqual(result.code, 0, result)
            four = self.example_basin("threads-4")
            os.environ["OMP_NUM_THREADS"] = "4"
            result = run("ruvelvzo64", control, four)
            self.assertEqual(result.code, 0, result)
        finally:
            if saved is None:
                os.environ.pop("OMP_NUM_THREADS", None)
            else:
                os.environ["OMP_NUM_THREADS"] = saved
        expected = outputs(reference)
        for name in ("precipitation.stat", "precipitation.sum", "precip_idw.stat",
                     "precip_regr.stat"):
            self.assertIn(name, expected)
        self.assertEqual(outputs(four), expected, "4 threads")

        # The blended grid lies between its two inputs, corrected.
        def totals(name):
            return [float(line.split(b"\t")[-1]) for line in expected[name].splitlines()[3:]]
        idw, regr, blend = totals("precip_idw.stat"), totals("precip_regr.stat"), totals(
            "precipitation.stat")
        self.assertEqual(len(blend), EXAMPLE_STEPS)
        upper = 1.10 + 0.07 * highest_wind(reference)
        for a, b, p in zip(idw, regr, blend):
            self.assertGreaterEqual(p, 1.03 * min(a, b) - 0.002)
            self.assertLessEqual(p, upper * max(a, b) + 0.002)
        self.assertGreater(sum(blend), 1.03 * min(sum(idw), sum(regr)))

        configurations = [("ruvelvco64", 1)] + MPI_RUNS
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(configurations)) as pool:
            jobs = {}
            for program, n in configurations:
                basin = self.example_basin("%s-%d" % (program, n))
                with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
                    f.write("1\n")
                jobs[(program, n)] = (basin, pool.submit(run, program, control, basin, processes=n))
            for (program, n), (basin, job) in sorted(jobs.items()):
                result = job.result()
                label = "%s on %d process(es)" % (program, n)
                self.assertEqual(result.code, 0, "%s\n%s" % (label, result))
                got = outputs(basin)
                if program == "ruvelvco64":
                    # The TOPMODEL program writes the grids of its own set-up.
                    for name in ("precipitation.stat", "precipitation.sum", "precipitation.asc"):
                        self.assertEqual(got.get(name), expected[name], "%s: %s" % (label, name))
                    continue
                differing = sorted(k for k in set(got) | set(expected)
                                   if got.get(k) != expected.get(k))
                self.assertEqual(differing, [], label)


if __name__ == "__main__":
    main()
