"""Where an input grid lies on the model grid.

The reader resamples a grid whose geometry differs from the model grid's and
carries its edge values on beyond its extent. A glacier grid one column
short of the example's 30 columns is such a grid: the run must say so
before anything else follows from it.

A header may give the centre of the south-west cell ("xllcenter",
"yllcenter", as GIS tools write it) in place of its corner: such a grid on
the model's cell centres is the model grid, and the run must be the one
with the corner header. A header whose values, or the corners they give, are
not finite numbers places no grid and ends the run where it is read.
"""
import os
import re

from ruvel_e2e import EXAMPLE, OUTPUT, WorkDirTest, main, run

# Outputs that hold the run's time or the machine's, not its results.
RUN_RECORDS = re.compile(r"^(Ruvel_Diag\.xml|.*\.log|MultipleStartTimes.*)$")


def centre_header(keys):
    """An edit of an ASCII grid's text: its corner lines become the centre of
    the south-west cell, under the two given keys."""
    def edit(text):
        lines = text.split("\n")
        cell = float(lines[4].split()[1])
        for i, key in ((2, keys[0]), (3, keys[1])):
            assert lines[i].split()[0].lower() in ("xllcorner", "yllcorner"), lines[i]
            lines[i] = "%s %r" % (key, float(lines[i].split()[1]) + cell / 2)
        return "\n".join(lines)
    return edit


def last_line(result):
    return result.out.strip().splitlines()[-1]


def outputs(basin):
    out = os.path.join(basin, OUTPUT)
    result = {}
    for name in sorted(os.listdir(out)):
        if not RUN_RECORDS.match(name):
            with open(os.path.join(out, name), "rb") as f:
                result[name] = f.read()
    return result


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

    def test_grid_placed_by_its_cell_centres_is_the_model_grid(self):
        reference = self.example_basin("corner")
        r = run("ruvelvzo64", ["control.txt"], reference)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(last_line(r), "0 warnings, see Ruvel_Diag.xml")
        expected = outputs(reference)
        self.assertIn("Qrouted.stat", expected)
        # The soil classes (a shift of half a cell blends them into other
        # classes), and the zone grid, which fixes the model grid itself,
        # with the elevations, in upper case.
        cases = {"soil": {"soil.asc": ("xllcenter", "yllcenter")},
                 "zones": {"subbasins.asc": ("XLLCENTER", "YLLCENTER"),
                           "dem.asc": ("XllCenter", "YllCenter")}}
        for case, grids in cases.items():
            with self.subTest(case=case):
                basin = self.example_basin(case)
                for name, keys in grids.items():
                    path = os.path.join(basin, "input", "grids", name)
                    with open(path) as f:
                        text = centre_header(keys)(f.read())
                    with open(path, "w") as f:
                        f.write(text)
                r = run("ruvelvzo64", ["control.txt"], basin)
                self.assertEqual(r.code, 0, "\n".join(r.out.splitlines()[-12:]))
                self.assertEqual(last_line(r), "0 warnings, see Ruvel_Diag.xml")
                got = outputs(basin)
                self.assertEqual(sorted(got), sorted(expected))
                for name in expected:
                    self.assertEqual(got[name], expected[name], name)

    def test_header_that_places_no_grid_is_named(self):
        # The zone grid's header places the model grid; any other grid's
        # header places that grid on it. A value that is not finite, or a
        # corner beyond the doubles, places nothing: the run ends with 22
        # where the header is read, naming the key and its value.
        def header_lines(name, lines):
            def edit(basin):
                path = os.path.join(basin, "input", "grids", name)
                with open(path) as f:
                    text = f.read()
                for key, line in lines.items():
                    text, n = re.subn(r"(?m)^%s\s.*$" % key, line, text, count=1)
                    self.assertEqual(n, 1, key)
                with open(path, "w") as f:
                    f.write(text)
            return edit
        cases = [
            ("zone cell size inf", header_lines("subbasins.asc", {"cellsize": "cellsize inf"}),
             "subbasins.asc: header value cellsize inf is not a finite number"),
            ("zone corner moved to -inf by centre keys",
             header_lines("subbasins.asc", {"xllcorner": "xllcenter -1.7e308",
                                            "yllcorner": "yllcenter 5240050",
                                            "cellsize": "cellsize 1.7e308"}),
             "subbasins.asc: header values xllcenter -1.7e+308 and cellsize 1.7e+308 give a "
             "lower-left corner x of -inf, which is not a finite number"),
            ("zone extent beyond the doubles",
             header_lines("subbasins.asc", {"cellsize": "cellsize 1e308"}),
             "subbasins.asc: header values xllcorner 680000, ncols 30 and cellsize 1e+308 give "
             "an upper-right corner x of inf, which is not a finite number"),
            ("soil cell size inf", header_lines("soil.asc", {"cellsize": "cellsize inf"}),
             "error reading grid input/grids/soil.asc: header value cellsize inf is not a finite "
             "number"),
        ]
        for name, edit, message in cases:
            with self.subTest(case=name):
                basin = self.example_basin(re.sub(r"\W+", "_", name))
                edit(basin)
                r = run("ruvelvzo64", ["control.txt"], basin)
                self.assertEqual(r.code, 22, "\n".join(r.out.splitlines()[-12:]))
                self.assertIn(message, r.out)


if __name__ == "__main__":
    main()
