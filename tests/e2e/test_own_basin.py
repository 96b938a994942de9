"""The README's "Setting up a basin" followed as a user would, on a copy of
the basic example.

A new subbasin 5 is cut out of the upper part of subbasin 2 and entered in
every place that the README's "Adding a subbasin" table names; the places
are read from that table, so that a place added to or dropped from the README
without the same change here fails the test. With every place entered the
outlet carries the same water over the run as the unsplit basin, once the
water is booked that the new channel delays: from the end of the first
step (the routing's set-up fills the channels with the first step's runoff,
water no input gave) to the end of the run, the outlet's volume plus the
change of what the channels of subbasin 2 (the new one among them) and its
reservoir hold, both read from the routing section of the storage content
file (full precision), by a run over the first step alone and by the whole
run. Without the routing line the new subbasin's runoff stays at its own
outlet and the outlet falls short.

The station-file example of the README must be the first lines of the
example's precipitation file.
"""
import math
import os
import re
import shutil
import unittest

from ruvel_e2e import EXAMPLE, SOURCE, WorkDirTest, main, run, set_model_time
from test_valley_routing import parse_routing_section

README = os.path.join(SOURCE, "README.md")
NODATA = "-9999"
NEW = 5
SPLIT_FROM = 2
# Subbasin 5 is the part of subbasin 2 in grid rows 1 to 11 (row 1 the
# northern edge). make_grids.py puts the outlet of subbasin 2 at row 24 and
# lets runoff flow along the valley line at 1 m/s.
NEW_LAST_ROW = 11
OLD_OUTLET_ROW = 24
CHANNEL_SPEED = 1.0
CELL = 100.0
STEP_SECONDS = 3600.0
OUTPUT = os.path.join("output", "upper_valley")
STORAGE = "storage_richards.txt_0"
FIRST_STEP = (2019, 10, 1, 1)


def readme_text():
    with open(README) as f:
        return f.read()


def paragraph_table(text, title):
    """The rows (lists of cell texts) of the first table after the bold
    paragraph title, without its header and rule rows."""
    start = text.index("**%s**" % title)
    rows = []
    for line in text[start:].splitlines()[1:]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[2:]


def checklist_places():
    """The places of the README's "Adding a subbasin" table, as written in
    its first column (the text inside the backticks)."""
    places = []
    for row in paragraph_table(readme_text(), "Adding a subbasin."):
        m = re.fullmatch(r"`([^`]+)`", row[0])
        if m is None:
            raise AssertionError("place without backticks: %r" % row[0])
        places.append(m.group(1))
    return places


# --- Grids -----------------------------------------------------------------

def read_grid(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:6], [line.split() for line in lines[6:] if line.strip()]


def write_grid(path, header, rows):
    with open(path, "w") as f:
        f.write("\n".join(header + [" ".join(row) for row in rows]) + "\n")


def new_cells(basin):
    """(row, column) from 0 of the cells that subbasin 5 takes."""
    _, rows = read_grid(os.path.join(basin, "input", "grids", "subbasins.asc"))
    return [(r, c) for r, row in enumerate(rows) for c, v in enumerate(row)
            if r < NEW_LAST_ROW and v == str(SPLIT_FROM)]


def relabel(basin, name, old):
    path = os.path.join(basin, "input", "grids", name)
    header, rows = read_grid(path)
    cells = new_cells(basin)
    for r, c in cells:
        if rows[r][c] == str(old):
            rows[r][c] = str(NEW)
    return path, header, rows


def enter_subbasins_grid(basin, text):
    path, header, rows = relabel(basin, "subbasins.asc", SPLIT_FROM)
    write_grid(path, header, rows)
    return text


def enter_river_links(basin, text):
    # Every cell of the new subbasin is relabelled first, so that new_cells
    # still reads the unsplit subbasin grid.
    path, header, rows = relabel(basin, "river_links.asc", SPLIT_FROM)
    write_grid(path, header, rows)
    return text


def enter_flow_times(basin, text):
    # From the new outlet (below row 11) on, the water now runs in the
    # channel of the routing: the travel time to the old outlet drops out.
    path = os.path.join(basin, "input", "grids", "flow_times.asc")
    header, rows = read_grid(path)
    saved = (OLD_OUTLET_ROW - NEW_LAST_ROW) * CELL / CHANNEL_SPEED
    for r, c in new_cells(basin):
        seconds = float(rows[r][c]) - saved
        assert seconds >= 0, (r, c, rows[r][c])
        rows[r][c] = "%d" % round(seconds)
    write_grid(path, header, rows)
    return text


def section_span(text, name):
    start = text.index("[%s]\n" % name)
    end = text.find("\n[", start + 1)
    return start, len(text) if end < 0 else end + 1


def extend_code_list(text, section, value_lines):
    """Appends code 5 to the code list of a section and to each of the
    value_lines lines below it the value that subbasin 2 had (that of the
    largest listed code not above 2)."""
    start, end = section_span(text, section)
    lines = text[start:end].split("\n")
    for i, line in enumerate(lines):
        words = line.split("#")[0].split()
        if len(words) >= 2 and all(w.isdigit() for w in words) and int(words[0]) == 1:
            codes = [int(w) for w in words]
            break
    else:
        raise AssertionError("no code list in [%s]" % section)
    assert codes == sorted(codes) and codes[-1] < NEW, codes
    source = max(k for k, code in enumerate(codes) if code <= SPLIT_FROM)
    lines[i] = " ".join(str(c) for c in codes + [NEW]) + "   " + line.partition("#")[1] + \
        line.partition("#")[2]
    for j in range(i + 1, i + 1 + value_lines):
        body, hash_, comment = lines[j].partition("#")
        values = body.split()
        assert len(values) == len(codes), (section, lines[j])
        lines[j] = " ".join(values + [values[source]]) + "   " + hash_ + comment
    return text[:start] + "\n".join(lines) + text[end:]


def enter_unsatzon_model(basin, text):
    # kelsqd, kelsqi, channel network density, kelsqlat, baseflow
    # reduction, snow runoff fraction.
    return extend_code_list(text, "unsatzon_model", 6)


def enter_silting_up(basin, text):
    return extend_code_list(text, "SiltingUpModel", 1)


def new_area_km2(basin):
    return len(new_cells(basin)) * CELL * CELL / 1e6


def enter_routing(basin, text):
    length = (OLD_OUTLET_ROW - NEW_LAST_ROW) * CELL
    line = ("OL %d upper_head (kh = 1.0, kv = 2.0, Bm = 2, Bv = 20, Tm = 0.5, Ms = 25, Mv = 15, "
            "I = 0.05, L = %d, AE = %.2f)\n" % (NEW, length, new_area_km2(basin)))
    patched, n = re.subn(r"(\nTG %d [^\n]*\n)" % SPLIT_FROM, lambda m: m.group(1) + line, text,
                         count=1)
    assert n == 1, "no TG line of subbasin %d" % SPLIT_FROM
    return patched


def enter_output_list(basin, text):
    start, end = section_span(text, "output_list")
    lines = text[start:end].rstrip("\n").split("\n")
    count = int(lines[1].split()[0])
    codes = [int(line.split()[0]) for line in lines[2:2 + count]]
    assert codes == sorted(codes) and codes[-1] < NEW, codes
    lines[1] = "%d" % (count + 1)
    lines.insert(2 + count, "%d" % NEW)
    return text[:start] + "\n".join(lines) + "\n" + text[end:]


def not_in_this_program(basin, text):
    # The TOPMODEL section: control.txt runs the Richards programs.
    assert "[soil_model]" not in text
    return text


# Each place of the README's table and how this test enters subbasin 5 there.
PLACES = {
    "subbasins.asc": enter_subbasins_grid,
    "river_links.asc": enter_river_links,
    "flow_times.asc": enter_flow_times,
    "[unsatzon_model]": enter_unsatzon_model,
    "[SiltingUpModel]": enter_silting_up,
    "[routing_model]": enter_routing,
    "[output_list]": enter_output_list,
    "[soil_model]": not_in_this_program,
}
# The grids are relabelled after the edits that read the unsplit grid.
GRIDS_LAST = ("flow_times.asc", "river_links.asc", "subbasins.asc")


def subbasin_water(basin, output, tg):
    """Water (m3) that the single tributaries ("OL") of routing subbasin tg
    and its reservoirs hold by the storage content file in output. A
    sub-channel holds the values waiting in its translation queue (from
    the step's outflow positions to its last write position) and its
    balance store, in mm per step over its start node's area per
    sub-interval, and in its two linear storages the previous outflows y,
    y_f of them from the flood plains, (y - y_f) e_m/(1 - e_m) +
    y_f e_f/(1 - e_f), e = exp(-1/k) of the storage constants kh, kv (h, one
    step). The start node of a tributary here is its own subbasin."""
    with open(os.path.join(output, STORAGE)) as f:
        lines = f.read().splitlines()
    start = lines.index("[routing_model]")
    own, keep = ["[routing_model]"], False
    for line in lines[start + 1:]:
        if line.startswith("["):
            break
        head = re.match(r"(\d+) \(routing subbasin with tributaries", line)
        if head:
            keep = int(head.group(1)) == tg
        elif "(sub-channel state:" in line:
            if int(line.split()[0]) == tg:
                own.append(line)
            continue
        elif "(irrigation availability" in line:
            keep = False
        if keep:
            own.append(line)
    section = parse_routing_section(own + ["[end]"])
    with open(os.path.join(basin, "control.txt")) as f:
        text = f.read()
    constants = {int(code): (float(kh), float(kv)) for code, kh, kv in
                 re.findall(r"(?m)^OL (\d+) [^(]*\(kh = ([\d.]+), kv = ([\d.]+)", text)}
    _, rows = read_grid(os.path.join(basin, "input", "grids", "subbasins.asc"))
    held = lambda k: math.exp(-1.0 / k) / (1.0 - math.exp(-1.0 / k))
    O = section["O"]
    water = sum(section["reservoirs"].values())
    for (_, code), channel in section["channels"].items():
        assert code not in section["reservoirs"], code
        kh, kv = constants[code]
        E = len(channel["last"])
        s = (len(channel["queue"]) - O) // E
        values = 0.0
        for z in range(E):
            values += sum(channel["queue"][s * z + O:channel["last"][z]]) + channel["store"][z]
            for y, y_flood in zip(channel["outflow"][z], channel["flood"][z]):
                values += (y - y_flood) * held(kh) + y_flood * held(kv)
        area = sum(row.count(str(code)) for row in rows) * CELL * CELL
        water += values / O / 1000.0 * area
    return water


def read_table(path):
    """Column names and rows (date fields dropped) of a statistics table."""
    with open(path) as f:
        lines = f.read().splitlines()
    names = [w.strip('"') for w in lines[0].split("\t")[4:]]
    rows = [[float(v) for v in line.split("\t")[4:]] for line in lines[3:] if line.strip()]
    return names, rows


class OwnBasinTest(WorkDirTest):
    def split_basin(self, name, skip=()):
        basin = self.example_basin(name)
        control = os.path.join(basin, "control.txt")
        with open(control) as f:
            text = f.read()
        places = checklist_places()
        order = [p for p in places if p not in GRIDS_LAST] + [p for p in GRIDS_LAST if p in places]
        for place in order:
            if place not in skip:
                text = PLACES[place](basin, text)
        with open(control, "w") as f:
            f.write(text)
        return basin

    def volumes(self, basin):
        """Volume (m3) over the run at each subbasin's outlet, by code."""
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 0, r)
        names, rows = read_table(os.path.join(basin, "output", "upper_valley", "Qrouted.stat"))
        return {int(name): sum(row[k] for row in rows) * STEP_SECONDS
                for k, name in enumerate(names)}

    def test_the_readme_names_the_places_this_test_enters(self):
        self.assertEqual(sorted(checklist_places()), sorted(PLACES))

    def booked(self, basin):
        """The outlet's volume (m3) from the end of the first step to the end
        of the run, plus the change of the water of routing subbasin 2's
        channels and reservoir over that time; and the volumes by code."""
        volumes = self.volumes(basin)
        first = basin + "_first_step"
        shutil.copytree(basin, first)
        shutil.rmtree(os.path.join(first, OUTPUT))
        os.makedirs(os.path.join(first, OUTPUT))
        control = os.path.join(first, "control.txt")
        with open(control) as f:
            text = set_model_time(f.read(), FIRST_STEP, FIRST_STEP)
        with open(control, "w") as f:
            f.write(text)
        at_first = self.volumes(first)
        change = (subbasin_water(basin, os.path.join(basin, OUTPUT), SPLIT_FROM)
                  - subbasin_water(first, os.path.join(first, OUTPUT), SPLIT_FROM))
        return volumes[1] - at_first[1] + change, volumes

    def test_a_subbasin_entered_everywhere_reaches_the_outlet(self):
        whole, _ = self.booked(self.example_basin("whole"))
        split, volumes = self.booked(self.split_basin("split"))
        self.assertIn(NEW, volumes)
        # The same water, only routed through one channel more (which still
        # holds some 800 m3 of it at the end of the run: 0.33 % of the
        # outlet's volume when it is not booked).
        self.assertAlmostEqual(split / whole, 1.0, delta=0.0015, msg=(split, whole))

        # Without its routing line the new subbasin's runoff stays at its own
        # outlet (about 12 % of the water here); a WARNING names it, and an
        # INFO line of the subbasin below says its area was adjusted.
        basin = self.split_basin("unrouted", skip=("[routing_model]",))
        unrouted = self.volumes(basin)
        self.assertLess(unrouted[1] / whole, 0.95, (unrouted, whole))
        self.assertGreater(unrouted[NEW], 0.05 * whole, (unrouted, whole))
        with open(os.path.join(basin, "Ruvel_Diag.xml"), errors="replace") as f:
            diagnostics = f.read()
        self.assertRegex(diagnostics, r"Basin %d: area in contr\.file: [\d.]+ &lt;-&gt; zone-grid "
                         r"[\d.]+ \(adjusted to the latter\)" % SPLIT_FROM)
        self.assertRegex(diagnostics, r'level="2" description= "subbasin %d \([\d.]+ %% of the basin '
                         r'area\) is not routed to an outlet' % NEW)

    def test_the_station_file_example_is_the_example_file(self):
        text = readme_text()
        start = text.index("**Station files.**")
        block = re.search(r"```text\n(.*?)```", text[start:], re.S).group(1).splitlines()
        path = re.search(r"`(input/meteo/[^`]+)`", text[start:]).group(1)
        with open(os.path.join(EXAMPLE, path)) as f:
            lines = f.read().splitlines()
        self.assertEqual(block, lines[:len(block)])
        # Line 2 gives one elevation per value of a row.
        self.assertEqual(len(block[1].split()) - 4, len(block[5].split()) - 4)


if __name__ == "__main__":
    main()
