"""The basic example starts from a settled state, so that what a user plots
is the basin's answer to its weather and not the drainage of a cold start.

Over the three days of control.txt: the soil's baseflow (qb.stat) falls by
at most a few per cent, the runoff (qg.stat, and the discharge at the outlet
in Qrouted.stat) rises when the rain of 2 October comes, and the runoff
coefficient Q/P of the run lies where a wet autumn in a small alpine basin
puts it. A cold start of the same control file (read switch 0) fails the
first and the last of these: its baseflow of about 1 mm an hour drains the
soil, and its runoff is three times its rain.

The state grids that control.txt reads are the ones make_state.py writes
from control.txt (its spin-up), so that a change of the example's
parameters without a new state fails here; the reservoir's starting volume
is the one the spin-up left.
"""
import filecmp
import os
import re
import subprocess
import sys

from ruvel_e2e import (EXAMPLE, OUTPUT, SETTLED_STATE, SOURCE, WorkDirTest, cold_start, copy_example,
                       main, recording_bin, run, started_programs)
from test_water_balance import basin_column


def outlet_column(path):
    """The outlet's column (the first subbasin's) of the routed-discharge table."""
    with open(path) as f:
        return [float(line.split()[4]) for line in f.read().splitlines()[3:] if line.strip()]


class SettledStart(WorkDirTest):
    def run_control(self, name, edit=None):
        basin = self.example_basin(name, edit)
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 0, r)
        return os.path.join(basin, OUTPUT)

    def figures(self, out):
        rain = basin_column(os.path.join(out, "precipitation.stat"))
        runoff = basin_column(os.path.join(out, "qg.stat"))
        baseflow = basin_column(os.path.join(out, "qb.stat"))
        outlet = outlet_column(os.path.join(out, "Qrouted.stat"))
        first_rain = next(i for i, p in enumerate(rain) if p > 0.1)
        return {
            "drained": 1 - baseflow[-1] / baseflow[0],
            "q_over_p": sum(runoff) / sum(rain),
            # Runoff and outlet discharge in the hour before the rain against
            # their highest value in the day after it began.
            "runoff_rise": max(runoff[first_rain:first_rain + 24]) / runoff[first_rain - 1],
            "outlet_rise": max(outlet[first_rain:first_rain + 24]) / outlet[first_rain - 1],
            "rain": sum(rain),
            "outlet_before": outlet[first_rain - 1],
            "outlet_peak": max(outlet[first_rain:first_rain + 24]),
            # The channels and the soil model's runoff storages start empty:
            # the outlet's first hour and its tenth against the dry day's
            # highest discharge before the rain.
            "outlet_hour_1": outlet[0] / max(outlet[:first_rain]),
            "outlet_hour_10": outlet[9] / max(outlet[:first_rain]),
        }

    def test_the_example_answers_its_rain_from_a_settled_state(self):
        f = self.figures(self.run_control("settled"))
        self.assertLess(abs(f["drained"]), 0.05, f)
        self.assertGreater(f["q_over_p"], 0.4, f)
        self.assertLess(f["q_over_p"], 0.9, f)
        self.assertGreater(f["runoff_rise"], 1.25, f)
        self.assertGreater(f["outlet_rise"], 1.08, f)
        # "the outlet reaches its settled discharge in the first ten hours"
        self.assertLess(f["outlet_hour_1"], 0.5, f)
        self.assertGreater(f["outlet_hour_10"], 0.97, f)

        # The README's figures of the run, to their printed digits.
        with open(os.path.join(SOURCE, "README.md")) as readme:
            text = " ".join(readme.read().split())
        m = re.search(r"the baseflow \(`qb.stat`\) falls by (\d+) %, the runoff \(`qg.stat`, mostly "
                      r"interflow\) is (\d\.\d+) of the (\d+\.\d) mm of precipitation, and the "
                      r"discharge at the outlet \(`Qrouted.stat`\) rises from (\d\.\d+) to "
                      r"(\d\.\d+) m3/s", text)
        self.assertIsNotNone(m, "the README's sentence on the settled start")
        printed = [m.group(1), m.group(2), m.group(3), m.group(4), m.group(5)]
        run_figures = [100 * f["drained"], f["q_over_p"], f["rain"], f["outlet_before"],
                       f["outlet_peak"]]
        for shown, value in zip(printed, run_figures):
            digits = len(shown.split(".")[1]) if "." in shown else 0
            self.assertEqual("%.*f" % (digits, value), shown, (printed, run_figures))

    def test_a_cold_start_of_the_same_file_drains(self):
        # The guard of the test above: the cold start the example had.
        f = self.figures(self.run_control("cold", cold_start))
        self.assertFalse(abs(f["drained"]) < 0.05 and 0.4 < f["q_over_p"] < 0.9, f)

    def test_the_shipped_state_is_what_the_spin_up_writes(self):
        basin = self.path("spinup")
        copy_example(basin)
        # The spin-up's program runs with the test's thread settings, as every
        # program a test starts does (on a loaded machine the default thread
        # count with spinning waits takes many times as long).
        programs, log = recording_bin(self.path("bin"))
        r = subprocess.run([sys.executable, "make_state.py", programs], cwd=basin,
                           capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(started_programs(log),
                         [("ruvelvzo64", os.environ["OMP_NUM_THREADS"], "passive")])
        grids = os.path.join(basin, "input", "grids")
        for name in SETTLED_STATE:
            self.assertTrue(filecmp.cmp(os.path.join(grids, name),
                                        os.path.join(EXAMPLE, "input", "grids", name), shallow=False),
                            name)
        volume = float(re.search(r"reservoir 1 at the end of the spin-up: (\d+) m3", r.stdout).group(1))
        with open(os.path.join(EXAMPLE, "control.txt")) as f:
            v0 = float(re.search(r"SP 1 [^\n]*V0 = (\d+)", f.read()).group(1))
        self.assertAlmostEqual(v0 / volume, 1, delta=0.01)
        # The README's account of the spin-up: its passes, about half a year.
        with open(os.path.join(EXAMPLE, "make_state.py")) as f:
            passes = int(re.search(r"(?m)^PASSES = (\d+)", f.read()).group(1))
        with open(os.path.join(SOURCE, "README.md")) as f:
            text = " ".join(f.read().split())
        self.assertIn("(`[SpinUp]`, %d passes over the three days from a cold start)" % passes, text)
        self.assertAlmostEqual(passes * 3 / 365, 0.5, delta=0.05)


if __name__ == "__main__":
    main()
