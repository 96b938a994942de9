"""Warm start of the soil model on the example basin.

Run A covers the first part of the example period and writes, at its end,
the soil state grids (binary doubles), the layer fluxes and the storage
content file "storage_richards.txt_<process>" of every process. Run B starts
from them with the read parameter 1 and covers the rest. B's soil runoff
tables must equal those of one run over the whole period digit for digit:
the state grids are doubles and the storage section holds the runoff in
transit exactly.

The snow model runs: its pack, snow days and age and its tracer storages
are state grids that A writes at its end and B reads (the storm's snow
falls after the split). Only the soil and snow models' state is carried
here, so the three runs leave out what other parts keep between steps: the
interception storage and the channel contents (those modules are off), the
daily land-use parameters (the classes get constant parameters here) and the
evapotranspiration's relative sunshine of the day, which its night steps use
(the split falls on the first daylight hour, where a running model starts
its day afresh as well). test_warm_start_matrix.py carries every state. A
storage file that does not fit the run (another kelsqd, another number of
subbasins) stops B with 71.
"""
import concurrent.futures
import os
import re
import shutil

from ruvel_e2e import (MPI_RUNS, OUTPUT, WorkDirTest, copy_warm_state, main, run,
                       snow_warm_start_part, warm_start_part)

TABLES = ["qd.stat", "qi.stat", "qb.stat", "qg.stat", "gwstand.stat", "pond.stat",
          "snow_storage.stat", "snow_outflow.stat", "snow_age.stat", "snow_days.stat",
          "snow_albedo.stat"]
WHOLE = ((2019, 10, 1, 1), (2019, 10, 3, 24))
# The second day's first hour with daylight is 7:00.
FIRST = ((2019, 10, 1, 1), (2019, 10, 2, 6))
SECOND = ((2019, 10, 2, 7), (2019, 10, 3, 24))
B_FROM = (2, 7)


def constant_land_use(text):
    """The land-use table with every class's course of the year flattened to
    its first value, so that the daily parameters do not depend on the day
    they are computed for."""
    start = text.index("[landuse_table]")
    end = text.index("[soil_table]")
    table = text[start:end]

    def keyed(m):
        values = m.group(2).replace(",", " ").split()
        return "%s= %s;" % (m.group(1), " ".join([values[0]] * len(values)))

    table, n = re.subn(r"\b(Albedo |rsc |LAI |Z0 |VCF |RootDepth |AltDep |SR_ResidCovrg )=([^;]*);",
                       keyed, table)
    assert n > 0

    def positional(m):
        # albedo, 12 monthly rsc, 4 days, then 4 values each of LAI, Z0,
        # VCF and root depth
        v = m.group(2).split()
        v[1:13] = [v[1]] * 12
        for i in (17, 21, 25, 29):
            v[i:i + 4] = [v[i]] * 4
        return m.group(1) + " ".join(v)

    table, n = re.subn(r"(?m)^(\d+ \w+ )([\d. ]+)$", positional, table)
    assert n > 0
    return text[:start] + table + text[end:]


def period(span, read=0):
    """Interception and routing off, constant land-use parameters, the snow
    model's state carried."""
    return lambda text: snow_warm_start_part(
        warm_start_part(constant_land_use(text), span, read,
                        ("interception_model", "routing_model")), read)


def rows(path, first_day_hour):
    """The data rows of a statistics table from (day, hour) on."""
    with open(path) as f:
        lines = [line.split() for line in f.read().splitlines()[3:] if line.strip()]
    return [line for line in lines
            if (int(line[2]), int(line[3])) >= first_day_hour]


class WarmStart(WorkDirTest):
    def split_run(self, program, processes, tag, edit_b=None):
        """Runs A and B; returns B's result and its output folder."""
        a = self.example_basin("a_" + tag, period(FIRST))
        r = run(program, ["control.txt"], a, processes=processes)
        self.assertEqual(r.code, 0, r)
        b = self.example_basin("b_" + tag, period(SECOND, read=1))
        grids = copy_warm_state(a, b, snow=True)
        for p in range(processes):
            name = "storage_richards.txt_%d" % p
            self.assertTrue(os.path.exists(os.path.join(a, OUTPUT, name)), name)
            shutil.copy(os.path.join(a, OUTPUT, name), os.path.join(grids, name))
        if edit_b is not None:
            edit_b(b)
        return run(program, ["control.txt"], b, processes=processes), os.path.join(b, OUTPUT)

    def test_second_half_continues_the_whole_run(self):
        whole = self.example_basin("whole", period(WHOLE))
        r = run("ruvelvzo64", ["control.txt"], whole)
        self.assertEqual(r.code, 0, r)
        # Every program and process count continues the whole run exactly,
        # an MPI program on one process included.
        configs = [("ruvelvzo64", 1)] + MPI_RUNS
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(
                lambda c: self.split_run(c[0], c[1], "%s_%d" % c), configs))
        for (program, processes), (r, out) in zip(configs, results):
            with self.subTest(program=program, processes=processes):
                self.assertEqual(r.code, 0, r)
                for table in TABLES:
                    b = rows(os.path.join(out, table), B_FROM)
                    self.assertEqual(len(b), 42, table)
                    self.assertEqual(b, rows(os.path.join(whole, OUTPUT, table), B_FROM), table)

    def test_storage_file_of_another_set_up_stops_the_run(self):
        def other_kelsqd(b):
            control = os.path.join(b, "control.txt")
            with open(control) as f:
                text = f.read()
            text, n = re.subn(r"(?m)^3 3( +# kelsqd)", r"4 3\1", text)
            self.assertEqual(n, 1)
            with open(control, "w") as f:
                f.write(text)

        def other_count(b):
            path = os.path.join(b, "input", "grids", "storage_richards.txt_0")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("4 (number of subasins)", "3 (number of subasins)", 1))

        for tag, edit, label in (("kelsqd", other_kelsqd, "reading m:"),
                                 ("count", other_count, "reading number of subbasins:")):
            with self.subTest(tag):
                r, out = self.split_run("ruvelvzo64", 1, tag, edit)
                self.assertEqual(r.code, 71, r)
                self.assertIn("error in storage file content reading", r.out + r.err)

    def test_float_state_on_a_corner_a_float_cannot_hold(self):
        # The basin's grids on 20 m cells with the lower-left corner at the
        # northing 5169711.25, which a float holds as 5169711.0, 1.25 % of a
        # cell off. Run A writes its state as binary floats; B reads them
        # back on its own grid: no grid resampled, no stack refused.
        def floats(span, read=0):
            def edit(text):
                text, n = re.subn(r"(?m)^WriteDoubleGrids = 1", "WriteDoubleGrids = 0",
                                  period(span, read)(text))
                self.assertEqual(n, 1)
                return text
            return edit

        def moved(basin):
            folder = os.path.join(basin, "input", "grids")
            for name in os.listdir(folder):
                if not name.endswith((".asc", ".stack")):
                    continue
                path = os.path.join(folder, name)
                with open(path) as f:
                    text = f.read()
                text, n = re.subn(r"(?m)^(yllcorner|yll)(\s+)5240000(\.0*)?$", r"\1\g<2>5169711.25",
                                  text, count=1)
                self.assertEqual(n, 1, name)
                text, n = re.subn(r"(?m)^(cellsize|cs)(\s+)100(\.0*)?$", r"\1\g<2>20", text,
                                  count=1)
                self.assertEqual(n, 1, name)
                with open(path, "w") as f:
                    f.write(text)
            return basin

        a = moved(self.example_basin("float_a", floats(FIRST)))
        r = run("ruvelvzo64", ["control.txt"], a)
        self.assertEqual(r.code, 0, r)
        b = moved(self.example_basin("float_b", floats(SECOND, read=1)))
        grids = copy_warm_state(a, b, snow=True)
        shutil.copy(os.path.join(a, OUTPUT, "storage_richards.txt_0"),
                    os.path.join(grids, "storage_richards.txt_0"))
        r = run("ruvelvzo64", ["control.txt"], b)
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("does not cover", r.out + r.err)
        self.assertNotIn("has not the specified grid measures", r.out + r.err)


if __name__ == "__main__":
    main()
