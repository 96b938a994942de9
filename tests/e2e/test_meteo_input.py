"""The example basin with its meteorological station files: the run takes its
clock from the station rows and ends at the end of their data, whichever hour
convention the files use."""
import datetime
import os
import shutil

from ruvel_e2e import (copy_example, RUN_LEFTOVERS, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, SOURCE, WorkDirTest, main, run,
                       set_model_time, without_land_use)
from test_time_loop import Interactive

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
STEPS = EXAMPLE_STEPS  # 1 October 2019 1:00 to 3 October 2019 24:00
VARIABLES = ["temperature", "precipitation", "air_humidity", "wind_speed", "global_radiation"]


def stat_rows(basin, name="elevation.stat"):
    with open(os.path.join(basin, "output", "upper_valley", name)) as f:
        return [line.split("\t") for line in f.read().splitlines()[3:]]


class MeteoInputTest(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.basin = self.path("basic")
        copy_example(self.basin)
        self.out = os.path.join(self.basin, "output", "upper_valley")
        os.makedirs(self.out, exist_ok=True)
        path = os.path.join(self.basin, "control.txt")
        with open(path) as f:
            text = f.read()
        self.assertIn("[meteo_names]\ntemperature\n", text)
        # A week of model time from 1:00; the station data end after three
        # days and end the run.
        text = set_model_time(text, (2019, 10, 1, 1), (2019, 10, 7, 23))
        # Albedo (0.2 throughout) summed per day (tens digit 4).
        text = without_land_use(text)
        text = text.replace("defaultValue = 0.2  writecode = 8", "defaultValue = 0.2  writecode = 40")
        with open(path, "w") as f:
            f.write(text)

    def to_hour_zero(self):
        """Rewrites the station files so that the last hour of a day is hour 0
        of the next day."""
        folder = os.path.join(self.basin, "input", "meteo")
        for name in os.listdir(folder):
            with open(os.path.join(folder, name)) as f:
                lines = f.read().splitlines()
            for i in range(5, len(lines)):
                w = lines[i].split()
                if w[3] == "24":
                    w[2], w[3] = str(int(w[2]) + 1), "0"
                lines[i] = " ".join(w)
            with open(os.path.join(folder, name), "w") as f:
                f.write("\n".join(lines) + "\n")

    def check_days(self):
        sums = sorted(n for n in os.listdir(self.out) if n.startswith("albedo_"))
        self.assertEqual(sums, ["albedo_1910.01s", "albedo_1910.02s", "albedo_1910.03s"])
        for name in sums:
            with open(os.path.join(self.out, name)) as f:
                values = {float(v) for row in f.read().splitlines()[6:] for v in row.split()
                          if float(v) != -9999}
            self.assertEqual(len(values), 1, name)
            self.assertAlmostEqual(values.pop(), 24 * 0.2, places=5)

    def test_runs_on_the_station_clock_to_the_end_of_data(self):
        for convention in ("hour 24", "hour 0"):
            if convention == "hour 0":
                self.to_hour_zero()
            for program, processes in (("ruvelvzo64", 1), ("ruvelvco64", 1), ("ruvelmpi64", 2),
                                       ("ruvelmpich64", 2)):
                with self.subTest(convention=convention, program=program):
                    shutil.rmtree(self.out)
                    os.makedirs(self.out)
                    r = run(program, ["control.txt"], self.basin, processes=processes)
                    self.assertEqual(r.code, 0, r)
                    # The statistics of every variable have a row per step,
                    # stamped as the steps of the run.
                    rows = stat_rows(self.basin)
                    self.assertEqual(len(rows), STEPS)
                    self.assertEqual([int(v) for v in rows[0][:4]], [2019, 10, 1, 1])
                    self.assertEqual([int(v) for v in rows[-1][:4]], [2019, 10, 3, 24])
                    for variable in VARIABLES:
                        self.assertEqual([r[:4] for r in stat_rows(self.basin, variable + ".stat")],
                                         [r[:4] for r in rows], variable)
                    self.check_days()

    def test_spin_up_reads_the_same_rows_twice(self):
        path = os.path.join(self.basin, "control.txt")
        with open(path) as f:
            text = f.read()
        spin_up = ("[SpinUp]\n1   # switch\n0   # no pre-spin-up\n2   # repetitions\n"
                   "1   # grids\nelevation 500 linear\n\n")
        with open(path, "w") as f:
            f.write(text.replace("[radiation_correction]", spin_up + "[radiation_correction]"))
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2), ("ruvelmpich64", 3)):
            with self.subTest(program=program):
                shutil.rmtree(self.out)
                os.makedirs(self.out)
                r = run(program, ["control.txt"], self.basin, processes=processes)
                self.assertEqual(r.code, 0, r)
                for name in ["elevation"] + VARIABLES:
                    rows = stat_rows(self.basin, name + ".stat")
                    self.assertEqual(len(rows), 2 * STEPS, name)
                    self.assertEqual(rows[:STEPS], rows[STEPS:], name)
                    self.assertEqual([int(v) for v in rows[STEPS][:4]], [2019, 10, 1, 1], name)

    def test_ctrl_c_finish_ends_at_the_current_record(self):
        # Five years of hourly temperatures, long enough to press Ctrl-C; the
        # other variables end after three days, the run goes on while one
        # interpolator has data.
        first = EXAMPLE_FIRST_HOUR
        hours = (datetime.datetime(2024, 10, 1) - first).days * 24
        path = os.path.join(self.basin, "input", "meteo", "temperature_upper_valley.dat")
        with open(path) as f:
            header = f.read().splitlines()[:5]
        rows = []
        for h in range(hours):
            t = first + datetime.timedelta(hours=h)
            rows.append("%d %d %d %d 5.0 4.0 3.0 2.0" % (t.year, t.month, t.day, t.hour))
        with open(path, "w") as f:
            f.write("\n".join(header + rows) + "\n")
        control = os.path.join(self.basin, "control.txt")
        with open(control) as f:
            text = f.read()
        text = set_model_time(text, (2019, 10, 1, 1), (2024, 9, 30, 24))
        text = text.replace("writecode = 40", "writecode = 0").replace("writecode = 8", "writecode = 0")
        with open(control, "w") as f:
            f.write(text)
        p = Interactive("ruvelvzo64", ["control.txt"], self.basin, "1\n")
        self.assertTrue(p.wait_for("end of initialization reached..."), p.text())
        self.assertTrue(p.press_ctrl_c(), p.text())
        rc, text = p.finish()
        self.assertEqual(rc, 99, text)
        steps = stat_rows(self.basin)
        self.assertGreater(len(steps), 0, text)
        self.assertLess(len(steps), hours - 1)
        # The last step is the record at which the run was asked to finish:
        # one row per record, in order, without a gap.
        last = steps[-1]
        expected = first + datetime.timedelta(hours=len(steps) - 1)
        stamp = datetime.datetime(int(last[0]), int(last[1]), int(last[2])) + \
            datetime.timedelta(hours=int(last[3]))
        self.assertEqual(stamp, expected)

    def test_a_missing_station_file_ends_the_set_up(self):
        os.remove(os.path.join(self.basin, "input", "meteo", "wind_speed_upper_valley.dat"))
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 49, r)
        self.assertIn("wind_speed_upper_valley.dat", r.out)


if __name__ == "__main__":
    main()
