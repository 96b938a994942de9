"""The example basin compared with observed discharge (control_observed.txt).

The routed discharge of the outlet (1) and of the upper main valley (2) is
compared with input/observed/observed_discharge.txt. The efficiency rows at
the end of "Qrouted.stat" must equal a second computation here: the
Nash-Sutcliffe efficiency of the routed column against the observed one,
shifted as the window shifts them (before the first row the first row
stands, after the last row the last). Subbasins without observations get
-9999. The table is the same with the shared-memory and an MPI program.
"""
import math
import os

from ruvel_e2e import WorkDirTest, main, run

VARIANT = "control_observed.txt"
OUTPUT = os.path.join("output", "upper_valley")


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


if __name__ == "__main__":
    main()
