"""The cold variant of the example basin (control_cold.txt) with the
explicit heat scheme (method 10) and under dump mode.

The thin snow layers on the soil hold little heat: the explicit scheme
takes as many heat steps as its stability bound needs, and solves a
column's heat step implicitly where the shortest heat step (300 s) forbids
that, with one WARNING per run. Its soil temperatures stay within a kelvin
of the range of the implicit scheme (method 11) over the run.

Dump mode compares the bottom layer with the lower-boundary temperature
that it approaches, so the cold variant writes no dump for the bottom layer
(before, nearly every water step of every cell made one).
"""
import concurrent.futures
import os
import re

from ruvel_e2e import OUTPUT, main, run
from test_soil_setup import SoilRuns

VARIANT = "control_cold.txt"


def method(number):
    def edit(text):
        text, n = re.subn(r"(\[heat_transfer\]\n1 .*\n)11 ", r"\g<1>%d " % number, text)
        assert n == 1
        return text
    return edit


def soil_temperatures(basin):
    values = []
    out = os.path.join(basin, OUTPUT)
    for name in sorted(os.listdir(out)):
        if name.startswith("soiltemp"):
            with open(os.path.join(out, name)) as f:
                lines = f.read().splitlines()
            values += [float(v) for line in lines[12:] for v in line.split() if float(v) != -9999]
    return values


class ExplicitHeat(SoilRuns):
    def test_explicit_scheme_stays_in_the_range_of_the_implicit_one(self):
        os.environ["OMP_WAIT_POLICY"] = "passive"
        jobs = {m: self.prepare("method%d" % m, method(m), control=VARIANT) for m in (10, 11)}
        jobs["dump"] = self.prepare("dump", control=VARIANT)
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            futures = {key: pool.submit(run, "ruvelvzo64",
                                        [VARIANT] + (["-dumpmode"] if key == "dump" else []),
                                        basin)
                       for key, basin in jobs.items()}
            results = {key: future.result() for key, future in futures.items()}
        for key, result in results.items():
            self.assertEqual(result.code, 0, (key, result))
        explicit, implicit = soil_temperatures(jobs[10]), soil_temperatures(jobs[11])
        self.assertEqual(len(explicit), len(implicit))
        self.assertGreater(len(explicit), 1000)
        self.assertGreaterEqual(min(explicit), min(implicit) - 1, min(explicit))
        self.assertLessEqual(max(explicit), max(implicit) + 1, max(explicit))
        with open(os.path.join(jobs[10], "modell_0.log")) as f:
            log = f.read()
        with open(os.path.join(jobs[10], "Ruvel_Diag.xml")) as f:
            log += f.read()
        self.assertEqual(log.count("heat transfer method 10 (explicit)"), 1)

        dumps = [n for n in os.listdir(jobs["dump"]) if n.endswith(".dmp")]
        bottom = [n for n in dumps if n.startswith("MPI_0_heat(10)_")]
        self.assertEqual(bottom, [])
        self.assertLess(len(dumps), 50, sorted(dumps)[:5])


if __name__ == "__main__":
    main()
