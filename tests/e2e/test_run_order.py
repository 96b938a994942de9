"""Order of the driver's steps in a run of the example basin, read from the
diagnostics file and the console, for every program; and a spin-up run that
passes the input period three times."""
import datetime
import os
import shutil
import xml.etree.ElementTree as ET

from ruvel_e2e import (copy_example, before_warning_count, RUN_LEFTOVERS, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, MPI_PROGRAMS, SOURCE,
                       WorkDirTest,
                       hour_stamp, main, run)

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
PERIOD_STEPS = EXAMPLE_STEPS  # hourly steps from 2019-10-01 1:00 to 2019-10-03 24:00
DEBUG_ARGS = ["control.txt", "-diaglevel:DEBUG", "-diagfile:d.xml"]

# Point output of the first and the last valid cell of the example grid (row
# 2, column 11 and row 39, column 18): with two processes the first cell lies
# on process 1 and the last on process 0, so the rows are combined over both.
POINT_OUTPUT = """
[special_output]
1           # switch
60          # time step
numfiles = 1;
points {
 filename = points.txt; header = first_and_last_cell;
 entity { ID = elevation; Symbol = E; Xcoords = 681050 681750; Ycoords = 5243850 5240150; }
}
"""

SPIN_UP = ("[SpinUp]\n1   # switch: repeat the input period\n0   # no temperature pre-spin-up\n"
           "3   # repetitions\n1   # defining grids\nelevation 500 lin\n\n")

# Set-up stages in the order of the staged set-up, as the set-up object logs
# them, followed by the point output's construction.
SETUP_STAGES = [
    "compiling symbols in control file control.txt",
    "reading input/grids/subbasins.asc for defaults...",
    "reading input/grids/dem.asc for defaults...",
    "reading input/grids/river_links.asc for defaults...",
    "MPI regular cells: ",
    "ranking zones from subbasins.asc for defaults",
    "before reading variable grids",
    "check_SOIL_Codes...",
    "make_Slope_and_Aspect...",
    "check_ice_firn_grid...",
    "MakeRegionWeightGrids...",
    "GetCouplingParameters...",
]
# With several processes the river links count apart only with the soil
# model's re-infiltration switch at 2, which the example does not set; one
# process always keeps them apart.
MPI_STAGES = [
    "received MPI wtime: ",
    "MPI performance weight: ",
    "MPI regular cells: 818;MPI river cells: 0",
    "After broadcasting numLinks: 0 for instance: 0",
    "ranking zones from subbasins.asc for defaults",
]
SERIAL_CELLS = "MPI regular cells: 765;MPI river cells: 53"
# The end of a run of the Richards builds: flush (point output before the
# set-up object's statistics), releases, deletion, the program entry's end.
END_OF_RUN = [
    "reached end of simulation sucessfully",
    "write output/upper_valley/points.txt",
    "write output/upper_valley/elevation.stat",
    "write output/upper_valley/albedo.stat",
    "deleting module special_output",
    "deleting module defaults",
    "o.k.;",
    "deleting modules...",
    "exitcode 0",
    "o.k.;;the end.",
]
# The TOPMODEL build's own end of run; its program entry writes no exit code.
TOPMODEL_END_OF_RUN = [
    "end of simulation reached successfully!",
    "free memory ...",
    "write output/upper_valley/points.txt",
    "write output/upper_valley/elevation.stat",
    "meteointerpolators are freed...",
    "deleting module special_output",
    "deleting module defaults",
    "o.k.",
    "now removing modules...",
    "o.k.;;the end.",
]


def spin_up_entry(run_number, repetitions=3):
    return ("SpinUp reached end of defined time range for run #%d, resetting inputs and starting "
            "again now (repetition %d of %d)" % (run_number, run_number + 1, repetitions))


class RunOrder(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.basin = self.path("basic")

    def prepare(self, spin_up=False):
        shutil.rmtree(self.basin, ignore_errors=True)
        copy_example(self.basin)
        os.makedirs(os.path.join(self.basin, "output", "upper_valley"), exist_ok=True)
        path = os.path.join(self.basin, "control.txt")
        with open(path) as f:
            text = f.read()
        if spin_up:
            self.assertIn("[radiation_correction]", text)
            text = text.replace("[radiation_correction]", SPIN_UP + "[radiation_correction]")
        with open(path, "w") as f:
            f.write(text + POINT_OUTPUT)

    def run_program(self, program):
        processes = 2 if program in MPI_PROGRAMS else 1
        r = run(program, DEBUG_ARGS, self.basin, processes=processes)
        self.assertEqual(r.code, 0, r)
        diag = os.path.join(self.basin, "d_0.xml" if program in MPI_PROGRAMS else "d.xml")
        self.assertTrue(os.path.exists(diag), os.listdir(self.basin))
        return r, self.diag_entries(diag)

    @staticmethod
    def diag_entries(path):
        """(level, description) of every line of a diagnostics file."""
        root = ET.parse(path).getroot()
        return [(int(e.get("level")), e.get("description")) for e in root if e.tag.endswith("line")]

    def assertInOrder(self, entries, expected, start=0):
        """Each expected text begins an entry after the one of the text
        before it; returns the index of the last one."""
        at = start - 1
        for text in expected:
            found = next((i for i in range(at + 1, len(entries)) if entries[i][1].startswith(text)), None)
            self.assertIsNotNone(found, "%r not found after entry %d in:\n%s"
                                 % (text, at, "\n".join(d for _, d in entries)))
            at = found
        return at

    def index_of(self, entries, text):
        found = [i for i, (_, d) in enumerate(entries) if d.startswith(text)]
        self.assertEqual(len(found), 1, "%r: %s" % (text, found))
        return found[0]

    def output_rows(self, name, header_lines=3):
        with open(os.path.join(self.basin, "output", "upper_valley", name)) as f:
            return [line.split("\t") for line in f.read().splitlines()[header_lines:]]

    def dem_value(self, row, col):
        with open(os.path.join(self.basin, "input", "grids", "dem.asc")) as f:
            return float(f.read().splitlines()[6 + row - 1].split()[col - 1])

    def assertOnePass(self, rows, offset=0):
        """PERIOD_STEPS rows, one per hourly step of the period, in order."""
        dates = [tuple(int(v) for v in row[:4]) for row in rows[offset:offset + PERIOD_STEPS]]
        # The step that ends at midnight closes its day at 24:00.
        expected = [tuple(hour_stamp(EXAMPLE_FIRST_HOUR + datetime.timedelta(hours=h)))
                    for h in range(PERIOD_STEPS)]
        self.assertEqual(dates, expected)

    def assertPerStepOutputs(self, passes):
        stats = self.output_rows("elevation.stat")
        points = self.output_rows("points.txt")
        self.assertEqual(len(stats), passes * PERIOD_STEPS)
        self.assertEqual(len(points), passes * PERIOD_STEPS)
        first, last = self.dem_value(2, 11), self.dem_value(39, 18)
        for p in range(passes):
            self.assertOnePass(stats, p * PERIOD_STEPS)
            self.assertOnePass(points, p * PERIOD_STEPS)
        # Every row holds both cells' values, also when they lie on
        # different processes.
        self.assertEqual({(float(r[4]), float(r[5])) for r in points}, {(first, last)})

    def test_order_of_the_driver_steps(self):
        for program in MPI_PROGRAMS + ["ruvelvzo64"]:
            with self.subTest(program=program):
                self.prepare()
                r, entries = self.run_program(program)
                stages = SETUP_STAGES + ["Creating HRUs", "initializing module special_output"]
                after_setup = self.assertInOrder(entries, stages)
                if program in MPI_PROGRAMS:
                    self.assertInOrder(entries, MPI_STAGES)
                else:
                    self.index_of(entries, SERIAL_CELLS)
                init_end = self.index_of(entries, "end of initialization reached...")
                self.assertGreater(init_end, after_setup)
                end = self.assertInOrder(entries, END_OF_RUN, init_end + 1)
                # Nothing of the driver follows the program entry's last entry
                # but the closing time stamp.
                self.assertEqual([d for _, d in entries[end + 1:]][0][:14], "Ruvel finished")
                self.assertNotIn("SpinUp reached end", r.out)
                self.assertPerStepOutputs(passes=1)

    def test_order_of_the_topmodel_driver_steps(self):
        self.prepare()
        r, entries = self.run_program("ruvelvco64")
        after_setup = self.assertInOrder(entries, SETUP_STAGES + ["initializing module special_output"])
        self.assertInOrder(entries, TOPMODEL_END_OF_RUN, after_setup + 1)
        texts = [d for _, d in entries]
        # The TOPMODEL build logs neither the end of the initialisation nor
        # an exit code, and it builds no HRUs.
        for absent in ("end of initialization reached...", "exitcode", "Creating HRUs",
                       "reached end of simulation sucessfully", "deleting modules..."):
            self.assertFalse([t for t in texts if t.startswith(absent)], absent)
        self.assertTrue(before_warning_count(r.out).endswith("o.k.\n\nthe end."), r.out[-300:])
        self.assertPerStepOutputs(passes=1)

    def test_spin_up_passes_the_period_three_times(self):
        outputs = {}
        for program in MPI_PROGRAMS + ["ruvelvzo64"]:
            with self.subTest(program=program):
                self.prepare(spin_up=True)
                r, entries = self.run_program(program)
                init_end = self.index_of(entries, "end of initialization reached...")
                first = self.index_of(entries, spin_up_entry(1))
                second = self.index_of(entries, spin_up_entry(2))
                end = self.index_of(entries, "reached end of simulation sucessfully")
                self.assertLess(init_end, first)
                self.assertLess(first, second)
                self.assertLess(second, end)
                self.assertEqual(entries[first][0], 3, "an INFO entry")
                self.assertEqual(entries[second][0], 3, "an INFO entry")
                self.assertNotIn("for run #3", r.out)
                self.assertInOrder(entries, END_OF_RUN, end)
                self.assertPerStepOutputs(passes=3)
                # The three passes see the same input and give the same rows.
                stats = self.output_rows("elevation.stat")
                self.assertEqual(stats[:PERIOD_STEPS], stats[PERIOD_STEPS:2 * PERIOD_STEPS])
                self.assertEqual(stats[:PERIOD_STEPS], stats[2 * PERIOD_STEPS:])
                outputs[program] = {name: self.read(os.path.join("basic", "output", "upper_valley", name))
                                    for name in ("All_HydrologicResponseUnits",
                                                 "Master_HydrologicResponseUnits", "elevation.stat")}
                self.assertHruGrid(outputs[program]["All_HydrologicResponseUnits"])
        # The units and statistics do not depend on the number of processes.
        if len(outputs) == 3:
            self.assertEqual(outputs["ruvelmpi64"], outputs["ruvelvzo64"])
            self.assertEqual(outputs["ruvelmpich64"], outputs["ruvelvzo64"])

    def assertHruGrid(self, text):
        """Cells of one 500 m elevation class share one unit, numbered from 1
        in the order the classes are first met (row by row)."""
        hru = [line.split() for line in text.splitlines()[6:]]
        with open(os.path.join(self.basin, "input", "grids", "dem.asc")) as f:
            dem = [line.split() for line in f.read().splitlines()[6:]]
        numbers = {}
        for hru_row, dem_row in zip(hru, dem):
            for unit, elevation in zip(hru_row, dem_row):
                if float(elevation) == -9999:
                    self.assertEqual(float(unit), -9999)
                    continue
                cls = int(float(elevation) // 500)
                numbers.setdefault(cls, len(numbers) + 1)
                self.assertEqual(float(unit), numbers[cls], "class %d" % cls)
        self.assertGreater(len(numbers), 1)

    def test_topmodel_program_makes_one_pass_despite_a_spin_up_section(self):
        self.prepare(spin_up=True)
        r, entries = self.run_program("ruvelvco64")
        self.assertNotIn("SpinUp reached end", r.out)
        self.assertPerStepOutputs(passes=1)


if __name__ == "__main__":
    main()
