"""The land-use tables of the example basin in every program, a broken entry,
and entries written differently that mean the same."""
import concurrent.futures
import os

from ruvel_e2e import WorkDirTest, main, replace_once, run
from test_process_independence import output_files

FOREST_DAYS = "JulDays = 1, 90, -1, 40, 280, 366;"
GRASS_TILLAGE = "SoilTillage = 120 265;"


class LanduseTables(WorkDirTest):
    def test_every_program_reads_the_example_tables(self):
        # The TOPMODEL program reads the positional entry without RootDist
        # and HReduDry; the others with them.
        for program, processes in (("ruvelvzo64", 1), ("ruvelvco64", 1), ("ruvelmpi64", 2),
                                   ("ruvelmpich64", 2)):
            r = run(program, ["control.txt"], self.example_basin(program), processes=processes)
            self.assertEqual(r.code, 0, r)
            self.assertNotIn("FATAL", r.out + r.err)

    def test_broken_entry_ends_the_run_with_code_29(self):
        def broken(text):
            self.assertIn("HReduDry = 4.0;", text)
            return text.replace("HReduDry = 4.0;", "HReduDry 4.0;")

        r = run("ruvelvzo64", ["control.txt"], self.example_basin("broken", broken))
        self.assertEqual(r.code, 29, r)
        self.assertIn("landuse table code 2: key \"HReduDry\" has no \"=\"", r.out)
        self.assertIn("landuse table code 2: some values could not be read", r.out)

    def test_entries_that_mean_the_same_give_the_same_outputs(self):
        # Any negative start mark is the forest's phenological start, as -1
        # is: the courses that put the cell's start in its place give the
        # same. (Only the n-factor course takes the mark's own value; the
        # forest has no n-factor values, so it does not matter here.) Tillage
        # values that all lie below -9997 mean no tillage, as a single one
        # does. Each pair must give the same outputs byte for byte.
        controls = {
            "start mark -1": replace_once(FOREST_DAYS, FOREST_DAYS),
            "start mark -9999": replace_once(FOREST_DAYS, "JulDays = 1, 90, -9999, 40, 280, 366;"),
            "start mark -367": replace_once(FOREST_DAYS, "JulDays = 1, 90, -367, 40, 280, 366;"),
            "no tillage": replace_once(GRASS_TILLAGE, "SoilTillage = -9999;"),
            "no tillage twice": replace_once(GRASS_TILLAGE, "SoilTillage = -9999 -9999;"),
        }
        pairs = [("start mark -1", "start mark -9999"), ("start mark -1", "start mark -367"),
                 ("no tillage", "no tillage twice")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(controls)) as pool:
            jobs = {}
            for k, (name, edit) in enumerate(controls.items()):
                basin = self.example_basin("run%d" % k, edit)
                jobs[name] = (basin, pool.submit(run, "ruvelvzo64", ["control.txt"], basin))
            runs = {name: (basin, job.result()) for name, (basin, job) in jobs.items()}
        for name, (_, result) in runs.items():
            self.assertEqual(result.code, 0, "%s\n%s" % (name, result))

        def compared(basin):
            # The copy of the control text is what differs.
            return [rel for rel in output_files(basin) if not rel.endswith(".intern")]

        for first, second in pairs:
            with self.subTest(first=first, second=second):
                a, b = runs[first][0], runs[second][0]
                names = compared(a)
                self.assertGreater(len(names), 5, names)
                self.assertEqual(compared(b), names)
                differing = []
                for rel in names:
                    with open(os.path.join(a, rel), "rb") as fa, open(os.path.join(b, rel), "rb") as fb:
                        if fa.read() != fb.read():
                            differing.append(rel)
                self.assertEqual(differing, [])

if __name__ == "__main__":
    main()
