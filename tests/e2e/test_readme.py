"""Every command in the code blocks of README.md and of the valley example's
README is run.

The commands are read from the code blocks (fenced or indented), with the
folder each one runs in (a block starts in the README's own folder, and its
`cd` lines move it). Each must have an entry in COMMANDS,
which says how it is run:

- "run": in a copy of examples/ with the built programs (`build/bin/` and
  `../../build/bin/` stand for RUVEL_BIN); it must exit with 0. A README
  command that names a user's own control file runs in the folder of an
  example, with that example's control file in its place.
- "bench": a benchmark script, run from the source tree with RUVEL_BIN and a
  work folder of the test added.
- "ci": run by .ci/run, which must run exactly these commands in the order
  the README gives them.
- "e2e": too long to run here; the named end-to-end test runs it, and must
  name the command's program and control file.

A README command without an entry fails the test, and so does an entry that
the README no longer holds.
"""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from ruvel_e2e import BIN, RUN_LEFTOVERS, SOURCE, mpi_environment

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
    (BASIC, "mkdir -p output/upper_valley"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 control.txt"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 control_lake.txt"): ("run",),
    (BASIC, "../../build/bin/ruvelvco64 control_topmodel.txt"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 -mode:routing routing_only.txt"): ("run",),
    (BASIC, "mkdir -p output/part1 output/part2 input/part2"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 warm_start/part1.txt"): ("run",),
    (BASIC, "cp input/grids/* input/part2/"): ("run",),
    (BASIC, "cp output/part1/* input/part2/"): ("run",),
    (BASIC, "../../build/bin/ruvelvzo64 warm_start/part2.txt"): ("run",),

    (".", "cd examples/valley"): ("run",),
    (VALLEY, "mkdir -p output/valley"): ("run",),
    (VALLEY, "../../build/bin/ruvelvzo64 control.txt"): ("e2e", "test_valley_routing.py"),
    (VALLEY, "mpiexec.openmpi -n 4 ../../build/bin/ruvelmpi64 control.txt"):
        ("e2e", "test_valley_invariance.py"),
    (VALLEY, "mpiexec.mpich -n 3 ../../build/bin/ruvelmpich64 control.txt"):
        ("e2e", "test_valley_invariance.py"),
    (VALLEY, "../../build/bin/ruvelvco64 control_topmodel.txt"):
        ("e2e", "test_valley_topmodel_balance.py"),
    (VALLEY, "../../build/bin/ruvelvzo64 -mode:routing routing_only.txt"):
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


def code_blocks(text):
    """The README's code blocks, each a list of its non-empty lines: fenced
    blocks, and blocks indented by four spaces after a blank line."""
    blocks, block, fenced, previous_blank = [], None, False, True
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            if fenced:
                blocks.append(block)
                block = None
            else:
                block = []
            fenced = not fenced
        elif fenced:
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
    commands = []
    for block in code_blocks(text):
        folder = start
        for line in block:
            command = strip_comment(line)
            if not command:
                continue
            commands.append((folder, command))
            words = command.split()
            if words[0] == "cd" and len(words) == 2:
                folder = os.path.normpath(os.path.join(folder, words[1]))
    return commands


def ci_commands():
    """The `./ruvel-dev` commands of .ci/run, in order."""
    with open(CI_SCRIPT) as f:
        lines = [strip_comment(line) for line in f]
    return [line for line in lines if line.startswith("./ruvel-dev")]


def with_built_programs(command):
    return re.sub(r"(?<![\w/.])(\.\./\.\./)?build/bin/", BIN.rstrip("/") + "/", command)


class ReadmeCommandsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvel-readme-")
        for example in (BASIC, VALLEY):
            shutil.copytree(os.path.join(SOURCE, example), os.path.join(self.dir, example),
                            ignore=shutil.ignore_patterns(*RUN_LEFTOVERS))
        # The user's own basin has its output folder made already.
        os.makedirs(os.path.join(self.dir, BASIC, "output", "upper_valley"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def shell(self, command, cwd):
        env = mpi_environment()
        env.setdefault("OMP_NUM_THREADS", "2")
        proc = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=900, errors="replace")
        return proc.returncode, "%s\n--- stdout\n%s\n--- stderr\n%s" % (
            command, proc.stdout[-3000:], proc.stderr[-3000:])

    def run_command(self, folder, command, how):
        if how[0] == "run":
            where = how[1] if len(how) > 1 else folder
            for own, example in (how[2] if len(how) > 2 else {}).items():
                command = re.sub(r"(?<!\S)%s(?!\S)" % re.escape(own), example, command)
            cwd = os.path.join(self.dir, where)
            words = command.split()
            if words[0] == "cd":
                self.assertTrue(os.path.isdir(os.path.join(cwd, words[1])), command)
                return
            code, report = self.shell(with_built_programs(command), cwd)
            self.assertEqual(code, 0, report)
        elif how[0] == "bench":
            code, report = self.shell(
                "%s --bin %s --workdir %s" % (command, shlex.quote(BIN),
                                              shlex.quote(os.path.join(self.dir, "bench"))),
                SOURCE)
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

        for folder, command in commands:
            with self.subTest(folder=folder, command=command):
                self.run_command(folder, command, COMMANDS[(folder, command)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
