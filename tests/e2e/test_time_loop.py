"""The time loop of the example basin: steps, Ctrl-C menu, spin-up passes and
modules that the control file switches on but the program lacks."""
import datetime
import os
import pty
import re
import shutil
import signal
import subprocess
import termios
import threading
import time

from ruvel_e2e import (one_output_folder, copy_example, before_warning_count, RUN_LEFTOVERS, BIN, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, MPI_PROGRAMS, SOURCE,
                       WorkDirTest,
                       add_standard_grids, hour_stamp, launcher, main, mpi_environment, run, set_model_time,
                       routing_off, without_land_use, write_station_period)

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
EXAMPLE_LAST_HOUR = hour_stamp(EXAMPLE_FIRST_HOUR + datetime.timedelta(hours=EXAMPLE_STEPS - 1))
# Two months of hourly steps (October and November 2019), long enough to
# press Ctrl-C in the loop.
LONG_STEPS = (datetime.datetime(2019, 12, 1, 1) - EXAMPLE_FIRST_HOUR).days * 24


def stat_rows(basin, name="elevation.stat"):
    with open(os.path.join(basin, "output", "upper_valley", name)) as f:
        return [line.split("\t") for line in f.read().splitlines()[3:]]


class Interactive:
    """A program started with answers waiting on its standard input; SIGINT
    is sent to its processes until one of them reports the Ctrl-C."""

    def __init__(self, program, args, cwd, answers, processes=1):
        """answers None keeps standard input open for answer(). A program
        run without a launcher reads a terminal (a pseudo-terminal), as a
        user's would be: without one the Ctrl-C menu is not shown. An MPI
        launcher hands process 0 its input through a pipe in any case."""
        cmd = launcher(program, processes) + [os.path.join(BIN, program)] + list(args)
        self.program = program
        self.terminal = None
        stdin = subprocess.PIPE
        if not launcher(program, processes):
            self.terminal, child = pty.openpty()
            attributes = termios.tcgetattr(child)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(child, termios.TCSANOW, attributes)
            stdin = child
        self.proc = subprocess.Popen(cmd, cwd=cwd, env=mpi_environment(), stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors="replace")
        if self.terminal is not None:
            os.close(child)
        if answers is not None:
            self.answer(answers)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def answer(self, answers):
        """Writes the answers and ends the input (on a terminal: end of
        file at the start of a line)."""
        if self.terminal is not None:
            os.write(self.terminal, (answers + "\x04").encode())
            return
        self.proc.stdin.write(answers)
        self.proc.stdin.close()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

    def wait_for(self, marker, timeout=120):
        end = time.time() + timeout
        while marker not in self.text():
            if self.proc.poll() is not None or time.time() > end:
                return False
            time.sleep(0.01)
        return True

    @staticmethod
    def parent_of(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                # The command name in parentheses may hold blanks.
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return 0

    def descends_from_us(self, pid):
        while pid > 1:
            if pid == self.proc.pid:
                return True
            pid = self.parent_of(pid)
        return False

    def model_pids(self):
        """The processes of this program started by our own launcher (other
        tests may run the same program at the same time)."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if os.path.basename(exe) == self.program and os.path.dirname(exe) == BIN \
                    and self.descends_from_us(int(entry)):
                pids.append(int(entry))
        return pids

    def press_ctrl_c(self, count_before=0):
        """SIGINT until a new "Cntr-C pressed!" appears (the handler disarms
        itself after each request until the loop has acted on it)."""
        while self.text().count("Cntr-C pressed!") <= count_before:
            if self.proc.poll() is not None:
                # The run may have acted on the request and ended before the
                # reader caught up with its output.
                self.reader.join(timeout=10)
                return self.text().count("Cntr-C pressed!") > count_before
            for pid in self.model_pids():
                try:
                    os.kill(pid, signal.SIGINT)
                except ProcessLookupError:
                    pass
            time.sleep(0.005)
        return True

    def finish(self, timeout=900):
        self.proc.wait(timeout=timeout)
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        return self.proc.returncode, self.text()


class TimeLoop(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.basin = self.path("basic")
        copy_example(self.basin)
        os.makedirs(os.path.join(self.basin, "output", "upper_valley"), exist_ok=True)

    def edit_control(self, edit):
        path = os.path.join(self.basin, "control.txt")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(one_output_folder(edit(text)))

    def long_period(self):
        # Two months of hourly station rows and steps (a few seconds). No grid
        # is written per step, which keeps the long run fast.
        write_station_period(self.basin, EXAMPLE_FIRST_HOUR, LONG_STEPS)

        def edit(text):
            self.assertIn("writecode = 8", text)
            # The soil model stays off: months of its steps would take minutes.
            # Without its runoff the routing has nothing to route.
            soil = "1           # flow control parameter for  the soil model"
            self.assertIn(soil, text)
            text = routing_off(text.replace(soil, "0" + soil[1:]))
            return set_model_time(text, (2019, 10, 1, 1), (2019, 11, 30, 24)).replace(
                "writecode = 8", "writecode = 0")
        self.edit_control(edit)

    def test_example_runs_every_step_to_the_end(self):
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 0, r)
        order = ["end of initialization reached...", "reached end of simulation sucessfully",
                 "deleting module special_output", "deleting module defaults", "o.k.\n",
                 "deleting modules...", "exitcode 0"]
        positions = [r.out.find(s) for s in order]
        self.assertNotIn(-1, positions, r.out)
        self.assertEqual(positions, sorted(positions), r.out)
        for name in ("elevation.stat", "albedo.stat"):
            rows = stat_rows(self.basin, name)
            self.assertEqual(len(rows), EXAMPLE_STEPS)
            self.assertEqual([int(v) for v in rows[0][:4]], hour_stamp(EXAMPLE_FIRST_HOUR))
            self.assertEqual([int(v) for v in rows[-1][:4]], EXAMPLE_LAST_HOUR)
        self.assertNotIn("floating point error", r.out)

    def test_ctrl_c_menu_answers(self):
        self.long_period()
        steps = LONG_STEPS
        # answer -> (exit code, whether the run reaches the end of the period)
        cases = {"1": (99, False), "3": (0, True), "0": (0, True), "2": (98, False)}
        for answer, (code, complete) in cases.items():
            with self.subTest(answer=answer):
                out = os.path.join(self.basin, "output", "upper_valley")
                shutil.rmtree(out)
                os.makedirs(out)
                p = Interactive("ruvelvzo64", ["control.txt"], self.basin, answer + "\n")
                self.assertTrue(p.wait_for("end of initialization reached..."), p.text())
                self.assertTrue(p.press_ctrl_c(), p.text())
                rc, text = p.finish()
                self.assertEqual(rc, code, text)
                self.assertIn("Ctrl-C: cancel the model?", text)
                if code == 98:
                    self.assertIn("program manually killed by pressing Ctrl-C and selecting 2!", text)
                    self.assertNotIn("reached end of simulation sucessfully", text)
                    # The diagnostics file was closed before the process ended.
                    self.assertValidXml(os.path.join("basic", "Ruvel_Diag.xml"))
                    continue
                self.assertIn("exitcode %d" % code, text)
                rows = stat_rows(self.basin)
                if complete:
                    self.assertEqual(len(rows), steps, text)
                else:
                    # Finished after the step in which the menu was answered.
                    self.assertLess(len(rows), steps)
                    self.assertGreater(len(rows), 0)

    def test_ctrl_c_answer_2_stops_every_process(self):
        self.long_period()
        for program in MPI_PROGRAMS:
            with self.subTest(program=program):
                p = Interactive(program, ["control.txt"], self.basin, "2\n", processes=2)
                self.assertTrue(p.wait_for("end of initialization reached..."), p.text())
                self.assertTrue(p.press_ctrl_c(), p.text())
                rc, text = p.finish()
                self.assertEqual(rc, 98, text)
                self.assertIn("program manually killed by pressing Ctrl-C and selecting 2!", text)
                self.assertValidXml(os.path.join("basic", "Ruvel_Diag_0.xml"))

    def test_ctrl_c_answer_1_completes_every_diagnostics_file(self):
        # A process that returns 99 first must not cut off process 0's file.
        self.long_period()
        for program in MPI_PROGRAMS:
            with self.subTest(program=program):
                p = Interactive(program, ["control.txt"], self.basin, "1\n", processes=2)
                self.assertTrue(p.wait_for("end of initialization reached..."), p.text())
                self.assertTrue(p.press_ctrl_c(), p.text())
                rc, text = p.finish()
                self.assertEqual(rc, 99, text)
                self.assertValidXml(os.path.join("basic", "Ruvel_Diag_0.xml"))
                xml = self.read(os.path.join("basic", "Ruvel_Diag_0.xml"))
                self.assertIn("Ruvel finished at ", xml)
                self.assertTrue(xml.rstrip().endswith("</Diag>"), xml[-200:])

    def test_module_switched_on_with_its_section_cut_short_is_fatal(self):
        self.edit_control(lambda t: t + "\n[data_assimilation]\n1   # switch\n60  # time step\n")
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 17, r)
        self.assertIn("number of data-assimilation rules", r.out)
        self.assertIn("exceptions in ModellApplication::init() caught!", r.out)
        self.assertNotIn("reached end of simulation sucessfully", r.out)

    def test_module_switched_off_runs(self):
        def edit(text):
            text, n = re.subn(r"(\[snow_model\]\n)1 ", r"\g<1>0 ", text)
            self.assertEqual(n, 1)
            return text
        self.edit_control(edit)
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 0, r)

    def test_spin_up_repeats_the_period(self):
        spin_up = ("[SpinUp]\n1   # switch\n0   # no pre-spin-up\n2   # repetitions\n"
                   "1   # grids\nelevation 500 linear\n\n")
        self.edit_control(lambda t: t.replace("[radiation_correction]", spin_up + "[radiation_correction]"))
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("SpinUp reached end of defined time range for run #1, resetting "
                                     "inputs and starting again now (repetition 2 of 2)"), 1, r.out)
        self.assertNotIn("for run #2", r.out)
        rows = stat_rows(self.basin)
        self.assertEqual(len(rows), 2 * EXAMPLE_STEPS)
        self.assertEqual(rows[0][:4], rows[EXAMPLE_STEPS][:4])

    def grid_values(self, name):
        with open(os.path.join(self.basin, "output", "upper_valley", name)) as f:
            rows = f.read().splitlines()[6:]
        return {float(v) for row in rows for v in row.split() if float(v) != -9999}

    def set_period(self, start, end, albedo_code, ice_code="8"):
        """Steps from start to end, (year, month, day, hour) each, with station
        rows over just that period."""
        first = datetime.datetime(*start)
        last = datetime.datetime(*end[:3]) + datetime.timedelta(hours=end[3])
        write_station_period(self.basin, first, int((last - first).total_seconds()) // 3600 + 1)

        def edit(text):
            text = without_land_use(set_model_time(text, start, end))
            text = text.replace("defaultValue = 0.2  writecode = 8",
                                "defaultValue = 0.2  writecode = " + albedo_code)
            # A grid read once, never changed (the snow model, which would
            # take it for a glacier, is off without the land use).
            return add_standard_grids(text, "ice_firn.asc ice_firn fillcode = 0  writecode = %s  "
                                            "outname = glacier_ice.asc\n" % ice_code)
        self.edit_control(edit)

    def test_daily_sums_close_at_hour_24_of_their_day(self):
        # Hourly steps over two days; albedo 0.2 summed per day (tens digit 4).
        self.set_period((2019, 10, 1, 1), (2019, 10, 2, 24), "40")
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2)):
            with self.subTest(program=program):
                out = os.path.join(self.basin, "output", "upper_valley")
                shutil.rmtree(out)
                os.makedirs(out)
                r = run(program, ["control.txt"], self.basin, processes=processes)
                self.assertEqual(r.code, 0, r)
                sums = sorted(n for n in os.listdir(out) if n.startswith("albedo_"))
                # Each day once, with its 24 steps; no repeated stamp.
                self.assertEqual(sums, ["albedo_1910.01s", "albedo_1910.02s"])
                for name in sums:
                    values = self.grid_values(name)
                    self.assertEqual(len(values), 1, name)
                    self.assertAlmostEqual(values.pop(), 24 * 0.2, places=5)
                rows = stat_rows(self.basin)
                self.assertEqual([[int(v) for v in r[:4]] for r in (rows[23], rows[47])],
                                 [[2019, 10, 1, 24], [2019, 10, 2, 24]])

    def test_month_and_year_sums_at_their_ends(self):
        # Two days over a year end: the month sum of December (tens digit 3)
        # and the year sum of 2019 (tens digit 2) are written at 24:00 on 31
        # December; January is not complete and has no month file.
        self.set_period((2019, 12, 31, 1), (2020, 1, 1, 24), "30", ice_code="20")
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 0, r)
        out = os.listdir(os.path.join(self.basin, "output", "upper_valley"))
        self.assertEqual(sorted(n for n in out if n.startswith("albedo_")), ["albedo_201912.sum"])
        self.assertAlmostEqual(self.grid_values("albedo_201912.sum").pop(), 24 * 0.2, places=5)
        self.assertEqual(sorted(n for n in out if "_1900.sum" in n), ["ice_firn_1900.sum"])

    def test_topmodel_program_runs_the_loop(self):
        r = run("ruvelvco64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 0, r)
        self.assertIn("end of simulation reached successfully!", r.out)
        self.assertTrue(before_warning_count(r.out).endswith("o.k.\n\nthe end."), r.out[-300:])
        self.assertEqual(len(stat_rows(self.basin)), EXAMPLE_STEPS)


if __name__ == "__main__":
    main()
