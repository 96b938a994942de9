"""Warm start of the lake variant of the example basin.

Run A covers the first half of the period and writes the soil state, the
tracer stacks and the storage content files; the routing section holds the
lake's volume exactly. Run B starts from them with the read parameter 1.
The lake's cells lie in the strips of two and three processes: B's set-up
sets the stored level on process 0's copy of the lake cells, and the owners
must receive it before their first step, or the first gather brings back the
level of the reservoir's initial volume V0 (300000 m3) from their cells.

B's outputs are the same byte for byte for the shared-memory program and
the MPI programs on 1 to 4 processes, and B's lake volume follows the run in
one go (the soil model's own warm-start difference is about 1e-4 relative).
Interception is off in all runs: its storage is not carried.

Left out of the comparison: the state stacks written at the end of B (binary
doubles). The MPI programs write nodata where the shared-memory program
writes 0 outside the model area, and the lake cells' columns take the lake's
concentration, which mixes in the inflow concentration of the subbasin: a
sum over the processes that rounds in the last bit with their number.
"""
import concurrent.futures
import os
import shutil

from ruvel_e2e import (EXAMPLE, MPI_RUNS, OUTPUT, WARM_STATE_GRIDS, WARM_TRACER_STACKS, WorkDirTest,
                       copy_warm_state, main, run, warm_start_part)
from test_process_independence import output_files

STATE = {os.path.join(OUTPUT, name) for name in WARM_STATE_GRIDS + WARM_TRACER_STACKS
         if name.endswith(".stack") or name in WARM_TRACER_STACKS}

WHOLE = ((2019, 10, 1, 1), (2019, 10, 3, 24))
FIRST = ((2019, 10, 1, 1), (2019, 10, 2, 12))
SECOND = ((2019, 10, 2, 13), (2019, 10, 3, 24))
V0 = 300000.0


def lake_period(span, read=0):
    def edit(_):
        with open(os.path.join(EXAMPLE, "control_lake.txt")) as f:
            text = f.read()
        return warm_start_part(text, span, read, ("interception_model",))
    return edit


def reservoir_rows(out):
    """(day, hour, level, volume, chloride) of every row of the lake's file."""
    with open(os.path.join(out, "reservoir_1.txt")) as f:
        lines = [line.split() for line in f.read().splitlines()[3:] if line.strip()]
    return [(int(v[2]), int(v[3]), float(v[4]), float(v[6]), float(v[34])) for v in lines]


class LakeWarmStart(WorkDirTest):
    def split_run(self, program, processes):
        tag = "%s_%d" % (program, processes)
        a = self.example_basin("a_" + tag, lake_period(FIRST))
        with open(os.path.join(a, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        r = run(program, ["control.txt"], a, processes=processes)
        self.assertEqual(r.code, 0, r)
        b = self.example_basin("b_" + tag, lake_period(SECOND, read=1))
        with open(os.path.join(b, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        grids = copy_warm_state(a, b)
        for p in range(processes):
            name = "storage_richards.txt_%d" % p
            shutil.copy(os.path.join(a, OUTPUT, name), os.path.join(grids, name))
        return a, b, run(program, ["control.txt"], b, processes=processes)

    def test_second_half_keeps_the_stored_lake_on_any_process_count(self):
        whole = self.example_basin("whole", lake_period(WHOLE))
        r = run("ruvelvzo64", ["control.txt"], whole)
        self.assertEqual(r.code, 0, r)
        configs = [("ruvelvzo64", 1)] + MPI_RUNS
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = dict(zip(configs, pool.map(lambda c: self.split_run(*c), configs)))

        ref_a, ref_b, ref = results[("ruvelvzo64", 1)]
        self.assertEqual(ref.code, 0, ref)
        # The lake after the first step of B follows the whole run, and its
        # first gather did not fall back towards V0.
        whole_rows = {(d, h): row for d, h, *row in reservoir_rows(os.path.join(whole, OUTPUT))}
        b_rows = reservoir_rows(os.path.join(ref_b, OUTPUT))
        self.assertEqual(len(b_rows), 36)
        last_a = reservoir_rows(os.path.join(ref_a, OUTPUT))[-1]
        self.assertLess(last_a[3], V0 - 20000)
        for d, h, level, volume, chloride in b_rows:
            w_level, w_volume, w_chloride = whole_rows[(d, h)]
            self.assertLessEqual(abs(volume - w_volume), 1e-3 * w_volume, (d, h, volume, w_volume))
            # The level is written to the centimetre.
            self.assertLessEqual(abs(level - w_level), 0.0101, (d, h, level, w_level))
            self.assertLessEqual(abs(chloride - w_chloride), 1e-3 * w_chloride,
                                 (d, h, chloride, w_chloride))

        reference = [name for name in output_files(ref_b) if name not in STATE]
        self.assertIn(os.path.join(OUTPUT, "reservoir_1.txt"), reference)
        for (program, n), (_, b, result) in sorted(results.items()):
            if program == "ruvelvzo64":
                continue
            label = "%s with %d process(es)" % (program, n)
            with self.subTest(run=label):
                self.assertEqual(result.code, 0, "%s\n%s" % (label, result))
                self.assertEqual([n for n in output_files(b) if n not in STATE], reference, label)
                differing = []
                for name in reference:
                    with open(os.path.join(ref_b, name), "rb") as x, \
                            open(os.path.join(b, name), "rb") as y:
                        if x.read() != y.read():
                            differing.append(name)
                self.assertEqual(differing, [], label)


if __name__ == "__main__":
    main()
