"""The river-exchange variant of the example basin (control_river_exchange.txt).

The groundwater example with the soil model on and the surface water
interaction 2: every river cell of "river_links" has a channel (depth,
width and bed leakage grids), the river-link cells are computed one link
after another by the process that handles the link, and the main river
crosses the strip borders of 2, 3 and 4 processes. The channel routing
gives the rivers their discharge and the channels are 5 cm deep, so river
water infiltrates into the soil ("gwin.stat") in the valley. The shared-memory
program on one thread is the reference; on more threads and with both MPI
programs on 1 to 4 processes every output file is the same byte for byte.
"""
import concurrent.futures
import os

import test_groundwater_example as example
from ruvel_e2e import MPI_RUNS, main, run

VARIANT = "control_river_exchange.txt"


class RiverExchangeExample(example.GroundwaterRuns):
    def prepare_river(self, name):
        return self.prepare(name)

    def outputs(self, basin):
        out = os.path.join(basin, example.OUTPUT)
        return {n: self.read_output(basin, n) for n in sorted(os.listdir(out))
                if not n.startswith("MPI") and not n.startswith("storage_richards.txt_")}

    def test_in_order_river_exchange_does_not_depend_on_processes(self):
        os.environ["OMP_WAIT_POLICY"] = "passive"
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.prepare_river("reference")
        ref = run("ruvelvzo64", [VARIANT], reference, timeout=1200)
        self.assertEqual(ref.code, 0, ref)
        expected = self.outputs(reference)
        for name in ("gwin.stat", "gwex.stat", "qg.stat", "Qrouted.stat"):
            self.assertNotEqual(expected.get(name, b""), b"", name)
        # Re-infiltration happens: the basin column of the table sums above 0.
        rows = expected["gwin.stat"].decode().splitlines()[3:]
        infiltrated = sum(float(row.split("\t")[-1]) for row in rows if row.strip())
        self.assertGreater(infiltrated, 0.01, rows[:5])
        os.environ["OMP_NUM_THREADS"] = "2"
        jobs = {("ruvelvzo64", 1): self.prepare_river("ruvelvzo64-2-threads")}
        for program, processes in MPI_RUNS:
            jobs[(program, processes)] = self.prepare_river("%s-%d" % (program, processes))
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = {key: pool.submit(run, key[0], [VARIANT], basin,
                                        processes=key[1], timeout=1200)
                       for key, basin in jobs.items()}
            for key, future in results.items():
                with self.subTest(program=key[0], processes=key[1]):
                    result = future.result()
                    self.assertEqual(result.code, 0, result)
                    got = self.outputs(jobs[key])
                    differing = sorted(n for n in set(expected) | set(got)
                                       if expected.get(n) != got.get(n))
                    self.assertEqual(differing, [], key)


if __name__ == "__main__":
    main()
