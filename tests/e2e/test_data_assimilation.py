"""The data-assimilation variant of the example basin (control_assimilation.txt).

The lake variant with the snow model on and two rules: observed snow water
equivalent overwrites the snow storage on 1 October 6:00 and 2 October 18:00
(split into liquid and solid snow), and observed levels set the level of
lake 1 on 1 October 13:00 and at hour 24 of 2 October (a record without a
level in between is passed over).

- Runs of the shared-memory program with the rules switched off, with only
  the first snow date, with both snow dates and with the lake rule alone
  differ from each other from the step of the date that separates them on,
  and not before: the rules act at their dates only.
- The lake's table books the volume the lake rule sets (Assim[m3], after
  the tracer columns) in the row of the step it acts in: every row's
  change of volume is dV + Assim + Err, with Err about 0, also at the
  rule's dates; Assim is 0 at every other step.
- The MPI programs on 1 to 4 processes give the outputs of the shared-memory
  program byte for byte: the grid rule reads and splits the same values on
  every strip, and the ponding storage that the lake rule sets on process 0
  reaches the owners of the lake cells in the same step (else the routing,
  which gathers the lake cells from their owners, would lose the new level).
"""
import concurrent.futures
import datetime
import os
import re

from ruvel_e2e import EXAMPLE, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, MPI_RUNS, WorkDirTest, main, run
from test_process_independence import OUTPUT, ProcessIndependence

VARIANT = os.path.join(EXAMPLE, "control_assimilation.txt")
GRID_RULE = re.compile(r"(?m)^grid \{\n(?:.*\n)*?\}\n")
RESERVOIR_RULE = re.compile(r"(?m)^reservoir \{\n(?:.*\n)*?\}\n")
RULE_COUNT = re.compile(r"(?m)^2( +# number of data-assimilation rules)")


def variant():
    with open(VARIANT) as f:
        return f.read()


def only(rule_to_drop):
    """The variant with one of its two rules."""
    def edit(text):
        text, n = rule_to_drop.subn("", text)
        assert n == 1
        text, n = RULE_COUNT.subn(r"1\1", text)
        assert n == 1
        return text
    return edit


def switched_off(text):
    text, n = re.subn(r"(\[data_assimilation\]\n)1 ", r"\g<1>0 ", text)
    assert n == 1
    return text


def step_of(year, month, day, hour):
    """Row index (0 = first step) of the step ending at that date."""
    t = datetime.datetime(year, month, day) + datetime.timedelta(hours=hour)
    return int((t - EXAMPLE_FIRST_HOUR).total_seconds() // 3600)


class DataAssimilationExample(WorkDirTest):
    prepare = ProcessIndependence.prepare
    assertSameOutputs = ProcessIndependence.assertSameOutputs

    def variant_basin(self, name, edit, snow_dates=None):
        basin = self.prepare(name, lambda _: edit(variant()))
        if snow_dates is not None:
            path = os.path.join(basin, "input", "assimilation", "snow_dates.txt")
            with open(path) as f:
                lines = f.read().splitlines()
            with open(path, "w") as f:
                f.write("\n".join(lines[:5 + snow_dates]) + "\n")
        return basin

    def run_variants(self, variants):
        """Runs ruvelvzo64 on each (name, edit, snow_dates) variant at once;
        their basins in the same order."""
        basins = [self.variant_basin(*v) for v in variants]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(basins)) as pool:
            results = list(pool.map(lambda b: run("ruvelvzo64", ["control.txt"], b), basins))
        for result in results:
            self.assertEqual(result.code, 0, result)
            self.assertNotIn("no step of the run falls on", result.out + result.err)
        return basins

    def rows(self, basin, name):
        with open(os.path.join(basin, OUTPUT, name)) as f:
            rows = [line for line in f.read().splitlines()[3:] if line.strip()]
        self.assertEqual(len(rows), EXAMPLE_STEPS, name)
        return rows

    def first_difference(self, a, b, name):
        ra, rb = self.rows(a, name), self.rows(b, name)
        return next((i for i, (x, y) in enumerate(zip(ra, rb)) if x != y), None)

    def test_rules_act_at_their_dates_only(self):
        off, first_snow, both_snow, lake = self.run_variants(
            [("off", switched_off, None), ("snow-1", only(RESERVOIR_RULE), 2),
             ("snow-2", only(RESERVOIR_RULE), None), ("lake", only(GRID_RULE), None)])
        self.assertEqual(self.first_difference(off, first_snow, "snow_storage.stat"),
                         step_of(2019, 10, 1, 6))
        self.assertEqual(self.first_difference(first_snow, both_snow, "snow_storage.stat"),
                         step_of(2019, 10, 2, 18))
        self.assertEqual(self.first_difference(off, lake, "reservoir_1.txt"),
                         step_of(2019, 10, 1, 13))
        # The lake rule leaves the snow alone, the snow rules start from the
        # same lake.
        self.assertIsNone(self.first_difference(off, lake, "snow_storage.stat"))

    def test_lake_table_books_the_volume_the_rule_sets(self):
        (lake,) = self.run_variants([("lake-book", only(GRID_RULE), None)])
        with open(os.path.join(lake, OUTPUT, "reservoir_1.txt")) as f:
            lines = [line.split("\t") for line in f.read().splitlines() if line.strip()]
        head = lines[0]
        self.assertEqual(head[-3:], ["Assim[m3]", "Assim[mm]", "Assim[m3s]"])
        rows = [dict(zip(head, map(float, line))) for line in lines[3:]]
        self.assertEqual(len(rows), EXAMPLE_STEPS)
        dates = {step_of(2019, 10, 1, 13), step_of(2019, 10, 2, 24)}
        for k, (before, row) in enumerate(zip(rows, rows[1:]), start=1):
            with self.subTest(step=k):
                if k in dates:
                    self.assertGreater(abs(row["Assim[m3]"]), 1000.0, row)
                else:
                    self.assertEqual(row["Assim[m3]"], 0.0)
                # Six significant digits of each printed value.
                bound = 5e-6 * (row["V[m3]"] + before["V[m3]"] + abs(row["dV[m3]"])
                                + abs(row["Assim[m3]"])) + 0.01
                self.assertLessEqual(abs(row["Err[m3]"]), bound, row)
                self.assertAlmostEqual(row["V[m3]"] - before["V[m3]"],
                                       row["dV[m3]"] + row["Assim[m3]"] + row["Err[m3]"],
                                       delta=bound)

    def test_outputs_do_not_depend_on_processes(self):
        text = variant()
        reference = self.prepare("assimilation-ruvelvzo64-1", lambda _: text)
        runs = {("ruvelvzo64", 1): (reference, run("ruvelvzo64", ["control.txt"], reference))}
        configurations = list(MPI_RUNS)
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            jobs = {}
            for program, n in configurations:
                basin = self.prepare("assimilation-%s-%d" % (program, n), lambda _: text)
                jobs[(program, n)] = (basin, pool.submit(run, program, ["control.txt"], basin,
                                                         processes=n, timeout=1200))
            for key, (basin, job) in jobs.items():
                runs[key] = (basin, job.result())
        basin, ref = self.assertSameOutputs(runs)
        self.assertNotIn("no step of the run falls on", ref.out + ref.err)
        self.assertIn("file dataassim, compiled at", ref.out + ref.err)
        self.assertEqual(len(self.rows(basin, "reservoir_1.txt")), EXAMPLE_STEPS)

if __name__ == "__main__":
    main()
