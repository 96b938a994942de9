"""An allocation that fails ends the run as a fatal error wherever it fails:
exit status 103, the FATAL entry with the exception's text, and every table
holding the rows of the completed steps (compared byte for byte with the
uninterrupted run), never std::terminate.

A preloaded library (tests/support/failing_allocation.cpp) makes one
allocation fail at a point fixed by what the run has written to its
diagnostics file and by the thread that allocates, not by timing."""
import os
import subprocess

from ruvel_e2e import (BIN, EXAMPLE_STEPS, OUTPUT, ExampleReferenceTest, diagnostics_text, main,
                       mpi_environment, run, step_end, table_rows, tables_hold_rows_through)

PROGRAM = "ruvelvzo64"
PRELOAD = os.environ.get("RUVEL_FAILING_ALLOCATION", "")

# (what fails, the entry after which it fails, the thread whose allocation
# fails, where the run catches it, the last completed step)
CASES = [
    # In the step that ends at 1 Oct 24:00 the soil columns (among others)
    # are solved on both threads: the second thread's first allocation fails
    # inside a parallel region.
    ("worker thread in the step of 1 Oct 24:00", "temperature 1.10.2019 24. h", "worker",
     "run", 23),
    # After the last step, while the tables and grids are written and the
    # modules are released.
    ("end-of-run writing", "reached end of simulation sucessfully", "any",
     "ClearMemory", EXAMPLE_STEPS),
]


class AllocationFailures(ExampleReferenceTest):
    @staticmethod
    def run_program(basin, extra):
        env = dict(mpi_environment(), OMP_NUM_THREADS="2", **extra)
        return subprocess.run([os.path.join(BIN, PROGRAM), "control.txt"], cwd=basin, env=env,
                              capture_output=True, text=True, errors="replace", timeout=900)

    def test_a_failed_allocation_ends_with_103_and_the_completed_rows(self):
        self.assertTrue(os.path.exists(PRELOAD), "the preload library is not built: %r" % PRELOAD)
        for name, marker, thread, where, completed in CASES:
            with self.subTest(name):
                basin = self.example_basin(name.replace(" ", "_"))
                os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
                proc = self.run_program(basin, {"LD_PRELOAD": PRELOAD, "RUVEL_FAIL_AFTER": marker,
                                                "RUVEL_FAIL_THREAD": thread})
                shown = "exit %d\n%s\n%s" % (proc.returncode, proc.stdout[-1500:], proc.stderr[-1500:])
                expected_thread = "a worker thread" if thread == "worker" else "the first thread"
                self.assertIn("failing allocation: std::bad_alloc thrown on " + expected_thread,
                              proc.stderr, shown)
                self.assertEqual(proc.returncode, 103, shown)
                # FATAL entries have level 0 in the diagnostics file.
                diagnostics = diagnostics_text(basin)
                self.assertIn('level="0" description= "Exception in Modellapplication::%s() caught: '
                              'std::bad_alloc"' % where, diagnostics)
                self.assertIn('level="0" description= "Program aborted with exit code 103"',
                              diagnostics)
                tables_hold_rows_through(self.example_reference(PROGRAM, 1), step_end(completed))(
                    self, basin, None)
                _, rows = table_rows(os.path.join(basin, OUTPUT, "precipitation.stat"))
                self.assertEqual(len(rows), completed)

    def test_another_process_failing_at_the_end_is_named_in_the_diagnostics_file(self):
        # Process 1 writes no diagnostics file: its failure is armed when it
        # opens its storage content file at the end of the run (the snow
        # section appended to it). Process 0, which never failed itself,
        # names the process and its code in its own file.
        self.assertTrue(os.path.exists(PRELOAD), "the preload library is not built: %r" % PRELOAD)
        basin = self.example_basin("end_of_run_on_process_1")
        os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
        result = run("ruvelmpich64", ["control.txt"], basin, processes=2,
                     env={"LD_PRELOAD": PRELOAD, "RUVEL_FAIL_AFTER": "storage_richards.txt_1",
                          "RUVEL_FAIL_RANK": "1"})
        self.assertIn("failing allocation: std::bad_alloc thrown", result.err, result)
        self.assertEqual(result.code, 103, result)
        self.assertIn("(mpi-rank  1) Exception in Modellapplication::ClearMemory() caught",
                      result.err, result)
        diagnostics = diagnostics_text(basin)
        self.assertIn('level="0" description= "Exception in Modellapplication::ClearMemory() caught!"',
                      diagnostics)
        self.assertIn('level="0" description= "process 1 stopped the run with error code 103; see its '
                      'messages on standard error"', diagnostics)
        # The tables hold every step: the run failed after its last one.
        tables_hold_rows_through(self.example_reference(PROGRAM, 1), step_end(EXAMPLE_STEPS))(
            self, basin, None)


if __name__ == "__main__":
    main()
