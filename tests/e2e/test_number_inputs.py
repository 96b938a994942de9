"""Numbers from inputs that become an int, an index, a count or a size.

Each row is a copy of an example with one number set to a value no int can
hold (or one whose meaning ends before the int range does): the run must end
at once with its FATAL, naming the file or section, the key or cell and the
value, with that input's own exit status; never by a signal, never with 103,
never with 0 on a wrapped value. The run's address space is capped at 3 GiB
and its peak resident size must stay below 300 MB: nothing is allocated or
looped by the number before it is checked.
"""
import os
import re

from ruvel_e2e import (EXAMPLE, SOURCE, Mistake, WorkDirTest, add_standard_grids, control_edit,
                       diagnostics_text, file_edit, main, replace_once, replace_pattern, run, run_bounded,
                       run_capped, set_model_time)

VALLEY = os.path.join(SOURCE, "examples", "valley")
PEAK = 300 << 20


def grid_cell_edit(relative_path, value, nth=0):
    """An edit of a basin that sets the nth cell (0: the first) of an ASCII
    grid that is not nodata to value, written as it stands."""
    def edit(text):
        lines = text.splitlines(keepends=True)
        header = {}
        body = 0
        while body < len(lines) and re.match(r"^[A-Za-z_]+\s", lines[body]):
            key, val = lines[body].split()[:2]
            header[key.lower()] = val
            body += 1
        nodata = float(header.get("nodata_value", "-9999"))
        seen = 0
        for i in range(body, len(lines)):
            cells = lines[i].split()
            for j, cell in enumerate(cells):
                if float(cell) != nodata:
                    if seen == nth:
                        cells[j] = value
                        lines[i] = " ".join(cells) + "\n"
                        return "".join(lines)
                    seen += 1
        raise AssertionError("%s has no %d-th value cell" % (relative_path, nth))
    return file_edit(relative_path, edit)


# (program, Mistake): the program that runs the row's copy of its example.

def river_cell_edit(relative_path, value):
    """An edit of a basin that sets the first river cell (value above 0) of
    an ASCII river-link grid to value."""
    def edit(text):
        lines = text.splitlines(keepends=True)
        for i, line in enumerate(lines):
            cells = line.split()
            if not cells or re.match(r"^[A-Za-z_]", cells[0]):
                continue
            for j, cell in enumerate(cells):
                if float(cell) > 0:
                    cells[j] = value
                    lines[i] = " ".join(cells) + "\n"
                    return "".join(lines)
        raise AssertionError("%s has no river cell" % relative_path)
    return file_edit(relative_path, edit)


def binary_grid_edit(relative_path, value, outside=False):
    """An edit of a basin that rewrites an ASCII grid as a grid of binary
    doubles under the same name (the reader knows a grid by its content),
    its first cell that is not nodata set to value (outside: every nodata
    cell, the cells outside the basin)."""
    import struct

    def edit(basin):
        path = os.path.join(basin, relative_path)
        with open(path) as f:
            words = f.read().split()
        header = [float(words[k]) for k in range(1, 12, 2)]
        cells = [float(w) for w in words[12:]]
        if outside:
            cells = [value if v == header[5] else v for v in cells]
        else:
            cells[next(k for k, v in enumerate(cells) if v != header[5])] = value
        with open(path, "wb") as f:
            f.write(struct.pack("<12d", *(header + [0.0] * 6)))
            f.write(struct.pack("<%dd" % len(cells), *cells))
    return edit


def stack_value_edit(relative_path, value):
    """An edit of a basin that sets the first value of an ASCII stack that
    is not nodata to value."""
    def edit(text):
        lines = text.splitlines(keepends=True)
        for i in range(12, len(lines)):
            if float(lines[i]) != -9999:
                lines[i] = value + "\n"
                return "".join(lines)
        raise AssertionError("%s holds nodata only" % relative_path)
    return file_edit(relative_path, edit)


def carried_grid(identifier, value, source="input/grids/gwstand.asc", control="control.txt",
                 outside=False):
    """An edit of a basin in which the run reads the standard grid
    identifier as a warm start does (the README's line with readcode = 1)
    from input/grids/<identifier>.bin: the binary doubles of the ASCII grid
    source, its first cell that is not nodata set to value (outside: every
    cell outside the basin)."""
    import shutil

    name = "input/grids/%s.bin" % identifier

    def edit(basin):
        shutil.copy(os.path.join(basin, source), os.path.join(basin, name))
        binary_grid_edit(name, value, outside)(basin)
        control_edit(lambda text: add_standard_grids(
            text, "%s.bin %s fillcode = 0 defaultValue = 0 readcode = 1 writecode = 3\n"
            % (identifier, identifier)), control)(basin)
    return edit


def mean7_days(value):
    """An edit of a basin in which the run reads the 7-day mean temperature
    as a warm start does: the grid TemperatureMOVAVG7 and the stack of its
    days, TemperatureMOVAVG7_days.stack (levels 0..7 the days, level 8 the
    day counter), whose first value of a cell with data is value. The
    cells with data are those of the soil state stack theta.stack."""
    def edit(basin):
        carried_grid("TemperatureMOVAVG7", 5.0)(basin)
        folder = os.path.join(basin, "input", "grids")
        with open(os.path.join(folder, "theta.stack")) as f:
            lines = f.read().splitlines()
        header = lines[:11] + ["numlevels\t8.000000"]
        levels = int(float(lines[11].split()[1])) + 1
        cells = []
        for first in lines[12::levels]:
            cells += ["-9999"] * 9 if float(first) == -9999 else ["5"] * 8 + ["3"]
        first_cell = cells.index("5")
        cells[first_cell] = value
        with open(os.path.join(folder, "TemperatureMOVAVG7_days.stack"), "w") as f:
            f.write("\n".join(header + cells) + "\n")
    return edit


FLOW_TIMES = "input/grids/flow_times.asc"
RIVER_LINKS = "input/grids/river_links.asc"
TUNING = "\n[unsatzon_tuning]\nmax_iterations = %s\n"

# Grids and sections of the soil models, the river network and runoff
# concentration.
SOIL_ROWS = [
    # A travel time sizes the flow-time zones: refused above 5000 steps, in
    # every model that builds them.
    ("ruvelvzo64", Mistake("flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row 2, column 11 of flow_times.asc is more "
                           "than 5000 model steps of 60 minutes")),
    ("ruvelvzo64", Mistake("flow time 1e9 s", grid_cell_edit(FLOW_TIMES, "1e9"), 22,
                           "flow travel time 1000000000 s at row 2, column 11")),
    ("ruvelvzo64", Mistake("flow time 1e11 s", grid_cell_edit(FLOW_TIMES, "1e11"), 22,
                           "flow travel time 100000000000 s at row 2, column 11")),
    ("ruvelvco64", Mistake("topmodel flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row 2, column 11",
                           args=("control_topmodel.txt",))),
    ("ruvelvzo64", Mistake("surface routing flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row 2, column 11",
                           args=("control_surface.txt",))),
    ("ruvelvzo64", Mistake("valley flow time 1e20 s", grid_cell_edit(FLOW_TIMES, "1e20"), 22,
                           "flow travel time 1e+20 s at row", source=VALLEY)),
    ("ruvelvco64", Mistake("valley topmodel flow time 1e9 s", grid_cell_edit(FLOW_TIMES, "1e9"), 22,
                           "flow travel time 1000000000 s at row", source=VALLEY,
                           args=("control_topmodel.txt",))),
    # The link number is the integer part of a river cell: 1..2^31-1.
    ("ruvelvzo64", Mistake("river link 1e20", river_cell_edit(RIVER_LINKS, "1e20"), 22,
                           "river link 1e+20 at row")),
    ("ruvelvzo64", Mistake("river link 2147483648", river_cell_edit(RIVER_LINKS, "2147483648"), 22,
                           "river link 2147483648 at row")),
    ("ruvelvzo64", Mistake("valley river link 2147483648", river_cell_edit(RIVER_LINKS, "2147483648"),
                           22, "is not a link number 1..2147483647", source=VALLEY)),
    # The warm start's groundwater level is a layer index 0..n.
    ("ruvelvzo64", Mistake("groundwater level 1e20", grid_cell_edit("input/grids/gwlevel.asc", "1e20"),
                           22, "groundwater level 1e+20 at row 2, column 11 of input/grids/gwlevel.asc "
                               "is not a layer index 0..10")),
    ("ruvelvzo64", Mistake("groundwater level minus 1e20", grid_cell_edit("input/grids/gwlevel.asc", "-1e20"),
                           22, "groundwater level -1e+20 at row 2, column 11")),
    ("ruvelvzo64", Mistake("groundwater level 2147483648",
                           grid_cell_edit("input/grids/gwlevel.asc", "2147483648"), 22,
                           "groundwater level 2147483648 at row 2, column 11")),
    # A warm start's state grids and stacks hold what a run wrote: finite
    # values only.
    ("ruvelvzo64", Mistake("ASCII state grid cell nan", grid_cell_edit("input/grids/gwtheta.asc", "nan"), 22,
                           "the state grid input/grids/gwtheta.asc holds nan at row 2, column 11")),
    ("ruvelvzo64", Mistake("binary state grid cell nan", binary_grid_edit("input/grids/gwstand.asc", float("nan")),
                           22, "the state grid input/grids/gwstand.asc holds nan at row 2, column 11")),
    ("ruvelvzo64", Mistake("binary state grid cell -inf",
                           binary_grid_edit("input/grids/deltagw.asc", float("-inf")), 22,
                           "the state grid input/grids/deltagw.asc holds -inf at row 2, column 11")),
    ("ruvelvzo64", Mistake("state stack value inf", stack_value_edit("input/grids/theta.stack", "inf"), 22,
                           "the state stack input/grids/theta.stack holds inf at row 2, column 11")),
    # The grids a warm start carries beside the modules' states are read
    # from a line of [standard_grids] or [variable_grids], the same line that
    # reads a user's grid in a cold start: input grids, refused as any
    # other (the stacks kept beside them are states).
    ("ruvelvzo64", Mistake("carried standard grid cell nan", carried_grid("VegetationStart2", float("nan")),
                           22, "the input grid input/grids/VegetationStart2.bin holds nan at row 2, column 11, "
                               "a cell of the basin")),
    ("ruvelvzo64", Mistake("carried stack value inf", mean7_days("inf"), 22,
                           "the state stack input/grids/TemperatureMOVAVG7_days.stack holds inf at row 2, "
                           "column 11, level 0")),
    ("ruvelvco64", Mistake("TOPMODEL carried grid cell -inf",
                           carried_grid("soil_storage_old", float("-inf"), control="control_topmodel.txt"), 22,
                           "the input grid input/grids/soil_storage_old.bin holds -inf at row 2, column 11",
                           args=("control_topmodel.txt",))),
    # The solver's iteration limit.
    ("ruvelvzo64", Mistake("max_iterations 1e20", control_edit(lambda t: t + TUNING % "1e20"), 17,
                           "[unsatzon_tuning]: max_iterations 1e+20 is not an iteration count")),
    ("ruvelvzo64", Mistake("max_iterations minus 1e20", control_edit(lambda t: t + TUNING % "-1e20"), 17,
                           "[unsatzon_tuning]: max_iterations -1e+20")),
    ("ruvelvzo64", Mistake("max_iterations 2147483648",
                           control_edit(lambda t: t + TUNING % "2147483648"), 17,
                           "[unsatzon_tuning]: max_iterations 2147483648")),
    # The shortest solver steps divide the step into a count of water or
    # heat steps.
    ("ruvelvzo64", Mistake("shortest water step 1e-300",
                           control_edit(lambda t: replace_pattern(
                               r"^(storage_richards\.txt +# name of the storage content file.*)$",
                               r"\1\n1e-300 # minimum dynamic time step in secounds\n"
                               r"substeps.stat 0 # name of the SUBSTEPSstatfiles in\n"
                               r"substeps.asc # name of SUBSTEPS-Grids for\n0 # Writegrid SUBSTEPS-Grid in")(
                               replace_pattern(r"^2(\s+#  methode of  solver)", r"3\1")(t))), 17,
                           "[unsatzon_model]: minimum dynamic time step 1e-300 s divides the step")),
    ("ruvelvzo64", Mistake("heat shortest step 1e-300",
                           control_edit(replace_pattern(r"^300(\s+# dTModShortestStep)", r"1e-300\1"),
                                        control="control_cold.txt"), 17,
                           "[heat_transfer]: dTModShortestStep 1e-300 s divides the step of 60 minutes",
                           args=("control_cold.txt",))),
]

# Glacier codes and the ice and firn section, the land-use table, numbers
# that are not finite in the control file.

GLACIER = ("control_glacier.txt",)
ICE_FIRN_25 = "2 2100 0.5              # firn_levels"
ICE_FIRN_26 = "10 2                    # month and day"
ICE_FIRN_27 = "34 1.375 2 1            # VAscaling"


def ice_firn_edit(line, values):
    """An edit of control_glacier.txt that puts values in front of the
    comment of one "[ice_firn]" line."""
    start = line.split("#")[0]
    return control_edit(replace_once(line, values + " " * max(1, len(start) - len(values)) +
                                     line[len(start):]), "control_glacier.txt")


def glacier_of_the_largest_code(text):
    """glacier_codes.asc with glacier 4 coded 2147483647 and four cells of
    subbasin 2, away from every glacier, coded -1: a new glacier that the
    yearly update on 2 October must give a code of its own."""
    lines = text.splitlines()
    header = 6
    for i in range(header, len(lines)):
        lines[i] = " ".join("2147483647" if v == "4" else v for v in lines[i].split())
    row = lines[header + 19].split()
    row[9:13] = ["-1"] * 4
    lines[header + 19] = " ".join(row)
    return "\n".join(lines) + "\n"


def meadow_days(days, control="control.txt"):
    """The positional land-use entry 3 (meadow) with other fix-point days."""
    return control_edit(replace_once("50 55 65 75 80  1 110 250 366  1 2 3 1",
                                     "50 55 65 75 80  %s  1 2 3 1" % days), control)


SNOW_ROWS = [
    ("ruvelvzo64", Mistake("glacier code 2147483648",
                           grid_cell_edit("input/grids/glacier_codes.asc", "2147483648"), 80,
                           ("The value 2147483648 in GlacierCodes", "at row 6 and col 6",
                            "whole number from 1 to 2147483647"), args=GLACIER)),
    ("ruvelvzo64", Mistake("glacier code 1e20",
                           grid_cell_edit("input/grids/glacier_codes.asc", "1e20", 3), 80,
                           ("The value 1e+20 in GlacierCodes", "at row 8 and col 4"),
                           args=GLACIER)),
    ("ruvelvzo64", Mistake("firn levels 2147483648", ice_firn_edit(ICE_FIRN_25, "2147483648 2100 0.5"),
                           80, ("firn_levels of [ice_firn]", "is 2147483648", "from 0 to 1000"),
                           args=GLACIER)),
    ("ruvelvzo64", Mistake("firn levels 1000000", ice_firn_edit(ICE_FIRN_25, "1000000 2100 0.5"), 80,
                           ("firn_levels of [ice_firn]", "is 1000000"), args=GLACIER)),
    ("ruvelvzo64", Mistake("firn levels -5", ice_firn_edit(ICE_FIRN_25, "-5 2100 0.5"), 80,
                           ("firn_levels of [ice_firn]", "is -5"), args=GLACIER)),
    ("ruvelvzo64", Mistake("evaluation month 2147483648", ice_firn_edit(ICE_FIRN_26, "2147483648 2"),
                           80, ("evaluation month (GMBEvalMonth) of [ice_firn]", "is 2147483648",
                                "within the int range"), args=GLACIER)),
    ("ruvelvzo64", Mistake("evaluation day -2147483649", ice_firn_edit(ICE_FIRN_26, "10 -2147483649"),
                           80, ("evaluation day (GMBEvalDay) of [ice_firn]", "is -2147483649",
                                "within the int range"), args=GLACIER)),
    ("ruvelvzo64", Mistake("elevation bands 2147483648",
                           ice_firn_edit(ICE_FIRN_27, "34 1.375 2147483648 1"), 80,
                           ("numElevBands of [ice_firn]", "is 2147483648"), args=GLACIER)),
    ("ruvelvzo64", Mistake("elevation bands 20000000", ice_firn_edit(ICE_FIRN_27, "34 1.375 20000000 1"),
                           80, ("numElevBands of [ice_firn]", "is 20000000",
                                "at most 1200, the cells of the model"), args=GLACIER)),
    # The lowest band's extra weight counts passes of the yearly update over
    # that band: 0 to 1000.
    ("ruvelvzo64", Mistake("lowest band weight -1", ice_firn_edit(ICE_FIRN_27, "34 1.375 2 -1"), 80,
                           ("extraWeightFactorBand0 of [ice_firn]", "is -1",
                            "whole number from 0 to 1000"), args=GLACIER)),
    ("ruvelvzo64", Mistake("lowest band weight 2147483647",
                           ice_firn_edit(ICE_FIRN_27, "34 1.375 2 2147483647"), 80,
                           ("extraWeightFactorBand0 of [ice_firn]", "is 2147483647"), args=GLACIER)),
    ("ruvelvzo64", Mistake("lowest band weight 1000.5", ice_firn_edit(ICE_FIRN_27, "34 1.375 2 1000.5"), 80,
                           ("extraWeightFactorBand0 of [ice_firn]", "is 1000.5",
                            "whole number from 0 to 1000"), args=GLACIER)),
    # A new glacier takes the code above the highest one.
    ("ruvelvzo64", Mistake("new glacier beside the code 2147483647",
                           file_edit("input/grids/glacier_codes.asc", glacier_of_the_largest_code), 80,
                           ("The cell at row 20 and col 10 of GlacierCodes (", "glacier_codes.asc",
                            "is -1, a new glacier, but the highest glacier code is 2147483647"),
                           args=GLACIER)),
    ("ruvelvzo64", Mistake("meadow fix-point day 1e20", meadow_days("1 1e20 250 366"), 29,
                           "landuse table code 3: some values could not be read")),
    ("ruvelvco64", Mistake("meadow fix-point day -2147483649", meadow_days("1 -2147483649 250 366", "control_topmodel.txt"),
                           29, "landuse table code 3: some values could not be read",
                           args=("control_topmodel.txt",))),
    # Land-use days: a fix-point or tillage day lies within the year before,
    # this one or the next; maxStartJDforDP1 is a day of the year.
    ("ruvelvzo64", Mistake("last fix-point day -2147483648",
                           control_edit(replace_once("JulDays = 1, 110, 170, 250, 366;",
                                                     "JulDays = 1, 110, 170, 250, -2147483648;")), 29,
                           ("landuse table code 1: JulDays holds the day -2147483648 at fix point 5",
                            "no day of the year before, this one or the next (-366..732)",
                            "landuse table code 1: some values could not be read"))),
    ("ruvelvzo64", Mistake("day after the phenological start -2147483648",
                           control_edit(replace_once("JulDays = 1, 90, -1, 40, 280, 366;",
                                                     "JulDays = 1, 90, -1, -2147483648, 280, 366;")), 29,
                           ("landuse table code 2: JulDays holds the day -2147483648 at fix point 4",
                            "landuse table code 2: some values could not be read"))),
    # Only the forest's start mark may lie below: not its last fix point,
    # nor a day of a class without a phenological start.
    ("ruvelvzo64", Mistake("last fix-point day -9999 after the start mark",
                           control_edit(replace_once("JulDays = 1, 90, -1, 40, 280, 366;",
                                                     "JulDays = 1, 90, -1, 40, 280, -9999;")), 29,
                           ("landuse table code 2: JulDays holds the day -9999 at fix point 6",
                            "landuse table code 2: some values could not be read"))),
    ("ruvelvzo64", Mistake("fix-point day -9999 of a VariableDayCount class",
                           control_edit(replace_once("JulDays = 1, 110, 170, 250, 366;",
                                                     "JulDays = 1, -9999, 170, 250, 366;")), 29,
                           ("landuse table code 1: JulDays holds the day -9999 at fix point 2",
                            "landuse table code 1: some values could not be read"))),
    ("ruvelvzo64", Mistake("meadow last fix-point day -2147483648", meadow_days("1 110 250 -2147483648"), 29,
                           "landuse table code 3: some values could not be read")),
    ("ruvelvzo64", Mistake("tillage day -2147483648",
                           control_edit(replace_once("SoilTillage = 120 265;", "SoilTillage = 120 -2147483648;")),
                           29, ("landuse table code 1: SoilTillage holds the day -2147483648 at position 2",
                                "landuse table code 1: some values could not be read"))),
    ("ruvelvzo64", Mistake("no-tillage value after a tillage day",
                           control_edit(replace_once("SoilTillage = 120 265;", "SoilTillage = 120 -9999;")),
                           29, ("landuse table code 1: SoilTillage holds the day -9999 at position 2",
                                "values below -9997 mean no tillage only when all of them lie below"))),
    # Tillage days follow one another: a day before the one ahead of it is
    # refused, not dropped.
    ("ruvelvzo64", Mistake("tillage days out of order",
                           control_edit(replace_once("SoilTillage = 120 265;", "SoilTillage = 265 120;")),
                           29, ("landuse table code 1: SoilTillage holds the day 120 at position 2 after "
                                "the day 265 at position 1; the tillage days must follow one another",
                                "landuse table code 1: some values could not be read"))),
    ("ruvelvzo64", Mistake("maxStartJDforDP1 -2147483649",
                           control_edit(replace_once("JDReset_TStart = 300;  maxStartJDforDP1 = 180;",
                                                     "JDReset_TStart = 300;  maxStartJDforDP1 = -2147483649;")),
                           29, ("landuse table code 2: maxStartJDforDP1 is -2147483649, not a day of the "
                                "year 1..366", "landuse table code 2: some values could not be read"))),
    ("ruvelvzo64", Mistake("maxStartJDforDP1 180.5",
                           control_edit(replace_once("JDReset_TStart = 300;  maxStartJDforDP1 = 180;",
                                                     "JDReset_TStart = 300;  maxStartJDforDP1 = 180.5;")),
                           29, "landuse table code 2: maxStartJDforDP1 is 180.5, not a day of the year 1..366")),
    ("ruvelvzo64", Mistake("maxStartJDforDP1 367 of a DynamicPhenology_3 class",
                           control_edit(replace_once("DP1_T_Bf = 5;  maxStartJDforDP1 = 180;",
                                                     "DP1_T_Bf = 5;  maxStartJDforDP1 = 367;")),
                           29, "landuse table code 4: maxStartJDforDP1 is 367, not a day of the year 1..366")),
    # The reference meridian shifts the sun's clock: an angle of a turn at
    # most either way.
    ("ruvelvzo64", Mistake("reference meridian 1e308",
                           control_edit(replace_pattern(r"^15\.0(?=\s+# reference meridian)", "1e308")), 17,
                           "error in control file, reference meridian (third value of [coordinates]) is "
                           "1e+308 degrees, not a meridian from -360 to 360")),
    ("ruvelvzo64", Mistake("reference meridian minus 1e308",
                           control_edit(replace_pattern(r"^15\.0(?=\s+# reference meridian)", "-1e308")), 17,
                           "reference meridian (third value of [coordinates]) is -1e+308 degrees")),
    ("ruvelvzo64", Mistake("land-use root distribution nan",
                           control_edit(replace_pattern(r"RootDist = 1\.0;", "RootDist = nan;")), 29,
                           "landuse table code 1: some values could not be read")),
    ("ruvelvzo64", Mistake("region transition distance nan",
                           control_edit(replace_pattern(r"^5000(?=\s+# distance in m)", "nan")), 17,
                           "error in control file, transition distance")),
    ("ruvelvzo64", Mistake("snow melt threshold inf",
                           control_edit(replace_pattern(r"^0\.0(?=\s+# T0 for)", "inf")), 17,
                           "error in control file, T0 for")),
    ("ruvelvzo64", Mistake("snow melt factor of May nan",
                           control_edit(replace_once("1.5 1.5 1.5 1.8 2.0 2.0 2.0", "1.5 1.5 1.5 1.8 nan 2.0 2.0")),
                           17, "temperature melt factors")),
]

# Module time steps, station coordinates, the spline mesh, the routing
# channels and netCDF grids.


def module_step(section, value):
    """A control-file edit that sets the time step (the second line) of a
    module's section."""
    return replace_pattern(r"^(\[%s\]\n.*\n)\$step\b" % re.escape(section), r"\g<1>" + value)


def step_message(module, value):
    return ("time interval for %s must be between 1 and 35791394 minutes (seconds an int can "
            "hold), read: %s" % (module, value))


def spline_humidity(corner_y):
    """An edit that interpolates air humidity by splines (method 7) over four
    stations on a rectangle, a fourth station added to the example's three,
    the y coordinate of the fourth (north-east) corner set to corner_y."""
    def stations(text):
        lines = text.splitlines()
        lines[1:5] = ["YY MM DD HH 880 1420 1890 2290",
                      "YY MM DD HH 680650.0 682350.0 680650.0 682350.0",
                      "YY MM DD HH 5240250.0 5240250.0 5242650.0 " + corner_y,
                      "YY MM DD HH valley_floor east alp ridge"]
        return "\n".join(lines[:5] + [row + " " + row.split()[-1] for row in lines[5:]]) + "\n"

    station_edit = file_edit(os.path.join("input", "meteo", "air_humidity_upper_valley.dat"), stations)
    method_edit = control_edit(replace_pattern(r"^(\[air_humidity\]\n)1 ", r"\g<1>7 "))

    def edit(basin):
        station_edit(basin)
        method_edit(basin)
    return edit


def huge_netcdf_grid(rows, cols):
    """An edit that reads the grid "max_ponding_storage" from a netCDF-4
    file whose variable declares rows x cols cells and holds no data: the
    file is a few kilobytes."""
    def edit(basin):
        import subprocess
        import sys
        script = ("import netCDF4, sys\n"
                  "d = netCDF4.Dataset(sys.argv[1], 'w', format='NETCDF4')\n"
                  "for name, size in (('t', 1), ('y', %d), ('x', %d)):\n"
                  "    d.createDimension(name, size)\n"
                  "d.createVariable('ponding', 'f8', ('t', 'y', 'x'), chunksizes=(1, 1, 1))\n"
                  "d.close()\n" % (rows, cols))
        for python in (sys.executable, "/usr/bin/python3"):
            made = subprocess.run([python, "-c", script, os.path.join(basin, "input", "grids", "huge.nc")],
                                  capture_output=True, text=True)
            if made.returncode == 0:
                break
        else:
            raise AssertionError("no Python here writes netCDF-4 files (python3-netcdf4): " + made.stderr)
        control_edit(replace_once("max_ponding.asc  max_ponding_storage",
                                  "huge.nc<ponding>0  max_ponding_storage"))(basin)
    return edit


def netcdf_off_the_grid(rows, cols):
    """The message of a netCDF grid without a georeference that does not
    have the basic example's 40 rows and 30 columns."""
    return ("error assigning cell values from a netCDF file to Ruvel grids from file "
            "input/grids/huge.nc<ponding>0. number of columns (%d) and/or rows (%d) in nc-file not "
            "matching those in Ruvel (30 and 40 resp.)" % (cols, rows))


# (module section, step in minutes) of the basic example's control file.
MODULE_STEPS = [
    ("interception_model", "1e-300"),
    ("interception_model", "0.001"),
    ("unsatzon_model", "1e-300"),
    ("radiation_correction", "1e-300"),
    ("snow_model", "1e-300"),
    ("evapotranspiration", "1e-300"),
]

STEP_ROWS = [
    ("ruvelvzo64", Mistake("%s step %s" % (section, value), control_edit(module_step(section, value)), 17,
                           step_message(section, value)))
    for section, value in MODULE_STEPS
] + [
    ("ruvelvzo64", Mistake("soil step whose seconds no int holds, heat transfer on",
                           control_edit(module_step("unsatzon_model", "35791395"), "control_cold.txt"),
                           17, step_message("unsatzon_model", "35791395"), args=("control_cold.txt",))),
    ("ruvelvzo64", Mistake("spline stations 1e20 apart", spline_humidity("1e20"), 70,
                           ("the stations of air_humidity span x from", "1e+20",
                            "their spline grid at the cell size 100 would have"))),
    ("ruvelvzo64", Mistake("spline stations 2147483648 m north", spline_humidity("2147483648"), 70,
                           ("the stations of air_humidity span x from", "2147483648",
                            "their spline grid at the cell size 100 would have"))),
    ("ruvelvzo64", Mistake("routing channel 1e20 m long",
                           control_edit(replace_once("L = 900,", "L = 1e20,")), 17,
                           ("routing: the travel time of channel 1 (code 3) to the outlet of subbasin 2",
                            "check its length L = 1e+20 m"))),
    ("ruvelvzo64", Mistake("routing channel 2147483648 m long",
                           control_edit(replace_once("L = 900,", "L = 2147483648,")), 17,
                           ("routing: the travel time of channel 1 (code 3) to the outlet of subbasin 2",
                            "check its length L = 2147483648 m"))),
    ("ruvelvzo64", Mistake("netCDF grid of 2^32 by 2^32 cells", huge_netcdf_grid(2 ** 32, 2 ** 32), 26,
                           "variable ponding in netCDF file input/grids/huge.nc has 4294967296 rows "
                           "and 4294967296 columns")),
    # A netCDF grid without a georeference lies on the model grid: one of
    # other sizes is refused from its dimensions, before its values are read.
    ("ruvelvzo64", Mistake("netCDF grid of 16384 by 16384 cells", huge_netcdf_grid(16384, 16384), 22,
                           netcdf_off_the_grid(16384, 16384))),
    ("ruvelvzo64", Mistake("netCDF grid of 2147483647 by 1 cells", huge_netcdf_grid(2147483647, 1), 22,
                           netcdf_off_the_grid(2147483647, 1))),
]


def outside_cells_edit(relative_path, value):
    """An edit of a basin that sets every nodata cell of an ASCII grid (the
    cells outside the basin) to value, as GIS and array programs write NaN
    there."""
    def edit(text):
        lines = text.splitlines(keepends=True)
        nodata = None
        for i, line in enumerate(lines):
            words = line.split()
            if words and re.match(r"^[A-Za-z_]", words[0]):
                if words[0].lower() == "nodata_value":
                    nodata = float(words[1])
                continue
            lines[i] = " ".join(value if float(w) == nodata else w for w in words) + "\n"
        return "".join(lines)
    return file_edit(relative_path, edit)


def outside_cells_stack_edit(relative_path):
    """An edit of a basin that sets every value of the cells outside the
    basin (nodata in the zone grid subbasins.asc) of an ASCII stack to nan."""
    def edit(basin):
        with open(os.path.join(basin, "input", "grids", "subbasins.asc")) as f:
            words = f.read().split()
        nodata = float(words[11])
        outside = [float(w) == nodata for w in words[12:]]
        path = os.path.join(basin, relative_path)
        with open(path) as f:
            lines = f.read().splitlines()
        levels = int(float(lines[11].split()[1])) + 1
        for k in range(len(outside) * levels):
            if outside[k // levels]:
                lines[12 + k] = "nan"
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
    return edit


def first_value_cell(relative_path):
    """"row R, column C" of the first cell of an example grid that is not
    nodata."""
    with open(os.path.join(EXAMPLE, relative_path)) as f:
        words = f.read().split()
    ncols, nodata = int(float(words[1])), float(words[11])
    k = next(k for k, w in enumerate(words[12:]) if float(w) != nodata)
    return "row %d, column %d" % (k // ncols + 1, k % ncols + 1)


def first_hours(*edits):
    """The edits, and the run shortened to its first two steps."""
    def edit(basin):
        for e in edits:
            e(basin)
        control_edit(lambda t: set_model_time(t, (2019, 10, 1, 1), (2019, 10, 1, 2)))(basin)
    return edit


# Cells that are not finite. A cell of the basin that is not finite is
# refused in every grid a run reads, naming the file and the cell (every
# input grid, besides the states above); a cell outside the basin is no
# value whatever it holds, so grids with NaN outside the basin run, whether
# read as an input, under a carried name or as a module's state.
# (control file, grid of the example with nan, inf or -inf in its first
# cell of the basin)
BASIN_CELL_INPUTS = [
    ("control.txt", "river_links.asc", "nan"),
    ("control.txt", "max_ponding.asc", "inf"),
    ("control.txt", "flow_times.asc", "-inf"),
    ("control_lake.txt", "lake_max_ponding.asc", "nan"),
    ("control_lake.txt", "lake_codes.asc", "inf"),
    ("control_cold.txt", "ice_firn.asc", "nan"),
    ("control_glacier_static.txt", "glacier_static.asc", "-inf"),
    ("control_irrigation.txt", "irrigation.asc", "nan"),
    ("control_river_exchange.txt", "kolmation.asc", "inf"),
    ("control_river_exchange.txt", "river_depth_shallow.asc", "nan"),
    ("control_river_exchange.txt", "gw_fix_h_2.asc", "-inf"),
    ("control_surface.txt", "river_depth.asc", "nan"),
    ("control_surface.txt", "river_width.asc", "-inf"),
    ("control_snow_method7.txt", "slidefraction1.asc", "nan"),
    ("control_snow_method7.txt", "slidefraction2.asc", "inf"),
    ("control_snow_method7.txt", "slidefraction3.asc", "-inf"),
    ("control_snow_method7.txt", "slidefraction4.asc", "nan"),
    ("control_snow_method7.txt", "deposition_index.asc", "inf"),
    ("control_topmodel.txt", "topo_index.asc", "nan"),
]
CELL_ROWS = [
    ("ruvelvco64" if "topmodel" in control else "ruvelvzo64",
     Mistake("%s %s in a basin cell" % (grid, value), grid_cell_edit("input/grids/" + grid, value), 22,
             "the input grid input/grids/%s holds %s at %s, a cell of the basin: a basin cell holds a "
             "finite number" % (grid, value, first_value_cell("input/grids/" + grid)),
             args=(control,)))
    for control, grid, value in BASIN_CELL_INPUTS
] + [
    ("ruvelvzo64", Mistake(name, first_hours(edit), 0, "reached end of simulation"))
    for name, edit in (
        ("input grid with nan outside the basin", outside_cells_edit("input/grids/max_ponding.asc", "nan")),
        ("carried grid with nan outside the basin",
         carried_grid("VegetationStart2", float("nan"), outside=True)),
        ("carried albedo with inf outside the basin", carried_grid("albedo", float("inf"), outside=True)),
        ("state grid with nan outside the basin",
         binary_grid_edit("input/grids/gwstand.asc", float("nan"), outside=True)),
        ("ASCII state grid with -inf outside the basin", outside_cells_edit("input/grids/gwtheta.asc", "-inf")),
        ("state stack with nan outside the basin", outside_cells_stack_edit("input/grids/theta.stack")),
    )
]

ROWS = SOIL_ROWS + SNOW_ROWS + STEP_ROWS + CELL_ROWS


class NumbersNoIntHolds(WorkDirTest):
    def test_each_number_is_refused_with_its_message_and_code(self):
        for program, case in ROWS:
            with self.subTest(case.name):
                basin = self.example_basin(re.sub(r"\W+", "_", case.name), source=case.source)
                case.edit(basin)
                code, out, peak = run_capped(program, case.args, basin)
                self.assertEqual(code, case.exit, "%s: %s" % (case.name, out[-3000:]))
                texts = out + diagnostics_text(basin)
                for message in (case.message,) if isinstance(case.message, str) else case.message:
                    self.assertIn(message, texts, case.name)
                self.assertLess(peak, PEAK, "%s: peak resident size" % case.name)


class CellsNotFiniteOnStrips(WorkDirTest):
    def test_a_basin_cell_of_the_last_strip_ends_every_process_and_outside_cells_run(self):
        # The last cell of the basin lies in the last process's strip; the
        # grid is read on process 0, which ends the run for both.
        grid = "input/grids/max_ponding.asc"
        with open(os.path.join(EXAMPLE, grid)) as f:
            words = f.read().split()
        cells = [w for w in words[12:] if float(w) != float(words[11])]
        for program in ("ruvelmpi64", "ruvelmpich64"):
            with self.subTest(program=program):
                basin = self.example_basin(program + "_inside")
                grid_cell_edit(grid, "nan", len(cells) - 1)(basin)
                r = run_bounded(program, ["control.txt"], basin, processes=2)
                self.assertEqual(r.code, 22, r)
                self.assertRegex(r.out + diagnostics_text(basin),
                                 r"the input grid %s holds nan at row \d+, column \d+, a cell of the basin"
                                 % re.escape(grid))
                basin = self.example_basin(program + "_outside")
                first_hours(outside_cells_edit(grid, "nan"),
                            binary_grid_edit("input/grids/gwstand.asc", float("nan"), outside=True))(basin)
                r = run_bounded(program, ["control.txt"], basin, processes=2)
                self.assertEqual(r.code, 0, r)


class SpeedFileOfNoFiniteWeight(WorkDirTest):
    def test_a_speed_time_whose_reciprocal_no_double_holds_shares_the_cells_evenly(self):
        # Every process reads the same speed file: weights of 1 / 1e-320 each
        # are the limit of equal shares, not a split by numbers that are none.
        basin = self.example_basin("speed")
        with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1e-320\n")
        result = run("ruvelmpich64", ["control.txt"], basin, processes=2)
        self.assertEqual(result.code, 0, result)
        for k in (0, 1):
            self.assertIn("MPI performance weight: 0.5 for instance: %d" % k, result.out)


if __name__ == "__main__":
    main()
