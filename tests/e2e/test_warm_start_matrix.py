"""Every control file of the example basin that carries state, split at a
daylight step (2 October 12:00), a night step (21:00) and a day boundary
(24:00), continues the whole run byte for byte.

Part 1 and part 2 come from the control file through warm_split.part: part 1
writes every state at its end as binary doubles, part 2 reads it with every
read switch on. Everything part 1 wrote goes into part 2's
InitialStateDirectory. Compared from the step after the split: every dated
table by rows, every time-stamped grid, every grid and stack written at the
end, and each section of process 0's storage content file. One split is run
under each MPI program on three processes as well, the dynamic glacier's file
on two and three processes (each MPI run with a time limit: a run that hangs
fails), the standard-grid lines are written as the README's table gives them,
and the example pair warm_start/first_half.txt and second_half.txt splits
control.txt as the README says.

A part 2 whose state holds a value that is not finite, in a grid or stack
that a module reads at its start, is refused with 22, naming the file: a
run writes none.
"""
import concurrent.futures
import os
import re
import shutil
import signal
import struct
import subprocess
import unittest

import warm_split
from test_number_inputs import grid_cell_edit, stack_value_edit
from ruvel_e2e import (BIN, EXAMPLE, OUTPUT, SOURCE, WorkDirTest, diagnostics_text, launcher, main,
                       mpi_environment, run)

# The cold-start input grids: state grids that are none of them are named
# ".bin" (binary doubles).
INPUTS = os.path.join(EXAMPLE, "input", "grids")

SPLITS = {"daylight": (2019, 10, 2, 12), "night": (2019, 10, 2, 21),
          "day boundary": (2019, 10, 2, 24)}

# Every control file of the example basin with state (superposition and
# routing_only have none of their own).
CONTROL_FILES = sorted(n for n in os.listdir(EXAMPLE)
                       if n.startswith("control") and n.endswith(".txt")
                       and n != "control_superposition.txt")

def readme_standard_grid_line():
    """A function (identifier, part) -> the line the README's warm-start
    table tells a user to add to "[standard_grids]" for that grid in part 1
    or 2."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    row = next(line for line in readme.splitlines()
               if line.startswith("| land use, phenology, evapotranspiration |"))
    template = re.search(r"`(<identifier>\.\w+ <identifier> [^`]*readcode = 0[^`]*)`",
                         row).group(1)
    minus_one_part = re.search(r"`defaultValue = -1` for (.*?)\(", row).group(1)
    minus_one = re.findall(r"`(\w+)`k", minus_one_part)
    assert len(minus_one) == 4, row
    assert re.search(r"\| the same lines with `(readcode = 1)`", row), row

    def line(identifier, part):
        written = template.replace("<identifier>", identifier)
        if re.sub(r"\d+$", "", identifier) in minus_one:
            written = written.replace("defaultValue = 0", "defaultValue = -1")
        if part == 2:
            written = written.replace("readcode = 0", "readcode = 1")
        return written
    return line


def program_of(control):
    return "ruvelvco64" if "topmodel" in control else "ruvelvzo64"


def run_mpi_bounded(program, processes, cwd, timeout=300):
    """An MPI run of control.txt that cannot hang the test: after timeout
    seconds the launcher and every process it started are killed and the
    run counts as failed."""
    cmd = launcher(program, processes) + [os.path.join(BIN, program), "control.txt"]
    proc = subprocess.Popen(cmd, cwd=cwd, env=mpi_environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace",
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "timed out after %d s" % timeout
    if proc.returncode == 0:
        return None
    return "exit %d\n--- stdout\n%s\n--- stderr\n%s" % (proc.returncode, out, err)


class WarmStartMatrix(WorkDirTest):
    @staticmethod
    def read_text(path):
        with open(path) as f:
            return f.read()

    def basin(self, name, text):
        return self.example_basin(name, lambda _: text)

    def split(self, control, tag, split, program=None, processes=1, whole=None):
        """Runs part 1 and part 2 of control split after split; returns the
        differences from the whole run (run here unless whole, its output
        folder, is given)."""
        with open(os.path.join(EXAMPLE, control)) as f:
            text = f.read()
        program = program or program_of(control)

        def failure(folder):
            if processes > 1:
                return run_mpi_bounded(program, processes, folder)
            r = run(program, ["control.txt"], folder)
            return None if r.code == 0 else r

        a = self.basin(tag + "_1", warm_split.part(text, 1, split, INPUTS))
        failed = failure(a)
        if failed:
            return ["part 1: %s" % failed]
        b = self.basin(tag + "_2", warm_split.part(text, 2, split, INPUTS))
        out_a = os.path.join(a, OUTPUT)
        for name in os.listdir(out_a):
            shutil.copy(os.path.join(out_a, name), os.path.join(b, "input", "grids", name))
        failed = failure(b)
        if failed:
            return ["part 2: %s" % failed]
        return warm_split.differences(whole, os.path.join(b, OUTPUT), split)

    def whole(self, control):
        with open(os.path.join(EXAMPLE, control)) as f:
            text = f.read()
        w = self.basin(control[:-4] + "_whole", warm_split.part(text, 0, None, INPUTS))
        r = run(program_of(control), ["control.txt"], w)
        self.assertEqual(r.code, 0, r)
        return os.path.join(w, OUTPUT)

    def test_every_control_file_and_split(self):
        def file_runs(control):
            whole = self.whole(control)
            return {label: self.split(control, "%s_%s" % (control[:-4], label.replace(" ", "_")),
                                      split, whole=whole)
                    for label, split in SPLITS.items()}

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            results = dict(zip(CONTROL_FILES, pool.map(file_runs, CONTROL_FILES)))
        self.assertEqual(len(CONTROL_FILES), 18, CONTROL_FILES)
        for control in CONTROL_FILES:
            for label in SPLITS:
                found = results[control][label]
                with self.subTest(control=control, split=label):
                    self.assertEqual(found, [])

    def test_mpi_programs_on_three_processes(self):
        whole = self.whole("control.txt")
        for program in ("ruvelmpi64", "ruvelmpich64"):
            for label in ("daylight",):
                with self.subTest(program=program, split=label):
                    self.assertEqual(self.split("control.txt", program, SPLITS[label],
                                                program=program, processes=3, whole=whole), [])

    def test_mpi_programs_with_a_dynamic_glacier(self):
        """The glacier model keeps whole grids on process 0; every process
        still reads the state grids the same way (on 2 and 3 processes)."""
        whole = self.whole("control_glacier.txt")
        for program, processes, label in (("ruvelmpi64", 2, "night"),
                                          ("ruvelmpich64", 3, "daylight")):
            with self.subTest(program=program, processes=processes, split=label):
                self.assertEqual(self.split("control_glacier.txt", "%s_%d" % (program, processes),
                                            SPLITS[label], program=program,
                                            processes=processes, whole=whole), [])

    def test_the_readme_lines_for_added_standard_grids(self):
        """The standard-grid lines that the README's table tells a user to
        add, written literally: part 1 runs (it has no file to read), and
        part 2 writes the tables of the unchanged control.txt from the split
        on (the added grids start as the model's own would)."""
        readme_line = readme_standard_grid_line()
        with open(os.path.join(EXAMPLE, "control.txt")) as f:
            original = f.read()

        def readme_lines(text, which):
            """The lines warm_split added to [standard_grids], replaced by
            the README's line for the same grid."""
            def line(m):
                identifier = m.group(2)
                if re.search(r"(?m)^\S+ +%s\b" % re.escape(identifier), original):
                    return m.group(0)
                return readme_line(identifier, which)
            return re.sub(r"(?m)^(\S+) +(\w+) +fillcode = 0 +defaultValue[^\n]*$", line, text)

        split = SPLITS["night"]
        unchanged = self.example_basin("readme_unchanged")
        self.assertEqual(run("ruvelvzo64", ["control.txt"], unchanged).code, 0)
        a = self.basin("readme_1", readme_lines(warm_split.part(original, 1, split, INPUTS), 1))
        self.assertIn(readme_line("SSDTemp", 1),
                      self.read_text(os.path.join(a, "control.txt")))
        r = run("ruvelvzo64", ["control.txt"], a)
        self.assertEqual(r.code, 0, r)
        b = self.basin("readme_2", readme_lines(warm_split.part(original, 2, split, INPUTS), 2))
        out_a = os.path.join(a, OUTPUT)
        for name in os.listdir(out_a):
            shutil.copy(os.path.join(out_a, name), os.path.join(b, "input", "grids", name))
        r = run("ruvelvzo64", ["control.txt"], b)
        self.assertEqual(r.code, 0, r)
        # The unchanged run writes ASCII grids: its tables are compared.
        found = [d for d in warm_split.differences(os.path.join(unchanged, OUTPUT),
                                                   os.path.join(b, OUTPUT), split)
                 if ".stat" in d or "storage_" in d]
        self.assertEqual(found, [])

    def test_the_example_pair_continues_control_txt(self):
        """The README's recipe: first_half.txt writes its state into output/first_half/,
        part 2 reads it from its InitialStateDirectory input/second_half/, filled
        with the input grids and part 1's files."""
        folder = os.path.join(EXAMPLE, "warm_start")
        # The standard-grid lines the pair adds to control.txt's are the
        # README's, as a user following it writes them.
        readme_line = readme_standard_grid_line()
        with open(os.path.join(EXAMPLE, "control.txt")) as f:
            original = f.read()
        for part, name in ((1, "first_half.txt"), (2, "second_half.txt")):
            with open(os.path.join(folder, name)) as f:
                text = f.read()
            added = [(m.group(1), " ".join(m.group(0).split())) for m in
                     re.finditer(r"(?m)^\S+ +(\w+) +fillcode = 0 +defaultValue[^\n]*$", text)
                     if not re.search(r"(?m)^\S+ +%s\b" % re.escape(m.group(1)), original)]
            self.assertIn("SSDTemp", [identifier for identifier, _ in added])
            for identifier, line in added:
                with self.subTest(file=name, grid=identifier):
                    self.assertEqual(line, readme_line(identifier, part))
        base = self.example_basin("pair")
        for name in ("first_half.txt", "second_half.txt"):
            shutil.copy(os.path.join(folder, name), os.path.join(base, name))
        whole = self.example_basin("pair_whole")
        self.assertEqual(run("ruvelvzo64", ["control.txt"], whole).code, 0)
        os.makedirs(os.path.join(base, "output", "first_half"))
        os.makedirs(os.path.join(base, "output", "second_half"))
        r = run("ruvelvzo64", ["first_half.txt"], base)
        self.assertEqual(r.code, 0, r)
        state = os.path.join(base, "input", "second_half")
        shutil.copytree(os.path.join(base, "input", "grids"), state)
        for name in os.listdir(os.path.join(base, "output", "first_half")):
            shutil.copy(os.path.join(base, "output", "first_half", name), state)
        r = run("ruvelvzo64", ["second_half.txt"], base)
        self.assertEqual(r.code, 0, r)
        # The example's own output (ASCII grids) is compared by its tables.
        found = [d for d in warm_split.differences(os.path.join(whole, OUTPUT),
                                                   os.path.join(base, "output", "second_half"),
                                                   SPLITS["day boundary"])
                 if ".stat" in d or "storage_" in d]
        self.assertEqual(found, [])


def first_value_not_finite(basin, relative_path, value):
    """Sets the first value that is not nodata of a state file part 1 wrote
    (an ASCII grid or stack, or binary doubles after their twelve header
    values) to value (nan, inf or -inf)."""
    path = os.path.join(basin, relative_path)
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] == b"stack":
        return stack_value_edit(relative_path, repr(value))(basin)
    if re.match(rb"(?i)ncols", data):
        return grid_cell_edit(relative_path, repr(value))(basin)
    values = struct.unpack("<%dd" % (len(data) // 8), data[:len(data) // 8 * 8])
    first = next((k for k in range(12, len(values)) if values[k] != -9999), None)
    if first is None:
        raise AssertionError("%s holds nodata only" % path)
    with open(path, "wb") as f:
        f.write(data[:8 * first] + struct.pack("<d", value) + data[8 * first + 8:])


# (control file, a state file that a module reads at the start of part 2
# beside its state grids, the value put in).
MODULE_STATE_FILES = [
    ("control.txt", "snow_age_albedo.bin", float("nan")),
    ("control.txt", "canopy_snow_load_day_temperatures.stack", float("inf")),
    ("control_tracers.txt", "chlinter.asc", float("nan")),
    ("control_groundwater.txt", "tri2grou.asc", float("-inf")),
    ("control_glacier.txt", "glacier_firn.bin", float("nan")),
    ("control_irrigation.txt", "irrig_running.bin", float("inf")),
    ("control_surface.txt", "srvelocity.stack", float("nan")),
    ("control_topmodel.txt", "peakflow.asc", float("nan")),
    ("control_topmodel.txt", "satt.asc", float("-inf")),
]


class CarriedValuesNotFinite(WorkDirTest):
    def test_a_module_state_file_with_a_value_that_is_not_finite_is_refused(self):
        split = SPLITS["night"]

        def part_1(control):
            with open(os.path.join(EXAMPLE, control)) as f:
                text = f.read()
            a = self.example_basin(control[:-4] + "_1", lambda _: warm_split.part(text, 1, split, INPUTS))
            r = run(program_of(control), ["control.txt"], a)
            self.assertEqual(r.code, 0, r)
            return text, os.path.join(a, OUTPUT)

        controls = sorted({control for control, _, _ in MODULE_STATE_FILES})
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            parts = dict(zip(controls, pool.map(part_1, controls)))
        for control, name, value in MODULE_STATE_FILES:
            with self.subTest(control=control, file=name):
                text, state = parts[control]
                b = self.example_basin("%s_%s" % (control[:-4], re.sub(r"\W+", "_", name)),
                                       lambda _: warm_split.part(text, 2, split, INPUTS))
                for written in os.listdir(state):
                    shutil.copy(os.path.join(state, written), os.path.join(b, "input", "grids", written))
                first_value_not_finite(b, os.path.join("input", "grids", name), value)
                r = run(program_of(control), ["control.txt"], b)
                self.assertEqual(r.code, 22, r)
                self.assertRegex(r.out + diagnostics_text(b),
                                 r"the state (grid|stack) input/grids/(\./)?%s holds %s at row \d+, column \d+"
                                 % (re.escape(name), re.escape(repr(value))))


if __name__ == "__main__":
    main()
