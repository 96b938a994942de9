"""The surface-routing variants of the example basin (control_surface.txt
with kinematic flow paths, control_surface_diffusion.txt with the diffusion
wave): overland flow between the cells and the runoff concentration by
flow-time zones, whose total runoff the channel routing carries. Every output
must be the same for the shared-memory program on 1, 3 and 8 threads and for
the MPI programs on 1 to 4 processes.
"""
import os

from ruvel_e2e import main, run
from test_soil_setup import OUTPUT, SoilRuns


def stat_rows(basin, name):
    with open(os.path.join(basin, OUTPUT, name)) as f:
        return [line.split() for line in f if line.startswith("2019")]


def column_sum(basin, name):
    """Sum over the run of the basin mean (last column) of a table."""
    return sum(float(row[-1]) for row in stat_rows(basin, name))


class SurfaceRoutingVariant(SoilRuns):
    def test_surface_routing_does_not_depend_on_processes_or_threads(self):
        runs = self.runs_of("control_surface.txt", "surface-")
        ref_basin = self.assert_same_outputs(
            runs, ["qdsr.stat", "qisr.stat", "qbsr.stat", "qgsr.stat", "srstorage.stat"])
        total = stat_rows(ref_basin, "qgsr.stat")
        interflow = stat_rows(ref_basin, "qisr.stat")
        self.assertEqual(len(total), 72)
        # Runoff is never negative, and the interflow passes the zones and
        # its storage to the outlets within the run.
        self.assertTrue(all(float(v) >= 0 for row in total for v in row[4:]))
        self.assertGreater(float(interflow[-1][-1]), 0)
        # The sealed top horizon makes water run over the surface: it is
        # held there for a while and reaches the rivers.
        self.assertGreater(column_sum(ref_basin, "qdsr.stat"), 1.0)
        self.assertGreater(column_sum(ref_basin, "srstorage.stat"), 0.1)
        # One storage content file per process under the output directory
        # holds the soil section and the surface-routing section; nothing is
        # left in the run directory.
        for (program, n, _), (basin, _) in sorted(runs.items()):
            with self.subTest(storage=(program, n)):
                out = os.path.join(basin, OUTPUT)
                names = sorted(f for f in os.listdir(out) if f.startswith("storage_richards.txt_"))
                self.assertEqual(names, ["storage_richards.txt_%d" % p for p in range(n)])
                for name in names:
                    with open(os.path.join(out, name)) as f:
                        text = f.read()
                    self.assertEqual(text.count("[unsatzon_model]"), 1, name)
                    self.assertEqual(text.count("[SurfaceRoutingModel]"), 1, name)
                self.assertEqual([f for f in os.listdir(basin)
                                  if f.startswith("storage_richards.txt")], [])

    def test_diffusion_wave_does_not_depend_on_processes_or_threads(self):
        control = "control_surface_diffusion.txt"
        runs = self.runs_of(control, "diffusion-")
        old_threads = os.environ.get("OMP_NUM_THREADS")
        try:
            os.environ["OMP_NUM_THREADS"] = "8"
            basin = self.prepare("diffusion-ruvelvzo64-8", control=control)
            runs[("ruvelvzo64", 1, "8")] = (basin, run("ruvelvzo64", [control], basin))
        finally:
            if old_threads is None:
                os.environ.pop("OMP_NUM_THREADS", None)
            else:
                os.environ["OMP_NUM_THREADS"] = old_threads
        ref_basin = self.assert_same_outputs(
            runs, ["qdsr.stat", "qisr.stat", "qgsr.stat", "srstorage.stat"])
        self.assertEqual(len(stat_rows(ref_basin, "qgsr.stat")), 72)
        # The diffusion wave holds most of the runoff in the hollows of the
        # surface; some of it reaches the rivers.
        self.assertGreater(column_sum(ref_basin, "qdsr.stat"), 0.1)
        self.assertGreater(column_sum(ref_basin, "srstorage.stat"), 10)
        with open(os.path.join(ref_basin, "modell_0.log")) as f:
            self.assertNotIn("FATAL", f.read())


if __name__ == "__main__":
    main()
