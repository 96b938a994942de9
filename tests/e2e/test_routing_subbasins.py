"""Channel routing works on the soil model's subbasins, not on the zones of
the statistics.

The example variant control_elevation_bands.txt keeps the subbasins 1 to 4
in "zonegrid_soilmodel" and gives the statistics six elevation bands (codes
1 to 6, which include the subbasin codes). The routing must route the four
subbasins with their areas: its routed-discharge table equals that of the
example, while the other statistics tables have one column per band. The
variant runs in all four programs, and the MPI programs on 1 to 3 processes
write the same files as the shared-memory program.

A full run whose soil model is switched off has no runoff to route and ends
with 43 instead of routing zeros.
"""
import concurrent.futures
import os
import re
import shutil

import test_process_independence as independence
from ruvel_e2e import one_output_folder, copy_example, EXAMPLE, EXAMPLE_STEPS, WorkDirTest, main, run

OUTPUT = os.path.join("output", "upper_valley")
BANDS = "control_elevation_bands.txt"
# Both MPI programs on every process count up to 3.
MPI_CONFIGURATIONS = [(p, n) for p in ("ruvelmpi64", "ruvelmpich64") for n in (1, 2, 3)]


def table_columns(path):
    """The zone codes in the first header line of a statistics table."""
    with open(path) as f:
        return [c.strip('"') for c in f.readline().split()[4:]]


def uniform_rain_pause(text):
    """control.txt with the band variant's rain pause of the silting-up
    model (one day everywhere; that list is per zone of the zone grid)."""
    text, n = re.subn(r"(?m)^1 2 4( +# subbasin codes.*)\n0\.5 1 2 ", r"1 4\1\n1 1 ", text)
    assert n == 1, "no rain pause list"
    return text


def with_band_zones(text):
    """A control text with the elevation bands as the zone grid."""
    text, n = re.subn(r"(?m)^\[zone_grid\]\n\S+", "[zone_grid]\nelevation_bands.asc", text)
    assert n == 1, "no zone grid"
    return text


class RoutingSubbasins(WorkDirTest):
    def basin(self, name, control, edit=None):
        """A copy of the example with equal speed weights; returns its path."""
        path = self.path(name)
        copy_example(path, ignore=("output",))
        with open(os.path.join(path, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        if edit is not None:
            file = os.path.join(path, control)
            with open(file) as f:
                text = f.read()
            with open(file, "w") as f:
                f.write(one_output_folder(edit(text)))
        return path

    def read_output(self, basin, name):
        with open(os.path.join(basin, OUTPUT, name), "rb") as f:
            return f.read()

    def test_elevation_bands_route_the_subbasins_in_every_program(self):
        # The band variant and the example with subbasin zones, in the
        # Richards and the TOPMODEL program.
        runs = {
            "bands-vzo": ("ruvelvzo64", self.basin("bands-vzo", BANDS), BANDS),
            "plain-vzo": ("ruvelvzo64", self.basin("plain-vzo", "control.txt", uniform_rain_pause),
                          "control.txt"),
            "bands-vco": ("ruvelvco64", self.basin("bands-vco", "control_topmodel.txt",
                                                   with_band_zones), "control_topmodel.txt"),
            "plain-vco": ("ruvelvco64", self.basin("plain-vco", "control_topmodel.txt"),
                          "control_topmodel.txt"),
        }
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
            jobs = {k: pool.submit(run, p, [c], b) for k, (p, b, c) in runs.items()}
            results = {k: job.result() for k, job in jobs.items()}
        for key, result in results.items():
            self.assertEqual(result.code, 0, "%s\n%s" % (key, result))
        for program in ("vzo", "vco"):
            bands = runs["bands-" + program][1]
            plain = runs["plain-" + program][1]
            with self.subTest(program=program):
                # Four subbasins routed as in the example, whatever the zones.
                self.assertEqual(table_columns(os.path.join(bands, OUTPUT, "Qrouted.stat")),
                                 ["1", "2", "3", "4"])
                self.assertEqual(self.read_output(bands, "Qrouted.stat"),
                                 self.read_output(plain, "Qrouted.stat"))
                # The other statistics follow the six bands.
                self.assertEqual(table_columns(os.path.join(bands, OUTPUT, "elevation.stat")),
                                 ["1", "2", "3", "4", "5", "6", "tot_average"])
        # The reservoir of subbasin 2 keeps its balance.
        self.assertEqual(self.read_output(runs["bands-vzo"][1], "reservoir_1.txt"),
                         self.read_output(runs["plain-vzo"][1], "reservoir_1.txt"))

    def test_elevation_bands_give_the_same_files_on_one_to_three_processes(self):
        reference = self.basin("ref", BANDS)
        basins = {c: self.basin("%s-%d" % c, BANDS) for c in MPI_CONFIGURATIONS}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(basins) + 1) as pool:
            ref_job = pool.submit(run, "ruvelvzo64", [BANDS], reference)
            jobs = {c: pool.submit(run, c[0], [BANDS], b, processes=c[1])
                    for c, b in basins.items()}
            ref = ref_job.result()
            results = {c: job.result() for c, job in jobs.items()}
        self.assertEqual(ref.code, 0, ref)
        names = [n.replace("control.txt.intern", BANDS + ".intern")
                 for n in independence.output_files(reference)]
        self.assertIn(os.path.join(OUTPUT, "Qrouted.stat"), names)
        with open(os.path.join(reference, OUTPUT, "Qrouted.stat")) as f:
            self.assertEqual(len([l for l in f if l[:1].isdigit()]), EXAMPLE_STEPS)
        for (program, n), basin in sorted(basins.items()):
            label = "%s with %d process(es)" % (program, n)
            with self.subTest(run=label):
                self.assertEqual(results[(program, n)].code, 0, "%s\n%s" % (label, results[(program, n)]))
                differing = []
                for name in names:
                    with open(os.path.join(reference, name), "rb") as a, \
                            open(os.path.join(basin, name), "rb") as b:
                        if a.read() != b.read():
                            differing.append(name)
                self.assertEqual(differing, [], label)

    def test_full_run_without_the_soil_model_has_nothing_to_route(self):
        def soil_off(text):
            text, n = re.subn(r"(\[unsatzon_model\]\n)1 ", r"\g<1>0 ", text)
            assert n == 1
            return text

        basin = self.basin("soil-off", "control.txt", soil_off)
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 43, r)
        self.assertIn("No valid discharges for discharge routing!", r.out)
        self.assertIn("Program aborted with exit code 43", r.out)
        with open(os.path.join(basin, "Ruvel_Diag.xml")) as f:
            self.assertIn("No valid discharges for discharge routing!", f.read())


if __name__ == "__main__":
    main()
