"""The tracer settings of the example basin in every program, and broken ones."""
import os
import shutil

from ruvel_e2e import SOURCE, WorkDirTest, main, run

EXAMPLE = os.path.join(SOURCE, "examples", "basic")


class TracerSettings(WorkDirTest):
    def basin(self, name, edit=None):
        path = self.path(name)
        shutil.copytree(EXAMPLE, path, ignore=shutil.ignore_patterns("output"))
        os.makedirs(os.path.join(path, "output", "upper_valley"))
        if edit is not None:
            control = os.path.join(path, "control.txt")
            with open(control) as f:
                text = f.read()
            with open(control, "w") as f:
                f.write(edit(text))
        return path

    def test_every_program_reads_the_two_tracers(self):
        for program, processes in (("ruvelvzo64", 1), ("ruvelvco64", 1), ("ruvelmpi64", 2),
                                   ("ruvelmpich64", 3)):
            with self.subTest(program=program):
                r = run(program, ["control.txt"], self.basin(program), processes=processes)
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
                    r = run(program, ["control.txt"], self.basin(program + str(code), edit),
                            processes=processes)
                    self.assertEqual(r.code, code, r)
                    self.assertIn(message, r.out)

    def test_irrigation_switched_on_needs_its_table(self):
        def edit(text):
            self.assertIn("[irrigation]\n0 ", text)
            return text.replace("[irrigation]\n0 ", "[irrigation]\n1 ")

        r = run("ruvelvzo64", ["control.txt"], self.basin("irrigation", edit))
        self.assertEqual(r.code, 17, r)
        self.assertIn("[irrigation_table]", r.out)


if __name__ == "__main__":
    main()
