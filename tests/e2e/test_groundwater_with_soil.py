"""The groundwater example coupled with the stepping soil model.

control_groundwater.txt with the soil model switched on: the groundwater
level, recharge and baseflow grids come from the soil model instead of
standard grids, and the driver hands the soil model's runoff arrays and
river exchange records to the groundwater model. The shared-memory program
on one thread is the reference; both MPI programs on three processes write
the same groundwater files and the same total runoff table byte for byte.
"""
import os
import re

import test_groundwater_example as example
import test_soil_setup as soil
from ruvel_e2e import main, run

STAND_INS = ("gwdist.asc", "gwrech.asc", "baseflow.asc")
FILES = [name for name in example.GROUNDWATER_FILES if name != "baseflow.asc"] + ["qg.stat"]


def couple_with_soil(text):
    removed = 0
    for name in STAND_INS:
        text, n = re.subn(r"^%s\s.*\n" % re.escape(name), "", text, flags=re.M)
        removed += n
    assert removed == len(STAND_INS), "stand-in grids not found"
    text = re.sub(r"\[standard_grids\]\n(\d+)\n",
                  lambda m: "[standard_grids]\n%d\n" % (int(m.group(1)) - removed), text, count=1)
    return soil.soil_on(text)


class GroundwaterWithSoil(example.GroundwaterRuns):
    def prepare_coupled(self, name):
        basin = self.prepare(name)
        control = os.path.join(basin, example.CONTROL)
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(couple_with_soil(text))
        return basin

    def test_coupled_run_does_not_depend_on_processes(self):
        os.environ["OMP_WAIT_POLICY"] = "passive"
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.prepare_coupled("reference-with-soil")
        ref = run("ruvelvzo64", [example.CONTROL], reference)
        self.assertEqual(ref.code, 0, ref)
        for name in FILES:
            self.assertNotEqual(self.read_output(reference, name), b"", name)
        for program in ("ruvelmpi64", "ruvelmpich64"):
            with self.subTest(program=program):
                basin = self.prepare_coupled("%s-with-soil" % program)
                result = run(program, [example.CONTROL], basin, processes=3)
                self.assertEqual(result.code, 0, result)
                differing = [name for name in FILES
                             if self.read_output(basin, name) != self.read_output(reference, name)]
                self.assertEqual(differing, [], program)


if __name__ == "__main__":
    main()
