"""Lake method 2 on the lake variant of the example basin
(control_lake_method2.txt): the terrain grid holds the lake's surface on its
cells, the soil model lowers it by their largest ponding storage and hands
it to the routing, whose lake check (one top, terrain plus largest ponding
storage, for all cells of a lake) passes. The lake's file is the same for
the shared-memory program and the MPI program on 2 processes, whose strips
split the lake.
"""
import concurrent.futures
import os

from ruvel_e2e import OUTPUT, main, run, set_model_time
from test_soil_setup import SoilRuns

VARIANT = "control_lake_method2.txt"


def first_day(text):
    return set_model_time(text, (2019, 10, 1, 1), (2019, 10, 1, 12))


class LakeMethodTwo(SoilRuns):
    def test_lowered_terrain_passes_the_routing_lake_check(self):
        jobs = {("ruvelvzo64", 1): self.prepare("vzo", first_day, control=VARIANT),
                ("ruvelmpi64", 2): self.prepare("mpi2", first_day, control=VARIANT)}
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            futures = {key: pool.submit(run, key[0], [VARIANT], basin, processes=key[1])
                       for key, basin in jobs.items()}
            results = {key: future.result() for key, future in futures.items()}
        lake = {}
        for key, result in results.items():
            with self.subTest(program=key[0], processes=key[1]):
                self.assertEqual(result.code, 0, result)
                self.assertNotIn("DEM + MAXPOND", result.out + result.err)
                with open(os.path.join(jobs[key], OUTPUT, "reservoir_1.txt")) as f:
                    rows = [line for line in f.read().splitlines()[3:] if line.strip()]
                self.assertEqual(len(rows), 12, rows[:3])
                lake[key] = rows
        self.assertEqual(lake[("ruvelvzo64", 1)], lake[("ruvelmpi64", 2)])


if __name__ == "__main__":
    main()
