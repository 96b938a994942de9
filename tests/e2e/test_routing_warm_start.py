"""Warm start of the channel routing on the example basin.

Run A covers the example period up to 2 October 12:00 and writes every
state at its end (warm_split.part: the soil, snow, interception and
land-use states and the storage content file of every process); the
routing section "[routing_model]" stands first in process 0's file only.
Run B starts from A's files with every read switch on and covers the rest.
The routing section holds the channel queues, the sub-channel states and
the reservoir volume exactly and every other state is carried, so B's
routed discharge is the whole run's, digit for digit, under the
shared-memory program and under MPI on two processes
(test_warm_start_matrix.py compares every output of every control file).
A file without the routing section stops B with 71.
"""
import os
import shutil

import warm_split
from ruvel_e2e import EXAMPLE, OUTPUT, WorkDirTest, main, run

SPLIT = (2019, 10, 2, 12)


def control_text():
    with open(os.path.join(EXAMPLE, "control.txt")) as f:
        return f.read()


def routed(path, first_day_hour):
    """Data rows of the routed-discharge table from (day, hour) on, as
    printed."""
    with open(path) as f:
        lines = [line.split() for line in f.read().splitlines()[3:] if line.strip()]
    return [line[4:] for line in lines
            if line[0].isdigit() and (int(line[2]), int(line[3])) >= first_day_hour]


class RoutingWarmStart(WorkDirTest):
    def split_run(self, program, processes, tag, drop_routing_section=False):
        text = control_text()
        a = self.example_basin("a_" + tag, lambda _: warm_split.part(text, 1, SPLIT))
        r = run(program, ["control.txt"], a, processes=processes)
        self.assertEqual(r.code, 0, r)
        b = self.example_basin("b_" + tag, lambda _: warm_split.part(text, 2, SPLIT))
        grids = os.path.join(b, "input", "grids")
        out_a = os.path.join(a, OUTPUT)
        for name in os.listdir(out_a):
            shutil.copy(os.path.join(out_a, name), os.path.join(grids, name))
        for p in range(processes):
            name = "storage_richards.txt_%d" % p
            with open(os.path.join(out_a, name)) as f:
                stored = f.read()
            self.assertEqual(stored.count("[routing_model]"), 1 if p == 0 else 0, name)
            if p == 0:
                self.assertTrue(stored.startswith("[routing_model]\n"), name)
                if drop_routing_section:
                    with open(os.path.join(grids, name), "w") as f:
                        f.write(stored.replace("[routing_model]", "[other_model]", 1))
        r = run(program, ["control.txt"], b, processes=processes)
        return r, os.path.join(b, OUTPUT)

    def test_second_half_continues_the_whole_run(self):
        text = control_text()
        whole = self.example_basin("whole", lambda _: warm_split.part(text, 0, SPLIT))
        r = run("ruvelvzo64", ["control.txt"], whole)
        self.assertEqual(r.code, 0, r)
        after = warm_split.next_hour(SPLIT)[2:]
        expected = routed(os.path.join(whole, OUTPUT, "Qrouted.stat"), after)
        self.assertGreater(len(expected), 30)
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2)):
            with self.subTest(program=program, processes=processes):
                r, out = self.split_run(program, processes, "%s_%d" % (program, processes))
                self.assertEqual(r.code, 0, r)
                self.assertEqual(routed(os.path.join(out, "Qrouted.stat"), after), expected)

        # A file without the routing section stops B: routing never starts
        # cold silently when it is asked to read its states.
        with self.subTest("without the routing section"):
            r, out = self.split_run("ruvelvzo64", 1, "cold", drop_routing_section=True)
            self.assertEqual(r.code, 71, r)
            self.assertIn("error looking for the section routing_model in", r.out + r.err)


if __name__ == "__main__":
    main()
