"""The cold variant of the example basin (control_cold.txt): soil
temperatures with freezing and thawing, started from a temperature
pre-spin-up over the station period, and the snow pack as three layers on
top of the soil column. Every output must be the same for the shared-memory
program on 1 and 3 threads and for the MPI programs on 1 to 4 processes;
the pre-spin-up writes its degree days, mean air temperature and soil
temperature stack.

With binary grids (the setting for an exact warm start) the MPI programs
write the soil temperature stack on several processes together, every
process its own cells: each run must end, and end like the shared-memory
program's run.
"""
import concurrent.futures
import os
import re

from ruvel_e2e import main, run, run_bounded
from test_soil_setup import OUTPUT, SoilRuns

# Binary grids and stacks on several processes: each MPI program on two and
# three processes (a run that hangs is killed and fails).
BINARY_RUNS = [("ruvelmpi64", 2), ("ruvelmpi64", 3), ("ruvelmpich64", 2), ("ruvelmpich64", 3)]


def binary_grids(text):
    assert "WriteAsciiGrids = 1" in text and "WriteDoubleGrids = 0" in text
    return (text.replace("WriteAsciiGrids = 1", "WriteAsciiGrids = 0")
            .replace("WriteDoubleGrids = 0", "WriteDoubleGrids = 1"))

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

    def test_binary_stacks_written_by_every_process(self):
        control = "control_cold.txt"
        ref_basin = self.prepare("binary-ruvelvzo64", binary_grids, control)
        ref = run("ruvelvzo64", [control], ref_basin)
        self.assertEqual(ref.code, 0, ref)
        outputs = shared_outputs(ref_basin)
        for name in ("Soil_Temperature_Stack", "AnnualTemperature", "snow_swes.stack"):
            self.assertIn(name, outputs)
        # Binary: the twelve header values, no ASCII keyword.
        self.assertFalse(outputs["Soil_Temperature_Stack"].startswith(b"stack"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(BINARY_RUNS)) as pool:
            jobs = {}
            for program, n in BINARY_RUNS:
                basin = self.prepare("binary-%s-%d" % (program, n), binary_grids, control)
                jobs[(program, n)] = (basin, pool.submit(run_bounded, program, [control], basin,
                                                         processes=n))
            runs = {key: (basin, job.result()) for key, (basin, job) in jobs.items()}
        for key, (basin, result) in sorted(runs.items()):
            with self.subTest(run=key):
                self.assertEqual(result.code, 0, result)
                got = shared_outputs(basin)
                self.assertEqual(sorted(got), sorted(outputs))
                self.assertEqual([n for n in outputs if got[n] != outputs[n]], [])


if __name__ == "__main__":
    main()
