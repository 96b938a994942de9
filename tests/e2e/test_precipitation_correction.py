"""Precipitation correction of the example basin with every program.

The example corrects the station values of precipitation (rain above 0.5 deg
C: 1.03 + 0.015 u, snow: 1.10 + 0.07 u). Every step's mean precipitation
therefore lies between 1.03 times and (1.10 + 0.07 u_max) times the
uncorrected mean, u_max being the highest wind speed of the station file,
and all four programs give the same table."""
import concurrent.futures
import os
import re

from ruvel_e2e import ALL_PROGRAMS, EXAMPLE_STEPS, WorkDirTest, main, run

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


if __name__ == "__main__":
    main()
