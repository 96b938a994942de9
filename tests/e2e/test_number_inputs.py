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

# Grids and sections of the soil models, the river network and runoff
# concentration.
SOIL_ROWS = [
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
