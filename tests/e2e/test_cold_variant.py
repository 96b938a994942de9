"""The cold variant of the example basin (control_cold.txt): soil
temperatures with freezing and thawing, started from a temperature
pre-spin-up over the station period. Every output must be the same for the
shared-memory program on 1 and 3 threads and for both MPI programs on 1 to
4 processes; the pre-spin-up writes its degree days, mean air temperature
and soil temperature stack.
"""
import os
import re

from ruvel_e2e import main
from test_soil_setup import OUTPUT, SoilRuns

# Files each process writes for itself.
PER_PROCESS = re.compile(
    r"^(storage_\w+\.txt|T_Lower_Boundary_Condition|\w+_HydrologicResponseUnits)_\d+$")


def shared_outputs(basin):
    out = os.path.join(basin, OUTPUT)
    result = {}
    for n in sorted(os.listdir(out)):
        if n.startswith("MPI") or PER_PROCESS.match(n):
            continue
        with open(os.path.join(out, n), "rb") as f:
            result[n] = f.read()
    return result


def grid_values(data):
    lines = data.decode().splitlines()
    return [float(v) for line in lines[6:] for v in line.split()]


def stack_values(data):
    lines = data.decode().splitlines()
    return [float(v) for line in lines[12:] for v in line.split()]


class ColdVariant(SoilRuns):
    def test_soil_temperatures_do_not_depend_on_processes_or_threads(self):
        runs = self.runs_of("control_cold.txt", "cold-")
        ref_basin, ref = runs[("ruvelvzo64", 1, "1")]
        self.assertEqual(ref.code, 0, ref)
        outputs = shared_outputs(ref_basin)
        for name in ("FreezingDegreeDays", "thawingDegreeDays", "AnnualTemperature",
                     "Soil_Temperature_Stack", "temper.stat"):
            self.assertIn(name, outputs)
        self.assertTrue(any(n.startswith("thawdepth") for n in outputs), sorted(outputs))
        self.assertTrue(any(n.startswith("soiltemp") for n in outputs), sorted(outputs))
        for key, (basin, result) in sorted(runs.items()):
            with self.subTest(run=key):
                self.assertEqual(result.code, 0, result)
                got = shared_outputs(basin)
                self.assertEqual(sorted(got), sorted(outputs))
                for name in outputs:
                    self.assertEqual(got[name], outputs[name], name)

        # Three autumn days: no day with a mean below 0 C in the valley, so
        # thawing degree days over about three days of mild air, and a
        # profile that starts at the mean air temperature in every cell.
        tdd = [v for v in grid_values(outputs["thawingDegreeDays"]) if v != -9999]
        mean = [v for v in grid_values(outputs["AnnualTemperature"]) if v != -9999]
        self.assertTrue(tdd and mean)
        self.assertTrue(all(0 <= v < 3 * 30 for v in tdd), tdd[:5])
        self.assertTrue(all(-30 < v < 30 for v in mean), mean[:5])
        temperatures = [v for v in stack_values(outputs["Soil_Temperature_Stack"]) if v != -9999]
        self.assertTrue(temperatures)
        self.assertTrue(all(-40 < v < 40 for v in temperatures), temperatures[:5])


if __name__ == "__main__":
    main()
