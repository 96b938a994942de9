"""The soil table of the example basin in every program: the soil-type grid
rewritten to table positions (the same for 1 to 4 processes), the TOPMODEL
soil grids, and a soil code missing from the table."""
import os
import re
import shutil

from ruvel_e2e import copy_example, RUN_LEFTOVERS, MPI_RUNS, SOURCE, WorkDirTest, add_standard_grids, main, run

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
OUT = os.path.join("output", "upper_valley")
SOIL_LINE = "soil.asc         soil_types   1\n"


def grid_values(path):
    """Header (dict) and rows of an ASCII grid."""
    with open(path) as f:
        lines = f.read().split("\n")
    header = {}
    rows = []
    for line in lines:
        words = line.split()
        if not words:
            continue
        if len(words) == 2 and words[0][0].isalpha():
            header[words[0].lower()] = float(words[1])
        else:
            rows.append([float(w) for w in words])
    return header, rows


def soil_table(control):
    """code -> {key: value} of the scalars FCap, mSB and ksat_topmodel."""
    section = control.split("[soil_table]", 1)[1].split("\n\n", 1)[0]
    entries = {}
    for m in re.finditer(r"^(\d+) \S+ \{(.*?)\}", section, re.S | re.M):
        keys = dict(re.findall(r"(\w+) = ([^;]+);", m.group(2)))
        entries[int(m.group(1))] = {k: float(keys[k]) for k in ("FCap", "mSB", "ksat_topmodel")}
    return entries


class SoilTables(WorkDirTest):
    def basin(self, name, edit=None):
        path = self.path(name)
        copy_example(path)
        os.makedirs(os.path.join(path, OUT), exist_ok=True)
        control = os.path.join(path, "control.txt")
        with open(control) as f:
            text = f.read()
        if edit is not None:
            text = edit(text)
            with open(control, "w") as f:
                f.write(text)
        return path, text

    def test_every_program_rewrites_the_soil_grid(self):
        # Types 1 and 2 swap places in the table, so positions differ from
        # codes; the checked grid is written at the end of the run.
        def swapped(text):
            self.assertIn(SOIL_LINE, text)
            head, rest = text.split("[soil_table]\n", 1)
            lines = rest.split("\n")
            first = [i for i, l in enumerate(lines) if l.startswith("1 alluvial_loam")][0]
            second = [i for i, l in enumerate(lines) if l.startswith("2 brown_earth")][0]
            block1 = lines[first:second]
            end2 = second + len(block1)
            lines[first:end2] = lines[second:end2] + block1
            text = head + "[soil_table]\n" + "\n".join(lines)
            return text.replace(SOIL_LINE, "soil.asc soil_types fillcode = 1 writecode = 3 "
                                           "outname = soil_positions.asc\n")

        outputs = {}
        runs = [("ruvelvzo64", 1)] + MPI_RUNS
        for program, processes in runs:
            path, _ = self.basin("%s_%d" % (program, processes), swapped)
            r = run(program, ["control.txt"], path, processes=processes)
            self.assertEqual(r.code, 0, r)
            self.assertIn("2.:replacing soil type codes soil.asc", r.out)
            self.assertIn("2 replaced by 1 ...", r.out)
            with open(os.path.join(path, OUT, "soil_positions.asc"), "rb") as f:
                outputs[(program, processes)] = f.read()
        reference = outputs[("ruvelvzo64", 1)]
        for key, data in outputs.items():
            self.assertEqual(data, reference, key)

        _, codes = grid_values(os.path.join(EXAMPLE, "input", "grids", "soil.asc"))
        _, positions = grid_values(os.path.join(self.path("ruvelvzo64_1"), OUT, "soil_positions.asc"))
        position_of = {1: 2, 2: 1, 3: 3, 4: 4}
        seen = set()
        for code_row, position_row in zip(codes, positions):
            for code, position in zip(code_row, position_row):
                if position != -9999:
                    self.assertEqual(position, position_of[int(code)])
                    seen.add(int(code))
        self.assertEqual(seen, {1, 2, 3, 4})

    def test_topmodel_writes_the_soil_parameter_grids(self):
        def with_roots(text):
            # Without a land-use grid the roots come from a grid of 0.4 m (else
            # the run has no root zone and the soil moisture grid is 0).
            if re.search(r"^landuse\.asc", text, re.M):
                return text
            return add_standard_grids(text, "subbasins.asc root_depth1 readcode = 0 "
                                            "defaultValue = 0.4 fillcode = 0\n")

        path, control = self.basin("vco", with_roots)
        r = run("ruvelvco64", ["control.txt"], path)
        self.assertEqual(r.code, 0, r)
        table = soil_table(control)
        self.assertEqual(sorted(table), [1, 2, 3, 4])
        _, codes = grid_values(os.path.join(path, "input", "grids", "soil.asc"))
        _, fk = grid_values(os.path.join(path, OUT, "soil.intern.fk"))
        _, k = grid_values(os.path.join(path, OUT, "soil.intern.k"))
        _, na = grid_values(os.path.join(path, OUT, "soil.intern.na"))
        cells = 0
        for r_codes, r_fk, r_k, r_na in zip(codes, fk, k, na):
            for code, v_fk, v_k, v_na in zip(r_codes, r_fk, r_k, r_na):
                if v_k == -9999:
                    continue
                cells += 1
                soil = table[int(code)]
                self.assertAlmostEqual(v_k, soil["ksat_topmodel"], delta=1e-6 * v_k)
                self.assertAlmostEqual(v_na, soil["mSB"] / 100, places=5)
                # FCap x root depth (m) x 10: roots of 1 cm to 5 m.
                root_depth = v_fk / (soil["FCap"] * 10)
                self.assertGreaterEqual(root_depth, 0.0099)
                self.assertLessEqual(root_depth, 5)
        self.assertGreater(cells, 100)

    def test_a_soil_code_missing_from_the_table_is_fatal(self):
        def three_types(text):
            head, rest = text.split("[soil_table]\n4 ", 1)
            return head + "[soil_table]\n3 " + rest

        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 3), ("ruvelmpich64", 3)):
            path, _ = self.basin("%s_%d" % (program, processes), three_types)
            r = run(program, ["control.txt"], path, processes=processes, timeout=120)
            self.assertEqual(r.code, 32, r)
            self.assertIn("soil type 4 in grid soil.asc (soil_types)", r.out)
            self.assertIn("is not present in the control file", r.out)


if __name__ == "__main__":
    main()
