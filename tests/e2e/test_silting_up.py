"""The example basin with the silting-up model in front of the soil model.

The example's "[SiltingUpModel]" (the grass class is tilled on days 120 and
265, with a residue cover) is switched on, a surface storage grid starts at
0 and the soil model is on, so it takes up "DirectRunoffSiltingUp". With
the built-in formulas (method 1) every output is the same for the
shared-memory program and both MPI programs on 1 to 4 processes. A method-3 run whose expressions restate method 2 gives
method 2's silting-up grids and statistics.
"""
import os
import re

import test_soil_setup as soil
import test_process_independence as independence
from ruvel_e2e import WorkDirTest, add_standard_grids, main, run

OUTPUT = independence.OUTPUT

# Method 2 with an initial rate of 3 mm/h, so that the basin's rain runs off.
METHOD_TWO = "3\n12.2\n0.52\n-0.64\n0.013\n-1.03\n0.7\n-0.19\n"
RESTATED = """SiltingUpExpressions {
  Y = 12.2 * K^0.52 * (100*L)^(-0.64);
  X = 3;
  W = (P > 0.05) * (P < 76.2) * (11.89 + 8.73 * log10(P + (P <= 0.05))) + (P >= 76.2) * 28.33;
  Z = (O > 0) * 0.013 * (100*L)^(-1.03) * K^0.7 * (O + (O <= 0))^(-0.19);
  V = (Y + (X - Y) * exp(-Z * Q)) * R / 60;
}
"""
SILTING_FILES = ["sdisp.stat", "qdsu.stat", "sdisp.asc", "rainpause.asc", "ekin.asc", "tsbb.asc",
                 "qdsu.asc"]


def with_silting(method, tail=""):
    """The example with its "[SiltingUpModel]" switched on with the method
    and the lines after line 16 given, the soil model on and a surface
    storage grid that starts at 0."""
    def edit(text):
        text = soil.soil_on(text)
        text = add_standard_grids(
            text, "surfstor.asc  SurfStorSiltingUp  fillcode = 0  readcode = 0  defaultValue = 0\n")
        for old, new in (("0           # flow control parameter for: 0 off, 1 on (sealing",
                          "1           # flow control parameter for: 0 off, 1 on (sealing"),
                         ("1           # method: 1 built-in", method + "           # method: 1 built-in"),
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
        basin, ref = self.assertSameOutputs(self.run_all("silting", with_silting("1")))
        out = os.path.join(basin, OUTPUT)
        for name in SILTING_FILES:
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        # Tilled cells accumulate rain energy.
        self.assertGreater(max(numbers(os.path.join(out, "ekin.asc"))), 0)

    def test_expressions_restating_method_two(self):
        results = {}
        for name, method, tail in (("two", "2", METHOD_TWO), ("three", "3", RESTATED)):
            basin = self.prepare("silting-%s" % name, with_silting(method, tail))
            result = run("ruvelvzo64", ["control.txt"], basin)
            self.assertEqual(result.code, 0, result)
            results[name] = basin
        runoff = numbers(os.path.join(results["two"], OUTPUT, "qdsu.asc"))
        self.assertGreater(max(runoff), 0, "method 2 produced no silting-up runoff")
        for name in SILTING_FILES:
            a = numbers(os.path.join(results["two"], OUTPUT, name))
            b = numbers(os.path.join(results["three"], OUTPUT, name))
            self.assertEqual(len(a), len(b), name)
            for x, y in zip(a, b):
                self.assertAlmostEqual(x, y, delta=1e-3 * (1 + abs(x)), msg=name)


if __name__ == "__main__":
    main()
