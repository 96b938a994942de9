"""The example basin with lateral groundwater flow solved row by row.

control_groundwater.txt with method 2 (a direct solve of every row): the
shared-memory program on one thread is the reference; on eight threads and
with the MPI programs on 2 to 4 processes, whose strips share rows, the
groundwater files are the same byte for byte.
"""
import os

import test_groundwater_example as example
from ruvel_e2e import MPI_RUNS, main, run


class LineSolveExample(example.GroundwaterRuns):
    def test_line_solve_does_not_depend_on_threads_or_processes(self):
        reference = self.prepare("reference-line-solve", 2)
        os.environ["OMP_NUM_THREADS"] = "1"
        ref = run("ruvelvzo64", [example.CONTROL], reference)
        self.assertEqual(ref.code, 0, ref)
        # The direct solve writes no iteration report.
        self.assertNotIn("GWlevel 1", ref.out)
        self.assertNotEqual(self.read_output(reference, "gw_heads_1.asc"), b"")
        self.assert_same_on_threads_and_processes(
            reference, 2, [(program, n) for program, n in MPI_RUNS if n >= 2])


if __name__ == "__main__":
    main()
