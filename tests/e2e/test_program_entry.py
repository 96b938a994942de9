"""The four programs started from the command line: options, banner, exit codes."""
import os
import re

from ruvel_e2e import ALL_PROGRAMS, MPI_PROGRAMS, SERIAL_PROGRAMS, WorkDirTest, main, run


class NoArguments(WorkDirTest):
    def test_usage_and_help_then_exit_2(self):
        for program in SERIAL_PROGRAMS:
            with self.subTest(program=program):
                r = run(program, [], self.dir)
                self.assertEqual(r.code, 2, r)
                self.assertIn("usage: ruvelv", r.out)
                self.assertIn(" 2 caught at top level!", r.out)
                self.assertIn("Program aborted with exit code 2", r.out)
                if program == "ruvelvzo64":
                    self.assertIn("-closeAfterDump: Ruvel stops", r.out)
                    self.assertIn("Ruvel-QOZ (OpenMP) ", r.out)
                else:
                    self.assertNotIn("-closeAfterDump: Ruvel stops", r.out)
                    self.assertIn("Execption 2 caught at top level!", r.out)
                self.assertValidXml("Ruvel_Diag.xml")


class OptionsOnly(WorkDirTest):
    def test_no_run_exit_0(self):
        r = run("ruvelvzo64", ["-diaglevel:warning", "-diagfile:d.xml"], self.dir)
        self.assertEqual(r.code, 0, r)
        self.assertIn("exitcode 0\no.k.\n\nthe end.\n", r.out)
        xml = self.read("d.xml")
        # Level 2: the banner (DEBUG) is not in the file, start and finish lines are.
        self.assertNotIn("64-bit Version", xml)
        self.assertIn("Ruvel start at", xml)
        self.assertIn("Ruvel finished at", xml)
        self.assertValidXml("d.xml")


class ControlFiles(WorkDirTest):
    def test_missing_control_file_is_fatal_28(self):
        for program in SERIAL_PROGRAMS:
            with self.subTest(program=program):
                r = run(program, ["missing.txt"], self.dir)
                self.assertEqual(r.code, 28, r)
                self.assertIn("error opening missing.txt", r.out)
                self.assertIn("caught at top level!", r.out)

    def test_directory_as_control_file_is_fatal_28(self):
        os.mkdir(self.path("adir"))
        r = run("ruvelvzo64", ["adir"], self.dir)
        self.assertEqual(r.code, 28, r)
        self.assertIn("error opening adir", r.out)

    def test_repeated_diagfile_earlier_one_is_a_control_file(self):
        r = run("ruvelvzo64", ["-diagfile:a.xml", "-diagfile:b.xml"], self.dir)
        self.assertEqual(r.code, 28, r)
        self.assertIn("error opening -diagfile:a.xml", r.out)
        self.assertTrue(os.path.exists(self.path("b.xml")))
        self.assertValidXml("b.xml")

    def test_unreadable_diagnostics_path_falls_back(self):
        r = run("ruvelvzo64", ["-diagfile:/nonexistent/x.xml"], self.dir)
        self.assertEqual(r.code, 0, r)
        self.assertIn("error opening diagnostics output file /nonexistent/x.xml", r.out)
        self.assertValidXml("Ruvel_Diag.xml")


class MpiPrograms(WorkDirTest):
    def test_instance_and_thread_report_and_per_rank_file(self):
        for program in MPI_PROGRAMS:
            with self.subTest(program=program):
                r = run(program, ["-diagfile:diag.xml"], self.dir, processes=2)
                self.assertEqual(r.code, 0, r)
                self.assertIn("Ruvel-QOZ (MPI) ", r.out)
                # The processes write to one console in any order, and one
                # process's text can continue a line another process began
                # (a prefix, or "exitcode 0" without its line end): each
                # report is looked for anywhere in the output.
                for text in ("this is the MPI-Version of Ruvel, here is instance 1 of 2",
                             "this is the MPI-Version of Ruvel, here is instance 2 of 2"):
                    self.assertIn(text, r.out)
                for rank in (0, 1):
                    self.assertRegex(r.out, r"\*\*\* There are \d+ OpenMP threads total "
                                            r"for MPI process %d\b" % rank)
                self.assertRegex(r.out, r"This is OpenMP thread \d+")
                self.assertIn("(mpi-rank  0) ", r.out)
                self.assertTrue(os.path.exists(self.path("diag_0.xml")))
                self.assertFalse(os.path.exists(self.path("diag_1.xml")))
                self.assertValidXml("diag_0.xml")

    def test_fatal_error_aborts_all_processes_with_its_code(self):
        for program in MPI_PROGRAMS:
            with self.subTest(program=program):
                r = run(program, ["missing.txt", "-diagfile:d.xml"], self.dir, processes=2)
                self.assertEqual(r.code, 28, r)
                # The launcher may drop console lines when it tears the job
                # down; the diagnostics file keeps every entry.
                xml = self.read("d_0.xml")
                self.assertIn("error opening missing.txt", xml)
                self.assertIn("Program aborted with exit code 28", xml)
                self.assertValidXml("d_0.xml")


class ExampleAfterItsOwnRun(WorkDirTest):
    def test_copy_of_a_run_example_holds_what_a_fresh_copy_holds(self):
        # "./ruvel-dev example" runs the example in its own folder, which
        # keeps the appended log, the outputs and the substituted control
        # files; a test's copy made after it must start as a fresh one.
        used = self.example_basin("used")
        os.makedirs(os.path.join(used, "output", "upper_valley"), exist_ok=True)
        r = run("ruvelvzo64", ["control.txt", "-diagfile:output/diagnostics.xml"], used)
        self.assertEqual(r.code, 0, r)
        self.assertTrue(os.path.exists(os.path.join(used, "modell_0.log")))

        def files(folder):
            return sorted(os.path.relpath(os.path.join(d, f), folder)
                          for d, _, names in os.walk(folder) for f in names)

        fresh = files(self.example_basin("fresh"))
        self.assertEqual(files(self.example_basin("copy", source=used)), fresh)


class ExitStatus(WorkDirTest):
    def test_code_above_255_exits_with_255_and_keeps_the_code_in_the_diagnostics(self):
        # A "[model_time]" without its end year ends the run with 1301, which
        # a shell would see as 21 (1301 modulo 256).
        def without_end_year(text):
            return re.sub(r"(?m)^endyear = .*\n", "", text)

        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2)):
            with self.subTest(program=program):
                basin = self.example_basin(program, without_end_year)
                r = run(program, ["control.txt", "-diagfile:d.xml"], basin, processes=processes)
                self.assertEqual(r.code, 255, r)
                self.assertIn("Program aborted with exit code 1301", r.out)
                diag = "d_0.xml" if program in MPI_PROGRAMS else "d.xml"
                with open(os.path.join(basin, diag), errors="replace") as f:
                    self.assertIn("Program aborted with exit code 1301", f.read())


if __name__ == "__main__":
    main()
