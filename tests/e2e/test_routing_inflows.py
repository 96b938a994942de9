"""Inflows and abstractions of the example basin's river network in a
routing-only run (routing_only.txt, -mode:routing): the spring enters
through its inflow table, the upper valley hands water to the outlet, and
the outlet's withdrawal writes one row per step to its result file; an
inflow table that is missing or ends early ends the run with its code."""
import os

from ruvel_e2e import one_output_folder, WorkDirTest, main, run

OUTPUT = os.path.join("output", "upper_valley")
SPRING = os.path.join("input", "inflows", "spring_inflow.dat")


class RoutingInflows(WorkDirTest):
    def routing_run(self, name, edit=None, spring_rows=None):
        basin = self.example_basin(name)
        with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        if edit is not None:
            control = os.path.join(basin, "routing_only.txt")
            with open(control) as f:
                text = f.read()
            with open(control, "w") as f:
                f.write(one_output_folder(edit(text)))
        if spring_rows is not None:
            path = os.path.join(basin, SPRING)
            with open(path) as f:
                lines = f.read().splitlines()
            with open(path, "w") as f:
                f.write("\n".join(lines[:1 + spring_rows]) + "\n")
        return basin, run("ruvelvzo64", ["-mode:routing", "routing_only.txt"], basin)

    def test_withdrawal_file_and_inflow_channels(self):
        basin, result = self.routing_run("whole")
        self.assertEqual(result.code, 0, result)
        out = os.path.join(basin, OUTPUT)
        with open(os.path.join(out, "abstraction_4.txt")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:3], ["YY\tMM\tDD\tHH\tm^3/s", "abstraction_4", "YY\tMM\tDD\tHH\tm^3/s"])
        rows = lines[3:]
        self.assertEqual(len(rows), 72)
        self.assertTrue(rows[0].startswith("2019\t10\t 1\t 1\t"), rows[0])
        self.assertTrue(rows[-1].startswith("2019\t10\t 3\t24\t"), rows[-1])
        taken = [float(r.split("\t")[4]) for r in rows]
        # The withdrawal stays within its maximum of 0.3 m3/s and takes more
        # while the storm passes the outlet.
        self.assertTrue(all(0 <= q <= 0.3 for q in taken), taken)
        self.assertGreater(max(taken), taken[0])
        for number in (1, 2, 3):
            self.assertTrue(os.path.isfile(os.path.join(out, "wq_tabZL.%03d" % number)), number)

    def test_inflow_tables_that_end_the_run(self):
        cases = [
            ("missing", lambda t: t.replace("spring_inflow.dat", "no_spring.dat"), None,
             "error opening input/inflows/no_spring.dat for inflow 1", 37),
            ("ends early", None, 40, "reached end of file!", 39),
        ]
        for name, edit, rows, message, code in cases:
            with self.subTest(name):
                basin, result = self.routing_run(name.replace(" ", "_"), edit=edit, spring_rows=rows)
                self.assertEqual(result.code, code, result)
                self.assertIn(message, result.out + result.err)


if __name__ == "__main__":
    main()
