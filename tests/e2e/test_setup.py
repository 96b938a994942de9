"""The set-up of the example basin: every stage, the grids and statistics it writes."""
import glob
import os
import shutil
import subprocess
import sys

from ruvel_e2e import SETTLED_STATE, copy_example, RUN_LEFTOVERS, EXAMPLE_STEPS, SOURCE, WorkDirTest, add_standard_grids, main, run

EXAMPLE = os.path.join(SOURCE, "examples", "basic")


def assert_same_files(test, committed, made, names):
    """The folder made holds exactly the files names, each byte for byte as
    in the folder committed."""
    test.assertEqual(sorted(os.listdir(made)), names)
    for name in names:
        with open(os.path.join(committed, name), "rb") as a, \
                open(os.path.join(made, name), "rb") as b:
            test.assertEqual(a.read(), b.read(), name)


class ExampleSetup(WorkDirTest):
    def setUp(self):
        super().setUp()
        self.basin = self.path("basic")
        copy_example(self.basin)
        # The run writes into this directory; it is not part of the sources.
        os.makedirs(os.path.join(self.basin, "output", "upper_valley"), exist_ok=True)

    def out(self, name):
        with open(os.path.join(self.basin, "output", "upper_valley", name)) as f:
            return f.read()

    def test_set_up_runs_every_stage_and_writes_its_outputs(self):
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 0, r)
        stages = ["compiling symbols in control file control.txt",
                  "reading input/grids/subbasins.asc for defaults",
                  "ranking zones from subbasins.asc for defaults",
                  "before reading variable grids0",
                  "check_SOIL_Codes...", "make_Slope_and_Aspect...", "check_ice_firn_grid...",
                  "MakeRegionWeightGrids...", "GetCouplingParameters...",
                  "end of initialization reached...", "reached end of simulation sucessfully",
                  "deleting modules...", "exitcode 0"]
        positions = [r.out.find(s) for s in stages]
        self.assertNotIn(-1, positions, r.out)
        self.assertEqual(positions, sorted(positions), r.out)
        self.assertNotIn("FATAL", r.out)

        # Statistics of the standard grids: one column per subbasin, the area
        # shares of the four subbasins in the third header line, then one row
        # per hourly step of the station data from 1.10.2019 1 h to 3.10.2019
        # 24 h.
        for name, identifier in (("elevation.stat", "elevation"), ("albedo.stat", "albedo")):
            lines = self.out(name).splitlines()
            self.assertEqual(lines[0], 'YY\tMM\tDD\tHH\t"1"\t"2"\t"3"\t"4"\ttot_average')
            self.assertEqual(lines[1], identifier + "_submodel:(default)")
            shares = [float(v) for v in lines[2].split("\t")[4:]]
            self.assertAlmostEqual(sum(shares[:4]), 1.0, places=5)
            self.assertEqual(shares[4], 1.0)
            rows = [line.split("\t") for line in lines[3:]]
            self.assertEqual(len(rows), EXAMPLE_STEPS)
            self.assertEqual([int(v) for v in rows[0][:4]], [2019, 10, 1, 1])
            self.assertEqual([int(v) for v in rows[23][:4]], [2019, 10, 1, 24])
            self.assertEqual([int(v) for v in rows[24][:4]], [2019, 10, 2, 1])
            self.assertEqual([int(v) for v in rows[-1][:4]], [2019, 10, 3, 24])
            if identifier == "elevation":
                self.assertEqual(len({tuple(r[4:]) for r in rows}), 1)  # constant over time
            else:
                # The albedo follows the land use: it changes only at the end
                # of a day while no snow lies (the first day; from the storm
                # of the second day on the snow model sets the albedo of
                # snow-covered cells every step).
                self.assertEqual(len({tuple(r[4:]) for r in rows[0:23]}), 1)

        # Grids with write code 8 are written when they are registered and,
        # as ".filled", by every step; the land use sets the albedo of every
        # basin cell from its class.
        out = os.path.join(self.basin, "output", "upper_valley")
        written = sorted(glob.glob(os.path.join(out, "albedo.asc*")))
        self.assertEqual([os.path.basename(w) for w in written], ["albedo.asc", "albedo.asc.filled"],
                         os.listdir(out))
        for path in written:
            with open(path) as f:
                cells = " ".join(f.read().splitlines()[6:]).split()
            valid = [float(v) for v in cells if v != "-9999"]
            self.assertEqual(len(valid), 818)
            # Land-use albedo, or the snow albedo (at most ALBsnow_max 0.9)
            # where snow lies at the end.
            self.assertTrue(all(0.1 <= v <= 0.9 for v in valid), set(valid))

    def test_land_use_code_missing_from_the_multilayer_table(self):
        control = os.path.join(self.basin, "control.txt")
        with open(control) as f:
            text = f.read()
        self.assertIn("12 glacier {", text)
        text = text.replace("6           # number of multilayer classes",
                            "5           # number of multilayer classes")
        text = text.replace("12 glacier {", "# 12 glacier {")
        with open(control, "w") as f:
            f.write(text)
        r = run("ruvelvzo64", ["control.txt"], self.basin)
        self.assertEqual(r.code, 255, r)  # codes above 255 exit with 255
        self.assertIn("Program aborted with exit code 311", r.out)
        self.assertIn("land use 12 in grid", r.out)
        self.assertIn("is not present in the multilayer-landuse-table", r.out)

    def test_generators_reproduce_the_committed_inputs(self):
        # The observed snow grids of the assimilation variant and the
        # irrigation grid of the irrigation variant lie beside the grids and
        # are made from them.
        for scripts, folder in ((("make_grids.py", "make_assimilation.py", "make_irrigation.py"),
                                 "grids"),
                                (("make_stations.py",), "meteo")):
            shutil.rmtree(os.path.join(self.basin, "input", folder))
            for script in scripts:
                subprocess.run([sys.executable, os.path.join(self.basin, script)], check=True)
            # The settled soil state is the spin-up's (make_state.py).
            names = sorted(set(os.listdir(os.path.join(EXAMPLE, "input", folder))) - set(SETTLED_STATE))
            assert_same_files(self, os.path.join(EXAMPLE, "input", folder),
                              os.path.join(self.basin, "input", folder), names)


VALLEY = os.path.join(SOURCE, "examples", "valley")
# The station variables of the valley: their sections in the control files.
VALLEY_METEO = ("temperature", "precipitation", "air_humidity", "wind_speed", "global_radiation")


class ValleyGenerators(WorkDirTest):
    def test_generators_reproduce_the_committed_inputs_within_the_limits(self):
        # The valley's three scripts write every input file as committed,
        # and no station value of the year lies beyond the limits of results
        # of its section in either control file (a run clips such values
        # with a WARNING: the calm hours of the valley floor once made 22 in
        # the month).
        basin = self.path("valley")
        shutil.copytree(VALLEY, basin, ignore=shutil.ignore_patterns("output", *RUN_LEFTOVERS))
        shutil.rmtree(os.path.join(basin, "input"))
        for script in ("make_grids.py", "make_stations.py", "make_assimilation.py"):
            subprocess.run([sys.executable, os.path.join(basin, script)], check=True,
                           stdout=subprocess.DEVNULL)
        for folder in sorted(os.listdir(os.path.join(VALLEY, "input"))):
            assert_same_files(self, os.path.join(VALLEY, "input", folder),
                              os.path.join(basin, "input", folder),
                              sorted(os.listdir(os.path.join(VALLEY, "input", folder))))
        for control in ("control.txt", "control_topmodel.txt"):
            with open(os.path.join(VALLEY, control)) as f:
                text = f.read()
            for variable in VALLEY_METEO:
                # Lines 2 (the station file), 6 (scaling factor), 14 and 16
                # (lower and upper limit of results) of the section.
                lines = [line.split()[0] for line in
                         text.split("[%s]\n" % variable, 1)[1].splitlines()[:17]]
                self.assertTrue(lines[1].endswith("meteo/%s_$basin//.dat" % variable), lines[1])
                scaling, lower, upper = float(lines[5]), float(lines[13]), float(lines[15])
                with open(os.path.join(VALLEY, "input", "meteo", "%s_valley.dat" % variable)) as f:
                    rows = f.read().splitlines()[5:]
                values = [float(v) * scaling for row in rows for v in row.split()[4:]
                          if float(v) != -9999]
                with self.subTest(control=control, variable=variable):
                    self.assertGreater(len(values), 3 * 366 * 24 - 2)
                    self.assertEqual([v for v in values if not lower <= v <= upper], [],
                                     (lower, upper))


if __name__ == "__main__":
    main()
