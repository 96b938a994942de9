"""The land-use tables of the example basin in every program, and a broken entry."""
from ruvel_e2e import WorkDirTest, main, run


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


if __name__ == "__main__":
    main()
