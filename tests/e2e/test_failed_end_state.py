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

The README's warm-start pair, with part 2 writing into the folder it reads
part 1's state from (its InitialStateDirectory, as a chain of runs in one
folder does): a part 2 that fails in its steps leaves part 1's state as it
was, and once the cause is mended its repeat runs and equals a clean part 2
(the README's own, into its own folder); a part 2 that fails once it writes
its end state leaves the note, and the repeat is refused with 71. A part 2
killed (SIGKILL, as a scheduler's time limit or the out-of-memory killer
does) at any moment leaves either part 1's whole state, which the repeat
continues as a clean part 2 does, or a note that the repeat is refused
with: never part 1's storage file beside part 2's end grids. A storage file
that is a link to part 1's own file in another folder is replaced by the
note, and part 1's file stays whole. A state folder made of links into part
1's folder (symbolic and hard links, instead of copies) gets part 2's end
state, tables and grids as files of its own, whether part 2 completes or
fails in its last step: part 1's folder stays as it was, byte for byte.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import time

from ruvel_e2e import (BIN, OUTPUT, WorkDirTest, Console, copy_warm_state, diagnostics_text,
                       launcher, main, mpi_environment, run, table_files, table_rows)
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


# The README's warm-start pair in examples/basic: part 1 writes into
# output/first_half, its state and the input grids go to input/second_half,
# part 2 reads them from there.
STATE = os.path.join("input", "second_half")
TEMPERATURE = os.path.join("input", "meteo", "temperature_upper_valley.dat")
NOTE = "[no end state] the run that wrote this file ended with the fatal error "


def cut_temperature(day, hour):
    """Part 2's temperature station file ends with the row of 2019-10-<day>
    <hour>:00 (the next step has no row: 52)."""
    def edit(basin, state):
        path = os.path.join(basin, TEMPERATURE)
        with open(path) as f:
            lines = f.read().splitlines(True)
        keep = next(i for i, line in enumerate(lines)
                    if line.split()[:4] == ["2019", "10", str(day), str(hour)])
        with open(path, "w") as f:
            f.writelines(lines[:keep + 1])

        def mend():
            with open(path, "w") as f:
                f.writelines(lines)
        return mend
    return edit


def folder_in_place(name):
    """A folder in place of a grid that part 2 writes at its end into the
    state folder: the run fails in its last step, once it has begun to write
    its end state."""
    def edit(basin, state):
        path = os.path.join(state, name)
        with open(path, "rb") as f:
            kept = f.read()
        os.remove(path)
        os.mkdir(path)

        def mend():
            os.rmdir(path)
            with open(path, "wb") as f:
                f.write(kept)
        return mend
    return edit


# The mean air temperature over the run (write code 53), written at its end;
# a grid that cannot be created ends the run with 26.
END_GRID, END_GRID_CODE = "temperature.mit", 26

# A preloaded library (tests/support/killing_rename.cpp) kills each process
# at its n-th rename onto its storage content file.
KILLING_RENAME = os.environ.get("RUVEL_KILLING_RENAME", "")
KILLED = "killed"
UNFINISHED_NOTE = ("[no end state] the run that wrote this file had begun its end state and not "
                   "completed it\n")


def killed_at_rename(n):
    """Part 2 is killed at its n-th rename onto its storage file: the first
    puts the note in place of the state it read when its last step begins,
    the second the finished file over the note at its end."""
    def edit(basin, state):
        return lambda: None
    edit.env = {"LD_PRELOAD": KILLING_RENAME, "RUVEL_KILL_AT_RENAME": "storage_richards.txt_ %d" % n}
    return edit


def linked_state(failure=None, hard=False):
    """Every file of the state folder that part 1 wrote is a link to part
    1's own file in output/first_half (a symbolic link; with hard, every
    second one a hard link); then part 2 fails as failure makes it, or
    completes without one."""
    def edit(basin, state):
        first_half = os.path.join(basin, "output", "first_half")
        for i, name in enumerate(sorted(os.listdir(first_half))):
            link = os.path.join(state, name)
            os.remove(link)
            if hard and i % 2 == 1:
                os.link(os.path.join(first_half, name), link)
            else:
                os.symlink(os.path.join(first_half, name), link)
        return failure(basin, state) if failure else (lambda: None)
    return edit


def folder_bytes(folder):
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out



class KeptStartState(WorkDirTest):
    # (program, processes, how part 2 fails, its exit status, the repeat's)
    CASES = (
        ("ruvelvzo64", 1, "station file cut after 3 Oct 12:00", cut_temperature(3, 12), 52, 0),
        ("ruvelvzo64", 1, "station file cut in the first step", cut_temperature(3, 1), 52, 0),
        ("ruvelmpich64", 2, "station file cut after 3 Oct 12:00", cut_temperature(3, 12), 52, 0),
        ("ruvelvzo64", 1, "end grid not writable", folder_in_place(END_GRID), END_GRID_CODE, 71),
        ("ruvelmpich64", 2, "end grid not writable", folder_in_place(END_GRID), END_GRID_CODE, 71),
        ("ruvelvzo64", 1, "killed as its last step begins", killed_at_rename(1), KILLED, 0),
        ("ruvelvzo64", 1, "killed at the storage file's rename", killed_at_rename(2), KILLED, 71),
        ("ruvelmpich64", 2, "killed at the storage file's rename", killed_at_rename(2), KILLED,
         71),
        # (No repeat after a part 2 that completed: it equals the clean one.)
        ("ruvelvzo64", 1, "state files links, completed", linked_state(hard=True), 0, None),
        ("ruvelvzo64", 1, "state files links, end grid not writable",
         linked_state(folder_in_place(END_GRID)), END_GRID_CODE, 71),
    )

    def readme_pair(self, program, processes):
        """A copy of the basic example in which the README's recipe ran:
        part 1, the state folder, a clean part 2 into output/second_half."""
        basin = self.example_basin("pair_%s_%d" % (program, processes))
        for folder in ("output/first_half", "output/second_half", STATE):
            os.makedirs(os.path.join(basin, folder), exist_ok=True)
        first = run(program, ["warm_start/first_half.txt"], basin, processes=processes)
        self.assertEqual(first.code, 0, first)
        for source in ("input/grids", "output/first_half"):
            for name in os.listdir(os.path.join(basin, source)):
                shutil.copy(os.path.join(basin, source, name), os.path.join(basin, STATE, name))
        shutil.rmtree(os.path.join(basin, OUTPUT))
        with open(os.path.join(basin, "warm_start", "second_half.txt")) as f:
            text = f.read()
        same, n = re.subn(r"(?m)^DefaultOutputDirectory = \$outpath//second_half/",
                          "DefaultOutputDirectory = $inpath//second_half/", text)
        self.assertEqual(n, 1)
        with open(os.path.join(basin, "warm_start", "same_folder.txt"), "w") as f:
            f.write(same)
        clean = run(program, ["warm_start/second_half.txt"], basin, processes=processes)
        self.assertEqual(clean.code, 0, clean)
        return basin

    def test_a_part_that_fails_in_its_steps_keeps_the_state_it_read(self):
        pairs = sorted({(c[0], c[1]) for c in self.CASES})
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            basins = dict(zip(pairs, pool.map(lambda p: self.readme_pair(*p), pairs)))
        for program, processes, failure, edit, code, repeat_code in self.CASES:
            with self.subTest(program=program, processes=processes, failure=failure):
                pair = basins[(program, processes)]
                basin = self.path("%s_%d_%s" % (program, processes, re.sub(r"\W+", "_", failure)))
                shutil.copytree(pair, basin)
                state = os.path.join(basin, STATE)
                storage = ["storage_richards.txt_%d" % p for p in range(processes)]
                part_1 = {}
                for name in storage:
                    with open(os.path.join(state, name)) as f:
                        part_1[name] = f.read()
                first_half = folder_bytes(os.path.join(basin, "output", "first_half"))
                mend = edit(basin, state)
                env = getattr(edit, "env", {})
                if env:
                    self.assertTrue(os.path.exists(KILLING_RENAME),
                                    "the preload library is not built: %r" % KILLING_RENAME)
                failed = run(program, ["warm_start/same_folder.txt"], basin, processes=processes,
                             env=env)
                if code == KILLED:
                    self.assertIn("killing rename: SIGKILL", failed.err, failed)
                    self.assertNotEqual(failed.code, 0, failed)
                else:
                    self.assertEqual(failed.code, code, failed)
                # Part 1's own folder is never written, through links neither.
                now = folder_bytes(os.path.join(basin, "output", "first_half"))
                self.assertEqual(sorted(n for n in set(now) | set(first_half)
                                        if now.get(n) != first_half.get(n)), [])
                if repeat_code is None:
                    self.assert_clean_part_2(basin, storage)
                    continue
                for name in storage:
                    path = os.path.join(state, name)
                    self.assertFalse(os.path.islink(path), name)
                    with open(path) as f:
                        text = f.read()
                    if repeat_code == 0:
                        self.assertEqual(text, part_1[name], name)
                    elif code == KILLED:
                        self.assertEqual(text, UNFINISHED_NOTE, name)
                    else:
                        self.assertTrue(text.startswith(NOTE + str(code)), text)
                if code != KILLED:
                    # (A kill may leave a temporary file, which no run reads.)
                    self.assertEqual([n for n in os.listdir(state) if ".incomplete." in n], [])

                mend()
                repeat = run(program, ["warm_start/same_folder.txt"], basin, processes=processes)
                self.assertEqual(repeat.code, repeat_code, repeat)
                if repeat_code != 0:
                    cause = ("stopped while it wrote its end state" if code == KILLED
                             else "ended with the fatal error %d" % code)
                    self.assertIn("storage_richards.txt_0 holds no end state: the run that wrote "
                                  "it " + cause, diagnostics_text(basin))
                    continue
                self.assert_clean_part_2(basin, storage)

    def assert_clean_part_2(self, basin, storage):
        """The rows of every table (their headers name the control file) and
        the end state in the state folder equal the clean part 2's."""
        state = os.path.join(basin, STATE)
        clean = os.path.join(basin, "output", "second_half")
        tables = table_files(clean)
        self.assertTrue(tables)
        for name, path in sorted(tables.items()):
            rows = table_rows(path)[1]
            self.assertEqual(len(rows), 24, name)
            self.assertEqual(table_rows(os.path.join(state, name))[1], rows, name)
        for name in storage:
            with open(os.path.join(clean, name)) as f, open(os.path.join(state, name)) as g:
                self.assertEqual(g.read(), f.read(), name)



# A stack that a run stopped in its end state may have cut (written in place
# at the end of the run), and a carried grid it may have left missing.
CUT_STACK = "canopy_snow_load_day_temperatures.stack"
MISSING_GRID = "SSDTemp.bin"

# The user that a part 2 runs as when it owns the state folder's files but
# not the folder (an existing unprivileged user: the tests make none).
NOBODY = 65534


def state_bytes(state):
    """Every file of the state folder with its bytes."""
    found = {}
    for name in sorted(os.listdir(state)):
        path = os.path.join(state, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                found[name] = f.read()
    return found


def storage_names(processes):
    return ["storage_richards.txt_%d" % p for p in range(processes)]


class EndStateNotBegun(WorkDirTest):
    """A same-folder part 2 whose note cannot take the storage file's place
    ends before it writes any end grid (64) and leaves the state it read;
    one whose folder takes no new file is refused at its set-up (64, naming
    the folder) with nothing written. A process other than 0 killed as its
    finished storage file takes its name leaves "_0" the note, which a warm
    start on any number of processes refuses. A state folder whose storage
    files hold the note and whose stack a kill cut is refused with 71 and
    the note's words, not with the cut stack's error."""

    readme_pair = KeptStartState.readme_pair

    def pair(self, program, processes):
        """The README's pair run once per test for program and processes."""
        pairs = self.__dict__.setdefault("pairs", {})
        if (program, processes) not in pairs:
            pairs[(program, processes)] = self.readme_pair(program, processes)
        return pairs[(program, processes)]

    def assert_clean_part_2(self, basin, processes):
        """The state folder's tables and storage files equal the clean part
        2's (the repeat continued part 1's whole state)."""
        KeptStartState.assert_clean_part_2(self, basin, storage_names(processes))

    def assert_no_end_grid(self, state, before):
        """No grid, stack or storage file of the state folder changed; only
        the tables (the statistics, the reservoir's, the MPI regions') got
        the rows of the completed steps."""
        after = state_bytes(state)
        self.assertEqual(sorted(after), sorted(before))
        changed = [n for n in after if after[n] != before[n]
                   and not n.endswith((".stat", ".txt")) and not n.startswith("MPIRegions")]
        self.assertEqual(changed, [])

    def test_a_folder_that_takes_no_new_file_is_refused_at_the_set_up(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run part 2 as another user")
        program = "ruvelvzo64"
        pair = self.pair(program, 1)
        basin = self.path("no_new_file")
        shutil.copytree(pair, basin)
        state = os.path.join(basin, STATE)
        before = state_bytes(state)
        # The user owns every file, the folder is root's and takes no new
        # file; the work folder lets that user pass.
        for folder, dirs, names in os.walk(basin):
            for name in dirs + names:
                os.chown(os.path.join(folder, name), NOBODY, NOBODY)
        os.chown(basin, NOBODY, NOBODY)
        os.chown(state, 0, 0)
        os.chmod(state, 0o555)
        os.chmod(self.dir, 0o711)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        probe = subprocess.run(as_nobody + [os.path.join(BIN, program), "-h"], cwd=basin,
                               capture_output=True)
        if probe.returncode == 126 or probe.returncode == 127:
            self.skipTest("the user %d cannot run the program here" % NOBODY)

        def part_2():
            return subprocess.run(as_nobody + [os.path.join(BIN, program),
                                               "warm_start/same_folder.txt"],
                                  cwd=basin, env=mpi_environment(), capture_output=True,
                                  text=True, timeout=300)
        failed = part_2()
        self.assertEqual(failed.returncode, 64, failed.stdout[-3000:])
        self.assertRegex(diagnostics_text(basin),
                         r"the run cannot make a file in the output folder \S*second_half "
                         r"\(Permission denied\): the storage content file is written there")
        self.assertEqual(state_bytes(state), before)

        # Once the folder takes new files the repeat is a clean part 2.
        os.chmod(state, 0o755)
        os.chown(state, NOBODY, NOBODY)
        repeat = part_2()
        self.assertEqual(repeat.returncode, 0, repeat.stdout[-3000:])
        self.assert_clean_part_2(basin, 1)

    def test_a_note_that_cannot_take_its_place_ends_the_run_before_any_end_grid(self):
        self.assertTrue(os.path.exists(KILLING_RENAME),
                        "the preload library is not built: %r" % KILLING_RENAME)
        # (program, processes, the process whose note's rename fails: None
        # every one, the repeat's exit status)
        for program, processes, rank, repeat_code in (("ruvelvzo64", 1, None, 0),
                                                      ("ruvelmpich64", 2, None, 0),
                                                      ("ruvelmpich64", 2, 1, 71)):
            with self.subTest(program=program, processes=processes, rank=rank):
                pair = self.pair(program, processes)
                basin = self.path("eio_%s_%d_%s" % (program, processes, rank))
                shutil.copytree(pair, basin)
                state = os.path.join(basin, STATE)
                before = state_bytes(state)
                env = {"LD_PRELOAD": KILLING_RENAME,
                       "RUVEL_FAIL_AT_RENAME": "storage_richards.txt_ 1"}
                if rank is not None:
                    env["RUVEL_RENAME_RANK"] = str(rank)
                failed = run(program, ["warm_start/same_folder.txt"], basin,
                             processes=processes, env=env, timeout=300)
                self.assertIn("killing rename: EIO", failed.err, failed)
                self.assertEqual(failed.code, 64, failed)
                failing = 0 if rank is None else rank
                self.assertRegex(diagnostics_text(basin) + failed.out + failed.err,
                                 r"cannot take the place of the storage content file \S*"
                                 r"storage_richards.txt_%d \(Input/output error\)" % failing)
                for name in storage_names(processes):
                    with open(os.path.join(state, name), "rb") as f:
                        text = f.read()
                    if rank is None or name.endswith("_%d" % rank):
                        self.assertEqual(text, before[name], name)
                    else:
                        # That process's note stood: the run's failure
                        # replaced it by its own.
                        self.assertTrue(text.startswith((NOTE + "64").encode()), text)
                        before[name] = text
                self.assert_no_end_grid(state, before)
                self.assertEqual([n for n in os.listdir(state) if ".incomplete." in n], [])

                repeat = run(program, ["warm_start/same_folder.txt"], basin,
                             processes=processes)
                self.assertEqual(repeat.code, repeat_code, repeat)
                if repeat_code == 0:
                    self.assert_clean_part_2(basin, processes)

    def test_process_0_renames_its_finished_storage_file_last(self):
        # Process 1 killed as its finished file takes its name: "_0" is
        # still the note, on the same number of processes and on one.
        self.assertTrue(os.path.exists(KILLING_RENAME),
                        "the preload library is not built: %r" % KILLING_RENAME)
        program, processes = "ruvelmpich64", 2
        pair = self.pair(program, processes)
        basin = self.path("kill_1")
        shutil.copytree(pair, basin)
        state = os.path.join(basin, STATE)
        failed = run(program, ["warm_start/same_folder.txt"], basin, processes=processes,
                     env={"LD_PRELOAD": KILLING_RENAME,
                          "RUVEL_KILL_AT_RENAME": "storage_richards.txt_ 2",
                          "RUVEL_RENAME_RANK": "1"}, timeout=300)
        self.assertIn("killing rename: SIGKILL at rename 2", failed.err, failed)
        self.assertNotEqual(failed.code, 0, failed)
        with open(os.path.join(state, "storage_richards.txt_0")) as f:
            self.assertEqual(f.read(), UNFINISHED_NOTE)
        for repeat_program, repeat_processes in (("ruvelvzo64", 1), (program, processes)):
            with self.subTest(repeat=repeat_program, processes=repeat_processes):
                repeat = run(repeat_program, ["warm_start/same_folder.txt"], basin,
                             processes=repeat_processes)
                self.assertEqual(repeat.code, 71, repeat)
                self.assertIn("storage_richards.txt_0 holds no end state: the run that wrote it "
                              "stopped while it wrote its end state", diagnostics_text(basin))

    def test_the_note_comes_before_a_cut_state_grid(self):
        # The storage files hold the note of a run stopped in its end state,
        # which cut a stack it wrote in place (or left a grid missing).
        cases = (("ruvelvzo64", 1, CUT_STACK, "cut"), ("ruvelmpich64", 2, CUT_STACK, "cut"),
                 ("ruvelmpich64", 2, MISSING_GRID, "missing"))
        for program, processes, name, how in cases:
            with self.subTest(program=program, processes=processes, file=name, how=how):
                pair = self.pair(program, processes)
                basin = self.path("noted_%s_%d_%s" % (program, processes, how))
                shutil.copytree(pair, basin)
                state = os.path.join(basin, STATE)
                for storage in storage_names(processes):
                    with open(os.path.join(state, storage), "w") as f:
                        f.write(UNFINISHED_NOTE)
                path = os.path.join(state, name)
                self.assertTrue(os.path.isfile(path), name)
                if how == "cut":
                    open(path, "w").close()
                else:
                    os.remove(path)
                warm = run(program, ["warm_start/same_folder.txt"], basin, processes=processes,
                           timeout=300)
                self.assertEqual(warm.code, 71, warm)
                self.assertIn("storage_richards.txt_0 holds no end state: the run that wrote it "
                              "stopped while it wrote its end state", diagnostics_text(basin))


if __name__ == "__main__":
    main()
