"""Snow model in the programs: the example basin's "[snow_model]" (method 2,
temperature and wind melt factors) lets the snow of the second day's storm
accumulate on the upper slopes and melt in the afternoons; every program
writes the snow tables and grids, the snow model takes the snow canopy's
throughfall and unloaded snow as its input, and the snow outputs are the
same on 1 to 4 processes of the MPI programs and 1 or 8 threads as with
the shared-memory program (test_glacier_model.py runs the glacier
variants). The melt-only table holds the melt that leaves the pack, not the
rain that runs through it: with no water held in the pack (CWH 0) every
zone's melt is its outflow less its rain in every step, in the Richards and
the TOPMODEL program. The method-7
variant (control_snow_method7.txt: energy balance, slides, drift, and the
snow canopy with its energy balance) gives the same outputs on 1 to 4
processes and 1 or 8 threads, and its slides keep the snow's mass."""
import filecmp
import os
import re

import test_process_independence as independence
from ruvel_e2e import ALL_PROGRAMS, EXAMPLE, EXAMPLE_STEPS, MPI_RUNS, WorkDirTest, main, run

OUT = os.path.join("output", "upper_valley")

SNOW_FILES = ["snow_rain.stat", "snow_snowfall.stat", "snow_days.stat", "snow_age.stat",
              "snow_albedo.stat", "snow_outflow.stat", "snow_melt.stat", "snow_storage.stat",
              "snow_total.asc", "snow_solid.asc", "snow_liquid.asc", "snow_outflow.asc",
              "snow_melt.asc", "snow_total.sum", "snow_outflow.sum", "snow_melt.sum"]


def table_rows(path):
    with open(path) as f:
        return [line.split("\t") for line in f.read().splitlines()[3:] if line.strip()]


class SnowModel(WorkDirTest):
    def test_snow_accumulates_and_melts_in_every_program(self):
        for program in ALL_PROGRAMS:
            with self.subTest(program=program):
                out = self.run_example(program)
                storage = [float(row[-1]) for row in table_rows(os.path.join(out, "snow_storage.stat"))]
                melt = [float(row[-1]) for row in table_rows(os.path.join(out, "snow_melt.stat"))]
                snowfall = [float(row[-1]) for row in table_rows(os.path.join(out, "snow_snowfall.stat"))]
                self.assertEqual(len(storage), EXAMPLE_STEPS)
                self.assertGreater(max(snowfall), 0)
                # The pack grows during the storm and shrinks by melt later.
                peak = storage.index(max(storage))
                self.assertGreater(storage[peak], 0)
                self.assertLess(storage[-1], storage[peak])
                self.assertGreater(sum(melt), 0)
                with open(os.path.join(out, "snow_melt.stat")) as f:
                    header = f.read().splitlines()[1]
                self.assertIn("snow_melt_only(effective_outflow_from_snow_cover)___", header)
                # The forest's crowns hold snow of the storm and unload it.
                load = [float(row[-1]) for row in table_rows(os.path.join(out, "canopy_snow_load.stat"))]
                unload = [float(row[-1]) for row in table_rows(os.path.join(out, "canopy_snow_unload.stat"))]
                self.assertGreater(max(load), 0)
                self.assertGreater(sum(unload), 0)
                with open(os.path.join(out, "canopy_snow_load.stat")) as f:
                    self.assertIn("SCN_LOAD_in_mm", f.read().splitlines()[1])

    def test_melt_table_holds_the_melt_only(self):
        # A pack that holds no liquid water lets out in a step all the rain
        # it took and all it melted: outflow = rain + melt, zone by zone.
        def no_water_held(text):
            text, n = re.subn(r"(?m)^0\.1( +# CWH for)", r"0.0\1", text)
            self.assertEqual(n, 1)
            return text

        for program in ("ruvelvzo64", "ruvelvco64"):
            with self.subTest(program=program):
                out = self.run_example(program, no_water_held)
                outflow, melt, rain = (table_rows(os.path.join(out, name)) for name in
                                       ("snow_outflow.stat", "snow_melt.stat", "snow_rain.stat"))
                self.assertEqual(len(melt), EXAMPLE_STEPS)
                rain_on_melt = 0
                for o, m, r in zip(outflow, melt, rain):
                    self.assertEqual(o[:4], m[:4])
                    for zone, (vo, vm, vr) in enumerate(zip(o[4:], m[4:], r[4:])):
                        # Half a unit of the last printed digit of each.
                        bound = sum(0.5 * 10.0 ** -len((v.strip() + ".").split(".")[1])
                                    for v in (vo, vm, vr))
                        self.assertAlmostEqual(float(vm), float(vo) - float(vr), delta=bound,
                                               msg=(o[:4], zone, vo, vm, vr))
                        rain_on_melt += float(vm) > 0.01 and float(vr) > 0.01
                # Steps in which rain ran through a melting pack.
                self.assertGreater(rain_on_melt, 5)

    def test_snow_outputs_do_not_depend_on_the_processes_or_threads(self):
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.example_basin("serial")
        r = run("ruvelvzo64", ["control.txt"], reference)
        self.assertEqual(r.code, 0, r)
        os.environ["OMP_NUM_THREADS"] = "8"
        os.environ["OMP_SCHEDULE"] = "dynamic,1"
        threads = self.example_basin("threads")
        r = run("ruvelvzo64", ["control.txt"], threads)
        del os.environ["OMP_SCHEDULE"]
        os.environ["OMP_NUM_THREADS"] = "1"
        self.assertEqual(r.code, 0, r)
        for name in SNOW_FILES:
            self.assertTrue(filecmp.cmp(os.path.join(reference, OUT, name),
                                        os.path.join(threads, OUT, name), shallow=False), name)
        for program, processes in MPI_RUNS:
            with self.subTest(program=program, processes=processes):
                basin = self.example_basin("%s_%d" % (program, processes))
                r = run(program, ["control.txt"], basin, processes=processes)
                self.assertEqual(r.code, 0, r)
                for name in SNOW_FILES + ["throughfall.sum"]:
                    self.assertTrue(filecmp.cmp(os.path.join(reference, OUT, name),
                                                os.path.join(basin, OUT, name), shallow=False),
                                    name)


def method7_variant(_):
    with open(os.path.join(EXAMPLE, "control_snow_method7.txt")) as f:
        return f.read()


def table_column(path, column=-1):
    return [float(row[column]) for row in table_rows(path)]


class SnowMethod7Variant(WorkDirTest):
    # The runs and comparisons of the process-independence test.
    prepare = independence.ProcessIndependence.prepare
    run_all = independence.ProcessIndependence.run_all
    assertSameOutputs = independence.ProcessIndependence.assertSameOutputs

    def test_energy_balance_slides_and_canopy_do_not_depend_on_processes_or_threads(self):
        os.environ["OMP_NUM_THREADS"] = "1"
        runs = self.run_all("method7", method7_variant)
        basin, _ = self.assertSameOutputs(runs)
        out = os.path.join(basin, OUT)
        storage = table_column(os.path.join(out, "snow_storage.stat"))
        self.assertEqual(len(storage), EXAMPLE_STEPS)
        peak = storage.index(max(storage))
        self.assertGreater(storage[peak], 0)
        self.assertLess(storage[-1], storage[peak])
        # Slides keep the mass: what is set sliding in a step is deposited
        # or still moving at its end (basin means, printed to 3 decimals).
        moved = table_column(os.path.join(out, "snow_input_mass.stat"))
        deposited = table_column(os.path.join(out, "snow_deposition.stat"))
        mobile = table_column(os.path.join(out, "snow_mobile_mass.stat"))
        self.assertGreater(sum(moved), 0)
        for i, (m, d, b) in enumerate(zip(moved, deposited, mobile)):
            self.assertAlmostEqual(m, d + b, delta=2e-3, msg="step %d" % (i + 1))
        # The snow canopy holds snow under the storm; the energy balance of
        # the pack writes its temperatures (K) where snow lies.
        self.assertGreater(max(table_column(os.path.join(out, "canopy_snow_load.stat"))), 0)
        temperatures = [t for t in table_column(os.path.join(out, "snow_temp.stat")) if t > 0]
        self.assertTrue(temperatures)
        self.assertTrue(all(250 < t <= 273.16 for t in temperatures), temperatures)
        # Threads: 8 threads with a dynamic schedule give the same files.
        os.environ["OMP_NUM_THREADS"] = "8"
        os.environ["OMP_SCHEDULE"] = "dynamic,1"
        try:
            threads = self.prepare("method7-threads", method7_variant)
            r = run("ruvelvzo64", ["control.txt"], threads)
        finally:
            del os.environ["OMP_SCHEDULE"]
            os.environ["OMP_NUM_THREADS"] = "1"
        self.assertEqual(r.code, 0, r)
        reference = independence.output_files(basin)
        self.assertEqual(independence.output_files(threads), reference)
        differing = [name for name in reference
                     if not filecmp.cmp(os.path.join(basin, name), os.path.join(threads, name),
                                        shallow=False)]
        self.assertEqual(differing, [])


class SnowWithResponseUnits(WorkDirTest):
    # The runs and comparisons of the process-independence test.
    prepare = independence.ProcessIndependence.prepare
    run_all = independence.ProcessIndependence.run_all
    assertSameOutputs = independence.ProcessIndependence.assertSameOutputs

    def test_snow_with_response_units_does_not_depend_on_processes(self):
        # Units from elevation bands: a unit's master cell lies on whichever
        # process lists it first, so every output equals the shared-memory
        # run only when the snow model computes member cells itself.
        def edit(text):
            return text.replace(
                "[radiation_correction]", independence.SPIN_UP + "\n[radiation_correction]", 1)
        runs = self.run_all("snow-hru", edit)
        basin, ref = runs[("ruvelvzo64", 1)]
        self.assertIn("Creating HRUs", ref.out)
        self.assertSameOutputs(runs)
        with open(os.path.join(basin, OUT, "snow_storage.stat")) as f:
            storage = [float(row.split("\t")[-1]) for row in f.read().splitlines()[3:] if row.strip()]
        self.assertGreater(max(storage), 0)


if __name__ == "__main__":
    main()
