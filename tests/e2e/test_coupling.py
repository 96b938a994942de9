"""A coupled run of the example basin against a partner program.

The partner (coupling_partner.py) hands the run one albedo grid per day
(value k on every basin cell on day k) and answers the run's synchronisation
files; the run exports the albedo's daily sum, mean and running total as
grids and the albedo statistics' daily sum and mean per subbasin.
"""
import datetime
import glob
import json
import os
import shutil
import signal
import subprocess
import sys

import test_mistakes
from ruvel_e2e import (copy_example, BIN, MPI_PROGRAMS, RUN_LEFTOVERS, SOURCE, WorkDirTest, diagnostics_text, launcher,
                       main, mpi_environment, row_hour, run, table_files, table_rows, without_land_use)

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
PARTNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coupling_partner.py")

COUPLING = """
[ExternalCoupling]
1                   # coupling on
partner.sync        # written by the partner when its grids are ready
10                  # wait interval in milliseconds
D                   # exchange once a day
60                  # the partner's time step in minutes
1                   # grids from the partner: file, identifier, fill code, rename code
from_partner.asc albedo 0 0
3                   # grids for the partner: file, identifier, write code
to_partner_sum.asc   albedo Sum
to_partner_mean.asc  albedo Mean
to_partner_total.asc albedo SumTotal_D
2                   # statistics for the partner: file, statistic, write code
coupling/albedo_sum.txt  albedo Sum
coupling/albedo_mean.txt albedo Mean
run.sync            # written for the partner after each exchange
Command=Continue;
"""

GRIDS = ["to_partner_sum.asc", "to_partner_mean.asc", "to_partner_total.asc"]
STATS = ["albedo_sum.txt", "albedo_mean.txt"]


def ascii_values(path):
    with open(path) as f:
        words = f.read().split()
    return [float(w) for w in words[12:]]


def statistic_rows(path):
    """(code, value) of every zone line and the average line (code None)."""
    with open(path) as f:
        lines = f.read().splitlines()
    rows = []
    for line in lines[3:]:
        code, value = line.split("\t")
        rows.append((None if code == "average" else int(code), float(value)))
    return lines[:3], rows


class CoupledRun(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.basin = self.path("basic")
        copy_example(self.basin)
        os.makedirs(os.path.join(self.basin, "output", "upper_valley"), exist_ok=True)
        os.makedirs(os.path.join(self.basin, "coupling"))
        control = os.path.join(self.basin, "control.txt")
        with open(control) as f:
            text = f.read()
        # The first step ends at 1:00 on 1 October (the first station row),
        # so that every day of the run has its 24 steps, the last stamped
        # 24:00.
        self.assertIn("starthour = 1\n", text)
        # The partner's albedo holds for the whole day.
        text = without_land_use(text)
        with open(control, "w") as f:
            f.write(text + COUPLING)
        self.out = os.path.join(self.basin, "output", "upper_valley")
        self.snapshots = self.path("snapshots")
        zone_grid = os.path.join(self.basin, "input", "grids", "subbasins.asc")
        values = ascii_values(zone_grid)
        self.basin_cells = [v != -9999 for v in values]

    def start_partner(self, exchanges, final, timeout, extra=()):
        """The coupling partner, answering `exchanges` times and then
        sending `final`."""
        return subprocess.Popen(
            [sys.executable, PARTNER,
             "--zone-grid", os.path.join(self.basin, "input", "grids", "subbasins.asc"),
             "--grid", os.path.join(self.basin, "input", "grids", "from_partner.asc"),
             "--partner-sync", os.path.join(self.basin, "partner.sync"),
             "--run-sync", os.path.join(self.basin, "run.sync"),
             "--exchanges", str(exchanges), "--final", final,
             "--snapshots", self.snapshots, "--timeout", str(timeout)] + list(extra))

    def couple(self, exchanges, final):
        collect = [os.path.join(self.out, g) for g in GRIDS]
        collect += [os.path.join(self.basin, "coupling", s) for s in STATS]
        partner = self.start_partner(exchanges, final, 240, ["--collect"] + collect)
        try:
            result = run("ruvelvzo64", ["control.txt"], self.basin, timeout=300)
            partner.wait(timeout=300)
        finally:
            if partner.poll() is None:
                partner.kill()
        with open(os.path.join(self.snapshots, "exchanges.json")) as f:
            records = json.load(f)
        return result, records

    def assertGrid(self, path, value):
        values = ascii_values(path)
        self.assertEqual(len(values), len(self.basin_cells), path)
        for v, inside in zip(values, self.basin_cells):
            if inside:
                self.assertAlmostEqual(v, value, places=4, msg=path)
            else:
                self.assertEqual(v, -9999, path)

    def assertStatistic(self, path, value, with_average):
        head, rows = statistic_rows(path)
        self.assertTrue(head[0].startswith("date: 2019-10-"), head)
        self.assertTrue(head[2].startswith("albedo_submodel:"), head)
        self.assertTrue(head[2].endswith("; 4 zones"), head)
        zones = [r for r in rows if r[0] is not None]
        self.assertEqual([r[0] for r in zones], [1, 2, 3, 4], path)
        for _, v in zones:
            self.assertAlmostEqual(v, value, places=4, msg=path)
        averages = [r[1] for r in rows if r[0] is None]
        if with_average:
            self.assertEqual(len(averages), 1, path)
            self.assertAlmostEqual(averages[0], value, places=3, msg=path)
        else:
            self.assertEqual(averages, [], path)

    def test_daily_exchange_until_the_partner_finishes(self):
        r, records = self.couple(3, "Finish")
        self.assertEqual(r.code, 99, r)
        self.assertIn("waiting for external synchronisation file partner.sync...found it!", r.out)
        self.assertEqual([x.get("run_sync") for x in records],
                         ["Command=Continue;", "Command=Continue;", "Command=Finish;"], records)
        for x in records:
            self.assertTrue(x["grid_consumed"], x)          # rename code 0: deleted
            self.assertTrue(x["partner_sync_consumed"], x)  # each exchange waits anew
        with open(os.path.join(self.basin, "run.sync_Done")) as f:
            self.assertEqual(f.read(), "Command=Finish;")
        self.assertEqual(glob.glob(os.path.join(self.basin, "Ruvel_QOZ_temporary_semaphore.file*")), [])

        # Days 1 and 2: 24 hourly steps with the partner's value k; day 3
        # ends after its first step (the partner asked to finish).
        steps = {1: 24, 2: 24, 3: 1}
        total = 0
        for k in (1, 2, 3):
            total += steps[k] * k
            snap = os.path.join(self.snapshots, str(k))
            self.assertGrid(os.path.join(snap, "to_partner_sum.asc"), steps[k] * k)
            self.assertGrid(os.path.join(snap, "to_partner_mean.asc"), k)
            self.assertGrid(os.path.join(snap, "to_partner_total.asc"), total)
            self.assertStatistic(os.path.join(snap, "albedo_sum.txt"), steps[k] * k, False)
            self.assertStatistic(os.path.join(snap, "albedo_mean.txt"), k, True)

        # The running total is also kept at the end of every day, labelled
        # with the day it closes; the end of the run (1 h into 3 October)
        # closes a partial day with a file of its own and leaves the total
        # of day 2 in place.
        ends = sorted(glob.glob(os.path.join(self.out, "SumTotal_EndOf_Day_*_to_partner_total.asc")))
        self.assertEqual([os.path.basename(e) for e in ends],
                         ["SumTotal_EndOf_Day_2019_10_01_to_partner_total.asc",
                          "SumTotal_EndOf_Day_2019_10_02_to_partner_total.asc",
                          "SumTotal_EndOf_Day_2019_10_03_to_partner_total.asc"])
        for end, value in zip(ends, (24, 72, 75)):
            self.assertGrid(end, value)

    def sigterm_while_waiting(self, program, processes, ranks=None):
        """The partner answers day 1 only; the run then waits for day 2 until
        a SIGTERM (a batch system's time limit) ends the wait: the run ends
        after day 1, with its tables and end state, and exit status 99 (the
        soil model is off here, so there is no storage file). The signal
        goes to the processes of ranks (default: every process)."""
        partner = self.start_partner(1, "Continue", 600)
        proc = subprocess.Popen(launcher(program, processes) + [os.path.join(BIN, program), "control.txt"],
                                cwd=self.basin, env=mpi_environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
        try:
            # The partner ends once the run has answered day 1.
            partner.wait(timeout=600)
            self.assertIsNone(proc.poll(), "the run ended before the signal")
            # As a batch system does, and as the README asks: every process
            # of the program gets the signal (the launcher's own status
            # after a SIGTERM to it is not the run's).
            pids = (test_mistakes.rank_processes(program, proc.pid) if program in MPI_PROGRAMS
                    else {0: proc.pid})
            self.assertEqual(len(pids), processes)
            for rank in sorted(pids) if ranks is None else ranks:
                os.kill(pids[rank], signal.SIGTERM)
            out, _ = proc.communicate(timeout=300)
        finally:
            for p in (proc, partner):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        self.assertEqual(proc.returncode, 99, out[-3000:])
        self.assertIn("SIGTERM received while waiting for the coupling partner: the run ends "
                      "before the step of 2019-10-02 01:00", diagnostics_text(self.basin))
        tables = table_files(self.out)
        self.assertTrue(tables)
        for name, path in tables.items():
            rows = table_rows(path)[1]
            self.assertEqual(len(rows), 24, name)
            self.assertEqual(row_hour(rows[-1]), datetime.datetime(2019, 10, 2), name)

    def test_sigterm_while_waiting_for_the_partner(self):
        self.sigterm_while_waiting("ruvelvzo64", 1)

    def test_sigterm_while_waiting_for_the_partner_under_mpi(self):
        self.sigterm_while_waiting("ruvelmpich64", 2)

    # Only process 1 gets the signal, while it waits for process 0 and
    # process 0 waits for the partner's file: the run ends all the same.
    def test_sigterm_to_process_1_alone_while_process_0_waits(self):
        self.sigterm_while_waiting("ruvelmpi64", 3, ranks=[1])

    def test_sigterm_to_process_1_alone_while_process_0_waits_under_mpich(self):
        self.sigterm_while_waiting("ruvelmpich64", 2, ranks=[1])

    def test_stop_without_saving_ends_the_run_at_once(self):
        r, records = self.couple(2, "StopWithoutSaving")
        self.assertEqual(r.code, 98, r)
        self.assertEqual(records[0].get("run_sync"), "Command=Continue;", records)
        self.assertFalse(os.path.exists(os.path.join(self.basin, "run.sync")))
        self.assertFalse(os.path.exists(os.path.join(self.basin, "run.sync_Done")))


if __name__ == "__main__":
    main()
