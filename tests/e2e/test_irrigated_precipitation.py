"""Irrigation and the precipitation correction change the precipitation grid
in place; whether the grid holds a new step's values is said by the object
that wrote it, never read from the values.

Station series: the irrigation variant of the example basin with
nearest-station precipitation, neither correction nor interception, and the
orchard rule (western tributary, subbasin 4) applying 2.0 mm in every hour
of 1 October from no source. Twelve hours of 2.0 mm rain at every station
then equal, bit for bit, last hour's rain plus the irrigation. The rain must
reach the snow model on the irrigated cells all the same: the snow model's
rain and snowfall of a run with 2.0 mm equal those of a run with 2.0000001 mm
within the printed digits, and each rainy hour's input of subbasin 4 is
the rain plus the irrigation alone of the dry hour before.

Precipitation grid held in the pool: no precipitation interpolator; the
grid "precipitation" is read from a file at the first step of every day and
falls back to its start values three steps later, corrected by a factor 1.5,
and irrigated on the orchard cells. Every cell's precipitation over the run
(the grid's run sum) is 1.5 times the values read plus what was irrigated:
a refreshed grid is corrected in its refresh step, and a grid not refreshed
is corrected and irrigated from the values it was refreshed with, whatever
irrigation added to it."""
import datetime
import os
import re

from ruvel_e2e import EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, WorkDirTest, main, run

VARIANT = "control_irrigation.txt"
OUTPUT = os.path.join("output", "upper_valley")
NODATA = -9999.0
ORCHARD = 4


def edit(text, pattern, replacement):
    edited, n = re.subn(pattern, replacement, text, count=1, flags=re.M)
    assert n == 1, pattern
    return edited


def no_correction_no_interception(text):
    text = edit(text, r"(\[precipitation_correction\]\n)1 ", r"\g<1>0 ")
    text = edit(text, r"(\[interception_model\]\n)1 ", r"\g<1>0 ")
    # Origin 3: no source, so neither limited nor scaled: 48 mm a day.
    return edit(text, r"^4 orchard   1 2 ", "4 orchard   1 3 ")


def read_grid(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return [[float(v) for v in line.split()] for line in lines[6:] if line.strip()]


def read_table(path):
    """Rows of a statistics table in file order: the values of the subbasin
    columns 1..4."""
    rows = []
    with open(path) as f:
        for line in f.read().splitlines()[3:]:
            fields = line.split("\t")
            if len(fields) >= 8 and fields[0].strip().isdigit():
                rows.append([float(v) for v in fields[4:8]])
    return rows


class IrrigatedPrecipitation(WorkDirTest):
    def station_basin(self, name, rain):
        basin = self.example_basin(name)
        control = os.path.join(basin, VARIANT)
        with open(control) as f:
            text = f.read()
        text = edit(text, r"(\[precipitation\]\n)11 ", r"\g<1>4 ")
        with open(control, "w") as f:
            f.write(no_correction_no_interception(text))
        stations = os.path.join(basin, "input", "meteo", "precipitation_upper_valley.dat")
        with open(stations) as f:
            lines = f.read().splitlines()
        # Rows of 1 October 1:00 (dry) and 2:00 to 13:00 (rain at all four).
        for i, line in enumerate(lines):
            fields = line.split()
            if fields[:3] == ["2019", "10", "1"] and 1 <= int(fields[3]) <= 13:
                value = "0.0" if fields[3] == "1" else rain
                lines[i] = " ".join(fields[:4] + [value] * (len(fields) - 4))
        with open(stations, "w") as f:
            f.write("\n".join(lines) + "\n")
        result = run("ruvelvzo64", [VARIANT], basin)
        self.assertEqual(result.code, 0, result)
        return basin

    def snow_input(self, basin):
        """Rain plus snowfall of the snow model per hour and subbasin."""
        out = os.path.join(basin, OUTPUT)
        rain = read_table(os.path.join(out, "snow_rain.stat"))
        snow = read_table(os.path.join(out, "snow_snowfall.stat"))
        self.assertEqual(len(rain), EXAMPLE_STEPS)
        return [[a + b for a, b in zip(x, y)] for x, y in zip(rain, snow)]

    def test_rain_equal_to_last_hour_plus_irrigation_is_not_dropped(self):
        exact = self.station_basin("exact", "2.0")
        near = self.station_basin("near", "2.0000001")
        a, b = self.snow_input(exact), self.snow_input(near)
        for hour, (x, y) in enumerate(zip(a, b)):
            for z in range(4):
                self.assertAlmostEqual(x[z], y[z], delta=2.5e-3,
                                       msg="hour %d subbasin %d" % (hour + 1, z + 1))
        # Hours 2 to 13 in subbasin 4: the uniform rain plus the irrigation
        # of the dry hour 1 (all of it reaches the snow model, as rain or
        # snow).
        irrigation = a[0][3]
        self.assertGreater(irrigation, 1.0)
        for hour in range(1, 13):
            # (Rain and snowfall are printed with three decimals each.)
            self.assertAlmostEqual(a[hour][3], 2.0 + irrigation, delta=2.5e-3, msg="hour %d" % (hour + 1))

    def test_pool_grid_corrected_in_its_refresh_step_and_never_compounded(self):
        basin = self.example_basin("pool")
        grids = os.path.join(basin, "input", "grids")
        zones = read_grid(os.path.join(grids, "subbasins.asc"))
        rows, cols = len(zones), len(zones[0])
        with open(os.path.join(grids, "subbasins.asc")) as f:
            header = "\n".join(f.read().splitlines()[:6]) + "\n"

        def write(name, value):
            with open(os.path.join(grids, name), "w") as f:
                f.write(header)
                for r in range(rows):
                    f.write(" ".join("%g" % (value(r, c) if zones[r][c] != NODATA else NODATA)
                                     for c in range(cols)) + "\n")

        # Start values 0.5 mm; the files of each day: 2.0 + 0.25 x day + a
        # pattern over the columns.
        # (The grid is read at the first step of each day, 1:00; midnight
        # is hour 24 of the day before.)
        write("precip.asc", lambda r, c: 0.5)
        read = {}
        for day in (1, 2, 3):
            read[day] = (lambda d: lambda r, c: 2.0 + 0.25 * d + 0.01 * (c % 7))(day)
            write("precip.asc_201910%02d01" % day, read[day])

        control = os.path.join(basin, VARIANT)
        with open(control) as f:
            text = f.read()
        text = no_correction_no_interception(text)
        text = edit(text, r"(\[precipitation_correction\]\n)0 ", r"\g<1>1 ")
        text = edit(text, r"(\[precipitation_correction\]\n.*\n.*\n)1\.03 (.*\n)0\.015 (.*\n)1\.10 (.*\n)0\.07 ",
                    r"\g<1>1.5 \g<2>0.0 \g<3>1.5 \g<4>0.0 ")
        text = edit(text, r"(\[meteo_data_count\]\n)5\n", r"\g<1>4\n")
        text = edit(text, r"(\[meteo_names\]\n(?:.*\n)*?)precipitation\n", r"\g<1>")
        text = edit(text, r"(\[standard_grids\]\n)(\d+)\n",
                    lambda m: "%s%d\nprecip.asc precipitation fillcode = 0 writecode = 10 "
                              "periodicity = 1 D 1 persistent = 0 3\n" % (m.group(1), int(m.group(2)) + 1))
        with open(control, "w") as f:
            f.write(text)
        result = run("ruvelvzo64", [VARIANT], basin)
        self.assertEqual(result.code, 0, result)

        out = os.path.join(basin, OUTPUT)
        total = read_grid(os.path.join(out, "precip.sum"))
        # The grid read on each day is used for three steps and set back to its start values at the fourth: 3 x 3 steps with
        # the values read, 63 with the start values. Every step's grid is
        # corrected (x 1.5) and irrigated by the amounts of that hour.
        irrigation = [[0.0] * cols for _ in range(rows)]
        for h in range(EXAMPLE_STEPS):
            t = EXAMPLE_FIRST_HOUR + datetime.timedelta(hours=h)
            if t.hour == 0:
                stamp = (t - datetime.timedelta(days=1)).strftime("%Y%m%d") + ".2400"
            else:
                stamp = t.strftime("%Y%m%d.%H00")
            amounts = read_grid(os.path.join(out, "irrig_" + stamp))
            for r in range(rows):
                for c in range(cols):
                    if zones[r][c] != NODATA:
                        irrigation[r][c] += amounts[r][c]
        types = read_grid(os.path.join(grids, "irrigation.asc"))
        checked = 0
        for r in range(rows):
            for c in range(cols):
                if zones[r][c] == NODATA:
                    continue
                measured = 3 * sum(read[d](r, c) for d in (1, 2, 3)) + 63 * 0.5
                expected = 1.5 * measured + irrigation[r][c]
                self.assertAlmostEqual(total[r][c], expected, delta=2e-3, msg="cell %d %d" % (r, c))
                checked += types[r][c] == ORCHARD
        self.assertGreater(checked, 10)

if __name__ == "__main__":
    main()
