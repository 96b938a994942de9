"""The example basin with lateral groundwater flow (control_groundwater.txt).

The shared-memory program on one thread is the reference. It writes the
heads, old heads, flows, balances and "baseflow" of both layers and the
control-point file. The shared-memory program on eight threads and both MPI
programs on 1 to 4 processes write the same groundwater files byte for byte
(the relaxation method is independent of threads and processes).
GroundwaterRuns holds what test_groundwater_line_solve.py uses as well.
"""
import concurrent.futures
import os
import shutil

from ruvel_e2e import copy_example, RUN_LEFTOVERS, EXAMPLE, EXAMPLE_STEPS, MPI_RUNS, WorkDirTest, main, run

OUTPUT = os.path.join("output", "upper_valley")
CONTROL = "control_groundwater.txt"
GROUNDWATER_FILES = [
    "baseflow.asc", "gw_control_point.txt",
    "gw_heads_1.asc", "gw_heads_1_old.asc", "gw_heads_2.asc", "gw_heads_2_old.asc",
    "gw_flow_x_1.mit", "gw_flow_y_1.mit", "gw_flow_x_2.mit", "gw_flow_y_2.mit",
    "gw_balance_1.sum", "gw_balance_2.sum",
]


class GroundwaterRuns(WorkDirTest):
    def prepare(self, name, method=1):
        basin = self.path(name)
        copy_example(basin)
        os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
        with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        if method != 1:
            control = os.path.join(basin, CONTROL)
            with open(control) as f:
                text = f.read()
            line = "\n1           # method in:"
            self.assertIn(line, text)
            with open(control, "w") as f:
                f.write(text.replace(line, "\n%d           # method in:" % method, 1))
        return basin

    def read_output(self, basin, name):
        with open(os.path.join(basin, OUTPUT, name), "rb") as f:
            return f.read()

    def assert_same_on_threads_and_processes(self, reference, method, counts):
        runs = {}
        # Threads that sleep while they wait: the test machine is shared.
        os.environ["OMP_WAIT_POLICY"] = "passive"
        os.environ["OMP_NUM_THREADS"] = "8"
        basin = self.prepare("ruvelvzo64-8-threads-%d" % method, method)
        runs[("ruvelvzo64 on 8 threads", 1)] = (basin, run("ruvelvzo64", [CONTROL], basin))
        os.environ["OMP_NUM_THREADS"] = "2"
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            jobs = {}
            for program, n in counts:
                basin = self.prepare("%s-%d-%d" % (program, n, method), method)
                jobs[(program, n)] = (basin, pool.submit(run, program, [CONTROL], basin,
                                                         processes=n))
            for key, (basin, job) in jobs.items():
                runs[key] = (basin, job.result())
        for (program, n), (basin, result) in sorted(runs.items()):
            label = "method %d, %s with %d process(es)" % (method, program, n)
            with self.subTest(run=label):
                self.assertEqual(result.code, 0, "%s\n%s" % (label, result))
                differing = [name for name in GROUNDWATER_FILES
                             if self.read_output(basin, name) != self.read_output(reference, name)]
                self.assertEqual(differing, [], label)


class GroundwaterExample(GroundwaterRuns):
    def test_outputs_do_not_depend_on_threads_or_processes(self):
        reference = self.prepare("reference")
        os.environ["OMP_NUM_THREADS"] = "1"
        ref = run("ruvelvzo64", [CONTROL], reference)
        self.assertEqual(ref.code, 0, ref)
        for name in GROUNDWATER_FILES:
            self.assertTrue(os.path.exists(os.path.join(reference, OUTPUT, name)), name)
        # One row per sub-step (one per hour) after the header.
        lines = self.read_output(reference, "gw_control_point.txt").decode().splitlines()
        self.assertEqual(len(lines), EXAMPLE_STEPS + 1)
        self.assertEqual(len(lines[1].split("\t")), 4 + 2 * 6)
        self.assertIn("GWlevel 2, MPI-rank 0, Steps ", ref.out)
        self.assert_same_on_threads_and_processes(reference, 1, MPI_RUNS)


if __name__ == "__main__":
    main()
