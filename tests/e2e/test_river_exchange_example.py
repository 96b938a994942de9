"""The groundwater example with the soil model and in-order river exchange.

control_groundwater.txt with the soil model on and the surface water
interaction 2: every river cell of "river_links" gets a channel (depth,
width and bed leakage grids made from the links), the river-link cells are
computed one link after another by the process that handles the link, and
the main river crosses the strip borders of 2, 3 and 4 processes. The
shared-memory program on one thread is the reference; on more threads and
with both MPI programs on 1 to 4 processes every output file is the same
byte for byte.
"""
import concurrent.futures
import os
import re

import test_groundwater_example as example
import test_groundwater_with_soil as coupled
from ruvel_e2e import add_standard_grids, main, run

GRIDS = os.path.join("input", "grids")
RIVER_GRIDS = (("river_depth", 0.8), ("river_width", 6.0), ("kolmation", 2e-6))


def read_grid(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:6], [line.split() for line in lines[6:] if line.strip()]


def write_river_grids(basin):
    header, links = read_grid(os.path.join(basin, GRIDS, "river_links.asc"))
    for identifier, value in RIVER_GRIDS:
        rows = [" ".join(("%g" % value) if float(v) > 0 else ("-9999" if v == "-9999" else "0")
                         for v in row) for row in links]
        with open(os.path.join(basin, GRIDS, identifier + ".asc"), "w") as f:
            f.write("\n".join(header + rows) + "\n")


def river_exchange_on(text):
    text = coupled.couple_with_soil(text)
    text = add_standard_grids(text, "".join("%s.asc  %s  0\n" % (g, g) for g, _ in RIVER_GRIDS))
    line = "0           #  surface water interaction parameter of  (0 none)"
    assert line in text
    text = text.replace(line, "2           #  surface water interaction parameter of  (2 in order)")
    for stat in ("gwin", "gwex"):
        text, n = re.subn(r"^%s\.stat 0 " % stat, "%s.stat 2001 " % stat, text, flags=re.M)
        assert n == 1, stat
    return text


class RiverExchangeExample(example.GroundwaterRuns):
    def prepare_river(self, name):
        basin = self.prepare(name)
        write_river_grids(basin)
        control = os.path.join(basin, example.CONTROL)
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(river_exchange_on(text))
        return basin

    def outputs(self, basin):
        out = os.path.join(basin, example.OUTPUT)
        return {n: self.read_output(basin, n) for n in sorted(os.listdir(out))
                if not n.startswith("MPI")}

    def test_in_order_river_exchange_does_not_depend_on_processes(self):
        os.environ["OMP_WAIT_POLICY"] = "passive"
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.prepare_river("reference")
        ref = run("ruvelvzo64", [example.CONTROL], reference, timeout=1200)
        self.assertEqual(ref.code, 0, ref)
        expected = self.outputs(reference)
        for name in ("gwin.stat", "gwex.stat", "qg.stat"):
            self.assertNotEqual(expected.get(name, b""), b"", name)
        os.environ["OMP_NUM_THREADS"] = "2"
        jobs = {("ruvelvzo64", 1): self.prepare_river("ruvelvzo64-2-threads")}
        for program in ("ruvelmpi64", "ruvelmpich64"):
            for processes in (1, 2, 3, 4):
                jobs[(program, processes)] = self.prepare_river("%s-%d" % (program, processes))
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = {key: pool.submit(run, key[0], [example.CONTROL], basin,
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
