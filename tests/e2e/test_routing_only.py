"""Routing-only mode on the example basin (routing_only.txt, -mode:routing):
the total-runoff table drives the run, which writes the routed discharge and
the water-level/discharge tables and stops at the end of the run or of the
table; the MPI programs write the same files on 1 to 4 processes; a run
without a usable table ends with its code."""
import concurrent.futures
import os
import re

from ruvel_e2e import one_output_folder, MPI_RUNS, WorkDirTest, main, run

OUTPUT = os.path.join("output", "upper_valley")
RESULTS = ["Qrouted.stat", "wq_table.002", "wq_table.003", "wq_tabZL.001", "abstraction_4.txt",
           "reservoir_1.txt"]
TABLE = os.path.join("input", "runoff", "Qg_upper_valley.stat")


def data_rows(path):
    with open(path) as f:
        return [line for line in f.read().splitlines() if line[:1].isdigit()]


class RoutingOnly(WorkDirTest):
    def routing_run(self, name, program="ruvelvzo64", processes=1, edit=None, table_rows=None):
        basin = self.example_basin(name)
        with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        control = os.path.join(basin, "routing_only.txt")
        if edit is not None:
            with open(control) as f:
                text = f.read()
            with open(control, "w") as f:
                f.write(one_output_folder(edit(text)))
        if table_rows is not None:
            path = os.path.join(basin, TABLE)
            with open(path) as f:
                lines = f.read().splitlines()
            with open(path, "w") as f:
                f.write("\n".join(lines[:3 + table_rows]) + "\n")
        result = run(program, ["-mode:routing", "routing_only.txt"], basin, processes=processes)
        return basin, result

    def test_routes_the_table_and_ends_with_the_run_or_the_table(self):
        basin, result = self.routing_run("whole")
        self.assertEqual(result.code, 0, result)
        # The step message names the day being routed.
        for day in ("2019-10-01", "2019-10-03"):
            self.assertIn("routing only for day " + day, result.out)
        out = os.path.join(basin, OUTPUT)
        for name in RESULTS:
            self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
        rows = data_rows(os.path.join(out, "Qrouted.stat"))
        self.assertEqual(len(rows), 72)
        self.assertTrue(rows[0].startswith("2019\t10\t 1\t 1\t"), rows[0])
        self.assertTrue(rows[-1].startswith("2019\t10\t 3\t24\t"), rows[-1])
        # The storm of the table passes the outlet, damped by the reservoir of
        # the upper valley: its discharge rises above the base flow and falls
        # again.
        outlet = [float(r.split("\t")[4]) for r in rows]
        self.assertGreater(max(outlet), 1.5 * outlet[0])
        self.assertLess(outlet[-1], 0.5 * max(outlet))
        # The reservoir of the upper valley: heading, its name, heading, and
        # one row per step whose volume follows inflow minus outflow minus
        # abstraction.
        with open(os.path.join(out, "reservoir_1.txt")) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[0].startswith("YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]"), lines[0])
        self.assertEqual(lines[1], "reservoir_1")
        self.assertEqual(lines[2], lines[0])
        rows = [[float(v) for v in line.split("\t")] for line in lines[3:]]
        self.assertEqual(len(rows), 72)
        volume = 300000.0
        for row in rows:
            inflow, outflow, abstraction = row[7], row[10], row[28]
            volume += inflow - outflow - abstraction
            self.assertAlmostEqual(row[6], volume, delta=1e-3 * volume)
        # The water-level/discharge table names its channel.
        with open(os.path.join(out, "wq_table.003")) as f:
            self.assertIn("channel of subbasin 3 to the outlet of subbasin 2", f.read())

        # A table that ends before the run ends the run at its last row.
        basin, result = self.routing_run("short", table_rows=30)
        self.assertEqual(result.code, 0, result)
        rows = data_rows(os.path.join(basin, OUTPUT, "Qrouted.stat"))
        self.assertEqual(len(rows), 30)
        self.assertTrue(rows[-1].startswith("2019\t10\t 2\t 6\t"), rows[-1])

    def test_mpi_programs_write_the_same_files_on_one_to_four_processes(self):
        reference, result = self.routing_run("reference")
        self.assertEqual(result.code, 0, result)
        runs = list(MPI_RUNS)
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            done = list(pool.map(lambda pn: self.routing_run("%s_%d" % pn, pn[0], pn[1]), runs))
        for (program, n), (basin, result) in zip(runs, done):
            self.assertEqual(result.code, 0, "%s %d\n%r" % (program, n, result))
            for name in RESULTS:
                with open(os.path.join(reference, OUTPUT, name), "rb") as f:
                    expected = f.read()
                with open(os.path.join(basin, OUTPUT, name), "rb") as f:
                    self.assertEqual(f.read(), expected, "%s on %d processes: %s" % (program, n, name))

    def test_a_run_without_a_usable_table_ends_with_its_code(self):
        cases = [
            ("missing", lambda t: t.replace("Qg_upper_valley.stat 2001", "Qg_none.stat 2001"),
             "separate routing with -mode:routing can only be done with valid input", 1400),
            # The spring's table covers the example's days only: a constant
            # spring lets the run reach the runoff table. (The end moves
            # along: an end before the start is refused first.)
            ("late start", lambda t: re.sub(r"(?m)^endday = 3$", "endday = 6", re.sub(
                r"(?m)^startday = 1$", "startday = 5", t)).replace(
                "modus = extern input/inflows/spring_inflow.dat 1 1", "modus = constant 0.12"),
             "error looking for start date 2019-10-05 01:00", 1420),
        ]
        for name, edit, message, code in cases:
            with self.subTest(name):
                basin, result = self.routing_run(name.replace(" ", "_"), edit=edit)
                self.assertEqual(result.code, 255, result)  # codes above 255
                self.assertIn("Program aborted with exit code %d" % code, result.out)
                self.assertIn(message, result.out + result.err)


if __name__ == "__main__":
    main()
