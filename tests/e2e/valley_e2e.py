"""Helpers for the end-to-end tests over the example basin "valley"
(examples/valley): copies of the basin, runs of its control files, and
readers of the statistics tables it writes."""
import datetime
import filecmp
import os
import re
import shutil
import subprocess

from ruvel_e2e import (BIN, MPI_PROGRAMS, SOURCE, Result, WorkDirTest, launcher, mpi_environment,
                       set_model_time)

VALLEY = os.path.join(SOURCE, "examples", "valley")
OUTPUT = os.path.join("output", "valley")
# The output folder of each control file (make_grids.py creates all three).
OUTPUTS = {"control.txt": OUTPUT,
           "control_topmodel.txt": os.path.join("output", "topmodel"),
           "routing_only.txt": os.path.join("output", "routing_only")}
# The month the control files run: the first step ends on 10 April 2020
# 1:00, the last on 9 May 2020 24:00.
FIRST_HOUR = datetime.datetime(2020, 4, 10, 1)
STEPS = 30 * 24
# The starting volumes V0 of the two lakes of the routing descriptions (m3).
RESERVOIRS = {1: 120000.0, 2: 80000.0}


def set_period(text, start, end):
    """The control text with "[model_time]" from start to end."""
    return set_model_time(text, start, end)


def read_grid(path):
    """The rows of an ASCII grid as lists of floats, and its cell size."""
    with open(path) as f:
        lines = f.read().splitlines()
    cell = float(lines[4].split()[1])
    return [[float(v) for v in line.split()] for line in lines[6:] if line.strip()], cell


def subbasin_glacier_cells(basin):
    """Per subbasin code ("1" ...): its cell count and the count of its cells
    with glacier (ice_firn.asc above 0), and the basin's cell count."""
    grids = os.path.join(basin, "input", "grids")
    subbasins, _ = read_grid(os.path.join(grids, "subbasins.asc"))
    ice, _ = read_grid(os.path.join(grids, "ice_firn.asc"))
    cells, glacier = {}, {}
    for row, ice_row in zip(subbasins, ice):
        for code, g in zip(row, ice_row):
            if code == -9999:
                continue
            key = str(int(code))
            cells[key] = cells.get(key, 0) + 1
            glacier[key] = glacier.get(key, 0) + (1 if g > 0 else 0)
    return cells, glacier, sum(cells.values())


def ice_firn_setting(basin):
    """A function that gives the value of a line of the control file's
    "[ice_firn]" section by the text of its comment."""
    with open(os.path.join(basin, "control.txt")) as f:
        control = f.read()
    section = control[control.index("[ice_firn]"):]

    def line(key):
        return float(re.search(r"(?m)^(\S+)\s+#\s*%s" % re.escape(key), section).group(1))
    return line


def stored_glacier_water(out):
    """The "[snow_model]" section of process 0's storage file and the
    glacier runoff storages' water it holds: {code: {storage: value}}."""
    with open(os.path.join(out, "storage_richards.txt_0")) as f:
        stored = f.read().split("[snow_model]")[1].split("\n[")[0]
    water = {}
    for code, value, key in re.findall(r"(?m)^(\d+)\s+(\S+)\(TG code and (\w+) value\)", stored):
        water.setdefault(code, {})[key] = float(value)
    return stored, water


def basin_area():
    """The area of the basin's cells in m2."""
    cells, size = read_grid(os.path.join(VALLEY, "input", "grids", "subbasins.asc"))
    return size * size * sum(1 for row in cells for v in row if v != -9999)


def initial_snow(basin, cells=None):
    """The winter's pack the control files start with (the snow model's
    state grids of make_grids.py, solid and liquid water in mm): its mean
    per elevation band of bands.asc ({"11": mm, ...}), over the basin
    ("basin") and, when cells (row, column pairs from 0) are given, over
    them ("cells"). The statistics tables weigh every cell alike."""
    grids = os.path.join(basin, "input", "grids")
    solid, _ = read_grid(os.path.join(grids, "snow_solid.asc"))
    liquid, _ = read_grid(os.path.join(grids, "snow_liquid.asc"))
    bands, _ = read_grid(os.path.join(grids, "bands.asc"))
    sums = {}
    for r, row in enumerate(bands):
        for c, band in enumerate(row):
            if band == -9999:
                continue
            water = solid[r][c] + liquid[r][c]
            for key in (str(int(band)), "basin"):
                total, n = sums.get(key, (0.0, 0))
                sums[key] = (total + water, n + 1)
    result = {key: total / n for key, (total, n) in sums.items()}
    if cells is not None:
        result["cells"] = sum(solid[r][c] + liquid[r][c] for r, c in cells) / len(cells)
    return result


def switch(text, section, value):
    """The control text with the first line of section set to value."""
    text, n = re.subn(r"(\[%s\]\n)\d+ " % re.escape(section), r"\g<1>%d " % value, text)
    assert n == 1, section
    return text


def run_program(program, control, cwd, processes=1, threads=None, timeout=1500, diag=False):
    """Runs program on control in cwd with processes MPI processes (MPI
    programs) and threads OpenMP threads per process (default: the
    environment's, else 2); with diag, the diagnostics file goes into the
    control file's output folder (-diagfile:<folder>/Ruvel_Diag.xml, as the
    README's commands give it) instead of cwd."""
    env = mpi_environment()
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    options = ["-diagfile:%s" % os.path.join(OUTPUTS[control], "Ruvel_Diag.xml")] if diag else []
    cmd = launcher(program, processes) + [os.path.join(BIN, program)] + options + [control]
    proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout,
                          errors="replace")
    return Result(proc)


class Table:
    """A statistics table: the zone codes and weights of its header and, per
    row, its date (year, month, day, hour), its zone values and its total."""

    def __init__(self, path):
        with open(path) as f:
            lines = f.read().splitlines()
        head = lines[0].split("\t")
        self.codes = [c.strip('"') for c in head[4:-1]]
        self.weights = [float(v) for v in lines[2].split("\t")[4:-1]]
        self.dates, self.values, self.total = [], [], []
        for line in lines[3:]:
            if not line.strip():
                continue
            cells = line.split("\t")
            self.dates.append(tuple(int(v) for v in cells[:4]))
            self.values.append([float(v) for v in cells[4:-1]])
            self.total.append(float(cells[-1]))
        self.text_rows = [line for line in lines[3:] if line.strip()]

    def column(self, code):
        k = self.codes.index(str(code))
        return [row[k] for row in self.values]


class ValleyTest(WorkDirTest):
    """A test over copies of the example basin "valley"."""

    def valley(self, name, control="control.txt", edit=None):
        """A copy of the basin under name with empty output directories;
        edit, when given, rewrites the text of the control file."""
        path = self.path(name)
        shutil.copytree(VALLEY, path, ignore=shutil.ignore_patterns("output", "*.intern", "*.log",
                                                                     "*.xml"))
        for out in OUTPUTS.values():
            os.makedirs(os.path.join(path, out))
        if edit is not None:
            file = os.path.join(path, control)
            with open(file) as f:
                text = f.read()
            with open(file, "w") as f:
                f.write(edit(text))
        return path

    def run_valley(self, basin, program, control="control.txt", processes=None, threads=None,
                   timeout=1500):
        """Runs a control file of a copy of the basin; the run must succeed.
        Returns the output directory."""
        if processes is None:
            processes = 2 if program in MPI_PROGRAMS else 1
        r = run_program(program, control, basin, processes, threads, timeout)
        self.assertEqual(r.code, 0, r)
        return os.path.join(basin, OUTPUTS[control])

    def table(self, out, name):
        return Table(os.path.join(out, name))



def reservoir_rows(path):
    """The rows of a reservoir's table as dicts by column name (the header,
    the reservoir's name and the header again come before the rows)."""
    with open(path) as f:
        lines = [line.split("\t") for line in f.read().splitlines() if line.strip()]
    head = lines[0]
    return [dict(zip(head, (float(v) for v in line))) for line in lines
            if line[0].strip().isdigit()]


class SharedValleyRun(ValleyTest):
    """One run of control.txt shared by the tests of a class; edit, when
    set, rewrites the control file first, prepare (a function of the copy's
    folder) may change its input files; after_run may add runs on the same
    copy."""
    threads = 2
    prefix = "ruvel-e2e-valley-"
    edit = None
    prepare = None
    diag = False

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.shared = tempfile.mkdtemp(prefix=cls.prefix)
        probe = cls("run")
        probe.dir = cls.shared
        cls.basin = probe.valley("valley", edit=cls.edit)
        if cls.prepare is not None:
            cls.prepare(cls.basin)
        cls.result = run_program("ruvelvzo64", "control.txt", cls.basin, threads=cls.threads,
                                 diag=cls.diag)
        cls.out = os.path.join(cls.basin, OUTPUT)
        cls.after_run()

    @classmethod
    def after_run(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.assertEqual(self.result.code, 0, self.result)

    def t(self, name):
        return Table(os.path.join(self.out, name))

def differing_files(a, b, names):
    """The names of the files that differ between directories a and b, or
    that one of them lacks."""
    result = []
    for name in names:
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if not (os.path.exists(pa) and os.path.exists(pb)) or not filecmp.cmp(pa, pb,
                                                                               shallow=False):
            result.append(name)
    return result
