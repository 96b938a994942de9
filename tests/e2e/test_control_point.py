"""Control-point files of the soil model on the example basin with its two
tracers (control_tracers.txt), the control point moved to row 20, column 15.

Only the process that owns the cell writes the files, so every program and
process count must give the same files: the shared-memory program and both
MPI programs on 1 to 4 processes (with more than one process the cell lies
in the strip of a process other than 0). A point file that cannot be created
stops the run with 62; a tracer point file that cannot be appended to when
its buffer is flushed stops it with 65, on whichever process owns the cell.
"""
import concurrent.futures
import glob
import os
import re
import shutil

from ruvel_e2e import MPI_RUNS, main, run
from test_soil_setup import OUTPUT, SoilRuns
from test_time_loop import Interactive

CONTROL = "control_tracers.txt"
ROW, COL = 20, 15
LAYERS = 10
POINT_FILES = ["qbot.dat", "theta.dat", "hhyd.dat", "other.dat", "etr.dat", "intfl.dat",
               "chlpoint.sta", "tripoint.sta"]


def control_point(row, col):
    def edit(text):
        text, n = re.subn(r"(?m)^0 0( +# control_row/column for control point in)",
                          r"%d %d\1" % (row, col), text)
        assert n == 1
        return text
    return edit


def read(path):
    with open(path) as f:
        return f.read()


class ControlPoint(SoilRuns):
    def test_point_files_do_not_depend_on_program_or_processes(self):
        configs = [("ruvelvzo64", 1)] + MPI_RUNS
        basins = {c: self.prepare("%s-%d" % c, control_point(ROW, COL), CONTROL) for c in configs}
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = dict(zip(configs, pool.map(
                lambda c: run(c[0], [CONTROL], basins[c], processes=c[1]), configs)))
        ref = os.path.join(basins[("ruvelvzo64", 1)], OUTPUT)
        self.assertEqual(results[("ruvelvzo64", 1)].code, 0, results[("ruvelvzo64", 1)])

        theta = read(os.path.join(ref, "theta.dat")).splitlines()
        self.assertEqual(theta[0], "YY\tMM\tDD\tHH\ttheta[20][15]" +
                         "".join("[%d]\t" % l for l in range(1, LAYERS + 1)))
        # One row per hour, the hour stamps of the example period.
        self.assertEqual(len(theta), 73)
        self.assertEqual(theta[1].split("\t")[:4], ["2019", "10", "1", "1"])
        self.assertEqual(theta[-1].split("\t")[:4], ["2019", "10", "3", "24"])
        self.assertEqual(len(theta[1].split("\t")), 4 + LAYERS)
        self.assertTrue(all(0 < float(v) <= 1 for line in theta[1:] for v in line.split()[4:]))
        etr = read(os.path.join(ref, "etr.dat")).splitlines()
        self.assertEqual(len(etr[1].split("\t")), 4 + LAYERS + 1)
        other = read(os.path.join(ref, "other.dat")).splitlines()
        header = other[0].split("\t")
        self.assertEqual(header[4], "otherdata[20][15]QD")
        self.assertEqual(header[-6:], ["LAI_2", "VCF_2", "RSC_2", "RSI_2", "ROOT_2", "Z0_2"])
        self.assertEqual(len(other[1].split("\t")), len(header))
        chloride = read(os.path.join(ref, "chlpoint.sta")).splitlines()
        self.assertTrue(chloride[0].startswith(
            "YY\tMM\tDD\tHH\ttracer concentration for tracer 1 (chl) [20][15][1]\t"),
            chloride[0])
        self.assertEqual(len(chloride), 73)

        for config, result in sorted(results.items()):
            with self.subTest(config=config):
                self.assertEqual(result.code, 0, result)
                basin = basins[config]
                for name in POINT_FILES:
                    self.assertEqual(read(os.path.join(basin, OUTPUT, name)),
                                     read(os.path.join(ref, name)), name)
                # The owner alone logs the cell's soil water, at start and end.
                lines = [line for log in glob.glob(os.path.join(basin, "modell_*.log"))
                         for line in read(log).splitlines() if "control point r=20 c=15" in line]
                self.assertEqual(len(lines), 2, lines)

    def test_example_tracer_files_go_into_the_output_directory(self):
        # The example's tracers (control.txt) with their statistics and a
        # control point: every tracer file lies in the output directory.
        def edit(text):
            text = control_point(ROW, COL)(text)
            text, n = re.subn(r"statcode = 0 (gridcode = 0 path = )", r"statcode = 2001 \1", text)
            self.assertEqual(n, 2)
            return text

        basin = self.prepare("example", edit)
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        out = os.path.join(basin, OUTPUT)
        for name in ("chlpoint.sta", "tripoint.sta"):
            self.assertGreater(len(read(os.path.join(out, name)).splitlines()), 70, name)
        self.assertFalse(os.path.exists(os.path.join(out, "output")))
        for name in ("chlinter.sta", "chlunsat.sta", "triunsat.sta"):
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)

    def test_point_file_that_cannot_be_created_stops_the_run(self):
        def unwritable(text):
            text = control_point(ROW, COL)(text)
            text, n = re.subn(r"(?m)^hhyd\.dat( +# Name of the hhyd-file in)",
                              r"missing_folder/hhyd.dat\1", text)
            self.assertEqual(n, 1)
            return text

        basin = self.prepare("unwritable", unwritable, CONTROL)
        r = run("ruvelvzo64", [CONTROL], basin)
        self.assertEqual(r.code, 62, r)
        self.assertIn("error opening file for hydraulic head (single point)", r.out + r.err)

    def test_tracer_point_file_that_cannot_be_appended_to_stops_the_run(self):
        # The run is held at the Ctrl-C menu while the chloride point file
        # is replaced by a folder; answer 3 then flushes the buffers.
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpich64", 2)):
            with self.subTest(program=program):
                basin = self.prepare("append-%s" % program, control_point(ROW, COL), CONTROL)
                point = os.path.join(basin, OUTPUT, "chlpoint.sta")
                p = Interactive(program, [CONTROL], basin, None, processes=processes)
                self.assertTrue(p.wait_for("end of initialization reached..."), p.text())
                self.assertTrue(os.path.exists(point), p.text())
                self.assertTrue(p.press_ctrl_c(), p.text())
                self.assertTrue(p.wait_for("choose one of the above options"), p.text())
                os.remove(point)
                os.mkdir(point)
                p.answer("3\n")
                rc, text = p.finish()
                self.assertEqual(rc, 65, text)
                self.assertIn("error opening file", text)
                self.assertIn("chlpoint.sta", text)
                shutil.rmtree(basin)


if __name__ == "__main__":
    main()
