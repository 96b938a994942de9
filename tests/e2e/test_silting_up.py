"""The example basin with the silting-up model in front of the soil model.

The example's "[SiltingUpModel]" is on (method 1: the grass class is tilled
on days 120 and 265, with a residue cover; its surface storage grid starts
at 0) and the soil model takes up "DirectRunoffSiltingUp". Every output is
the same for the shared-memory program and the MPI programs on 1 to 4
processes. The variant control_silting_expressions.txt, whose method-3
expressions restate method 2, gives method 2's silting-up grids and
statistics.
"""
import os
import re

import test_process_independence as independence
from ruvel_e2e import WorkDirTest, main, run

OUTPUT = independence.OUTPUT

# Method 2 with the parameters that the expressions of the variant restate
# (an initial rate of 3 mm/h, so that the basin's rain runs off).
METHOD_TWO = "3\n12.2\n0.52\n-0.64\n0.013\n-1.03\n0.7\n-0.19\n"
VARIANT = "control_silting_expressions.txt"
SILTING_FILES = ["sdisp.stat", "qdsu.stat", "sdisp.asc", "rainpause.asc", "ekin.asc", "tsbb.asc",
                 "qdsu.asc"]


def with_silting(method, tail=""):
    """The example with its "[SiltingUpModel]" taking the method and the
    lines after line 16 given."""
    def edit(text):
        for old, new in (("1           # method: 1 built-in", method + "           # method: 1 built-in"),
                         ("reads the four state grids\n", "reads the four state grids\n" + tail)):
            assert text.count(old) == 1, old
            text = text.replace(old, new)
        return text
    return edit


def numbers(path):
    with open(path) as f:
        return [float(v) for line in f for v in line.split()
                if re.fullmatch(r"-?\d+(\.\d*)?([eE][-+]?\d+)?", v)]


class SiltingUpExample(WorkDirTest):
    # The runs and comparisons of the process-independence test, without its
    # own test cases.
    prepare = independence.ProcessIndependence.prepare
    run_all = independence.ProcessIndependence.run_all
    assertSameOutputs = independence.ProcessIndependence.assertSameOutputs

    def test_method_one_does_not_depend_on_processes(self):
        basin, ref = self.assertSameOutputs(self.run_all("silting"))
        out = os.path.join(basin, OUTPUT)
        for name in SILTING_FILES:
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        # Tilled cells accumulate rain energy.
        self.assertGreater(max(numbers(os.path.join(out, "ekin.asc"))), 0)

    def test_expressions_restating_method_two(self):
        two = self.prepare("silting-two", with_silting("2", METHOD_TWO))
        result = run("ruvelvzo64", ["control.txt"], two)
        self.assertEqual(result.code, 0, result)
        three = self.prepare("silting-three")
        result = run("ruvelvzo64", [VARIANT], three)
        self.assertEqual(result.code, 0, result)
        runoff = numbers(os.path.join(two, OUTPUT, "qdsu.asc"))
        self.assertGreater(max(runoff), 0, "method 2 produced no silting-up runoff")
        for name in SILTING_FILES:
            a = numbers(os.path.join(two, OUTPUT, name))
            b = numbers(os.path.join(three, OUTPUT, name))
            self.assertEqual(len(a), len(b), name)
            for x, y in zip(a, b):
                self.assertAlmostEqual(x, y, delta=1e-3 * (1 + abs(x)), msg=name)


if __name__ == "__main__":
    main()
