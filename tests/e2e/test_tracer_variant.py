"""The tracer variant of the example basin (control_tracers.txt): the soil
model carries chloride and tritium and writes their concentration tables and
grids. Every output must be the same for the shared-memory program on 1 and
3 threads and for the MPI programs on 1 to 4 processes.
"""
import os

from ruvel_e2e import main
from test_soil_setup import OUTPUT, SoilRuns


class TracerVariant(SoilRuns):
    def test_tracer_variant_does_not_depend_on_processes_or_threads(self):
        runs = self.runs_of("control_tracers.txt", "tracers-")
        ref_basin = self.assert_same_outputs(
            runs, ["chlunsat.sta", "triunsat.sta", "chlunsat.asc", "triunsat.asc", "qg.stat"])
        with open(os.path.join(ref_basin, OUTPUT, "chlunsat.sta")) as f:
            rows = [line.split() for line in f if line.startswith("2019")]
        self.assertEqual(len(rows), 72)
        # Concentrations per subbasin, none negative.
        self.assertTrue(all(float(v) >= 0 for row in rows for v in row[4:]))


if __name__ == "__main__":
    main()
