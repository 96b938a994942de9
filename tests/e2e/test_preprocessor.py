"""A control file run by the programs: its ".intern" copy and the preprocessor's errors."""
import os
import shutil

from ruvel_e2e import RUN_LEFTOVERS, MPI_PROGRAMS, SERIAL_PROGRAMS, SOURCE, WorkDirTest, main, run

CONTROL = (
    "# test basin\n"
    "$set $dir = /data/basin/\n"
    "$set $ext = .asc     # grid suffix\n"
    "$set $dem = $dir//dem$ext\n"
    "  $set $kept = 1   # indented: copied\n"
    "\n"
    "[standard_grids]\n"
    "    # indented comment\n"
    "$dem 1 # elevation\n"
    "$dir//soil//$ext\n"
    "file = $dir//landuse.asc;\n"
    "12#note\n"
    "a//b\n"
    "last line without line end $ext"
)

EXPECTED = (
    "  $set $kept = 1  \n"
    "\n"
    "[standard_grids]\n"
    "   \n"
    "/data/basin/dem.asc 1\n"
    "/data/basin/soil.asc\n"
    "file = /data/basin/landuse.asc;\n"
    "12\n"
    "ab\n"
    "last line without line end .asc"
)


class InternCopy(WorkDirTest):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("basin"))
        self.write(os.path.join("basin", "control.txt"), CONTROL)

    def check_copy(self, r):
        # The copy is complete before the set-up reads it; this control file
        # has none of the set-up's sections, so the set-up then ends the run.
        self.assertEqual(r.code, 17, r)
        self.assertIn("error in control file", r.out)
        with open(self.path("basin", "control.txt.intern"), "rb") as f:
            self.assertEqual(f.read().decode(), EXPECTED)
        self.assertIn("compiling symbols in control file basin/control.txt", r.out)

    def test_shared_memory_programs_write_the_copy(self):
        for program in SERIAL_PROGRAMS:
            with self.subTest(program=program):
                self.check_copy(run(program, ["basin/control.txt"], self.dir))

    def test_mpi_programs_write_the_copy_once(self):
        for program in MPI_PROGRAMS:
            with self.subTest(program=program):
                if os.path.exists(self.path("basin", "control.txt.intern")):
                    os.remove(self.path("basin", "control.txt.intern"))
                r = run(program, ["basin/control.txt"], self.dir, processes=2)
                self.check_copy(r)
                self.assertEqual(r.out.count("compiling symbols in control file"), 1, r)
                self.assertEqual(sorted(os.listdir(self.path("basin"))), ["control.txt", "control.txt.intern"])

    def test_example_basin(self):
        shutil.copytree(os.path.join(SOURCE, "examples", "basic"), self.path("basic"),
                        ignore=shutil.ignore_patterns(*RUN_LEFTOVERS))
        os.makedirs(self.path("basic", "output", "upper_valley"))
        r = run("ruvelvzo64", ["control.txt"], self.path("basic"))
        self.assertEqual(r.code, 0, r)
        copy = self.read(os.path.join("basic", "control.txt.intern"))
        self.assertNotIn("$", copy)
        self.assertNotIn("#", copy)
        self.assertIn("[output_interval]\n", copy)
        self.assertIn("InitialStateDirectory = input/grids/", copy)
        self.assertIn("DefaultOutputDirectory = output/upper_valley/", copy)


BAD = [
    # control file, expected code, expected message
    ("a\nb $undefined\n", 17, "possible error in control file!\nundefined symbol at line 2:\n b $undefined\n"),
    ("$set $a = $a//x\n", 17, "symbol $a refers to itself at line 1:"),
    ("$set $a = $b;$set\n$set $b = $a;$set\nv $a\n", 17, "symbol $a refers to itself at line 3:"),
    ("x\n" + "a" * 5000 + "\n", 17, "line longer than 2399 characters (line end included) at line 2:"),
]


class PreprocessorErrors(WorkDirTest):
    def test_bad_control_files(self):
        for text, code, message in BAD:
            with self.subTest(message=message):
                self.write("control.txt", text)
                r = run("ruvelvzo64", ["control.txt"], self.dir, timeout=60)
                self.assertEqual(r.code, code, r)
                self.assertIn(message, r.out)
                self.assertIn("exceptions in ModellApplication::init() caught!", r.out)
                self.assertIn("Program aborted with exit code %d" % code, r.out)

    def test_copy_that_cannot_be_created(self):
        self.write("control.txt", "a\n")
        os.mkdir(self.path("control.txt.intern"))
        r = run("ruvelvzo64", ["control.txt"], self.dir)
        self.assertEqual(r.code, 28, r)
        self.assertIn("error opening control.txt.intern", r.out)

    def test_mpi_error_on_process_0_ends_all_processes(self):
        self.write("control.txt", "a\nb $undefined\n")
        for program in MPI_PROGRAMS:
            with self.subTest(program=program):
                r = run(program, ["control.txt"], self.dir, processes=2, timeout=120)
                self.assertEqual(r.code, 17, r)
                self.assertIn("undefined symbol at line 2:", r.out)


if __name__ == "__main__":
    main()
