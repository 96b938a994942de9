"""Split runs of example variants whose state goes beyond the soil water:
soil temperatures with the layered snow pack, the soil water's tracer
concentration that irrigation draws on, and the lake cells of lake
method 2.

Each case runs the variant whole (1 to 3 October) and as two parts split
at the end of a step. Every run writes the state of every module at its end
as binary doubles (the recipe of the valley's split test: state grids and
stacks, tracer stacks, the daily land-use and phenology grids, the storage
content file); the second part reads it back with every read switch on. The
second part must write the whole run's statistics rows from the split on,
the whole run's end-of-run grids and stacks and the whole run's storage
content file, byte for byte.

The splits fall at night or at the day's end; a split in daylight is
another matter (the day's sunshine sums of the evapotranspiration).
"""
import os
import re
import shutil

from ruvel_e2e import one_output_folder, OUTPUT, WorkDirTest, main, run, set_model_time
from test_valley_warm_start import (CARRIED_STANDARD_GRIDS, READ_SWITCHES, STATE_GRIDS,
                                    carried_standard_grid, storage_sections)
from test_warm_start import constant_land_use

WHOLE = ((2019, 10, 1, 1), (2019, 10, 3, 24))


def pre_spin_up(on):
    """The temperature pre-spin-up of "[SpinUp]" switched on or off."""
    def edit(text):
        text, n = re.subn(r"(?m)^\d( +# doTemperaturePreSpinUp)", r"%d\1" % on, text)
        assert n == 1
        return text
    return edit


# (case, control file, last step of the first part (day, hour), edit of
# every run, edit of the second part alone).
CASES = [
    # The pre-spin-up sets a cold start's soil temperatures from the air
    # temperatures of the run's own period, so the whole run and the first
    # part go without it; the second part has it on and must keep the soil
    # temperatures it read. The layered snow pack's state includes the
    # fluxes between its layers.
    ("cold, night", "control_cold.txt", (2, 21), pre_spin_up(0), pre_spin_up(1)),
    ("cold, day boundary", "control_cold.txt", (2, 24), pre_spin_up(0), pre_spin_up(1)),
    # Irrigation from groundwater takes the soil water's concentration of
    # the step before.
    ("irrigation, night", "control_irrigation.txt", (2, 21), None, None),
    # After a first part of one step the demand irrigation reads the
    # root-zone water content that the set-up computed, not a step.
    ("irrigation, after the first step", "control_irrigation.txt", (1, 1), None, None),
    # The lake cells of method 2 are flat (their radiation) at any start.
    # The land-use parameters are held constant over the year, so that the
    # albedo the set-up computes for the start day equals the running one.
    ("lake method 2, night", "control_lake_method2.txt", (2, 21), constant_land_use, None),
]


def with_state(text, read):
    """Every state written at the end of the run as binary doubles and, with
    read, every read switch on."""
    text = re.sub(r"(?m)^WriteAsciiGrids = 1", "WriteAsciiGrids = 0", text)
    text = re.sub(r"(?m)^WriteDoubleGrids = 0", "WriteDoubleGrids = 1", text)
    text = re.sub(r"(?m)^(\w+ .*statcode = \d+ )gridcode = 0 path = \S+",
                  r"\g<1>gridcode = 3 path = ./", text)
    # The state grids of the variant (not every variant has each of them).
    for name in STATE_GRIDS["control.txt"]:
        text = re.sub(r"(?m)^(%s +#[^\n]*\n)\d+" % re.escape(name), r"\g<1>3", text)
    text, n = re.subn(r"(?m)^(soil_storage\.asc +soil_storage[^\n]*\n)\d+( +# write code)\n\d+",
                      r"\g<1>3\2\n%d" % read, text)
    assert n == 1, "soil_storage"
    for identifier, default in CARRIED_STANDARD_GRIDS:
        text = carried_standard_grid(text, identifier, default, read)
    text = re.sub(r"(?m)^(irrig\.asc +# name of the IRRIG-Grids in\n)\d+", r"\g<1>3", text)
    if read:
        for pattern in READ_SWITCHES:
            text = re.sub(pattern, r"1\1", text)
    return text


def dated_rows(path):
    """The rows of a table by their date (year, month, day, hour)."""
    with open(path, errors="replace") as f:
        rows = {}
        for line in f.read().splitlines():
            fields = line.split()
            if len(fields) > 4 and re.fullmatch(r"\d{4}", fields[0]):
                rows[tuple(int(v) for v in fields[:4])] = line
        return rows


class SplitStates(WorkDirTest):
    def part(self, tag, control, span, read, edits):
        def edit(text):
            text = set_model_time(text, *span)
            for e in edits:
                if e is not None:
                    text = e(text)
            return with_state(text, read)

        basin = self.example_basin(tag)
        path = os.path.join(basin, control)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(one_output_folder(edit(text)))
        return basin

    def run_part(self, basin, control):
        r = run("ruvelvzo64", [control], basin)
        self.assertEqual(r.code, 0, r)
        return os.path.join(basin, OUTPUT)

    def test_second_part_continues_the_whole_run(self):
        for case, control, (day, hour), edit_all, edit_second in CASES:
            with self.subTest(case):
                tag = re.sub(r"\W+", "_", case)
                first_end = (2019, 10, day, hour)
                second_start = (2019, 10, day + 1, 1) if hour == 24 else (2019, 10, day, hour + 1)
                whole = self.part(tag + "_whole", control, WHOLE, 0, [edit_all])
                first = self.part(tag + "_a", control, (WHOLE[0], first_end), 0, [edit_all])
                second = self.part(tag + "_b", control, (second_start, WHOLE[1]), 1,
                                   [edit_all, edit_second])
                out_whole = self.run_part(whole, control)
                out_first = self.run_part(first, control)
                grids = os.path.join(second, "input", "grids")
                for name in os.listdir(out_first):
                    shutil.copy(os.path.join(out_first, name), os.path.join(grids, name))
                out_second = self.run_part(second, control)
                self.compare(out_whole, out_second, second_start)

    def compare(self, out_whole, out_second, start):
        tables = [n for n in sorted(os.listdir(out_whole)) if re.search(r"\.(stat?|txt)$", n)
                  and not n.startswith("storage_")]
        self.assertGreater(len(tables), 20)
        for name in tables:
            whole = dated_rows(os.path.join(out_whole, name))
            expected = {k: v for k, v in whole.items() if k >= start}
            if not expected:
                continue
            second = dated_rows(os.path.join(out_second, name))
            first = next((k for k in sorted(expected) if second.get(k) != expected[k]), None)
            self.assertIsNone(first, (name, first, first and second.get(first),
                                      first and expected[first]))
        # The state at the end: every grid and stack of the second part that
        # the whole run wrote as well (the time-stamped ones and the sums
        # aside), and every section of the storage content file.
        ends = [n for n in sorted(os.listdir(out_second))
                if not re.search(r"\.(stat?|txt|sum|mit|min|max|filled|xml|log)$", n)
                and not re.search(r"\d{10}", n) and not n.startswith("storage_")
                and os.path.exists(os.path.join(out_whole, n))]
        self.assertIn("theta.stack", ends)
        differing = [n for n in ends
                     if open(os.path.join(out_whole, n), "rb").read()
                     != open(os.path.join(out_second, n), "rb").read()]
        self.assertEqual(differing, [])
        storage = "storage_richards.txt_0"
        whole = storage_sections(os.path.join(out_whole, storage))
        second = storage_sections(os.path.join(out_second, storage))
        self.assertEqual(sorted(second), sorted(whole))
        for name in whole:
            self.assertEqual(second[name], whole[name], name)


if __name__ == "__main__":
    main()
