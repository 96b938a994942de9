"""The end state of an MPI run that fails at its end.

The glacier variant's first part runs once to its end, then again into the
same output folder with a control point in the last process's strip, whose
point file "theta.dat" is replaced by a folder once the run has created it:
the last process cannot append its rows at the end of the run (65), after
process 0 has begun its storage content file. The failed run leaves no end
state that a warm start takes, neither its own half-written one nor, beside
it, the first run's: the second part's warm start from that folder is
refused with 71, naming the cause. The failing process's other point files
still get the rows of every step, the same as the first run wrote.
"""
import os
import shutil
import subprocess
import time

from ruvel_e2e import (BIN, OUTPUT, WorkDirTest, Console, copy_warm_state, diagnostics_text,
                       launcher, main, mpi_environment, run)
from test_glacier_warm_start import GLACIER_SNOW_TRACERS, GLACIER_STATE, glacier_period
from test_warm_start import FIRST, SECOND

# On 4 processes row 4 lies in the strip of the last process, and so it
# does on fewer.
CONTROL_POINT = "4 15"
POINT_FILES = ["qbot.dat", "hhyd.dat", "other.dat", "etr.dat", "intfl.dat", "chlpoint.sta",
               "tripoint.sta"]


def with_control_point(edit):
    def text(old):
        return edit(old).replace(
            "0 0         # control_row/column for control point in  (0 0: none)",
            CONTROL_POINT + "        # control_row/column for control point in", 1)
    return text


class FailedEndState(WorkDirTest):
    CASES = (("ruvelmpich64", 2), ("ruvelmpi64", 2), ("ruvelmpich64", 3))

    def failing_run(self, program, processes, basin):
        """Runs the first part again in basin; its theta.dat becomes a folder
        as soon as the set-up has created it. Returns the exit status."""
        output = os.path.join(basin, OUTPUT)
        theta = os.path.join(output, "theta.dat")
        os.remove(theta)
        cmd = launcher(program, processes) + [os.path.join(BIN, program), "control.txt"]
        proc = subprocess.Popen(cmd, cwd=basin, env=dict(mpi_environment(), OMP_NUM_THREADS="1"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        console = Console(proc.stdout.fileno())
        try:
            until = time.monotonic() + 300
            while not os.path.isfile(theta) and proc.poll() is None and time.monotonic() < until:
                time.sleep(0.005)
            os.remove(theta)
            os.mkdir(theta)
            code = proc.wait(timeout=300)
            console.thread.join(5)
            return code, console.text[-3000:]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()

    def test_a_warm_start_from_a_run_that_failed_at_its_end_is_refused(self):
        for program, processes in self.CASES:
            with self.subTest(program=program, processes=processes):
                tag = "%s_%d" % (program, processes)
                a = self.example_basin("a_" + tag, with_control_point(glacier_period(FIRST)))
                first = run(program, ["control.txt"], a, processes=processes, timeout=300)
                self.assertEqual(first.code, 0, first)
                output = os.path.join(a, OUTPUT)
                points = {}
                for name in POINT_FILES:
                    with open(os.path.join(output, name)) as f:
                        points[name] = f.read()
                self.assertEqual(len(points["hhyd.dat"].splitlines()), 1 + 30)

                code, console = self.failing_run(program, processes, a)
                self.assertEqual(code, 65, console)
                with self.subTest(check="point files"):
                    for name in POINT_FILES:
                        with open(os.path.join(output, name)) as f:
                            self.assertEqual(f.read(), points[name], name)

                with self.subTest(check="warm start"):
                    b = self.example_basin("b_" + tag, glacier_period(SECOND, read=1))
                    grids = copy_warm_state(a, b, snow=True)
                    for name in GLACIER_STATE + GLACIER_SNOW_TRACERS + [
                            "storage_richards.txt_%d" % p for p in range(processes)]:
                        shutil.copy(os.path.join(output, name), os.path.join(grids, name))
                    warm = run(program, ["control.txt"], b, processes=processes, timeout=300)
                    self.assertEqual(warm.code, 71, warm)
                    self.assertIn("storage_richards.txt_0 holds no end state: the run that wrote "
                                  "it ended with the fatal error 65", diagnostics_text(b))


if __name__ == "__main__":
    main()
