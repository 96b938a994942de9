"""Warm start of the channel routing on the example basin.

Run A covers the first half of the example period with the soil model and
the routing on and writes the storage content file of every process; the
routing section "[routing_model]" stands first in process 0's file only.
Run B starts from the files with the read parameter 1 and covers the second
half. B's routed discharge follows the whole run: the routing section holds
the channel queues, sub-channel states and the reservoir volume exactly, so
what is left comes from the states this split does not carry (those of
evapotranspiration and land use; test_warm_start_matrix.py carries every
state and continues byte for byte): about 1e-3 relative. A file without the routing section stops
B with 71.

Interception and snow are off in all runs (the interception storage is not
carried, and a warm-started snow pack follows the whole run less closely).
"""
import os

from ruvel_e2e import OUTPUT, WorkDirTest, copy_warm_state, main, run, warm_start_part

WHOLE = ((2019, 10, 1, 1), (2019, 10, 3, 24))
FIRST = ((2019, 10, 1, 1), (2019, 10, 2, 12))
SECOND = ((2019, 10, 2, 13), (2019, 10, 3, 24))


def period(span, read=0):
    return lambda text: warm_start_part(text, span, read, ("interception_model", "snow_model"))


def routed(path, first_day_hour):
    """Data rows of the routed-discharge table from (day, hour) on."""
    with open(path) as f:
        lines = [line.split() for line in f.read().splitlines()[3:] if line.strip()]
    return [[float(v) for v in line[4:]] for line in lines
            if line[0].isdigit() and (int(line[2]), int(line[3])) >= first_day_hour]


class RoutingWarmStart(WorkDirTest):
    def split_run(self, program, processes, tag, drop_routing_section=False):
        a = self.example_basin("a_" + tag, period(FIRST))
        r = run(program, ["control.txt"], a, processes=processes)
        self.assertEqual(r.code, 0, r)
        b = self.example_basin("b_" + tag, period(SECOND, read=1))
        grids = copy_warm_state(a, b)
        for p in range(processes):
            name = "storage_richards.txt_%d" % p
            with open(os.path.join(a, OUTPUT, name)) as f:
                text = f.read()
            self.assertEqual(text.count("[routing_model]"), 1 if p == 0 else 0, name)
            if p == 0:
                self.assertTrue(text.startswith("[routing_model]\n"), name)
                if drop_routing_section:
                    text = text.replace("[routing_model]", "[other_model]", 1)
            with open(os.path.join(grids, name), "w") as f:
                f.write(text)
        r = run(program, ["control.txt"], b, processes=processes)
        return r, os.path.join(b, OUTPUT)

    def test_second_half_continues_the_whole_run(self):
        whole = self.example_basin("whole", period(WHOLE))
        r = run("ruvelvzo64", ["control.txt"], whole)
        self.assertEqual(r.code, 0, r)
        expected = routed(os.path.join(whole, OUTPUT, "Qrouted.stat"), (2, 13))
        results = {}
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2)):
            with self.subTest(program=program, processes=processes):
                r, out = self.split_run(program, processes, "%s_%d" % (program, processes))
                self.assertEqual(r.code, 0, r)
                got = routed(os.path.join(out, "Qrouted.stat"), (2, 13))
                self.assertEqual(len(got), len(expected))
                for g, e in zip(got, expected):
                    for a, b in zip(g, e):
                        self.assertLessEqual(abs(a - b), 1e-5 + 2e-3 * abs(b), (g, e))
                results[program] = got
        self.assertEqual(results.get("ruvelvzo64"), results.get("ruvelmpi64"))

        # A file without the routing section stops B: routing never starts
        # cold silently when it is asked to read its states.
        with self.subTest("without the routing section"):
            r, out = self.split_run("ruvelvzo64", 1, "cold", drop_routing_section=True)
            self.assertEqual(r.code, 71, r)
            self.assertIn("error looking for the section routing_model in", r.out + r.err)


if __name__ == "__main__":
    main()
