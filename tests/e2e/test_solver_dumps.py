"""Dump mode of the soil column solver in the programs. The cold variant of
the example basin (control_cold.txt, heat transfer with freezing and the
layered snow pack) writes no dump as it stands: the snow layers that the
pack's bookkeeping sets to the temperature of their freezing curve after
draining are not spikes of the heat steps, and no snow layer holds more
water than its pores. With the temperature below the
columns raised to 500 C (a planted fault) the lowest soil layers leave the
range of soil temperatures within hours, so "-dumpmode" writes binary dumps
and their readable companions into the working directory: as many as "-dumpmode:<n>" allows, the same files for 1
and 3 threads; "-repairAfterDump" logs its message up to the maximum, the
last one ending "continuing from now on without that message...";
"-closeAfterDump" ends the run with 199 after one dump. With more than 100
Richards iterations allowed (and a tolerance no step meets) process 0 logs a
line per water step in "modell_0.log", in cell order for any thread count.
"""
import os
import re

from ruvel_e2e import main, run, set_model_time
from test_soil_setup import SoilRuns

ITERATION_LINE = re.compile(r"^[ \d]\d\.[ \d]\d\., [ \d]\d h r=[ \d]{2}\d, c=[ \d]{2}\d : "
                            r"ziter=101, max_err = \S+ $")
DUMP = re.compile(r"^MPI_0_(heat\(-?\d+\)_)?(theta\(-?\d+\)_)?(dgw_)?(thetasnow\(-?\d+\)_)?"
                  r"dump_row_\d+_col_\d+_substep_\d+_\d{10}\.dmp$")


def dumps(basin):
    """The dump files of a run, name -> bytes."""
    result = {}
    for name in sorted(os.listdir(basin)):
        if ".dmp" in name:
            with open(os.path.join(basin, name), "rb") as f:
                result[name] = f.read()
    return result


def planted_spike(text):
    """The cold variant with 500 C below every column."""
    edited = re.sub(r"(?m)^10\.0( +# dTModLowBoundBase)", r"500.0\1", text)
    assert edited != text
    return edited


class SolverDumps(SoilRuns):
    def dump_run(self, tag, options, threads="1", planted=True):
        basin = self.prepare(tag, planted_spike if planted else (lambda text: text), control="control_cold.txt")
        old = os.environ.get("OMP_NUM_THREADS")
        os.environ["OMP_NUM_THREADS"] = threads
        try:
            r = run("ruvelvzo64", ["control_cold.txt", "-diaglevel:DEBUG"] + options, basin)
        finally:
            if old is None:
                os.environ.pop("OMP_NUM_THREADS", None)
            else:
                os.environ["OMP_NUM_THREADS"] = old
        return r, dumps(basin)

    def test_limited_dumps_are_the_same_for_any_thread_count(self):
        r1, one = self.dump_run("one", ["-dumpmode:3"])
        self.assertEqual(r1.code, 0, r1)
        r3, three = self.dump_run("three", ["-dumpmode:3"], threads="3")
        self.assertEqual(r3.code, 0, r3)
        binary = [n for n in one if n.endswith(".dmp")]
        self.assertEqual(len(binary), 3, sorted(one))
        for name in binary:
            self.assertRegex(name, DUMP)
            # 10 soil and 3 snow layers, 2 land-use layers, heat transfer and
            # layered snow: 8 ints and 328 doubles.
            self.assertEqual(len(one[name]), 8 * 4 + 328 * 8, name)
            self.assertIn(name + "_asc", one)
            companion = one[name + "_asc"]
            self.assertTrue(companion.startswith(
                b"this file contains some values in human readabel format"))
            for label in (b"\n     swes ", b"\ndump.densSnow ", b"\n     temper_sl ",
                          b"\ndump.Tsurf "):
                self.assertIn(label, companion)
        self.assertEqual(sorted(one), sorted(three))
        for name in one:
            self.assertEqual(one[name], three[name], name)
        self.assertNotIn("-repairAfterDump", r1.out + r1.err)

    def test_no_heat_dump_unless_a_spike_is_planted(self):
        # As it stands the run writes no dump of any kind: no heat spike, and
        # no snow layer that holds more water than its pores (a melting
        # layer that drains once shrank below the volume of its ice).
        r, files = self.dump_run("as_it_stands", ["-dumpmode"], threads="2", planted=False)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sorted(files), [])
        r, files = self.dump_run("planted", ["-dumpmode:4"], threads="2")
        self.assertEqual(r.code, 0, r)
        heat = [n for n in files if n.endswith(".dmp") and "heat(" in n]
        self.assertEqual(len(heat), 4, sorted(files))

    def test_repair_messages_up_to_the_maximum(self):
        r, files = self.dump_run("repair", ["-dumpmode:2", "-repairAfterDump"])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len([n for n in files if n.endswith(".dmp")]), 2, sorted(files))
        text = r.out + r.err
        self.assertEqual(text.count("command line option -repairAfterDump active!"), 2, text[-3000:])
        self.assertEqual(text.count("continuing from now on without that message..."), 1)

    def test_close_after_dump_stops_with_199_after_one_dump(self):
        r, files = self.dump_run("close", ["-dumpmode", "-closeAfterDump"], threads="3")
        self.assertEqual(r.code, 199, r)
        self.assertEqual(len(files), 2, sorted(files))
        self.assertEqual((r.out + r.err).count("command line option -closeAfterDump active!"), 1)

    def test_iteration_log_lines_in_cell_order(self):
        def edit(text):
            text = set_model_time(text, (2019, 10, 1, 1), (2019, 10, 1, 2))
            return text + "\n[unsatzon_tuning]\nmax_error = 0\nmax_iterations = 101\n"

        logs = {}
        for threads in ("1", "3"):
            basin = self.prepare("iterations-%s" % threads, edit)
            old = os.environ.get("OMP_NUM_THREADS")
            os.environ["OMP_NUM_THREADS"] = threads
            try:
                r = run("ruvelvzo64", ["control.txt"], basin)
            finally:
                if old is None:
                    os.environ.pop("OMP_NUM_THREADS", None)
                else:
                    os.environ["OMP_NUM_THREADS"] = old
            self.assertEqual(r.code, 0, r)
            with open(os.path.join(basin, "modell_0.log")) as f:
                logs[threads] = [line for line in f.read().splitlines() if "ziter=" in line]
        lines = logs["1"]
        self.assertGreater(len(lines), 100)
        for line in lines:
            self.assertRegex(line, ITERATION_LINE)
        cells = [tuple(int(v) for v in re.findall(r"[rc]=\s*(\d+)", line)) for line in lines]
        first_step = [c for c, line in zip(cells, lines) if line.startswith(" 1.10.,  1 h")]
        self.assertEqual(first_step, sorted(first_step))
        self.assertEqual(logs["3"], lines)


if __name__ == "__main__":
    main()
