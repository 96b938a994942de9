"""Interception in the programs: the example basin intercepts its water input
on the leaves of its two vegetation layers and writes the throughfall,
interception evaporation and storage grids and tables of every layer, and
the real-evapotranspiration table, with all four programs; the water of
every cell is conserved over the run, the snow canopy's snow included.
The methods after the snow model, before it without the snow canopy and
with the snow canopy limited by the transpiration run as well."""
import os
import re

from ruvel_e2e import ALL_PROGRAMS, EXAMPLE_STEPS, WorkDirTest, main, run



def grid_cells(path):
    """All cell values of an ASCII grid in row order (nodata included)."""
    with open(path) as f:
        rows = f.read().splitlines()[6:]
    return [float(v) for row in rows for v in row.split()]


def stat_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:3], [line.split("\t") for line in lines[3:] if line.strip()]


def with_method(method):
    # The example's section carries the snow canopy's lines, which the
    # methods below 21 do not read.
    def edit(text):
        text, n = re.subn(r"(\[interception_model\]\n1 .*\n\$step .*\n)\d+ ", r"\g<1>%d " % method,
                          text)
        assert n == 1
        return text
    return edit


class Interception(WorkDirTest):
    def test_example_writes_the_interception_grids_and_tables_with_every_program(self):
        for program in ALL_PROGRAMS:
            with self.subTest(program=program):
                out = self.run_example(program)
                for stem, table in (("throughfall", "throughfall_in_mm_layer_%d_"),
                                    ("intercep_evap", "interception_evaporation_in_mm_layer_%d_"),
                                    ("intercep_storage", "interception_storage_in_mm_layer_%d_")):
                    for layer, suffix in enumerate(("", "_Layer_1", "_Layer_2")):
                        name = stem + suffix
                        values = [v for v in grid_cells(os.path.join(out, name + ".asc"))
                                  if v != -9999]
                        self.assertTrue(values, name)
                        self.assertTrue(all(v >= 0 for v in values), name)
                        header, rows = stat_rows(os.path.join(out, name + ".stat"))
                        self.assertEqual(header[1], table % layer + "_submodel:interception_model")
                        self.assertEqual(len(rows), EXAMPLE_STEPS, name)
                # Over the run every cell keeps its water: the precipitation
                # is throughfall, evaporation from the leaves and water left
                # on them, or snow that the crowns unloaded, sublimated or
                # still hold at the end.
                sums = [grid_cells(os.path.join(out, name)) for name in (
                    "precipitation.sum", "throughfall.sum", "intercep_evap.sum",
                    "intercep_storage.asc", "canopy_snow_unload.sum", "canopy_snow_sublim.sum",
                    "canopy_snow_load.asc")]
                checked = 0
                for p, *parts in zip(*sums):
                    if p == -9999:
                        continue
                    self.assertAlmostEqual(p, sum(parts), delta=1e-4 * max(1.0, p))
                    checked += 1
                self.assertGreater(checked, 800)
                self.assertGreater(max(sums[2]), 0.1)
                # The real evapotranspiration's total, around the soil model's
                # sub-steps in the Richards programs.
                header, rows = stat_rows(os.path.join(out, "etr.stat"))
                self.assertEqual(header[1], "total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_"
                                            "EVAR_and_EVRS__submodel:evapotranspiration")
                if program != "ruvelvco64":
                    self.assertEqual(len(rows), EXAMPLE_STEPS)
                    self.assertGreater(max(float(row[-1]) for row in rows), 0)

    def test_methods_after_and_before_the_snow_model_run(self):
        for method in (2, 12, 22):
            with self.subTest(method=method):
                basin = self.example_basin("m%d" % method, with_method(method))
                r = run("ruvelvzo64", ["control.txt"], basin)
                self.assertEqual(r.code, 0, r)

    def test_unsupported_method(self):
        basin = self.example_basin("m13", with_method(13))
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 255, r)  # codes above 255 exit with 255
        self.assertIn("method 13 is not supported in interception model", r.out)
        self.assertIn("Program aborted with exit code 1161", r.out)


if __name__ == "__main__":
    main()
