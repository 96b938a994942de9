"""Numbers from inputs that become an int, an index, a count or a size.

Each row is a copy of an example with one number set to a value no int can
hold (or one whose meaning ends before the int range does): the run must end
at once with its FATAL, naming the file or section, the key or cell and the
value, with that input's own exit status; never by a signal, never with 103,
never with 0 on a wrapped value. The run's address space is capped at 3 GiB
and its peak resident size must stay below 300 MB: nothing is allocated or
looped by the number before it is checked.
"""
import os
import re

from ruvel_e2e import (EXAMPLE, SOURCE, Mistake, WorkDirTest, control_edit, diagnostics_text, file_edit,
                       main, replace_pattern, run_capped)

VALLEY = os.path.join(SOURCE, "examples", "valley")
PEAK = 300 << 20


def grid_cell_edit(relative_path, value, nth=0):
    """An edit of a basin that sets the nth cell (0: the first) of an ASCII
    grid that is not nodata to value, written as it stands."""
    def edit(text):
        lines = text.splitlines(keepends=True)
        header = {}
        body = 0
        while body < len(lines) and re.match(r"^[A-Za-z_]+\s", lines[body]):
            key, val = lines[body].split()[:2]
            header[key.lower()] = val
            body += 1
        nodata = float(header.get("nodata_value", "-9999"))
        seen = 0
        for i in range(body, len(lines)):
            cells = lines[i].split()
            for j, cell in enumerate(cells):
                if float(cell) != nodata:
                    if seen == nth:
                        cells[j] = value
                        lines[i] = " ".join(cells) + "\n"
                        return "".join(lines)
                    seen += 1
        raise AssertionError("%s has no %d-th value cell" % (relative_path, nth))
    return file_edit(relative_path, edit)


# (program, Mistake): the program that runs the row's copy of its example.

def river_cell_edit(relative_path, value):
    """An edit of a basin that sets the first river cell (value above 0) of
    an ASCII river-link grid to value."""
    def edit(text):
        lines = text.splitlines(keepends=True)
        for i, line in enumerate(lines):
            cells = line.split()
            if not cells or re.match(r"^[A-Za-z_]", cells[0]):
                continue
            for j, cell in enumerate(cells):
                if float(cell) > 0:
                    cells[j] = value
                    lines[i] = " ".join(cells) + "\n"
                    return "".join(lines)
        raise AssertionError("%s has no river cell" % relative_path)
    return file_edit(relative_path, edit)


FLOW_TIMES = "input/grids/flow_times.asc"
RIVER_LINKS = "input/grids/river_links.asc"
TUNING = "\n[unsatzon_tuning]\nmax_iterations = %s\n"

# Grids and sections of the soil models, the river network and runoff
# concentration.
SOIL_ROWS = [
    # A travel time sizes the flow-time zones: refused above 5000 steps, in
    # every model that builds them.
    ("ruvelvzo64", Mistake("flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row 2, column 11 of flow_times.asc is more "
                           "than 5000 model steps of 60 minutes")),
    ("ruvelvzo64", Mistake("flow time 1e9 s", grid_cell_edit(FLOW_TIMES, "1e9"), 22,
                           "flow travel time 1000000000 s at row 2, column 11")),
    ("ruvelvzo64", Mistake("flow time 1e11 s", grid_cell_edit(FLOW_TIMES, "1e11"), 22,
                           "flow travel time 100000000000 s at row 2, column 11")),
    ("ruvelvco64", Mistake("topmodel flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row 2, column 11",
                           args=("control_topmodel.txt",))),
    ("ruvelvzo64", Mistake("surface routing flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row 2, column 11",
                           args=("control_surface.txt",))),
    ("ruvelvzo64", Mistake("valley flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row", source=VALLEY)),
    ("ruvelvco64", Mistake("valley topmodel flow time 1e9 s", grid_cell_edit(FLOW_TIMES, "1e9"), 22,
                           "flow travel time 1000000000 s at row", source=VALLEY,
                           args=("control_topmodel.txt",))),
    # The link number is the integer part of a river cell: 1..2^31-1.
    ("ruvelvzo64", Mistake("river link 1e20", river_cell_edit(RIVER_LINKS, "1e20"), 22,
                           "river link 1e+20 at row")),
    ("ruvelvzo64", Mistake("river link 2147483648", river_cell_edit(RIVER_LINKS, "2147483648"), 22,
                           "river link 2147483648 at row")),
    ("ruvelvzo64", Mistake("valley river link 2147483648", river_cell_edit(RIVER_LINKS, "2147483648"),
                           22, "is not a link number 1..2147483647", source=VALLEY)),
    # The warm start's groundwater level is a layer index 0..n.
    ("ruvelvzo64", Mistake("groundwater level 1e20", grid_cell_edit("input/grids/gwlevel.asc", "1e20"),
                           22, "groundwater level 1e+20 at row 2, column 11 of input/grids/gwlevel.asc "
                               "is not a layer index 0..10")),
    ("ruvelvzo64", Mistake("groundwater level minus 1e20", grid_cell_edit("input/grids/gwlevel.asc", "-1e20"),
                           22, "groundwater level -1e+20 at row 2, column 11")),
    ("ruvelvzo64", Mistake("groundwater level 2147483648",
                           grid_cell_edit("input/grids/gwlevel.asc", "2147483648"), 22,
                           "groundwater level 2147483648 at row 2, column 11")),
    # The solver's iteration limit.
    ("ruvelvzo64", Mistake("max_iterations 1e20", control_edit(lambda t: t + TUNING % "1e20"), 17,
                           "[unsatzon_tuning]: max_iterations 1e+20 is not an iteration count")),
    ("ruvelvzo64", Mistake("max_iterations minus 1e20", control_edit(lambda t: t + TUNING % "-1e20"), 17,
                           "[unsatzon_tuning]: max_iterations -1e+20")),
    ("ruvelvzo64", Mistake("max_iterations 2147483648",
                           control_edit(lambda t: t + TUNING % "2147483648"), 17,
                           "[unsatzon_tuning]: max_iterations 2147483648")),
    # The shortest solver steps divide the step into a count of water or
    # heat steps.
    ("ruvelvzo64", Mistake("shortest water step 1e-300",
                           control_edit(lambda t: replace_pattern(
                               r"^(storage_richards\.txt +# name of the storage content file.*)$",
                               r"\1\n1e-300 # minimum dynamic time step in secounds\n"
                               r"substeps.stat 0 # name of the SUBSTEPSstatfiles in\n"
                               r"substeps.asc # name of SUBSTEPS-Grids for\n0 # Writegrid SUBSTEPS-Grid in")(
                               replace_pattern(r"^2(\s+#  methode of  solver)", r"3\1")(t))), 17,
                           "[unsatzon_model]: minimum dynamic time step 1e-300 s divides the step")),
    ("ruvelvzo64", Mistake("heat shortest step 1e-300",
                           control_edit(replace_pattern(r"^300(\s+# dTModShortestStep)", r"1e-300\1"),
                                        control="control_cold.txt"), 17,
                           "[heat_transfer]: dTModShortestStep 1e-300 s divides the step of 60 minutes",
                           args=("control_cold.txt",))),
]

# Glacier codes and the ice and firn section, the land-use table, numbers
# that are not finite in the control file.
SNOW_ROWS = [
]

# Module time steps, station coordinates, the spline mesh, the routing
# channels and netCDF grids.
STEP_ROWS = [
]

ROWS = SOIL_ROWS + SNOW_ROWS + STEP_ROWS


class NumbersNoIntHolds(WorkDirTest):
    def test_each_number_is_refused_with_its_message_and_code(self):
        for program, case in ROWS:
            with self.subTest(case.name):
                basin = self.example_basin(re.sub(r"\W+", "_", case.name), source=case.source)
                case.edit(basin)
                code, out, peak = run_capped(program, case.args, basin)
                self.assertEqual(code, case.exit, "%s: %s" % (case.name, out[-3000:]))
                texts = out + diagnostics_text(basin)
                for message in (case.message,) if isinstance(case.message, str) else case.message:
                    self.assertIn(message, texts, case.name)
                self.assertLess(peak, PEAK, "%s: peak resident size" % case.name)


if __name__ == "__main__":
    main()
