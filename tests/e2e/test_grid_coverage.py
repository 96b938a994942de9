"""A grid that covers the model grid only in part is named in a WARNING.

The reader resamples a grid whose geometry differs from the model grid's and
carries its edge values on beyond its extent. A glacier grid one column
short of the example's 30 columns is such a grid: the run must say so
before anything else follows from it.
"""
import os

from ruvel_e2e import EXAMPLE, WorkDirTest, main, run


class GridCoverage(WorkDirTest):
    def test_grid_one_column_short_is_named_with_both_extents(self):
        with open(os.path.join(EXAMPLE, "control_glacier.txt")) as f:
            control = f.read()
        basin = self.example_basin("glacier", lambda _: control)
        path = os.path.join(basin, "input", "grids", "glacier_cells.asc")
        with open(path) as f:
            lines = f.read().splitlines()
        header = [line.replace("ncols         30", "ncols         29") for line in lines[:6]]
        rows = [" ".join(line.split()[:29]) for line in lines[6:] if line.strip()]
        with open(path, "w") as f:
            f.write("\n".join(header + rows) + "\n")
        r = run("ruvelvzo64", ["control.txt", "-diagfile:d.xml"], basin)
        self.assertIn("glacier_cells.asc (29 columns, 40 rows, lower-left corner 680000/5.24e+06, "
                      "upper-right corner 682900/5.244e+06", r.out)
        self.assertIn("does not cover the model grid (lower-left corner 680000/5.24e+06, "
                      "upper-right corner 683000/5.244e+06): its edge values are used beyond "
                      "its extent", r.out)
        with open(os.path.join(basin, "d.xml"), errors="replace") as f:
            self.assertIn("upper-right corner 682900/5.244e+06", f.read())


if __name__ == "__main__":
    main()
