"""Damaged inputs on the example basin: a warm start never takes a damaged
storage content file, and no count of the control file makes the program
allocate before its entries are read.

Storage files: a short run A of the example writes its storage content
file; run B starts from it (read parameter 1) after the file was damaged in
one way: cut after every line of each section's last record, one line
deleted or doubled per section (the first line after the header, the
middle one, the last one), a count one too high. Every damaged file stops B
with 71; the intact file starts B. The sections: "[routing_model]" and
"[unsatzon_model]" (the Richards program, also with "[snow_model]" of the
dynamic glacier variant and "[SurfaceRoutingModel]" of the surface-routing
variant) and "[routing_model]" and "[soil_model]" of the TOPMODEL program.
Each section also gets numbers a run never writes: a count beyond the int
range, a state value "nan" or "inf"; B ends with 71 naming the file, the
section, the value's place and the value.

Counts: a land-use table of 2e7 classes and a routing header of 55,555,555
time sub-intervals end with their codes in a program whose address space
is capped, so that a count taken for an allocation fails fast. A scenario
row count of "[temperature]" beyond what the rest of the control file can
hold is refused at once, the run staying small.

A river-link grid with a value on every cell leaves the soil model no cell
of its own: the run warns, naming the grid and the share.
"""
import concurrent.futures
import os
import re
import shutil

from ruvel_e2e import (one_output_folder, EXAMPLE, OUTPUT, WorkDirTest, copy_warm_state, diagnostics_text, main,
                       run, run_capped, set_model_time, snow_warm_start_part, warm_start_part)

FIRST = ((2019, 10, 1, 1), (2019, 10, 1, 6))
SECOND = ((2019, 10, 1, 7), (2019, 10, 1, 8))
WORKERS = 2


def richards_part(control, span, read, snow=False):
    def edit(_):
        with open(os.path.join(EXAMPLE, control)) as f:
            text = f.read()
        text = warm_start_part(text, span, read, ())
        return snow_warm_start_part(text, read) if snow else text
    return edit


TOPMODEL_STATE = ["sd.asc", "suz.asc", "sif.asc", "sbia.asc", "nfkia.asc", "ssp.asc"]


def topmodel_part(span, read):
    def edit(text):
        text = set_model_time(text, *span)
        for name in TOPMODEL_STATE:
            # The write code on the line after the grid's name: end of the run.
            text, n = re.subn(r"(?m)^(%s +# [^\n]*\n)\d+" % re.escape(name), r"\g<1>3", text)
            assert n == 1, name
        text, n = re.subn(r"(?m)^0( +# read control parameter for storage grids for \(0 cold)",
                          r"%d\1" % read, text)
        assert n == 1
        return text
    return edit


# Variant: program, control file, control edit of part A / B, storage file,
# the state A leaves for B (the Richards program's with or without the snow
# model's, or a list of grids), the sections whose damage it checks.
VARIANTS = {
    "richards": ("ruvelvzo64", "control.txt", lambda s, r: richards_part("control.txt", s, r),
                  "storage_richards.txt_0", False, ["routing_model", "unsatzon_model"]),
    "glacier": ("ruvelvzo64", "control.txt",
                lambda s, r: richards_part("control_glacier.txt", s, r, snow=True),
                "storage_richards.txt_0", True, ["snow_model"]),
    "surface": ("ruvelvzo64", "control.txt", lambda s, r: richards_part("control_surface.txt", s, r),
                "storage_richards.txt_0", False, ["SurfaceRoutingModel"]),
    "topmodel": ("ruvelvco64", "control_topmodel.txt", topmodel_part, "storage_topmodel.txt_0",
                 TOPMODEL_STATE, ["routing_model", "soil_model"]),
}

# The first line of each section's last record.
LAST_RECORD = {
    "routing_model": r"^\d+ \(routing subbasin with tributaries",
    "unsatzon_model": r"^\d+ \d+ \(zone \d+ and maxzeit\)",
    "SurfaceRoutingModel": r"^\d+ \d+ \(zone \d+ and maxzeit\)",
    "soil_model": r"^\d+ \d+ \(zone \d+ and maxzeit\)",
    "snow_model": r"^\d+\t.*\(TG code and Qice_slr value\)",
}


def damaged_files(text, section):
    """(name, content) of every damaged form of the section of text."""
    lines = text.splitlines(keepends=True)
    head = next(i for i, line in enumerate(lines) if line.startswith("[%s]" % section))
    end = head + 1
    while end < len(lines) and not lines[end].startswith("["):
        end += 1
    assert lines[end - 1] == "\n", section
    last = end - 2  # the section's last line before its empty line
    record = max(i for i in range(head, end) if re.match(LAST_RECORD[section], lines[i]))
    cases = []
    for i in range(record, end - 1):
        cases.append(("cut after line %d" % (i + 1), "".join(lines[:i + 1])))
    for i in sorted({head + 1, (head + 1 + last) // 2, last}):
        cases.append(("line %d deleted" % (i + 1), "".join(lines[:i] + lines[i + 1:])))
        cases.append(("line %d doubled" % (i + 1), "".join(lines[:i + 1] + lines[i:])))
    count = lines[head + 1]
    cases.append(("count of subbasins one too high",
                  "".join(lines[:head + 1] + [re.sub(r"^\d+", lambda m: str(int(m.group()) + 1), count)]
                          + lines[head + 2:])))
    if section == "routing_model":
        i = max(k for k in range(head, end) if "(number of reservoirs)" in lines[k])
        cases.append(("last element's reservoir line deleted", "".join(lines[:i] + lines[i + 1:])))
        cases.append(("last element's reservoir count one too high",
                      "".join(lines[:i] + [re.sub(r"^\d+", lambda m: str(int(m.group()) + 1), lines[i])]
                              + lines[i + 1:])))
        first_state = next(k for k in range(head, end) if "(sub-channel state:" in lines[k])
        cut = lines[first_state][:lines[first_state].index("(sub-channel state:")].rstrip() + "\n"
        cases.append(("first sub-channel line without its comment",
                      "".join(lines[:first_state] + [cut] + lines[first_state + 1:])))
        availability = [k for k in range(head, end) if "(irrigation availability from" in lines[k]]
        cases.append(("availability lines deleted",
                      "".join(l for k, l in enumerate(lines) if k not in availability)))
    return cases


# Numbers a run never writes, per section: (name, the line's pattern, the
# text that replaces the match, the words the FATAL entry must hold). A count
# beyond the int range would wrap into another int ("%d" reads 4294967296
# as 0), a state value that is not finite would flow through every step.
BAD_NUMBERS = {
    "unsatzon_model": [
        ("number of subbasins 4294967300", r"^\d+(?= \(number of subasins\))", "4294967300",
         "holds number of subasins 4294967300, beyond the int range"),
        ("QDd nan", r"^\S+(?= \(QDd\[0\]\[1\]\))", "nan", "holds QDd[0][1] = nan, not a finite number"),
        ("QDd inf", r"^\S+(?= \(QDd\[0\]\[1\]\))", "inf", "holds QDd[0][1] = inf"),
    ],
    "routing_model": [
        ("Qaus nan", r"^\S+(?=\s.*\.Qaus\[)", "nan", "holds Qaus of a sub-channel = nan"),
        ("useRunningAvg 4294967296", r"^\d+(?= \(useRunningAvg)", "4294967296",
         "holds useRunningAvg 4294967296, beyond the int range"),
    ],
    "snow_model": [
        ("number of subbasins 4294967300", r"^\d+(?= \(number of subasins\))", "4294967300",
         "holds number of subasins 4294967300, beyond the int range"),
        ("ice storage inf", r"(?<=^1\t)[^(\t]+(?=\(TG code and Qice_slr value\))", "inf",
         "holds the storage value of subbasin 1 = inf"),
    ],
    "SurfaceRoutingModel": [
        ("number of subbasins 4294967296", r"^\d+(?= \(number of subasins\))", "4294967296",
         "holds number of subbasins 4294967296, beyond the int range"),
        ("QIi nan", r"^\S+(?= \(QIi\[0\]\[1\]\))", "nan", "holds QIi[0][1] = nan"),
    ],
    "soil_model": [
        ("QD nan", r"^\S+(?= \(QD\[1\]\))", "nan", "holds QD[1] = nan, not a finite number"),
    ],
}


def bad_number_files(text, section):
    """(name, content, message) of the section with each of its bad numbers."""
    lines = text.splitlines(keepends=True)
    head = next(i for i, line in enumerate(lines) if line.startswith("[%s]" % section))
    cases = []
    for name, pattern, value, message in BAD_NUMBERS.get(section, []):
        i = head + 1
        while not re.search(pattern, lines[i]):
            i += 1
            assert i < len(lines) and not lines[i].startswith("["), (section, name)
        bad = lines[:i] + [re.sub(pattern, value, lines[i], count=1)] + lines[i + 1:]
        cases.append((name, "".join(bad), message))
    return cases


def logs(basin):
    """The text of the run's log files."""
    text = ""
    for name in sorted(os.listdir(basin)):
        if name.endswith(".log"):
            with open(os.path.join(basin, name), errors="replace") as f:
                text += f.read()
    return text


class DamagedStorageFiles(WorkDirTest):
    def part_a(self, variant):
        program, control, edit, storage, snow, _ = VARIANTS[variant]
        a = self.example_basin("a_" + variant)
        self.write_control(a, control, edit(FIRST, 0))
        r = run(program, [control], a)
        self.assertEqual(r.code, 0, r)
        with open(os.path.join(a, OUTPUT, storage)) as f:
            return a, f.read()

    def write_control(self, basin, control, edit):
        path = os.path.join(basin, control)
        with open(os.path.join(EXAMPLE, control)) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(one_output_folder(edit(text)))

    def part_b(self, variant, a, name, content):
        program, control, edit, storage, snow, _ = VARIANTS[variant]
        b = self.example_basin("b_%s_%s" % (variant, re.sub(r"\W+", "_", name)))
        self.write_control(b, control, edit(SECOND, 1))
        grids = os.path.join(b, "input", "grids")
        if isinstance(snow, list):
            for grid in snow:
                shutil.copy(os.path.join(a, OUTPUT, grid), os.path.join(grids, grid))
        else:
            copy_warm_state(a, b, snow=snow)
        with open(os.path.join(grids, storage), "w") as f:
            f.write(content)
        r = run(program, [control], b)
        r.out += logs(b) + diagnostics_text(b)
        return r

    def test_every_damaged_section_stops_the_warm_start(self):
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            written = dict(zip(VARIANTS, pool.map(self.part_a, VARIANTS)))
            jobs = []
            for variant, (a, text) in written.items():
                jobs.append((variant, "intact", text, None))
                for section in VARIANTS[variant][5]:
                    self.assertIn("[%s]\n" % section, text, variant)
                    for name, content in damaged_files(text, section):
                        jobs.append((variant, "%s: %s" % (section, name), content, None))
                    for name, content, message in bad_number_files(text, section):
                        jobs.append((variant, "%s: %s" % (section, name), content, message))
            results = pool.map(lambda job: self.part_b(job[0], written[job[0]][0], job[1], job[2]),
                               jobs)
            for (variant, name, _, message), r in zip(jobs, results):
                with self.subTest(variant=variant, case=name):
                    self.assertEqual(r.code, 0 if name == "intact" else 71, r)
                    if message is not None:
                        self.assertIn(message, r.out)
                        self.assertIn(VARIANTS[variant][3], r.out)


class UnboundedCounts(WorkDirTest):
    def run_capped(self, name, edit):
        """Runs the serial program on a copy of the example edited by edit, in
        a capped address space. Returns the exit status, the console and log
        text, and the run's peak resident size in bytes."""
        basin = self.example_basin(re.sub(r"\W+", "_", name), edit)
        code, out, peak = run_capped("ruvelvzo64", ["control.txt"], basin)
        return code, out + logs(basin), peak

    def test_counts_are_bounded_before_anything_is_allocated(self):
        cases = [
            ("land-use classes", r"(\[landuse_table\]\n)4 ", r"\g<1>20000000 ", 29, "landuse"),
            ("multilayer classes", r"(\[multilayer_landuse\]\n)6 ", r"\g<1>1000000000 ", 112,
             "parameter Landuse_Layers not found"),
            ("routing sub-intervals", r"(?m)^1 2000 50 4 ", "1 2000 50 55555555 ", 17,
             "too many time sub-intervals in routing_model: 55555555"),
        ]
        for name, pattern, replacement, code, message in cases:
            with self.subTest(name):
                def edit(text):
                    text, n = re.subn(pattern, replacement, text, count=1)
                    self.assertEqual(n, 1)
                    return text
                got, out, _ = self.run_capped(name, edit)
                self.assertEqual(got, code, out[-3000:])
                self.assertIn(message, out)

    def test_a_scenario_count_is_refused_before_the_scenario_table_is_sized(self):
        # Scenarios switched on in "[temperature]" with a row count and no
        # row: the count is refused at once, naming it, and the run stays far
        # below the gigabytes a table of that many rows takes (2.5 GB for
        # the smallest count).
        for count in (20000000, 100000000, 2000000000):
            with self.subTest(count=count):
                def edit(text):
                    text, n = re.subn(r"(?m)^0( +# no scenarios)$",
                                      "1 # scenarios on\n1 # scenario method\n%d # rows" % count,
                                      text)
                    self.assertEqual(n, 1)
                    return text
                got, out, peak = self.run_capped("scenario rows %d" % count, edit)
                self.assertEqual(got, 17, out[-3000:])
                self.assertIn("FATAL: error in control file, SzenNum in temperature (%d) is more "
                              "scenario rows than the rest of the control file can hold" % count,
                              out)
                self.assertLess(peak, 300 << 20, "peak resident size")


class RiverLinksEverywhere(WorkDirTest):
    def test_a_river_link_grid_covering_the_basin_is_named_in_a_warning(self):
        def edit(text):
            return set_model_time(text, (2019, 10, 1, 1), (2019, 10, 1, 2))
        basin = self.example_basin("links", edit)
        path = os.path.join(basin, "input", "grids", "river_links.asc")
        # A value on every cell of the basin (the zone grid's cells).
        with open(os.path.join(basin, "input", "grids", "subbasins.asc")) as f:
            lines = f.read().splitlines()
        lines[6:] = [" ".join("1" if z != "-9999" else "-9999" for z in line.split())
                     for line in lines[6:]]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"the river-link grid \S*river_links\.asc marks (\d+) of the "
                                r"basin's \1 cells \(100 %\)")
        with open(os.path.join(basin, "Ruvel_Diag.xml"), errors="replace") as f:
            self.assertRegex(f.read(), r'level="2" description= "the river-link grid ')
        # The example's own grid marks a few cells only: no warning.
        plain = self.example_basin("plain", edit)
        r = run("ruvelvzo64", ["control.txt"], plain)
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("the river-link grid", r.out + r.err)


if __name__ == "__main__":
    main()
