"""Mistakes a user makes, each on a copy of the example: the exit status, the
message that names the cause, and what the run keeps.

A run that fails after some steps keeps the rows of every statistics and
discharge table up to the last completed step (compared byte for byte with
the uninterrupted run); a run stopped by a signal finishes its step, writes
its tables and its end state, and ends with 99. Further rows go into the
tables of check_mistake in ruvel_e2e (see test_mistakes_warnings.py too).
"""
import contextlib
import datetime
import os
import re
import signal
import subprocess
import time
import unittest
import unittest.mock

import test_run_order

from ruvel_e2e import (copy_example, BIN, EXAMPLE, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, OUTPUT, RUN_LEFTOVERS,
                       Console, ExampleReferenceTest, Mistake, WorkDirTest,
                       check_mistake, control_edit, diagnostics_text, file_edit, launcher,
                       mpi_environment, replace_once, run, set_model_time, table_files,
                       row_hour, step_end, table_rows, tables_hold_rows_through)

PROGRAMS = [("ruvelvzo64", 1), ("ruvelmpi64", 2)]

# A point output of two cells, which lie on different processes when there
# are two (the run-order test's; the module, not its test classes).
POINT_OUTPUT = test_run_order.POINT_OUTPUT


def station_rows(name, edit_rows):
    """An edit of the station file input/meteo/<name>: edit_rows(rows)
    returns the new data rows (the five header lines stay)."""
    def edit(text):
        lines = text.splitlines()
        return "\n".join(lines[:5] + edit_rows(lines[5:])) + "\n"
    return file_edit(os.path.join("input", "meteo", name), edit)


def grid_header(name, key, value):
    """An edit of the header line key of input/grids/<name>."""
    def edit(text):
        text, n = re.subn(r"(?m)^(%s\s+)\S+" % key, r"\g<1>%s" % value, text, count=1)
        assert n == 1, key
        return text
    return file_edit(os.path.join("input", "grids", name), edit)


def output_folder_replaced_by(kind):
    """An edit that removes the output folder, or puts a file in its place."""
    def edit(basin):
        folder = os.path.join(basin, OUTPUT)
        os.rmdir(folder)
        if kind == "file":
            with open(folder, "w") as f:
                f.write("not a folder\n")
    return edit


def without_rows(first, count):
    """Data rows without count rows from row index first (0 = the first)."""
    return lambda rows: rows[:first] + rows[first + count:]


def without_value(index):
    """Data rows whose row index has lost its last value."""
    return lambda rows: rows[:index] + [rows[index].rsplit(" ", 1)[0]] + rows[index + 1:]


def step_rows(path):
    """(the lines before the first row, the rows) of an output that gains
    rows by steps: a row begins with year, month, day and hour, tab-separated
    integers (blanks before them allowed)."""
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    def is_row(line):
        fields = line.split("\t")
        return (len(fields) >= 4 and all(re.fullmatch(r" *\d+", x) for x in fields[:4])
                and 1900 <= int(fields[0]) <= 2200 and 1 <= int(fields[1]) <= 12)
    first = next((k for k, line in enumerate(lines) if k > 0 and is_row(line)), len(lines))
    if not all(is_row(line) for line in lines[first:]):
        return lines, []
    return lines[:first], lines[first:]


def step_outputs(output):
    """The outputs under the folder output that gain rows by steps, apart
    from the tables (control-point, reservoir and point files), by path
    relative to it."""
    found = {}
    for folder, _, names in os.walk(output):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".stat") or not step_rows(path)[1]:
                continue
            found[os.path.relpath(path, output)] = path
    return found


def outputs_hold_rows_through(reference_output, last, expected):
    """A kept-check: every output of the run's output folder that gains
    rows by steps holds the lines of the same output of
    the uninterrupted run in reference_output (a function of the test giving
    that folder) up to the rows of steps that end at or before the datetime
    last, byte for byte; expected names outputs that must be among them."""
    def kept(test, basin, result):
        reference = reference_output(test)
        got, want = step_outputs(os.path.join(basin, OUTPUT)), step_outputs(reference)
        for name in expected:
            test.assertIn(name, want)
        for name, path in sorted(want.items()):
            header, rows = step_rows(path)
            self_rows = [r for r in rows if row_hour(r) <= last]
            test.assertTrue(self_rows, name)
            test.assertIn(name, got, "%s: no rows kept" % name)
            with open(got[name], errors="replace") as f:
                test.assertEqual(f.read().splitlines(), header + self_rows, name)
    return kept


def no_tables_lost(test, basin, result):
    """Nothing is lost: every table the uninterrupted run writes has its
    header and its three lines."""
    for name, path in table_files(os.path.join(basin, OUTPUT)).items():
        test.assertEqual(len(table_rows(path)[0]), 3, name)


def console_ends_with_warning_count(test, basin, result):
    lines = result.out.rstrip("\n").splitlines()
    test.assertRegex(lines[-1], r"^(\(mpi-rank +0\) )?[1-9]\d* warnings?, see Ruvel_Diag(_0)?\.xml$")


class Mistakes(ExampleReferenceTest):
    """Every row under every program; the kept tables against the
    uninterrupted run of the same program."""

    def check_table(self, cases):
        for program, processes in PROGRAMS:
            for case in cases(lambda test: test.example_reference(program, processes)):
                with self.subTest(program=program, mistake=case.name):
                    check_mistake(self, program, case, processes=processes)

    def test_a_failed_run_keeps_the_rows_of_its_completed_steps(self):
        def cases(reference):
            return [
                Mistake("precipitation: six hourly rows missing after the 33rd",
                        station_rows("precipitation_upper_valley.dat", without_rows(33, 6)),
                        52, "error in date columns of precipitation",
                        tables_hold_rows_through(reference, step_end(33))),
                Mistake("wind speed: the last five rows missing",
                        station_rows("wind_speed_upper_valley.dat", without_rows(EXAMPLE_STEPS - 5, 5)),
                        52, "before the data of the step",
                        tables_hold_rows_through(reference, step_end(EXAMPLE_STEPS - 5))),
                # The rows of a station file are read (and checked) ahead in
                # blocks: the example's first block after the first step
                # holds the bad row.
                Mistake("temperature: a row with one value missing",
                        station_rows("temperature_upper_valley.dat", without_value(35)),
                        49, "too few values in row 41 of file",
                        tables_hold_rows_through(reference, step_end(1))),
            ]
        self.check_table(cases)

    def test_a_failed_run_keeps_the_rows_of_every_output_that_grows_by_steps(self):
        # The precipitation gap after the 33rd step in runs that write a
        # groundwater control point, a reservoir table, and the soil model's
        # control-point files (tracer files among them) with a point output.
        # (The tables of these runs keep their rows as in the test above.)
        gap = station_rows("precipitation_upper_valley.dat", without_rows(33, 6))
        soil_point = file_edit("control_tracers.txt", lambda text: replace_once(
            "0 0         # control_row/column for control point in  (0 0: none)",
            "30 15       # control_row/column for control point in")(text) + POINT_OUTPUT)

        def then(*edits):
            def edit(basin):
                for e in edits:
                    if e is not None:
                        e(basin)
            return edit

        def cases(program, processes):
            rows = []
            for control, extra, expected in (
                    ("control_groundwater.txt", None, ["gw_control_point.txt"]),
                    ("control_lake.txt", None, ["reservoir_1.txt"]),
                    ("control_tracers.txt", soil_point, ["qbot.dat", "points.txt"])):
                def reference(test, control=control, extra=extra):
                    return test.example_reference(program, processes, control, then(extra))
                rows.append(Mistake(
                    "precipitation gap, %s" % control, then(extra, gap), 52,
                    "error in date columns of precipitation",
                    outputs_hold_rows_through(reference, step_end(33), expected),
                    args=(control,)))
            return rows

        for program, processes in PROGRAMS:
            for case in cases(program, processes):
                with self.subTest(program=program, mistake=case.name):
                    check_mistake(self, program, case, processes=processes)

    def test_misleading_messages_name_the_cause(self):
        def cases(reference):
            return [
                Mistake("start before the station data",
                        control_edit(lambda t: set_model_time(t, (2019, 9, 30, 20), (2019, 10, 3, 24))),
                        51, ("dosnt contain date", 'level="0" description= "start date not found',
                             "start date not found: the run starts at "
                             "30. 9.2019, 20: 0 ([model_time]), but the temperature file "
                             "input/meteo/temperature_upper_valley.dat has no row of that date "
                             "(its rows run from  1.10.2019,  1: 0 to  3.10.2019, 24: 0)")),
                Mistake("start month 13",
                        control_edit(replace_once("startmonth = 10", "startmonth = 13")),
                        17, "[model_time]: start month 13 is not a month (1 to 12)"),
                Mistake("land-use grid with cell size 50 in place of 100",
                        grid_header("landuse.asc", "cellsize", "50.0"),
                        25, ("too big hole at x/y", "and cell size 50, the model grid 30 columns, "
                             "40 rows, lower-left corner 680000/5.24e+06 and cell size 100")),
                Mistake("silting-up code list without the largest code",
                        control_edit(replace_once("\n1 2 4             #", "\n1 2               #")),
                        10, ("there is no code 0", "code 4 is missing from the code list of "
                             "SiltingUpModel")),
                Mistake("soil code list without the largest code",
                        control_edit(replace_once("\n1 4         #", "\n1           #")),
                        10, ("error reading code[", "code 4 is missing from the code list of unsatzon_model")),
                Mistake("output folder missing",
                        output_folder_replaced_by(None),
                        26, ("for writing in text mode.", "cannot be written: No such file or "
                             "directory (the folder output/upper_valley does not exist)")),
                Mistake("a file in place of the output folder",
                        output_folder_replaced_by("file"),
                        26, ("for writing in text mode.", "cannot be written: Not a directory")),
            ]
        self.check_table(cases)

    def test_warnings_stand_out_on_the_console(self):
        def cases(reference):
            return [
                Mistake("soil grid shifted 500 m east",
                        grid_header("soil.asc", "xllcorner", "680500.0"),
                        0, "WARNING: grid input/grids/soil.asc (30 columns, 40 rows, lower-left "
                           "corner 680500/5.24e+06",
                        console_ends_with_warning_count),
            ]
        self.check_table(cases)



# A month of hourly steps: long enough that a signal sent after the first
# day's report arrives while the run is still going.
LONG_END = (2019, 10, 30, 24)
LONG_HOURS = 30 * 24


def rank_processes(program, launcher_pid):
    """{rank: pid} of the processes of program that the launcher started."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) != program:
                continue
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        except OSError:
            continue
        ancestor = pid
        while ancestor > 1 and ancestor != launcher_pid:
            try:
                with open("/proc/%d/stat" % ancestor) as f:
                    ancestor = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                break
        if ancestor != launcher_pid:
            continue
        rank = env.get(b"OMPI_COMM_WORLD_RANK", env.get(b"PMI_RANK", b"0"))
        found[int(rank)] = pid
    return found


def process_state(pid):
    """The state letter of a process ("T" stopped, "Z" ended but not yet
    reaped), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class OneProcessFails(WorkDirTest):
    """A process other than 0 that fails alone ends every process with its
    code, never with a crash's signal, and the tables keep their rows. The
    others learn of the failure while they wait for it: at the set-up (the
    process that owns the soil control point cannot create its point file;
    on 4 processes the point's row lies in the strip of process 3) and at
    the end of the run (process 2 cannot write its storage file while the
    others agree on the end). Whether a request left behind by such a wait
    hits memory in use depends on the timing, so each case runs several
    times under each MPI program, on 4 processes with one thread each (where
    a crash after the failing process's abort showed most often)."""

    RUNS = 3
    CASES = (
        # (name, control point, folder in place of an output file, code, message)
        ("set-up, process 3", "4 15", "theta.dat", 62,
         "error opening file for soil theta (single point)"),
        ("end of the run, process 2", None, "storage_richards.txt_2", 64,
         "Program aborted with exit code 64"),
    )

    def test_a_failing_process_ends_every_process_with_its_code(self):
        for name, point, folder, code, message in self.CASES:
            for program in ("ruvelmpi64", "ruvelmpich64"):
                with self.subTest(case=name, program=program):
                    for k in range(self.RUNS):
                        basin = self.path("%s-%s-%d" % (re.sub(r"\W+", "_", name), program, k))
                        copy_example(basin)
                        if point is not None:
                            control_edit(replace_once(
                                "0 0         # control_row/column for control point in  (0 0: none)",
                                "%s        # control_row/column for control point in" % point))(basin)
                        os.makedirs(os.path.join(basin, OUTPUT, folder))
                        with unittest.mock.patch.dict(os.environ, {"OMP_NUM_THREADS": "1"}):
                            result = run(program, ["control.txt"], basin, processes=4, timeout=300)
                        self.assertEqual(result.code, code, "run %d: %r" % (k + 1, result))
                        self.assertIn(message, result.out + result.err + diagnostics_text(basin))
                        tables = table_files(os.path.join(basin, OUTPUT))
                        rows = {len(table_rows(path)[1]) for path in tables.values()}
                        self.assertEqual(rows, {EXAMPLE_STEPS if code == 64 else 0}, name)

    HOLD_SECONDS = 15

    def failing_at_the_end(self, name, processes):
        """A copy of the example whose last process cannot write its storage
        file at the end of the run."""
        basin = self.path(name)
        copy_example(basin)
        os.makedirs(os.path.join(basin, OUTPUT, "storage_richards.txt_%d" % (processes - 1)))
        return basin

    def tables(self, basin):
        output = os.path.join(basin, OUTPUT)
        texts = {}
        for name, path in table_files(output).items():
            with open(path) as f:
                texts[name] = f.read()
        return texts

    def test_the_job_ends_only_after_process_0_has_written_its_tables(self):
        # Process 0 is held (SIGSTOP) for longer than a failing process
        # ever waited before it ended the job, from the moment the last
        # process reports its failure: the job must still end with that
        # process's code, and every table hold what an uninterrupted run of
        # the same failure holds.
        env = {"OMP_NUM_THREADS": "1"}
        reference = self.failing_at_the_end("reference", 2)
        with unittest.mock.patch.dict(os.environ, env):
            result = run("ruvelmpich64", ["control.txt"], reference, processes=2, timeout=300)
        self.assertEqual(result.code, 64, result)
        expected = self.tables(reference)
        self.assertTrue(expected)
        for name in expected:
            self.assertEqual(len(table_rows(os.path.join(reference, OUTPUT, name))[1]), EXAMPLE_STEPS, name)
        for program in ("ruvelmpich64", "ruvelmpi64"):
            for processes in (2, 3):
                with self.subTest(program=program, processes=processes):
                    for attempt in range(self.ATTEMPTS):
                        basin = self.failing_at_the_end(
                            "held-%s-%d-%d" % (program, processes, attempt), processes)
                        held, code, console = self.held_run(program, processes, basin, env)
                        if held != "ended before the hold":
                            break
                    # The job waits for the held process: it is still
                    # there, stopped, when it is let go. Tables written
                    # before the hold would not show a job that ended
                    # without it.
                    self.assertEqual(held, "T", "process 0 when it was let go; " + console)
                    self.assertEqual(code, 64, console)
                    tables = self.tables(basin)
                    short = sorted(name for name in expected if tables.get(name) != expected[name])
                    self.assertEqual(short, [], "%d of %d tables differ from the uninterrupted run's"
                                     % (len(short), len(expected)))

    # A hold that comes only after process 0 has come to its own end (the
    # console is read through the launcher, late on a busy machine) holds
    # nothing the job waits for; such a run is repeated.
    ATTEMPTS = 3

    def held_run(self, program, processes, basin, env):
        """Runs the failing example and holds process 0 once the last
        process has reported its failure. Returns the state of process 0
        when it is let go ("ended before the hold" when it had reported its
        own end first), the exit status and the end of the console."""
        cmd = launcher(program, processes) + [os.path.join(BIN, program), "control.txt"]
        with unittest.mock.patch.dict(os.environ, env):
            proc = subprocess.Popen(cmd, cwd=basin, env=mpi_environment(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        console = Console(proc.stdout.fileno())
        try:
            pids = {}
            while len(pids) < processes and proc.poll() is None:
                pids = rank_processes(program, proc.pid)
                time.sleep(0.01)
            self.assertTrue(console.wait_for("error opening storage content file", proc, 300),
                            console.text[-3000:])
            os.kill(pids[0], signal.SIGSTOP)
            # What process 0 wrote before it stopped reaches the console.
            time.sleep(1)
            with console.lock:
                ended_first = re.search(r"\(mpi-rank +0\) Program aborted", console.text)
            time.sleep(self.HOLD_SECONDS - 1)
            held = "ended before the hold" if ended_first else process_state(pids[0])
            with contextlib.suppress(ProcessLookupError):
                os.kill(pids[0], signal.SIGCONT)
            code = proc.wait(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        console.thread.join(5)
        return held, code, console.text[-3000:]


class StopChecks(WorkDirTest):
    """A run stopped by a signal ends like the Ctrl-C menu's answer 1: the
    current step completes, the tables and the end state are written, and
    the exit status is 99. Its output folder is then the same, file for
    file, as that of a run planned to end after the same step."""

    def long_basin(self, name, end=LONG_END):
        basin = self.example_basin(name, edit=lambda t: set_model_time(t, (2019, 10, 1, 1), end))
        from ruvel_e2e import write_station_period
        write_station_period(basin, EXAMPLE_FIRST_HOUR, LONG_HOURS)
        return basin

    def stopped_run(self, program, processes, signal_number, ranks, script=None):
        """Runs the month with program, sends signal_number to the processes
        of ranks once the first day is reported; returns (basin, result).
        With script (a job script's text that runs program on control.txt
        on processes), the script runs the month and the signal goes to the
        script alone."""
        basin = self.long_basin("%s-%d-%s" % (program, signal_number,
                                              "script" if script else "-".join(map(str, ranks))))
        cmd = launcher(program, processes) + [os.path.join(BIN, program), "control.txt"]
        if script is not None:
            with open(os.path.join(basin, "job.sh"), "w") as f:
                f.write(script)
            cmd = ["sh", "job.sh"]
        proc = subprocess.Popen(cmd, cwd=basin, env=mpi_environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        out = []
        try:
            for line in proc.stdout:
                out.append(line)
                if "1.10.2019 24. h" in line:
                    break
            pids = {0: proc.pid} if processes == 1 else {}
            while len(pids) < processes and proc.poll() is None:
                pids = rank_processes(program, proc.pid)
                time.sleep(0.05)
            self.assertIsNone(proc.poll(), "the run ended before the signal: " + "".join(out)[-2000:])
            for pid in [proc.pid] if script is not None else [pids[rank] for rank in ranks]:
                os.kill(pid, signal_number)
            rest, err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out.append(rest)

        class Result:
            pass
        result = Result()
        result.code, result.out, result.err = proc.returncode, "".join(out), err
        return basin, result

    def check_stop(self, program, processes, signal_number, ranks, message, script=None):
        basin, result = self.stopped_run(program, processes, signal_number, ranks, script)
        self.assertEqual(result.code, 99, result.out[-3000:] + result.err[-3000:])
        self.assertIn(message, diagnostics_text(basin))
        output = os.path.join(basin, OUTPUT)
        last = max(row_end for path in table_files(output).values()
                   for row_end in [max([row_hour(r) for r in table_rows(path)[1]], default=None)]
                   if row_end is not None)
        self.assertLess(last, EXAMPLE_FIRST_HOUR + datetime.timedelta(hours=LONG_HOURS - 1))
        # The run planned to end after the same step.
        end = last - datetime.timedelta(hours=1) if last.hour == 0 else last
        planned = self.long_basin("planned-%s-%d-%s" % (program, signal_number,
                                                          "-".join(map(str, ranks))),
                                  end=(end.year, end.month, end.day, 24 if last.hour == 0 else last.hour))
        r = run(program, ["control.txt"], planned, processes=processes)
        self.assertEqual(r.code, 0, r)
        want = os.path.join(planned, OUTPUT)
        self.assertEqual(sorted(os.listdir(output)), sorted(os.listdir(want)))
        # The strip files of an MPI run follow the processes' measured
        # speeds, which differ from run to run.
        for name in sorted(n for n in os.listdir(want) if not n.startswith("MPIRegions")):
            with open(os.path.join(output, name), "rb") as a, open(os.path.join(want, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), name)


class Stops(StopChecks):
    def test_sigterm(self):
        for program, processes, ranks in (("ruvelvzo64", 1, [0]), ("ruvelmpi64", 2, [1]),
                                          ("ruvelmpi64", 2, [0, 1])):
            with self.subTest(program=program, ranks=ranks):
                self.check_stop(program, processes, signal.SIGTERM, ranks,
                                "SIGTERM received: the run ends after the step of")

    def test_sigint_without_a_terminal(self):
        # An MPI launcher hands process 0 a pipe whatever its own input is,
        # so the MPI programs show the menu; a batch job's launcher reads
        # from no terminal (here /dev/null), and the end of that input is
        # the answer "finish".
        for program, processes, ranks, message in (
                ("ruvelvzo64", 1, [0], "Ctrl-C (SIGINT) without a terminal received"),
                ("ruvelmpi64", 2, [0], "no answer to the Ctrl-C menu (end of input)"),
                ("ruvelmpich64", 2, [0], "no answer to the Ctrl-C menu (end of input)")):
            with self.subTest(program=program, ranks=ranks):
                self.check_stop(program, processes, signal.SIGINT, ranks, message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
