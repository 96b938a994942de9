"""The cold variant of the example basin (control_cold.txt): soil
temperatures with freezing and thawing, started from a temperature
pre-spin-up over the station period, and the snow pack as three layers on
top of the soil column. Every output must be the same for the shared-memory
program on 1 and 3 threads and for the MPI programs on 1 to 4 processes;
the pre-spin-up writes its degree days, mean air temperature and soil
temperature stack.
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

        # Snow fell on the upper cells and lies in the layers of the soil
        # column: level 0 holds the pack's sum, the upper index the
        # uppermost layer with snow (4: none), the layers with snow are not
        # above 0 C.
        def cells(name):
            values = stack_values(outputs[name])
            return [values[i:i + 4] for i in range(0, len(values), 4)]
        solid = cells("snow_swes.stack")
        temperature = cells("snow_tsnow.stack")
        upper = [v for v in grid_values(outputs["snow_upper.asc"]) if v != -9999]
        self.assertTrue(any(c[0] > 1 for c in solid))
        self.assertTrue(set(upper) <= {1, 2, 3, 4} and min(upper) <= 3, sorted(set(upper)))
        for pack, t in zip(solid, temperature):
            if pack[0] == -9999:
                continue
            self.assertAlmostEqual(pack[0], sum(pack[1:]), places=3)
            for k in (1, 2, 3):
                if pack[k] > 0:
                    self.assertTrue(-40 < t[k] <= 0, (pack, t))


if __name__ == "__main__":
    main()
