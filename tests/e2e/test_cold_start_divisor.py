"""The cold start's divisor "ini_gw_level" of "[unsatzon_model]".

Any divisor up to 1 puts the water table into the bottom layer (all layers
above it unsaturated), however small the divisor: a quotient (n - 1) /
ini_gw_level that no int holds must give the same initial state as a
divisor of 1, not an arbitrary layer count. The groundwater grids written at
the set-up of a one-step cold run are compared.
"""
import os
import re

from ruvel_e2e import WorkDirTest, cold_start, main, run, set_model_time

GRIDS = ("gwlevel.asc", "gwstand.asc")


def with_divisor(value):
    def edit(text):
        text, n = re.subn(r"(?m)^\S+(\s+#\s+ini_gw_level)", value + r"\1", text)
        assert n == 1
        return set_model_time(cold_start(text), (2019, 10, 1, 1), (2019, 10, 1, 2))
    return edit


class ColdStartDivisor(WorkDirTest):
    def test_a_divisor_no_int_quotient_holds_starts_as_a_divisor_of_one(self):
        grids = {}
        for value in ("1", "1e-300"):
            basin = self.example_basin("divisor_" + value.replace("-", "m"), with_divisor(value))
            r = run("ruvelvzo64", ["control.txt"], basin)
            self.assertEqual(r.code, 0, r)
            for name in GRIDS:
                with open(os.path.join(basin, "output", "upper_valley", name)) as f:
                    grids[value, name] = f.read()
        for name in GRIDS:
            self.assertEqual(grids["1e-300", name], grids["1", name], name)


if __name__ == "__main__":
    main()
