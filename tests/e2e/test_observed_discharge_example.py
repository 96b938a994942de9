"""The example basin compared with observed discharge (control_observed.txt).

The routed discharge of the outlet (1) and of the upper main valley (2) is
compared with input/observed/observed_discharge.txt. The efficiency rows at
the end of "Qrouted.stat" must equal a second computation here: the
Nash-Sutcliffe efficiency of the routed column against the observed one,
shifted as the window shifts them (before the first row the first row
stands, after the last row the last). Subbasins without observations get
-9999. The table is the same with the shared-memory and an MPI program.

The variant runs with routing switch 2: the observed discharge of the upper
main valley (m3/s, the unit of the routed discharge) replaces its routed
discharge where it enters the outlet's channel.
"""
import math
import os
import re

from ruvel_e2e import EXAMPLE, WorkDirTest, main, run

VARIANT = "control_observed.txt"
OUTPUT = os.path.join("output", "upper_valley")


def routed_rows(table):
    rows = []
    for line in table.splitlines()[3:]:
        fields = line.split("\t")
        if fields[0].strip().isdigit():
            rows.append([float(v) for v in fields[4:]])
    return rows


def nash_sutcliffe(simulated, observed):
    mean = sum(observed) / len(observed)
    return 1 - (sum((s - o) ** 2 for s, o in zip(simulated, observed)) /
                sum((o - mean) ** 2 for o in observed))


def shifted(series, shift):
    last = len(series) - 1
    return [series[min(max(k + shift, 0), last)] for k in range(len(series))]


class ObservedDischargeExample(WorkDirTest):
    def test_efficiency_rows_equal_a_second_computation(self):
        tables = {}
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2)):
            basin = self.example_basin(program)
            r = run(program, [VARIANT], basin, processes=processes)
            self.assertEqual(r.code, 0, r)
            with open(os.path.join(basin, OUTPUT, "Qrouted.stat")) as f:
                tables[program] = f.read()
        self.assertEqual(tables["ruvelvzo64"], tables["ruvelmpi64"])

        routed, criteria = [], {}
        for line in tables["ruvelvzo64"].splitlines()[3:]:
            fields = line.split("\t")
            if fields[0].strip().isdigit():
                routed.append([float(v) for v in fields[4:]])
            elif "R-SQUARE" in fields[0].upper():
                criteria[(fields[0].lower(), int(fields[1]))] = [float(v) for v in fields[2:]]
        observed = []
        with open(os.path.join(self.path("ruvelvzo64"), "input", "observed",
                               "observed_discharge.txt")) as f:
            for line in f.read().splitlines()[1:]:
                observed.append([float(v) for v in line.split()[4:]])
        self.assertEqual(len(routed), 72)

        for shift in (-3, 0, 1, 10):
            for column in (0, 1):  # subbasins 1 and 2, table columns 1 and 2
                simulated = [row[column] for row in routed]
                seen = shifted([row[column] for row in observed[:len(routed)]], shift)
                with self.subTest(shift=shift, column=column):
                    self.assertAlmostEqual(criteria[("lin. r-square", shift)][column],
                                           nash_sutcliffe(simulated, seen), delta=2e-4)
                    self.assertAlmostEqual(
                        criteria[("log. r-square", shift)][column],
                        nash_sutcliffe([math.log(s) for s in simulated],
                                       [math.log(o) for o in seen]), delta=2e-4)
            self.assertEqual(criteria[("lin. r-square", shift)][2:], [-9999.0, -9999.0])


    def test_switch_two_feeds_the_observed_upper_valley_into_the_outlets_channel(self):
        tables = {}
        for switch in (1, 2):
            basin = self.example_basin("switch-%d" % switch)
            control = os.path.join(basin, VARIANT)
            with open(control) as f:
                text = f.read()
            text, n = re.subn(r"(\[routing_model\]\n)2 ", r"\g<1>%d " % switch, text)
            self.assertEqual(n, 1)
            with open(control, "w") as f:
                f.write(text)
            r = run("ruvelvzo64", [VARIANT], basin)
            self.assertEqual(r.code, 0, r)
            with open(os.path.join(basin, OUTPUT, "Qrouted.stat")) as f:
                tables[switch] = routed_rows(f.read())
        with open(os.path.join(EXAMPLE, "input", "observed", "observed_discharge.txt")) as f:
            observed = [[float(v) for v in line.split()[4:]] for line in f.read().splitlines()[1:]]
        own, fed = tables[1], tables[2]
        # The upper valley's own routed discharge stays; the outlet receives
        # the observed inflow in its place: the outlet's discharge shifts by
        # what the observation differs from the routed inflow, delayed and
        # smoothed by the channel, so by an amount within the range of that
        # difference over the hours before (in m3/s as written; taken as mm
        # per step the shift would be 1.7 times larger).
        inflow_shift = [observed[k][1] - own[k][1] for k in range(len(own))]
        for k in range(len(own)):
            self.assertEqual(fed[k][1], own[k][1])
        for k in range(12, len(own)):
            window = inflow_shift[k - 8:k + 1]
            with self.subTest(step=k):
                self.assertGreaterEqual(fed[k][0] - own[k][0], min(window) - 0.002)
                self.assertLessEqual(fed[k][0] - own[k][0], max(window) + 0.002)
        self.assertGreater(max(abs(fed[k][0] - own[k][0]) for k in range(12, len(own))), 0.05)


if __name__ == "__main__":
    main()
