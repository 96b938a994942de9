"""The outputs of the example basin do not depend on the number of processes.

The shared-memory program is the reference. Both MPI programs run the same
basin with 1, 2, 3 and 4 processes, and every output file must equal the
reference byte for byte (ASCII grids thereby to the printed digit).

Files left out of the comparison, because they describe the run rather than
the model's results:
- the diagnostics XML and the plain log (time stamps, process numbers);
- "MPIRegions_0", the decomposition itself, written by every MPI run and by
  no shared-memory run;
- per-process partial files ending in "_" and three digits (for example
  "All_HydrologicResponseUnits_000"): each holds one process's strip;
- the storage content files of processes other than 0
  ("storage_richards.txt_1" ...): their number follows the process count.
Process 0's storage content file is compared: it holds the run's state of
the subbasins and the routing, which a warm start reads.

The runs take equal strips from a speed-factor file ("MpiSpeedFactor.dat"),
and, in one test, strips from each process's timing, as a user's run does
without that file.
"""
import concurrent.futures
import os
import re
import shutil

from ruvel_e2e import (one_output_folder, copy_example, EXAMPLE_STEPS, MPI_RUNS, RUN_LEFTOVERS, SOURCE, WorkDirTest,
                       add_standard_grids, main, run)

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
OUTPUT = os.path.join("output", "upper_valley")

EXCEPTED = [
    re.compile(r".*\.xml$"),
    re.compile(r"^modell_\d+\.log$"),
    re.compile(r"^MPIRegions_\d+$"),
    re.compile(r".*_\d{3}$"),
    # Every process writes its own storage content file: their number follows
    # the process count.
    re.compile(r"^storage_\w+\.txt_[1-9]\d*$"),
]

SPIN_UP = ("[SpinUp]\n"
           "1           # spin-up switch: repeat the input period\n"
           "0           # no temperature pre-spin-up\n"
           "1           # repetition count\n"
           "1           # number of grids defining the units\n"
           "elevation 500 linear\n")


def write_cell_size_grids(grids):
    """Cell sizes in x and y over the zone grid of the example."""
    with open(os.path.join(grids, "subbasins.asc")) as f:
        lines = f.read().splitlines()
    header, rows = lines[:6], [line.split() for line in lines[6:]]
    for name, size in (("cellsize_x.asc", lambda r, c: 100.0 * (0.93 + 0.0037 * r)),
                       ("cellsize_y.asc", lambda r, c: 99.3 + 0.013 * c + 0.0071 * r)):
        values = [" ".join("-9999" if v == "-9999" else "%.6f" % size(r, c)
                           for c, v in enumerate(row, 1)) for r, row in enumerate(rows, 1)]
        with open(os.path.join(grids, name), "w") as f:
            f.write("\n".join(header + values) + "\n")


def excepted(name):
    return any(p.match(os.path.basename(name)) for p in EXCEPTED)


def output_files(basin):
    """Relative names of the compared outputs: the output directory and the
    control file's internal copy."""
    names = ["control.txt.intern"]
    root = os.path.join(basin, OUTPUT)
    for dirpath, _, files in os.walk(root):
        for f in files:
            rel = os.path.relpath(os.path.join(dirpath, f), basin)
            if not excepted(rel):
                names.append(rel)
    return sorted(names)


class ProcessIndependence(WorkDirTest):
    # Equal speed weights: the decomposition does not depend on a timing.
    speed_factor = True

    def prepare(self, name, edit=None):
        basin = self.path(name)
        copy_example(basin)
        os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
        if getattr(self, "speed_factor", True):
            with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
                f.write("1\n")
        if edit is not None:
            control = os.path.join(basin, "control.txt")
            with open(control) as f:
                text = f.read()
            with open(control, "w") as f:
                f.write(one_output_folder(edit(text)))
        return basin

    def run_all(self, variant, edit=None):
        """Runs the reference and every MPI configuration of one variant (the
        MPI runs in parallel) over the example's station period; returns
        {configuration: (basin, result)}."""
        reference = self.prepare("%s-ruvelvzo64-1" % variant, edit)
        ref = run("ruvelvzo64", ["control.txt"], reference)
        runs = {("ruvelvzo64", 1): (reference, ref)}
        configurations = list(MPI_RUNS)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(configurations)) as pool:
            jobs = {}
            for program, n in configurations:
                basin = self.prepare("%s-%s-%d" % (variant, program, n), edit)
                jobs[(program, n)] = (basin, pool.submit(run, program, ["control.txt"], basin,
                                                         processes=n))
            for key, (basin, job) in jobs.items():
                runs[key] = (basin, job.result())
        return runs

    def assertSameOutputs(self, runs):
        ref_basin, ref = runs[("ruvelvzo64", 1)]
        self.assertEqual(ref.code, 0, ref)
        reference = output_files(ref_basin)
        self.assertGreater(len(reference), 5, reference)
        self.assertIn(os.path.join(OUTPUT, "storage_richards.txt_0"), reference)
        # The runs step through the station files' whole period.
        with open(os.path.join(ref_basin, OUTPUT, "elevation.stat")) as f:
            self.assertEqual(len(f.read().splitlines()) - 3, EXAMPLE_STEPS)
        for (program, n), (basin, result) in sorted(runs.items()):
            if program == "ruvelvzo64":
                continue
            label = "%s with %d process(es)" % (program, n)
            with self.subTest(run=label):
                self.assertEqual(result.code, 0, "%s\n%s" % (label, result))
                self.assertEqual(output_files(basin), reference, label)
                differing = []
                for name in reference:
                    with open(os.path.join(ref_basin, name), "rb") as a, \
                            open(os.path.join(basin, name), "rb") as b:
                        if a.read() != b.read():
                            differing.append(name)
                self.assertEqual(differing, [], label)
        return ref_basin, ref

    def test_ascii_grids_and_statistics(self):
        self.assertSameOutputs(self.run_all("ascii"))

    def test_binary_grids(self):
        runs = self.run_all("binary", lambda t: t.replace("WriteAsciiGrids = 1", "WriteAsciiGrids = 0")
                            .replace("WriteDoubleGrids = 0", "WriteDoubleGrids = 1"))
        basin, _ = self.assertSameOutputs(runs)
        # Binary grids of doubles start with the twelve-value header.
        with open(os.path.join(basin, OUTPUT, "subbasins.intern.rca"), "rb") as f:
            self.assertNotEqual(f.read(4), b"ncol")

    def test_varying_cell_sizes(self):
        # Cells of a raster in geographic coordinates: sizes that change from
        # row to row and column to column. The coordinates sum the sizes from
        # the bottom row up, and the statistics weight every cell by its
        # relative area, so both see every cell of the other strips.
        def edit(text):
            return add_standard_grids(text, "cellsize_x.asc  CellSizeX  0\n"
                                            "cellsize_y.asc  CellSizeY  0\n")

        original = self.prepare

        def prepare(name, edit=None):
            basin = original(name, edit)
            write_cell_size_grids(os.path.join(basin, "input", "grids"))
            return basin

        self.prepare = prepare
        basin, _ = self.assertSameOutputs(self.run_all("cellsizes", edit))
        with open(os.path.join(basin, OUTPUT, "subbasins.intern.rca")) as f:
            areas = set(" ".join(f.read().splitlines()[6:]).split()) - {"-9999"}
        self.assertGreater(len(areas), 100)

    def test_hydrologic_response_units(self):
        runs = self.run_all("hru", lambda t: t.replace("[radiation_correction]",
                                                       SPIN_UP + "\n[radiation_correction]"))
        basin, ref = runs[("ruvelvzo64", 1)]
        if "Creating HRUs" not in ref.out:
            self.skipTest("this build's driver does not set up the spin-up yet")
        self.assertSameOutputs(runs)
        names = output_files(basin)
        for name in ("All_HydrologicResponseUnits", "Master_HydrologicResponseUnits"):
            self.assertIn(os.path.join(OUTPUT, name), names)

    def test_strips_from_the_processes_timing(self):
        # Without "MpiSpeedFactor.dat" every process times a benchmark and
        # the strips follow the timings: their borders fall anywhere, also
        # inside rows and across subbasins. The tracer variant carries the
        # soil model's and the routing's subbasin sums and tracer queues into
        # the storage content file.
        with open(os.path.join(EXAMPLE, "control_tracers.txt")) as f:
            tracer_control = f.read()
        self.speed_factor = False
        self.assertSameOutputs(self.run_all("timing", lambda _: tracer_control))

    def test_lake_on_a_strip_border(self):
        # The lake variant: the valley reservoir is a lake whose cells lie in
        # the strips of two and three processes. Its level and the ponding
        # storage of its cells are computed on process 0 from the gathered
        # lake cells and sent back to their owners.
        with open(os.path.join(EXAMPLE, "control_lake.txt")) as f:
            lake_control = f.read()
        runs = self.run_all("lake", lambda _: lake_control)
        basin, ref = self.assertSameOutputs(runs)
        names = output_files(basin)
        self.assertIn(os.path.join(OUTPUT, "reservoir_1.txt"), names)
        with open(os.path.join(basin, OUTPUT, "reservoir_1.txt")) as f:
            rows = [line.split() for line in f.read().splitlines()[3:] if line.strip()]
        self.assertEqual(len(rows), EXAMPLE_STEPS)
        # The level/volume table of the lake, written in the working directory.
        for (program, n), (other, _) in sorted(runs.items()):
            with self.subTest(run="%s %d" % (program, n)), \
                    open(os.path.join(basin, "W_V_Table_01.dat"), "rb") as a, \
                    open(os.path.join(other, "W_V_Table_01.dat"), "rb") as b:
                self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    main()
