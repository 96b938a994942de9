"""The two parts of a split run, derived from any control file of the
example basin, and the comparison of a part with the whole run.

A control file is split at the end of a step: part 1 runs from the start to
that step and writes every state at its end (write code 3, binary doubles),
part 2 runs from the next step to the end and reads it (every read switch
on). The whole run gets the same edits as part 1, so that the three write
the same outputs. Given the folder of the cold-start input grids, the state
grids that are no input there are named ".bin" (binary doubles, not ASCII
grids). Run with python3 warm_split.py <control file> <part>
<split YYYY-MM-DD-HH> [<input grid folder>] it prints the derived control
text (the examples' warm_start/first_half.txt and second_half.txt come from
control.txt this way, with input/grids).
"""
import datetime
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ruvel_e2e import set_model_time  # noqa: E402

# Grids and stacks that hold state: their write code gets the ones digit 3
# (written at the end of the run) wherever a control file names them.
STATE_GRIDS = [
    # soil model, ponds, soil temperatures
    "theta.stack", "hh.stack", "hgeo.stack", "qdown.stack", "gwstand.asc", "gwtheta.asc",
    "gwlevel.asc", "deltagw.asc", "pond.asc", "soiltemp.stack", "soilse.stack",
    # snow pack (and its layers on the soil)
    "snow_solid.asc", "snow_liquid.asc", "snow_total.asc", "snow_days.asc", "snow_age.asc",
    "snow_temp.asc", "snow_surftemp.asc",
    "snow_swes.stack", "snow_swel.stack", "snow_dens.stack", "snow_thick.stack",
    "snow_tsnow.stack", "snow_thetasnow.stack", "snow_hhydsnow.stack", "snow_hgeosnow.stack",
    "snow_qusnow.stack",
    # interception and the snow canopy
    "intercep_storage.asc", "canopy_snow_load.asc", "canopy_snow_age.asc",
    "canopy_snow_albedo.asc", "canopy_temp_old.asc",
    # glaciers: firn stack, mass balances, the pack on the glacier
    "glacier_firn.asc", "glacier_mb.asc", "glacier_mb_old.asc", "glacier_solid.asc",
    "glacier_liquid.asc", "glacier_total.asc", "glacier_snowtemp.asc", "glacier_surftemp.asc",
    # silting-up, groundwater, surface routing, irrigation
    "sdisp.asc", "rainpause.asc", "ekin.asc", "tsbb.asc", "gw_heads_1.asc", "gw_heads_2.asc",
    "srvelocity.stack", "irrig.asc",
    # TOPMODEL
    "sd.asc", "suz.asc", "sif.asc", "sbia.asc", "nfkia.asc", "ssp.asc", "satt.asc",
]

# Read switches of the second part: (pattern of the line with the value in front).
READ_SWITCHES = [
    r"(?m)^\d( +# read control parameter for storage grids for)",
    r"(?m)^\d( +# readgrid forr storage grids for)",
    r"(?m)^\d( +# readgrid parameter for)",
    r"(?m)^\d( +# read control parameter for storage grids\b)",
    r"(?m)^\d( +# grid read parameter in)",
    r"(?m)^\d( +# readgrids for the routing)",
    r"(?m)^\d( +# read grid parameter for glacier model)",
]

# Standard grids that carry state (identifier, default value of a new line).
CARRIED_STANDARD_GRIDS = (
    [("albedo", 0.2), ("SurfaceEvaporationResistance", 0), ("SSDTemp", 0)]
    + [("%s%d" % (g, k), 0) for k in (1, 2)
       for g in ("root_depth", "vegetation_coverage_degree", "leaf_area_index",
                 "SurfaceCanopyResistance", "SurfaceIntercepResistance", "RoughnessLength",
                 "VegetationStart", "VegetationStop", "VegetationDuration")]
    + [("%s%d" % (g, k), -1) for k in (1, 2)
       for g in ("SumOfForcingUnits", "Pheno_start", "SumOfChillingUnits",
                 "FStar_ForcingThreshold")]
    + [("TemperatureAVG", 0), ("StartDayOfLeaveFall", 0), ("TemperatureMOVAVG7", 0)])

# Input grids that a run changes: the glacier geometry after the yearly
# update (written at the end when the control file reads them).
CHANGED_INPUT_GRIDS = ["GlacierizedCells", "GlacierCodes"]

# Standard grids of one soil model alone: the water on the cells (Richards
# chain, shared by surface routing and the silting-up model); TOPMODEL's
# soil storage after the last filling.
RICHARDS_STANDARD_GRIDS = [("SurfStorSiltingUp", 0)]
TOPMODEL_STANDARD_GRIDS = [("soil_storage_old", 0)]


def is_topmodel(text):
    return re.search(r"(?m)^\[soil_model\]", text) is not None


def carried_standard_grid(text, identifier, default, read):
    """The standard grid line of identifier written at the end of the run
    (write code 3) and, with read, read from its file; a grid that the
    control file reads anyway (an old-style line, or readcode 1) stays read.
    A line is added to [standard_grids] where there is none."""
    old = re.search(r"(?m)^(\S+) +%s +(-?\d+)[ \t]*(#.*)?$" % re.escape(identifier), text)
    if old is not None:
        # "file identifier fillcode": read from the file.
        line = "%s  %s  fillcode = %s  readcode = 1  writecode = 3" % (
            old.group(1), identifier, old.group(2))
        return text[:old.start()] + line + text[old.end():]
    line = re.search(r"(?m)^(\S+ +%s +fillcode[^\n#]*?)[ \t]*$" % re.escape(identifier), text)
    # A line without a read code reads its file.
    was_read = line is not None and re.search(r"readcode *= *0\b", line.group(1)) is None
    if line is None:
        # Binary doubles: the file name does not claim an ASCII grid.
        entry = "%s.bin  %s  fillcode = 0  defaultValue = %s" % (identifier, identifier, default)
        head = re.search(r"(?m)^\[standard_grids\]\n(\d+)\n", text)
        assert head, identifier
        text = "%s%d\n%s\n%s" % (text[:head.start(1)], int(head.group(1)) + 1, entry,
                                 text[head.end():])
        line = re.search(r"(?m)^(%s +%s +fillcode[^\n]*)$" % (re.escape(identifier + ".bin"),
                                                             re.escape(identifier)), text)
    body = re.sub(r" +(readcode|writecode) *= *-?\d+", "", line.group(1))
    body += "  readcode = %d  writecode = 3" % (1 if read or was_read else 0)
    return text[:line.start(1)] + body + text[line.end(1):]


def with_state(text, read, inputs=None):
    """The control text with every state written at the end of the run as
    binary doubles, and with read every read switch on. With inputs (the
    folder of the cold-start grids) a state grid named ".asc" that is no
    input there is named ".bin"; an input keeps its name, for the first part
    reads it."""
    text = re.sub(r"(?m)^WriteAsciiGrids = 1", "WriteAsciiGrids = 0", text)
    text = re.sub(r"(?m)^WriteDoubleGrids = 0", "WriteDoubleGrids = 1", text)
    for name in STATE_GRIDS:
        if (inputs is not None and name.endswith(".asc")
                and not os.path.exists(os.path.join(inputs, name))):
            renamed = name[:-len(".asc")] + ".bin"
            text = re.sub(r"(?m)^%s( +#)" % re.escape(name), renamed + r"\1", text)
            name = renamed
        text = re.sub(r"(?m)^(%s +#[^\n]*\n)(\d*?)\d\b" % re.escape(name),
                      lambda m: m.group(1) + m.group(2) + "3", text)
    # Tracer storages: written at the end of the run beside the state grids.
    text = re.sub(r"(?m)^(\w+ .*statcode = \d+ )gridcode = 0 path = \S+",
                  r"\g<1>gridcode = 3 path = ./", text)
    # The root-zone storage, a variable grid (write code, read code).
    text = re.sub(r"(?m)^(soil_storage\.asc +soil_storage[^\n]*\n)\d+( +# write code)\n\d+",
                  r"\g<1>3\2\n%d" % (1 if read else 0), text)
    topmodel = is_topmodel(text)
    if topmodel:
        # The root-zone capacity, which follows the roots, as a variable
        # grid the run fills from the soils and writes at its end.
        text = re.sub(r"(?m)^\[variable_grids\]\n(\d+)\n",
                      lambda m: "[variable_grids]\n%d\navailable_soil_moisture.asc  "
                      "available_soil_moisture  0  0.0\n3  # write code\n%d  # read code\n"
                      % (int(m.group(1)) + 1, 1 if read else 0), text)
    extra = TOPMODEL_STANDARD_GRIDS if topmodel else RICHARDS_STANDARD_GRIDS
    for identifier, default in CARRIED_STANDARD_GRIDS + extra:
        text = carried_standard_grid(text, identifier, default, read)
    for identifier in CHANGED_INPUT_GRIDS:
        if re.search(r"(?m)^\S+ +%s +" % identifier, text):
            text = carried_standard_grid(text, identifier, 0, read)
    if read:
        for pattern in READ_SWITCHES:
            text = re.sub(pattern, r"1\1", text)
    return text


def period(text):
    """First and last step of the control text's [model_time]."""
    def value(key):
        return int(re.search(r"(?m)^%s *= *(-?\d+)" % key, text).group(1))
    first = (value("startyear"), value("startmonth"), value("startday"), value("starthour"))
    last = (value("endyear"), value("endmonth"), value("endday"), value("endhour"))
    return first, last


def next_hour(t):
    """The (year, month, day, hour) of the step after t (hourly steps, the
    day's last step stamped 24)."""
    d = datetime.datetime(t[0], t[1], t[2]) + datetime.timedelta(hours=t[3] + 1)
    if d.hour == 0:
        d -= datetime.timedelta(days=1)
        return (d.year, d.month, d.day, 24)
    return (d.year, d.month, d.day, d.hour)


def part(text, which, split, inputs=None):
    """Part 1 (which 1: start to split, state written), part 2 (which 2: the
    step after split to the end, state read) or the whole run (which 0: the
    same edits as part 1) of a control text; split is (year, month, day,
    hour) of part 1's last step; inputs as in with_state."""
    first, last = period(text)
    if which != 2:
        # The temperature pre-spin-up sets a cold start's soil temperatures
        # from the air temperatures of the run's own period, so part 1 (a
        # shorter period) would start from another profile than the whole
        # run: both go without it. Part 2 keeps the switch; a warm start
        # skips the pre-spin-up and keeps the soil temperatures it reads.
        text = re.sub(r"(?m)^\d( +# doTemperaturePreSpinUp)", r"0\1", text)
    if which == 1:
        text = set_model_time(text, first, split)
    elif which == 2:
        text = set_model_time(text, next_hour(split), last)
    return with_state(text, which == 2, inputs)


# --- Comparison ------------------------------------------------------------

# Tables whose rows are sums or means over the whole run: compared only as a
# whole run's rows, skipped here.
SKIPPED_SUFFIXES = (".sum", ".mit", ".min", ".max", ".filled")


def table_rows(path):
    """The data rows of a table keyed by (year, month, day, hour), or None for
    a file that is no dated table."""
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    rows = []
    for line in lines:
        words = line.split()
        if len(words) < 4 or not all(w.lstrip("-").isdigit() for w in words[:4]):
            continue
        y, m, d, h = (int(w) for w in words[:4])
        if not (1000 < y < 3000 and 1 <= m <= 12 and 1 <= d <= 31 and 0 <= h <= 24):
            continue
        rows.append(((y, m, d, h), line))
    return rows if rows else None


def stamp_of(name):
    """The (year, month, day, hour) in a time-stamped grid's name, or None."""
    m = re.search(r"(\d{4})(\d{2})(\d{2})(\d{2})?(?:\D|$)", name)
    if m is None:
        return None
    y, mo, d = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if not (1000 < y < 3000 and 1 <= mo <= 12 and 1 <= d <= 31):
        return None
    return (y, mo, d, int(m.group(4)) if m.group(4) else 24)


def storage_sections(path):
    with open(path) as f:
        parts = re.split(r"(?m)^\[(\w+)\]\n", f.read())
    return dict(zip(parts[1::2], parts[2::2]))


def differences(whole_dir, second_dir, split, limit=20):
    """What part 2 (output folder second_dir) writes otherwise than the whole
    run (whole_dir) from the step after split on: rows of every dated table,
    every time-stamped grid from then on, every other grid and stack (the
    state at the end), and every section of process 0's storage file. A
    list of short texts, empty when they agree."""
    start = next_hour(split)
    found = []
    for name in sorted(os.listdir(whole_dir)):
        if name.endswith(SKIPPED_SUFFIXES):
            continue
        w = os.path.join(whole_dir, name)
        s = os.path.join(second_dir, name)
        if os.path.isdir(w):
            continue
        if name.startswith("storage_") and name.endswith("_0"):
            if not os.path.exists(s):
                found.append("%s: missing" % name)
                continue
            ws, ss = storage_sections(w), storage_sections(s)
            for section in sorted(set(ws) | set(ss)):
                if ws.get(section) != ss.get(section):
                    found.append("%s [%s]" % (name, section))
            continue
        if name.startswith("storage_"):
            continue
        with open(w, "rb") as f:
            whole_bytes = f.read()
        is_text = b"\0" not in whole_bytes[:4096]
        rows = table_rows(w) if is_text and not name.endswith((".asc", ".stack")) else None
        if rows is not None:
            expected = [line for key, line in rows if key >= start]
            if not os.path.exists(s):
                found.append("%s: missing" % name)
                continue
            got = [line for key, line in (table_rows(s) or []) if key >= start]
            if got != expected:
                first = next((k for k, (a, b) in enumerate(zip(got, expected)) if a != b),
                             min(len(got), len(expected)))
                found.append("%s row %d: %r != %r" % (
                    name, first, got[first] if first < len(got) else None,
                    expected[first] if first < len(expected) else None))
            continue
        stamp = stamp_of(name)
        if stamp is not None and stamp < start:
            continue
        if not os.path.exists(s):
            found.append("%s: missing" % name)
            continue
        with open(s, "rb") as f:
            if f.read() != whole_bytes:
                found.append("%s differs" % name)
        if len(found) >= limit:
            break
    return found


if __name__ == "__main__":
    control, which, when = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    folder = sys.argv[4] if len(sys.argv) > 4 else None
    with open(control) as f:
        sys.stdout.write(part(f.read(), which, tuple(int(x) for x in when.split("-")), folder))
