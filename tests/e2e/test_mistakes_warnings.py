"""A user's ordinary mistakes are warned about or refused, never a silent success.

Each case is one mistake, made as an edit of a copy of the example basin: a
subbasin left out of the routing, a misspelt section header, hours in which
no station has a value, a physically impossible parameter, a section cut
short before a whole-line value, an inflow column near the end of the int
range. The run must end with the expected exit status, its console must hold
the expected message, and what a run that goes on must keep is checked: the
statistics tables it writes.

Every case runs under ruvelvzo64 and under an MPI program on two processes:
the warnings and errors come from the reading and the set-up, which every
program shares.
"""
import datetime
import os
import shutil

from valley_e2e import VALLEY

from ruvel_e2e import (OUTPUT, Mistake, WorkDirTest, check_mistake, control_edit, file_edit,
                       main, replace_once, replace_pattern, set_model_time, write_station_period)


def station_gap(variable, hours):
    """An edit that sets every station of variable to -9999 at the given
    hours of 2 October 2019."""
    def edit(text):
        lines = text.splitlines()
        for i, line in enumerate(lines):
            words = line.split()
            if words[:3] == ["2019", "10", "2"] and int(words[3]) in hours:
                lines[i] = " ".join(words[:4] + ["-9999"] * (len(words) - 4))
        return "\n".join(lines) + "\n"
    return file_edit(os.path.join("input", "meteo", variable + "_upper_valley.dat"), edit)


def tables_written(*tables):
    """A kept-check: a run that goes on writes these tables with their rows."""
    def kept(test, basin, result):
        for table in tables:
            with open(os.path.join(basin, OUTPUT, table)) as f:
                rows = [line for line in f.read().splitlines() if line[:1].isdigit()]
            test.assertGreaterEqual(len(rows), 3, table)
    return kept


def no_warnings_of_these_kinds(test, basin, result):
    """The example itself gives none of the warnings of this table."""
    tables_written("Qrouted.stat")(test, basin, result)
    for text in ("that no module of", "is not routed to an outlet",
                 "no station had a valid value"):
        test.assertNotIn(text, result.out)


def misspelt(section, known):
    return ("has a section [%s] that no module of " % section,
            " reads; its lines are ignored (did you mean [%s]?)" % known)


CASES = [
    Mistake("no mistake", lambda basin: None, 0, "reached end of simulation",
            no_warnings_of_these_kinds),
    Mistake("subbasin left out of the routing",
            control_edit(replace_pattern(r"^SUMTRIB 2&4 ", "SUMTRIB 2 ")), 0,
            "subbasin 4 (", tables_written("Qrouted.stat")),
    Mistake("misspelt snow section",
            control_edit(replace_pattern(r"^\[snow_model\]", "[snow_modell]")), 0,
            misspelt("snow_modell", "snow_model"), tables_written("precipitation.stat")),
    Mistake("misspelt routing section",
            control_edit(replace_pattern(r"^\[routing_model\]", "[Routing_model]")), 0,
            misspelt("Routing_model", "routing_model"), tables_written("precipitation.stat")),
    Mistake("two hours without any precipitation station", station_gap("precipitation", (14, 15)),
            0, "no station had a valid value of precipitation from 2.10.2019 14:00 h to "
            "2.10.2019 15:00 h (2 steps): the grid of the step before was held in their place",
            tables_written("precipitation.stat", "Qrouted.stat")),
    Mistake("porosity above 1",
            control_edit(replace_pattern(r"theta_sat = 0\.43 0\.41", "theta_sat = 1.43 0.41")), 29,
            "soil type 1 (alluvial_loam): theta_sat of layer 1 is 1.43, outside its physical "
            "range (0, 1]"),
    Mistake("negative snow correction constant",
            control_edit(replace_pattern(r"^1\.10( +# snow constant k)", r"-1.10\1")), 17,
            "[precipitation_correction] line 5: the snow constant k is -1.1, outside its physical "
            "range"),
    Mistake("snow section cut before line 42",
            control_edit(replace_pattern(r"^snow_temp\.asc .*\n(.*\n)*?(?=\[lake_model\])", ""),
                         "control_snow_method7.txt"),
            255, "cannot read additional parameters for snow model methods 5 to 11 from "
            "control_snow_method7.txt", args=("control_snow_method7.txt",)),
    Mistake("inflow start column near the int limit",
            control_edit(replace_pattern(r"spring_inflow\.dat 1 1 ",
                                         "spring_inflow.dat 1 2147483645 "), "routing_only.txt"),
            17, "the start column 2147483645 of ZL 1 in routing description",
            args=("-mode:routing", "routing_only.txt")),
]

def station_rows(variable, edit_rows):
    """An edit of the station file of variable: edit_rows(rows) returns the
    new data rows (the five header lines stay)."""
    def edit(text):
        lines = text.splitlines()
        return "\n".join(lines[:5] + edit_rows(lines[5:])) + "\n"
    return file_edit(os.path.join("input", "meteo", variable + "_upper_valley.dat"), edit)


def grid_cells(name, new_change):
    """An edit of input/grids/<name>: new_change() gives, for each edit,
    change(row, column, value, basin_cell), which returns a cell's new value
    word (rows and columns from 1; basin_cell: the zone grid holds data
    there)."""
    def edit(basin):
        change = new_change()
        def read(grid):
            with open(os.path.join(basin, "input", "grids", grid)) as f:
                lines = f.read().splitlines()
            return lines[:6], [line.split() for line in lines[6:]]
        _, zones = read("subbasins.asc")
        header, rows = read(name)
        out = [[change(r + 1, c + 1, v, zones[r][c] != "-9999") for c, v in enumerate(row)]
               for r, row in enumerate(rows)]
        with open(os.path.join(basin, "input", "grids", name), "w") as f:
            f.write("\n".join(header + [" ".join(row) for row in out]) + "\n")
    return edit


def first_basin_cells(count, value):
    """A change for grid_cells: value in the first count cells of the basin
    (row by row)."""
    def new_change():
        seen = []

        def change(r, c, v, inside):
            if inside and len(seen) < count:
                seen.append((r, c))
                return value
            return v
        return change
    return new_change


def grid_header(name, key, value):
    """An edit of the header line key of input/grids/<name>."""
    return file_edit(os.path.join("input", "grids", name),
                     replace_pattern(r"^(%s\s+)\S+" % key, r"\g<1>%s" % value))


def no_text(*texts):
    """A kept-check: the console and the diagnostics file hold none of texts."""
    def kept(test, basin, result):
        from ruvel_e2e import diagnostics_text
        everything = result.out + result.err + diagnostics_text(basin)
        for text in texts:
            test.assertNotIn(text, everything)
    return kept


# Runs that used to end with exit 0 and a wrong result, and messages that
# named the wrong cause: each now names what is wrong where it is.
NAMED_CASES = [
    Mistake("time step of 45 minutes with hourly station rows",
            control_edit(replace_once("timestep = $step", "timestep = 45")), 17,
            ("the model time step is 45 minutes", "but the rows of the temperature file "
             "input/meteo/temperature_upper_valley.dat are 60 minutes apart (1.10.2019 1:00 and "
             "1.10.2019 2:00)")),
    Mistake("time step of 7 minutes with hourly station rows",
            control_edit(replace_once("timestep = $step", "timestep = 7")), 17,
            "the model time step is 7 minutes"),
    Mistake("negative July canopy resistance on a positional land-use line",
            control_edit(replace_once("80 80 75 65 55 50 50 50 55", "80 80 75 65 55 50 -23.3 50 55")),
            29, "class 3 (meadow): rsc in month 7 is -23.3, outside its physical range"),
    Mistake("infinite snow correction constant",
            control_edit(replace_pattern(r"^1\.10( +# snow constant k)", r"inf\1")), 17,
            "Konstante Schnee fuer [precipitation_correction]"),
    Mistake("infinite ksat_topmodel of a key-value soil entry",
            control_edit(replace_once("ksat_topmodel = 1e-5", "ksat_topmodel = inf")), 29,
            'value inf of key "ksat_topmodel" is not a finite number'),
    Mistake("model time ends three days after the data",
            control_edit(lambda t: set_model_time(t, (2019, 10, 1, 1), (2019, 10, 6, 24))), 0,
            "WARNING: the data of temperature (input/meteo/temperature_upper_valley.dat) end at "
            "3.10.2019 24:00, before the end of [model_time] at 6.10.2019 24:00",
            tables_written("Qrouted.stat")),
    Mistake("model time ends before it starts",
            control_edit(lambda t: set_model_time(t, (2019, 10, 2, 1), (2019, 10, 1, 24))), 17,
            "[model_time]: the end 1.10.2019 24:00 lies before the start 2.10.2019 1:00"),
    Mistake("terrain grid with six nodata cells inside the basin",
            grid_cells("dem.asc", first_basin_cells(6, "-9999")), 25,
            "the terrain grid input/grids/dem.asc ([elevation_model]) holds nodata in 6 cells inside "
            "the basin (row 2, column 11; ",
            no_text("Julian day")),
    Mistake("temperature row repeated",
            station_rows("temperature", lambda rows: rows[:10] + rows[9:]), 52,
            "error in date columns of temperature: row 16 of file "
            "input/meteo/temperature_upper_valley.dat is dated 1.10.2019 10:00, but the row before "
            "it (row 15) is dated 1.10.2019 10:00",
            no_text("error in date columns of precipitation")),
    Mistake("two temperature rows swapped",
            station_rows("temperature", lambda rows: rows[:10] + [rows[11], rows[10]] + rows[12:]),
            52, "error in date columns of temperature: row 16 of file "
            "input/meteo/temperature_upper_valley.dat is dated 1.10.2019 12:00, but the row before "
            "it (row 15) is dated 1.10.2019 10:00",
            no_text("error in date columns of precipitation")),
    Mistake("land-use grid shifted by half a cell",
            grid_header("landuse.asc", "xllcorner", "680050.0"), 255,
            ("is not present in the multilayer-landuse-table",
             "was resampled bilinearly onto it: the value of row ")),
    Mistake("blank line inside the land-use table",
            control_edit(replace_once("maxStartJDforDP1 = 180; }\n3 meadow",
                                      "maxStartJDforDP1 = 180; }\n\n3 meadow")), 29,
            ("landuse table code 0: some values could not be read",
             "the line of entry 3 of [landuse_table] is blank")),
]

STATION_VARIABLES = ("temperature", "precipitation", "air_humidity", "wind_speed",
                     "global_radiation")


def every_station_file(edit_rows):
    """The edit station_rows(variable, edit_rows) of every station file."""
    def edit(basin):
        for variable in STATION_VARIABLES:
            station_rows(variable, edit_rows)(basin)
    return edit


def without_hour(day, hour):
    """Data rows without the row of the given day and hour of October 2019."""
    return lambda rows: [r for r in rows if r.split()[:4] != ["2019", "10", str(day), str(hour)]]


def until_hour(day, hour):
    """Data rows up to the row of the given day and hour of October 2019."""
    def edit(rows):
        last = next(i for i, r in enumerate(rows) if r.split()[:4] == ["2019", "10", str(day), str(hour)])
        return rows[:last + 1]
    return edit


def said_in_order(*texts):
    """A kept-check: the diagnostics file holds texts, each after the one
    before it."""
    def kept(test, basin, result):
        from ruvel_e2e import diagnostics_text
        text = diagnostics_text(basin)
        at = -1
        for t in texts:
            found = text.find(t, at + 1)
            test.assertGreater(found, at, "%r not after the texts before it in %r" % (t, text[-3000:]))
            at = found
    return kept


TEMPERATURE_ENDED = said_in_order(
    "error in date columns of precipitation",
    'level="0" description= "the input of temperature (input/meteo/temperature_upper_valley.dat) '
    'ended at 3.10.2019 12:0 h, before the data of precipitation (3.10.2019 13:0 h)"')


def rows_without_29_february(basin):
    """Every station file hourly from 28 February 2020 1:00 to 2 March 2020
    24:00 in a calendar of 365 days (no 29 February), and [model_time] over
    them."""
    write_station_period(basin, datetime.datetime(2020, 2, 28, 1), 96,
                         skip=lambda stamp: stamp[1:3] == [2, 29])
    control_edit(lambda t: set_model_time(t, (2020, 2, 28, 1), (2020, 3, 2, 24)))(basin)


def rows_without_a_day_over_29_february(basin):
    """Every station file hourly from 27 February 2020 1:00 in a calendar
    that has 29 February, without the 24 rows of 28 February 12:00 to
    29 February 11:00, and [model_time] to 1 March 24:00."""
    def skipped(stamp):
        return ((stamp[1:3] == [2, 28] and stamp[3] >= 12)
                or (stamp[1:3] == [2, 29] and stamp[3] <= 11))
    write_station_period(basin, datetime.datetime(2020, 2, 27, 1), 120, skip=skipped)
    control_edit(lambda t: set_model_time(t, (2020, 2, 27, 1), (2020, 3, 1, 24)))(basin)


def said_once(text):
    """A kept-check: the console holds text exactly once."""
    def kept(test, basin, result):
        test.assertEqual(result.out.count(text), 1, result.out[-3000:])
    return kept


def cell_of_grid(name, row, column, value):
    """An edit of input/grids/<name>: value in the cell at row, column."""
    return grid_cells(name, lambda: lambda r, c, v, inside: value if (r, c) == (row, column) else v)


def wind_speed_from_two_files(edit_rows):
    """Wind speed by bilinear interpolation of two station files (method 6):
    the example's file and a copy whose rows edit_rows changes."""
    def edit(basin):
        folder = os.path.join(basin, "input", "meteo")
        shutil.copy(os.path.join(folder, "wind_speed_upper_valley.dat"),
                    os.path.join(folder, "wind_speed_second_upper_valley.dat"))
        station_rows("wind_speed_second", edit_rows)(basin)
        control_edit(replace_once(
            "[wind_speed]\n1\n$inpath//meteo/wind_speed_$basin//.dat\n",
            "[wind_speed]\n6\n$inpath//meteo/wind_speed_$basin//.dat\n"
            "$inpath//meteo/wind_speed_second_$basin//.dat\n"))(basin)
    return edit


def table_steps(table, count, absent_day=None):
    """A kept-check: the table holds count rows, none dated on absent_day
    ((month, day))."""
    def kept(test, basin, result):
        with open(os.path.join(basin, OUTPUT, table)) as f:
            rows = [line.split("\t") for line in f.read().splitlines() if line[:1].isdigit()]
        test.assertEqual(len(rows), count, table)
        if absent_day is not None:
            test.assertFalse([r for r in rows if (int(r[1]), int(r[2])) == absent_day], table)
    return kept


def swap_coordinate_lines(text):
    """A station file with its x line (3) and y line (4) swapped."""
    lines = text.splitlines()
    return "\n".join(lines[:2] + [lines[3], lines[2]] + lines[4:]) + "\n"


def in_kelvin(rows):
    """Data rows with every value in kelvin."""
    return [" ".join(r.split()[:4] + ["%.2f" % (float(v) + 273.15) for v in r.split()[4:]])
            for r in rows]


# Station rows are the clock: rows that skip hours in every file run on with
# a WARNING per gap, files that drift apart end with 73, a repeated row is
# named wherever it stands. Values that the model would turn into something
# else without a word are named: clipped station values, stations off the
# grid, terrain elevations that no terrain has.
STATION_CASES = [
    Mistake("station rows in a calendar without 29 February", rows_without_29_february, 0,
            "WARNING: the rows of temperature skip 24 steps of 60 minutes between 28.2.2020 24:00 "
            "and 1.3.2020 1:00 (rows 29 and 30 of file input/meteo/temperature_upper_valley.dat): "
            "29 February, which their calendar does not have; the run goes on with the row after "
            "the gap",
            table_steps("precipitation.stat", 72, absent_day=(2, 29))),
    # The note on 29 February belongs to a calendar without the day only.
    Mistake("a day over 29 February missing from a calendar that has it",
            rows_without_a_day_over_29_february, 0,
            "WARNING: the rows of temperature skip 24 steps of 60 minutes between 28.2.2020 11:00 "
            "and 29.2.2020 12:00 (rows 40 and 41 of file input/meteo/temperature_upper_valley.dat); "
            "the run goes on with the row after the gap",
            table_steps("precipitation.stat", 72)),
    Mistake("an hour missing from every station file", every_station_file(without_hour(2, 12)), 0,
            "WARNING: the rows of temperature skip 1 step of 60 minutes between 2.10.2019 11:00 "
            "and 2.10.2019 13:00 (rows 40 and 41 of file input/meteo/temperature_upper_valley.dat)",
            table_steps("precipitation.stat", 71)),
    # The pre-spin-up reads the temperature rows alone; the run names the
    # gap once.
    Mistake("an hour missing from every station file, with the pre-spin-up",
            every_station_file(without_hour(2, 12)), 0,
            "WARNING: the rows of temperature skip 1 step of 60 minutes between 2.10.2019 11:00 "
            "and 2.10.2019 13:00", said_once("skip 1 step of 60 minutes"),
            args=("control_cold.txt",)),
    # A gap in the clock's file alone parts the dates at that step: no
    # WARNING that the run goes on comes before the end.
    Mistake("an hour missing from the temperature file only",
            station_rows("temperature", without_hour(2, 12)), 52,
            ("first Meteo data set", "2.10.2019 13:0 h", "2.10.2019 12:0 h"),
            no_text("the run goes on", "skip 1 step")),
    Mistake("an hour missing from the temperature file only, with the pre-spin-up",
            station_rows("temperature", without_hour(2, 12)), 52,
            ("first Meteo data set", "2.10.2019 13:0 h", "2.10.2019 12:0 h"),
            no_text("the run goes on", "skip 1 step"), args=("control_cold.txt",)),
    # The steps take their dates from the temperature rows: when that file
    # ends before the others, the prescribed entry names the two dates only,
    # and the entry after it names the file that ended.
    Mistake("temperature file ending before the others",
            station_rows("temperature", until_hour(3, 12)), 52,
            ("first Meteo data set", "3.10.2019 12:0 h", "3.10.2019 13:0 h"), TEMPERATURE_ENDED),
    Mistake("temperature file ending before the others, with the pre-spin-up",
            station_rows("temperature", until_hour(3, 12)), 52,
            ("first Meteo data set", "3.10.2019 12:0 h", "3.10.2019 13:0 h"), TEMPERATURE_ENDED,
            args=("control_cold.txt",)),
    Mistake("the hour after the start row missing from every station file",
            every_station_file(without_hour(1, 2)), 0,
            "skip 1 step of 60 minutes between 1.10.2019 1:00 and 1.10.2019 3:00",
            table_steps("precipitation.stat", 71)),
    Mistake("two wind speed files whose rows drift apart",
            wind_speed_from_two_files(without_hour(2, 12)), 73,
            ("error reading date from stationfiles:",
             "file input/meteo/wind_speed_upper_valley.dat: YYYY=2019, MM=10, DD=2, HH=12 mm=0",
             "file input/meteo/wind_speed_second_upper_valley.dat: YYYY=2019, MM=10, DD=2, HH=13 mm=0")),
    Mistake("temperature start row repeated",
            station_rows("temperature", lambda rows: rows[:1] + rows), 52,
            "error in date columns of temperature: row 7 of file "
            "input/meteo/temperature_upper_valley.dat is dated 1.10.2019 1:00, but the row before "
            "it (row 6) is dated 1.10.2019 1:00",
            no_text("timestep")),
    Mistake("temperatures in kelvin", station_rows("temperature", in_kelvin), 0,
            "WARNING: 288 values of temperature in file input/meteo/temperature_upper_valley.dat "
            "lie outside the limits of results of [temperature] (-60 .. 60), the first on "
            "1.10.2019 1:00 (277.85, above the upper limit 60)",
            tables_written("Qrouted.stat")),
    Mistake("precipitation file with its x and y lines swapped",
            file_edit(os.path.join("input", "meteo", "precipitation_upper_valley.dat"),
                      swap_coordinate_lines), 0,
            ("WARNING: station 1 (valley_floor) of file input/meteo/precipitation_upper_valley.dat "
             "at x = 5240250, y = 681450 lies farther than the search radius of precipitation "
             "(20000) from every cell of the grid",
             "WARNING: station 4 (ridge) of file input/meteo/precipitation_upper_valley.dat at "
             "x = 5243850, y = 681550 lies farther"),
            tables_written("Qrouted.stat")),
    # Every station lies within 150 m of a basin cell, each of a cell of
    # one process only when there are several: none is named.
    Mistake("precipitation search radius of 150 m",
            control_edit(replace_pattern(r"(\[precipitation\]\n(.*\n){10})20000\n", r"\g<1>150\n")),
            0, "reached end of simulation", no_text("farther than the search radius")),
] + [
    Mistake("terrain grid with %s in a basin cell" % what,
            grid_cells("dem.asc", first_basin_cells(1, value)), 25,
            "the terrain grid input/grids/dem.asc ([elevation_model]) holds 1 elevation inside the "
            "basin that no terrain has (row 2, column 11: %s)" % shown,
            no_text("Julian day"))
    for what, value, shown in (("inf", "inf", "inf"), ("minus inf", "-inf", "-inf"),
                               ("1e300", "1e300", "1e+300"),
                               ("a mistyped nodata value", "-99999", "-99999"),
                               # Shown as it is, not rounded onto the bound.
                               ("a metre above the highest terrain", "10000.001", "10000.001"))
] + [
    # Inside the terrain's range, but the grass's fix point 3 (day 170,
    # 0.025 days per metre above 400 m) moves beyond the year.
    Mistake("terrain of 8848 m in a grassland cell", cell_of_grid("dem.asc", 2, 15, "8848"), 152,
            ("altitude correction resulted in a Julian day of 381 for fix point 3 (JD should be "
             "between 1 and 366)",
             "the elevation of 8848 m at row 2, column 15 (land-use layer 1) in the terrain grid "
             "input/grids/dem.asc ([elevation_model]) shifts fix point 3 of land use 1 (grass) from "
             "day 170 by 211 days (AltDep 0.025 days per metre above 400 m) to day 381, outside "
             "the year")),
]

PROGRAMS = [("ruvelvzo64", 1), ("ruvelmpi64", 2)]

# Mistakes whose message only one program gives.
ONE_PROGRAM_CASES = [
    # The MPI programs group river-link cells only when the soil model
    # exchanges with rivers; the OpenMP program always does.
    ("ruvelvzo64", Mistake(
        "river-link grid marking every basin cell",
        grid_cells("river_links.asc",
                   lambda: lambda r, c, v, inside: "1" if inside and v == "0" else v), 0,
        ("as river-link cells (cells with a value above 0); the cells without a river should "
         "hold 0 or nodata"), no_text("passes over them"))),
    ("ruvelvco64", Mistake(
        "TOPMODEL soil code list without the largest code",
        control_edit(replace_once("\n1 4         # subbasin codes", "\n1 3         # subbasin codes"),
                     "control_topmodel.txt"), 10,
        ("there is no code 0", "code 4 is missing from the code list of"),
        args=("control_topmodel.txt",))),
    # A control file of the other soil model fails at the first section
    # that the program needs; the programs for it are named after that.
    ("ruvelvzo64", Mistake(
        "TOPMODEL control file run with a Richards program", lambda basin: None, 29,
        ("landuse table code 3: some values could not be read",
         "control_topmodel.txt is a control file of the TOPMODEL soil model (it has [soil_model] "
         "and no [unsatzon_model]): run it with ruvelvco64; ruvelvzo64 runs the Richards soil "
         "model"), args=("control_topmodel.txt",))),
    ("ruvelmpich64", Mistake(
        "valley TOPMODEL control file run with an MPI program", lambda basin: None, 17,
        ("error in control file, [irrigation]; (EOF)not found!",
         "control_topmodel.txt is a control file of the TOPMODEL soil model (it has [soil_model] "
         "and no [unsatzon_model]): run it with ruvelvco64; ruvelmpich64 runs the Richards soil "
         "model"), source=VALLEY, args=("control_topmodel.txt",))),
    ("ruvelvco64", Mistake(
        "valley Richards control file run with the TOPMODEL program", lambda basin: None, 28,
        ("LAKE-grid was found, but no POND-Grid",
         "control.txt is a control file of the Richards soil model (it has [unsatzon_model] and no "
         "[soil_model]): run it with ruvelvzo64 or, with MPI processes, ruvelmpi64 (OpenMPI) or "
         "ruvelmpich64 (MPICH); ruvelvco64 runs the TOPMODEL soil model"), source=VALLEY)),
    # Without routing the TOPMODEL program runs such a file without a soil
    # model (the harness switches the routing off).
    ("ruvelvco64", Mistake(
        "Richards control file run with the TOPMODEL program", lambda basin: None, 0,
        "has a section [unsatzon_model] that no module of ruvelvco64 reads; its lines are ignored "
        "(a section of the Richards soil model, read by ruvelvzo64, ruvelmpi64 and ruvelmpich64)",
        no_text("did you mean [elevation_model]"))),
    # The TOPMODEL program has a time loop of its own.
    ("ruvelvco64", Mistake(
        "TOPMODEL run whose model time ends three days after the data",
        control_edit(lambda t: set_model_time(t, (2019, 10, 1, 1), (2019, 10, 6, 24)),
                     "control_topmodel.txt"), 0,
        "WARNING: the data of temperature (input/meteo/temperature_upper_valley.dat) end at "
        "3.10.2019 24:00, before the end of [model_time] at 6.10.2019 24:00",
        args=("control_topmodel.txt",))),
]


class MistakesWarnings(WorkDirTest):
    def test_each_mistake_is_warned_about_or_refused(self):
        for program, processes in PROGRAMS:
            for case in CASES:
                with self.subTest(program=program, mistake=case.name):
                    check_mistake(self, program, case, processes=processes)

    def test_station_rows_and_values_run_or_end_as_they_should(self):
        for program, processes in PROGRAMS:
            for case in STATION_CASES:
                with self.subTest(program=program, mistake=case.name):
                    check_mistake(self, program, case, processes=processes)

    def test_each_mistake_names_its_cause(self):
        for program, processes in PROGRAMS:
            for case in NAMED_CASES:
                with self.subTest(program=program, mistake=case.name):
                    check_mistake(self, program, case, processes=processes)
        for program, case in ONE_PROGRAM_CASES:
            with self.subTest(program=program, mistake=case.name):
                check_mistake(self, program, case)


if __name__ == "__main__":
    main()
