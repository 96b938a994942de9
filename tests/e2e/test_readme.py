"""Every command in the code blocks of README.md and of the valley example's
README is run.

The commands are read from the code blocks (fenced or indented), with the
folder each one runs in (a block starts in the README's own folder, and its
`cd` lines move it). Each must have an entry in COMMANDS,
which says how it is run:

- "run": in a copy of examples/ with the built programs (`build/bin/` and
  `../../build/bin/` stand for RUVEL_BIN); it must exit with 0, and a run of
  an example's control files must end with the warnings its README names
  (ruvel_e2e.README_WARNINGS). A README command that names a user's own
  control file runs in the folder of an example, with that example's
  control file in its place.
- "bench": a benchmark script, run from the source tree with RUVEL_BIN and a
  work folder of the test added.
- "ci": run by .ci/run, which must run exactly these commands in the order
  the README gives them.
- "e2e": too long to run here; the named end-to-end test runs it, and must
  name the command's program and control file.

A fenced block whose first line is a `#!` line is a script, not a list of
commands; the job scripts among them are run whole by ReadmeJobScriptsTest.

A README command without an entry fails the test, and so does an entry that
the README no longer holds. Every other control file of the basic example's
table runs as the README says ("any Richards control file of the table"),
with the same check of its warnings (ReadmeExampleWarningsTest).

The commands run without the caller's OpenMP settings, with the README's
`export` lines before them (they hold for the rest of their README, as in
the shell of a user who follows it); every program they start must get a
thread count and OMP_WAIT_POLICY=passive.
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from ruvel_e2e import (BIN, RUN_LEFTOVERS, SOURCE, WorkDirTest, check_readme_warnings,
                       mpi_environment, recording_bin, run, started_programs)
from test_mistakes import StopChecks

CI_SCRIPT = os.path.join(SOURCE, ".ci", "run")
E2E = os.path.dirname(os.path.abspath(__file__))

BASIC = "examples/basic"
VALLEY = "examples/valley"
# Each README with the folder its commands start in.
READMES = ((".", "README.md"), (VALLEY, "README.md"))
# The user's own control files of the README, and the example files that
# stand in for them (for the TOPMODEL program its own control file).
OWN_FILES = {"basin.ctl": "control.txt", "second.ctl": "control_tracers.txt"}
OWN_TOPMODEL_FILES = {"basin.ctl": "control_topmodel.txt"}

# (folder, command) -> how the command is run.
COMMANDS = {
    (".", "./ruvel-dev example"): ("ci",),
    (".", "./ruvel-dev test"): ("ci",),

    (".", "cd examples/basic"): ("run",),
    (BASIC, "mkdir -p output/upper_valley output/lake output/topmodel output/routing_only"):
        ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 control.txt -diagfile:output/upper_valley/Ruvel_Diag.xml"):
        ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 control_lake.txt -diagfile:output/lake/Ruvel_Diag.xml"):
        ("run",),
    (BASIC, "../../build/bin/ruvelvco64 control_topmodel.txt "
            "-diagfile:output/topmodel/Ruvel_Diag.xml"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 -mode:routing routing_only.txt "
            "-diagfile:output/routing_only/Ruvel_Diag.xml"): ("run",),
    (BASIC, "mkdir -p output/first_half output/second_half input/second_half"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 warm_start/first_half.txt "
            "-diagfile:output/first_half/Ruvel_Diag.xml"): ("run",),
    (BASIC, "cp input/grids/* input/second_half/"): ("run",),
    (BASIC, "cp output/first_half/* input/second_half/"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 warm_start/second_half.txt "
            "-diagfile:output/second_half/Ruvel_Diag.xml"): ("run",),

    (".", "cd examples/valley"): ("run",),
    (VALLEY, "mkdir -p output/valley output/topmodel output/routing_only"): ("run",),
    (VALLEY, "../../build/bin/ruvelvzo64 -diagfile:output/valley/Ruvel_Diag.xml control.txt"):
        ("e2e", "test_valley_routing.py"),
    (VALLEY, "mpiexec.openmpi -n 4 ../../build/bin/ruvelmpi64 "
             "-diagfile:output/valley/Ruvel_Diag.xml control.txt"):
        ("e2e", "test_valley_invariance.py"),
    (VALLEY, "mpiexec.mpich -n 3 ../../build/bin/ruvelmpich64 "
             "-diagfile:output/valley/Ruvel_Diag.xml control.txt"):
        ("e2e", "test_valley_invariance.py"),
    (VALLEY, "../../build/bin/ruvelvco64 -diagfile:output/topmodel/Ruvel_Diag.xml "
             "control_topmodel.txt"):
        ("e2e", "test_valley_topmodel_balance.py"),
    (VALLEY, "../../build/bin/ruvelvzo64 -diagfile:output/routing_only/Ruvel_Diag.xml "
             "-mode:routing routing_only.txt"):
        ("e2e", "test_valley_routing.py"),

    (".", "build/bin/ruvelvzo64 basin.ctl"): ("run", BASIC, OWN_FILES),
    (".", "build/bin/ruvelvzo64 basin.ctl second.ctl -diagfile:basin.xml"):
        ("run", BASIC, OWN_FILES),
    (".", "OMP_NUM_THREADS=4 build/bin/ruvelvco64 basin.ctl"): ("run", BASIC, OWN_TOPMODEL_FILES),
    (".", "mpiexec.openmpi -n 4 build/bin/ruvelmpi64 basin.ctl"): ("run", BASIC, OWN_FILES),
    (".", "mpiexec.mpich -n 4 build/bin/ruvelmpich64 basin.ctl"): ("run", BASIC, OWN_FILES),

    (".", "bench/basin_bench --factor 4 --steps 6 --threads 1,2 --compare"): ("bench",),
    (".", "bench/basin_bench --program ruvelmpi64 --processes 1,2 --threads 1 --factor 4 "
          "--steps 6 --compare"): ("bench",),
    (".", "bench/memory_owners --factor 4 --steps 2"): ("bench",),
}


def strip_comment(line):
    """The command without a trailing "# ..." comment, spaces collapsed."""
    return " ".join(re.sub(r"(^|\s)#.*$", "", line).split())


# Fenced blocks of these kinds hold commands; other kinds (```text for a
# file's content) are not run.
COMMAND_BLOCKS = ("", "sh", "bash")


def code_blocks(text):
    """The README's code blocks of commands, each a list of its non-empty
    lines: fenced blocks of a kind in COMMAND_BLOCKS, and blocks indented by
    four spaces after a blank line."""
    blocks, block, fenced, previous_blank = [], None, False, True
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            if fenced:
                if block is not None:
                    blocks.append(block)
                block = None
            else:
                kind = line.strip()[3:].strip()
                block = [] if kind in COMMAND_BLOCKS else None
            fenced = not fenced
        elif fenced:
            if block == [] and line.lstrip().startswith("#!"):
                block = None  # a script
            if block is not None:
                block.append(line)
        elif line.startswith("    ") and line.strip() and (previous_blank or block is not None):
            if block is None:
                block = []
            block.append(line)
        elif block is not None and line.strip():
            blocks.append(block)
            block = None
        previous_blank = not line.strip()
    if block:
        blocks.append(block)
    return [[l for l in b if l.strip()] for b in blocks]


def readme_commands(text, start="."):
    """(folder, command) of every command line, in the README's order."""
    return [(folder, command) for folder, command, _ in readme_commands_with_settings(text, start)]


def readme_commands_with_settings(text, start="."):
    """(folder, command, settings) of every command line, in the README's
    order; settings are the `export` lines before it, which hold for the
    rest of the README as in the shell of a user who follows it."""
    commands, settings = [], []
    for block in code_blocks(text):
        folder = start
        for line in block:
            command = strip_comment(line)
            if not command:
                continue
            if command.startswith("export "):
                settings.append(command)
                continue
            commands.append((folder, command, tuple(settings)))
            words = command.split()
            if words[0] == "cd" and len(words) == 2:
                folder = os.path.normpath(os.path.join(folder, words[1]))
    return commands


def ci_commands():
    """The `./ruvel-dev` commands of .ci/run, in order."""
    with open(CI_SCRIPT) as f:
        lines = [strip_comment(line) for line in f]
    return [line for line in lines if line.startswith("./ruvel-dev")]


def with_built_programs(command, programs=BIN):
    return re.sub(r"(?<![\w/.])(\.\./\.\./)?build/bin/", programs.rstrip("/") + "/", command)


# The thread settings that every README command must make itself where the
# user has not: the README's commands run without them.
THREAD_SETTINGS = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY")


def program_and_controls(command):
    """The program a command starts (None if none) and the control files it
    names."""
    words = command.split()
    programs = [w for w in words if os.path.basename(w).startswith("ruvel")
                and not w.startswith("./ruvel-dev")]
    return (os.path.basename(programs[0]) if programs else None,
            [w for w in words if w.endswith(".txt")])


class ReadmeCommandsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvel-readme-")
        for example in (BASIC, VALLEY):
            shutil.copytree(os.path.join(SOURCE, example), os.path.join(self.dir, example),
                            ignore=shutil.ignore_patterns(*RUN_LEFTOVERS))
        # The user's own basin has its output folders made already (those of
        # the example files that stand in for its control files).
        for folder in ("upper_valley", "tracers", "topmodel"):
            os.makedirs(os.path.join(self.dir, BASIC, "output", folder), exist_ok=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def shell(self, command, cwd, settings=()):
        env = mpi_environment()
        for name in THREAD_SETTINGS:
            env.pop(name, None)
        command = "".join(line + "\n" for line in settings) + command
        proc = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=900, errors="replace")
        self.stdout = proc.stdout
        return proc.returncode, "%s\n--- stdout\n%s\n--- stderr\n%s" % (
            command, proc.stdout[-3000:], proc.stderr[-3000:])

    def run_command(self, folder, command, how, settings=()):
        if how[0] == "run":
            where = how[1] if len(how) > 1 else folder
            for own, example in (how[2] if len(how) > 2 else {}).items():
                command = re.sub(r"(?<!\S)%s(?!\S)" % re.escape(own), example, command)
            cwd = os.path.join(self.dir, where)
            words = command.split()
            if words[0] == "cd":
                self.assertTrue(os.path.isdir(os.path.join(cwd, words[1])), command)
                return
            code, report = self.shell(with_built_programs(command, self.programs), cwd, settings)
            self.assertEqual(code, 0, report)
            # A run of an example's control files ends with the warnings its
            # README names for them.
            program, controls = program_and_controls(command)
            if program is not None and controls:
                check_readme_warnings(self, os.path.basename(where), controls, self.stdout)
        elif how[0] == "bench":
            code, report = self.shell(
                "%s --bin %s --workdir %s" % (command, shlex.quote(BIN),
                                              shlex.quote(os.path.join(self.dir, "bench"))),
                SOURCE, settings)
            self.assertEqual(code, 0, report)
        elif how[0] == "e2e":
            path = os.path.join(E2E, how[1])
            self.assertTrue(os.path.isfile(path), how[1])
            with open(path) as f:
                text = f.read()
            names = [w for w in command.split()
                     if w.endswith(".txt") or os.path.basename(w).startswith("ruvel")]
            for name in names:
                self.assertTrue(os.path.basename(name) in text,
                                "%s does not run %s" % (how[1], command))
        elif how[0] != "ci":
            self.fail("unknown way to run %r: %r" % (command, how))

    def test_every_command_of_the_readme_runs(self):
        commands = []
        for start, name in READMES:
            with open(os.path.join(SOURCE, start, name)) as f:
                found = readme_commands(f.read(), start)
            self.assertTrue(found, "no commands found in %s/%s" % (start, name))
            commands += [c for c in found if c not in commands]

        unknown = [c for c in commands if c not in COMMANDS]
        self.assertEqual(unknown, [], "README commands that no test runs: add them to COMMANDS")
        stale = [c for c in COMMANDS if c not in commands]
        self.assertEqual(stale, [], "COMMANDS entries that no README holds any longer")

        self.assertEqual(ci_commands(), [c for f, c in commands if COMMANDS[(f, c)][0] == "ci"],
                         ".ci/run must run the README's CI commands in the README's order")

        # Every program a README command starts runs with a thread count and
        # sleeping waits although the test's environment has neither (on a
        # shared machine the default count with spinning waits takes many
        # times as long).
        self.programs, log = recording_bin(os.path.join(self.dir, "bin"))
        settings = {}
        for start, name in READMES:
            with open(os.path.join(SOURCE, start, name)) as f:
                for folder, command, given in readme_commands_with_settings(f.read(), start):
                    settings.setdefault((folder, command), given)
        for folder, command in commands:
            with self.subTest(folder=folder, command=command):
                self.run_command(folder, command, COMMANDS[(folder, command)],
                                 settings[(folder, command)])
        started = started_programs(log)
        self.assertTrue(started)
        self.assertEqual([s for s in started if s[1] == "unset" or s[2] != "passive"], [],
                         "programs started by README commands without a thread count or "
                         "OMP_WAIT_POLICY=passive")


class ReadmeExampleWarningsTest(unittest.TestCase):
    def test_every_basic_control_file_runs_with_the_warnings_the_readme_names(self):
        # The README's commands run control.txt, control_lake.txt,
        # control_topmodel.txt, routing_only.txt and the warm-start pair, and
        # ReadmeCommandsTest checks their warnings; every other control file
        # of the table runs here as the README says ("any Richards control
        # file of the table" in the place of control_lake.txt), each in a
        # copy of its own (the lake runs write their level tables into the
        # folder they run in), two at a time on one thread each.
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        folders = dict(re.findall(r"(?m)^\| `([\w.]+\.txt)` \| `(output/\w+/)` \|", readme))
        run_by_commands = {name for folder, command in readme_commands(readme)
                           if folder == BASIC for name in program_and_controls(command)[1]}
        line = next(l for l in readme.splitlines() if "any Richards control file of the table" in l)
        template = strip_comment(line)
        program, (stand_in,) = program_and_controls(template)
        rest = sorted(name for name in folders if name not in run_by_commands)
        self.assertIn("control_cold.txt", rest)
        work = tempfile.mkdtemp(prefix="ruvel-readme-warnings-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        env = mpi_environment()
        env.update(OMP_NUM_THREADS="1", OMP_WAIT_POLICY="passive")

        def one(name):
            basin = os.path.join(work, name)
            shutil.copytree(os.path.join(SOURCE, BASIC), basin,
                            ignore=shutil.ignore_patterns(*RUN_LEFTOVERS))
            os.makedirs(os.path.join(basin, folders[name]), exist_ok=True)
            command = template.replace(stand_in, name).replace(folders[stand_in], folders[name])
            words = with_built_programs(command).split()
            proc = subprocess.run(words, cwd=basin, env=env, capture_output=True, text=True,
                                  timeout=900, errors="replace")
            return name, command, proc

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = list(pool.map(one, rest))
        for name, command, proc in results:
            with self.subTest(control=name, command=command):
                self.assertEqual(proc.returncode, 0, proc.stdout[-2000:] + proc.stderr[-2000:])
                check_readme_warnings(self, "basic", [name], proc.stdout)


def output_folder(control_path):
    """The output folder a control file writes into, its symbols resolved."""
    with open(control_path) as f:
        text = f.read()
    symbols = dict(re.findall(r"(?m)^\$set (\$\w+) *= *(\S+)", text))
    folder = re.search(r"(?m)^DefaultOutputDirectory = (\S+)", text).group(1)
    for name in sorted(symbols, key=len, reverse=True):
        folder = folder.replace(name, symbols[name])
    return re.sub(r"/+", "/", folder)


class ReadmeOutputFoldersTest(unittest.TestCase):
    def test_each_basic_control_file_writes_into_the_folder_the_table_names(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            rows = re.findall(r"(?m)^\| `([\w.]+\.txt)` \| `(output/\w+/)` \|", f.read())
        folder = os.path.join(SOURCE, BASIC)
        files = sorted(n for n in os.listdir(folder) if n.endswith(".txt"))
        self.assertEqual(sorted(name for name, _ in rows), files)
        for name, named in rows:
            self.assertEqual(output_folder(os.path.join(folder, name)), named, name)
        # No two write into one folder (their tables and diagnostics would
        # overwrite each other).
        self.assertEqual(len({named for _, named in rows}), len(rows))


def inline_code(text, start):
    """The README's inline code spans that begin with start."""
    return [span for span in re.findall(r"`([^`\n]+)`", text.replace("`\n", "` "))
            if span.startswith(start)]


def grid_values(path):
    """Header (lower-case keys -> numbers) and the values of an ASCII grid."""
    with open(path) as f:
        lines = f.read().splitlines()
    keys = [line for line in lines if line.strip() and line.split()[0][0].isalpha()]
    header = {line.split()[0].lower(): float(line.split()[1]) for line in keys}
    return header, [[float(v) for v in line.split()] for line in lines[len(keys):] if line.strip()]


def xml_levels(path):
    """(level, text) of the diagnostics file's entries but the lines of the
    run's start and end, which every level keeps."""
    with open(path, errors="replace") as f:
        entries = re.findall(r'<line level="(\d)" description= "(.*?)"/>', f.read(), re.S)
    return [(int(level), text) for level, text in entries
            if not re.match(r"Ruvel (start|finished) at ", text)]


# Reads a grid with the README's xarray expression (argument 1) in the
# current folder; prints its shape, first x and y, and values (nodata as
# -9999) as JSON.
XARRAY_READ = """
import json, sys
import numpy
import xarray as xr
da = eval(sys.argv[1], {"xr": xr})
grid = numpy.where(numpy.isnan(da.values), -9999.0, da.values)
print(json.dumps({"shape": list(grid.shape), "x0": float(da.x[0]), "y0": float(da.y[0]),
                  "values": grid.tolist()}))
"""


def python_with(*modules):
    """An interpreter that imports the modules: the one running the tests,
    else the system's (where Debian's python3-* packages go); None if
    neither does."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.access(python, os.X_OK) and subprocess.run(
                [python, "-c", "import " + ", ".join(modules)], capture_output=True).returncode == 0:
            return python
    return None


class ReadmeConventionsTest(WorkDirTest):
    """The conventions the README gives for the outputs, on runs of the basic
    example."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "README.md")) as f:
            cls.readme = f.read()

    def basic_run(self, name, edit=None, args=()):
        basin = self.example_basin(name, edit)
        r = run("ruvelvzo64", ["control.txt"] + list(args), basin)
        return basin, os.path.join(basin, "output", "upper_valley"), r

    def test_tables_snow_days_and_netcdf_grids(self):
        basin, out, r = self.basic_run("ascii")
        self.assertEqual(r.code, 0, r)

        # Line 3: the zones' shares of the area (7 decimals, adding up to 1),
        # 1.0000 under the total; in Qrouted.stat the area upstream, 1 at the
        # outlet.
        header, zones = grid_values(os.path.join(basin, "input", "grids", "subbasins.asc"))
        cells = [v for row in zones for v in row if v != header["nodata_value"]]
        with open(os.path.join(out, "qg.stat")) as f:
            names, text, shares = f.read().splitlines()[:3]
        # Line 2: the text, then the module's section.
        self.assertTrue(text.endswith("_submodel:unsatzon_model"), text)
        with open(os.path.join(out, "precipitation.stat")) as f:
            self.assertTrue(f.read().splitlines()[1].endswith("_submodel:"))
        codes = [int(n.strip('"')) for n in names.split("\t")[4:-1]]
        shares = shares.split("\t")[4:]
        self.assertEqual(shares[-1], "1.0000")
        for code, share in zip(codes, shares):
            self.assertRegex(share, r"^\d\.\d{7}$")
            self.assertAlmostEqual(float(share), cells.count(code) / len(cells), delta=6e-8)
        self.assertAlmostEqual(sum(float(s) for s in shares[:-1]), 1.0, delta=1e-6)
        with open(os.path.join(out, "Qrouted.stat")) as f:
            routed = f.read().splitlines()
        self.assertEqual(routed[0].split("\t")[4], '"1"')
        self.assertEqual(float(routed[2].split("\t")[4]), 1.0)

        # snow_days: 1/24 on a cell whose pack holds more than 5 mm, else 0;
        # its sum grid counts days in steps of 1/24.
        _, days = grid_values(os.path.join(out, "snow_days.asc"))
        _, snow = grid_values(os.path.join(out, "snow_total.asc"))
        seen = set()
        for day_row, snow_row in zip(days, snow):
            for d, s in zip(day_row, snow_row):
                if d == -9999:
                    continue
                self.assertAlmostEqual(d, 1 / 24 if s > 5 else 0.0, delta=1e-6, msg=(d, s))
                seen.add(d > 0)
        self.assertEqual(seen, {True, False})
        _, day_sums = grid_values(os.path.join(out, "snow_days.sum"))
        for v in (v for row in day_sums for v in row if v != -9999):
            self.assertAlmostEqual(v * 24, round(v * 24), delta=2e-4, msg=v)

        # netCDF: one file per grid and time stamp, the variable over (t, x, y)
        # with the lower-left corners of the cells, y from the top row down.
        _, ascii_out = basin, out
        basin, out, r = self.basic_run(
            "netcdf", lambda t: t.replace("WriteNetcdfGrids = 0", "WriteNetcdfGrids = 1"))
        self.assertEqual(r.code, 0, r)
        self.assertFalse(os.path.exists(os.path.join(out, "precipitation.sum")))
        for name, variable in (("precipitation.sum.nc", "precipitation"),
                               ("lai1_20191001.2400.nc", "lai120191001")):
            head = subprocess.run(["ncdump", "-h", os.path.join(out, name)], capture_output=True,
                                  text=True, check=True).stdout
            self.assertIn("%s(t, x, y)" % variable, head)
        dump = subprocess.run(["ncdump", "-v", "x,y", os.path.join(out, "precipitation.sum.nc")],
                              capture_output=True, text=True, check=True).stdout
        data = dump[dump.index("data:"):]
        x = [float(v) for v in re.search(r"x = ([^;]*);", data).group(1).replace(",", " ").split()]
        y = [float(v) for v in re.search(r"y = ([^;]*);", data).group(1).replace(",", " ").split()]
        self.assertEqual((x[0], x[-1], y[0], y[-1]), (680000, 682900, 5243900, 5240000))

        # The README's GDAL recipe gives the ASCII grid's georeference and values.
        _, expected = grid_values(os.path.join(ascii_out, "precipitation.sum"))
        commands = inline_code(self.readme, "gdalmdimtranslate ") + \
            inline_code(self.readme, "gdal_edit.py ")
        self.assertEqual(len(commands), 2, commands)
        for command in commands:
            subprocess.run(command, shell=True, cwd=out, check=True, capture_output=True)
        subprocess.run(["gdal_translate", "-q", "-of", "AAIGrid", "p.tif", "p.asc"], cwd=out,
                       check=True)
        header, values = grid_values(os.path.join(out, "p.asc"))
        self.assertEqual((header.get("xllcorner"), header.get("yllcorner"), header.get("cellsize"),
                          header.get("ncols"), header.get("nrows")),
                         (680000, 5240000, 100, 30, 40), header)
        for got_row, want_row in zip(values, expected):
            for got, want in zip(got_row, want_row):
                self.assertAlmostEqual(got, want, delta=1e-4 * max(1.0, abs(want)))

        # The README's xarray recipe. The test command installs xarray and a
        # netCDF-4 reader as Debian packages, which the system's interpreter
        # sees; a missing one fails here rather than leaving the recipe
        # unchecked.
        python = python_with("numpy", "xarray", "netCDF4")
        self.assertIsNotNone(python, "no Python here imports numpy, xarray and netCDF4: the README's "
                                     "xarray recipe is not checked (Debian: python3-xarray and "
                                     "python3-netcdf4, which ./ruvel-dev test installs)")
        (expression,) = inline_code(self.readme, "xr.open_dataset(")
        read = subprocess.run([python, "-c", XARRAY_READ, expression], cwd=out, capture_output=True,
                              text=True)
        self.assertEqual(read.returncode, 0, read.stderr)
        da = json.loads(read.stdout)
        self.assertEqual(da["shape"], [40, 30])
        self.assertEqual((da["x0"], da["y0"]), (680000, 5243900))
        self.assertLess(max(abs(got - want) for got_row, want_row in zip(da["values"], expected)
                            for got, want in zip(got_row, want_row)), 1e-4)

    def test_diagnostics_levels(self):
        # A soil grid 500 m beside the model grid: a WARNING, level 2.
        def shifted(text):
            return text.replace("soil.asc         soil_types   1", "soil_shifted.asc soil_types   1")

        basin = self.example_basin("levels", shifted)
        grids = os.path.join(basin, "input", "grids")
        with open(os.path.join(grids, "soil.asc")) as f:
            soil = f.read().replace("xllcorner     680000.0", "xllcorner     680500.0")
        with open(os.path.join(grids, "soil_shifted.asc"), "w") as f:
            f.write(soil)
        names = ("FATAL", "ERROR", "WARNING", "INFO", "DEBUG")
        for level, name in enumerate(names):
            r = run("ruvelvzo64", ["control.txt", "-diaglevel:" + name, "-diagfile:%s.xml" % name],
                    basin)
            self.assertEqual(r.code, 0, r)
            levels = xml_levels(os.path.join(basin, name + ".xml"))
            self.assertLessEqual(max((l for l, _ in levels), default=0), level, name)
            # The console's closing count sends the reader to the file only
            # where the file holds the warning.
            closing = r.out.rstrip().rsplit("\n", 1)[-1]
            if level >= 2:
                self.assertEqual(closing, "1 warning, see %s.xml" % name)
            else:
                self.assertEqual(closing, "1 warning, on the console only: -diaglevel:%s keeps "
                                          "warnings out of %s.xml" % (name, name))
            if name == "WARNING":
                self.assertIn(2, [l for l, t in levels if "does not cover the model grid" in t])
            if level >= 3:
                self.assertIn(level, [l for l, _ in levels], name)

        # A missing station file: a FATAL entry, level 0.
        os.remove(os.path.join(basin, "input", "meteo", "wind_speed_upper_valley.dat"))
        r = run("ruvelvzo64", ["control.txt", "-diagfile:fatal.xml"], basin)
        self.assertNotEqual(r.code, 0, r)
        self.assertIn(0, [l for l, t in xml_levels(os.path.join(basin, "fatal.xml"))
                          if "wind_speed_upper_valley.dat" in t])


def readme_scripts(text):
    """The text of every fenced block of the README that starts with a `#!`
    line, without the block's indentation."""
    scripts, lines, fenced = [], None, False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            if fenced and lines:
                indent = len(lines[0]) - len(lines[0].lstrip())
                scripts.append("".join(l[indent:] + "\n" for l in lines))
            fenced, lines = not fenced, None
        elif fenced:
            if lines is None:
                lines = [line] if line.lstrip().startswith("#!") else []
            elif lines:
                lines.append(line)
    return scripts


def readme_text():
    """README.md with its whitespace runs made single blanks."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        return " ".join(f.read().split())


class ReadmeExitStatusesTest(WorkDirTest):
    """The exit statuses the README states for stops of MPI runs and for
    speed factors that leave a process without cells."""

    def month_basin(self, name):
        from ruvel_e2e import (EXAMPLE_FIRST_HOUR, OUTPUT, copy_example, one_output_folder,
                               set_model_time, write_station_period)
        from test_mistakes import LONG_END, LONG_HOURS
        basin = self.path(name)
        copy_example(basin)
        control = os.path.join(basin, "control.txt")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(one_output_folder(set_model_time(text, (2019, 10, 1, 1), LONG_END)))
        write_station_period(basin, EXAMPLE_FIRST_HOUR, LONG_HOURS)
        os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
        return basin

    def stopped_status(self, program, to_launcher):
        """The launcher's status when SIGTERM reaches it (to_launcher) or the
        program's processes, once the first day is reported."""
        import signal
        import time
        from ruvel_e2e import launcher
        from test_mistakes import rank_processes
        basin = self.month_basin("%s-%s" % (program, "launcher" if to_launcher else "processes"))
        proc = subprocess.Popen(launcher(program, 2) + [os.path.join(BIN, program), "control.txt"],
                                cwd=basin, env=mpi_environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
        try:
            out = []
            for line in proc.stdout:
                out.append(line)
                if "1.10.2019 24. h" in line:
                    break
            pids = {}
            while len(pids) < 2 and proc.poll() is None:
                pids = rank_processes(program, proc.pid)
                time.sleep(0.02)
            self.assertIsNone(proc.poll(), "".join(out)[-3000:])
            for pid in [proc.pid] if to_launcher else pids.values():
                os.kill(pid, signal.SIGTERM)
            rest = proc.communicate(timeout=600)[0]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode, "".join(out) + rest

    def test_sigterm_to_each_launcher(self):
        text = readme_text()
        for statement, program, to_launcher, statuses in (
                ("send it to the program's processes, as a batch system does that signals every "
                 "process of the job's step, or a job script that passes it on (below); the "
                 "launcher then returns 99", "ruvelmpich64", False, (99,)),
                ("the launcher then returns 99 in most runs and 0 in some", "ruvelmpich64", True,
                 (99, 0)),
                ("A launcher that receives SIGTERM passes it on, kills its processes about 1 s "
                 "later whatever they are writing (tables may keep only their header lines, no end "
                 "state), and returns 1", "ruvelmpi64", True, (1,)),
                ("Send SIGTERM to the `ruvelmpi64` processes alone", "ruvelmpi64", False, (99,))):
            with self.subTest(program=program, to_launcher=to_launcher):
                self.assertIn(statement, text)
                code, out = self.stopped_status(program, to_launcher)
                self.assertIn(code, statuses, out[-3000:])
                if program == "ruvelmpich64":
                    # The run was finished early, not cut off nor run to its end.
                    self.assertIn("SIGTERM received: the run ends after the step of", out)

    def test_speed_factors_that_leave_a_process_without_cells(self):
        # The README's row of status 121, with its message.
        text = readme_text()
        row = re.search(r"\| `121` \|[^|]*\"(domain decomposition: [^\"]*)\"", text)
        self.assertIsNotNone(row)
        # K, N and P stand for numbers.
        message = re.sub(r"(?<![A-Za-z])[KNP](?![A-Za-z])", r"\\d+", re.escape(row.group(1)))
        # Three processes in folders of their own, each with its own speed
        # factor; the third is so slow that its quota is no cell.
        from ruvel_e2e import OUTPUT, copy_example
        basin = self.path("basin")
        copy_example(basin)
        os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
        cmd = ["mpiexec.openmpi", "--oversubscribe"]
        for k, factor in enumerate(("1", "1", "1e9")):
            folder = self.path("p%d" % k)
            os.mkdir(folder)
            for name in os.listdir(basin):
                os.symlink(os.path.join(basin, name), os.path.join(folder, name))
            # Process 0 writes the preprocessed control file the others read.
            if k > 0:
                os.symlink(os.path.join(self.path("p0"), "control.txt.intern"),
                           os.path.join(folder, "control.txt.intern"))
            with open(os.path.join(folder, "MpiSpeedFactor.dat"), "w") as f:
                f.write(factor + "\n")
            cmd += [":"] if k > 0 else []
            cmd += ["-n", "1", "-wdir", folder, os.path.join(BIN, "ruvelmpi64"), "control.txt"]
        r = subprocess.run(cmd, env=mpi_environment(), capture_output=True, text=True, timeout=600,
                           errors="replace")
        self.assertEqual(r.returncode, 121, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertRegex(r.stdout + r.stderr, message)


class ReadmeJobScriptsTest(StopChecks):
    """Each job script of the README, run under its launcher on the month of
    the example basin and sent SIGTERM (to the script alone, as a batch
    system that signals only the job script does), ends the run with 99 and
    its tables and end state: the output folder of a run planned to end
    after the same step."""

    def test_each_job_script_finishes_the_run(self):
        import signal
        scripts = {}
        with open(os.path.join(SOURCE, "README.md")) as f:
            for script in readme_scripts(f.read()):
                launchers = [w for w in ("mpiexec.openmpi", "mpiexec.mpich") if w in script]
                self.assertEqual(len(launchers), 1, script)
                scripts[launchers[0]] = script
        self.assertEqual(sorted(scripts), ["mpiexec.mpich", "mpiexec.openmpi"])
        for name, program in (("mpiexec.openmpi", "ruvelmpi64"), ("mpiexec.mpich", "ruvelmpich64")):
            with self.subTest(launcher=name):
                script = with_built_programs(scripts[name]).replace("basin.ctl", "control.txt")
                processes = int(re.search(r"%s -n (\d+) " % re.escape(name), script).group(1))
                self.check_stop(program, processes, signal.SIGTERM, [],
                                "SIGTERM received: the run ends after the step of", script=script)


if __name__ == "__main__":
    unittest.main(verbosity=2)
