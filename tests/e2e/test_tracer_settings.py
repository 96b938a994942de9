"""The tracer settings of the example basin in every program, and broken ones."""
from ruvel_e2e import WorkDirTest, main, run


class TracerSettings(WorkDirTest):
    def test_every_program_reads_the_two_tracers(self):
        for program, processes in (("ruvelvzo64", 1), ("ruvelvco64", 1), ("ruvelmpi64", 2),
                                   ("ruvelmpich64", 3)):
            with self.subTest(program=program):
                r = run(program, ["control.txt"], self.example_basin(program), processes=processes)
                self.assertEqual(r.code, 0, r)
                self.assertNotIn("FATAL", r.out + r.err)
                self.assertIn("reading parameters for tracer 1 ...", r.out)
                self.assertIn("reading parameters for tracer 2 ...", r.out)

    def test_bad_tracer_settings_end_the_run_with_their_code(self):
        cases = (
            ("half_time = 4500 d", "half_time = 0 d", 56,
             "error in half_time for tracer 2: must be greater than 0!"),
            ("Tritium", "chloride_2", 59, "have the same\nfirst 3 chars (lowercase) in its name"),
            ("2           # number of tracers", "10", 58, "not more than 9 tracer species"),
        )
        for old, new, code, message in cases:
            with self.subTest(new=new):
                def edit(text, old=old, new=new):
                    self.assertIn(old, text)
                    return text.replace(old, new)

                for program, processes in (("ruvelvco64", 1), ("ruvelmpi64", 2)):
                    r = run(program, ["control.txt"], self.example_basin(program + str(code), edit),
                            processes=processes)
                    self.assertEqual(r.code, code, r)
                    self.assertIn(message, r.out)

    def test_irrigation_switched_on_needs_its_table(self):
        def edit(text):
            self.assertIn("[irrigation]\n0 ", text)
            return text.replace("[irrigation]\n0 ", "[irrigation]\n1 ")

        r = run("ruvelvzo64", ["control.txt"], self.example_basin("irrigation", edit))
        self.assertEqual(r.code, 17, r)
        self.assertIn("[irrigation_table]", r.out)


if __name__ == "__main__":
    main()
