#!/usr/bin/env python3
"""Writes the grids of the example basin "valley" (ASCII grids).

An alpine valley of 50 x 60 cells of 100 m (5 km by 6 km): the main valley
runs from a glaciated cirque in the north to the outlet in the south, a
tributary joins it from the east and one from the west. A lake lies on the
floor of the middle valley, a dam holds back the western tributary just above
its mouth, and the lower valley floor is tilled. The script is deterministic:
running it again gives the same files byte for byte.

Grids (input/grids/):
  dem.asc            elevation in m a.s.l. (about 950 m at the outlet, 2900 m
                     on the ridges around the cirque)
  subbasins.asc      routing subbasins of the soil model: 1 lower main valley
                     (outlet), 2 middle main valley with the lake, 3 upper
                     main valley with the glacier, 4 eastern tributary,
                     5 western tributary with the reservoir
  bands.asc          statistics zones: elevation bands of 400 m, 11 below
                     1300 m, 12 up to 1700 m, 13 up to 2100 m, 14 up to
                     2500 m, 15 above; they cut across the subbasins and
                     share no code with them
  river_links.asc    river cells, numbered by the subbasin they drain, 0
                     elsewhere
  landuse.asc        land-use codes: 1 settlement, 2 tilled field, 3 meadow,
                     5 forest, 7 alpine meadow, 10 bare rock, 12 glacier,
                     14 open water
  soil.asc           soil-type codes: 1 alluvial loam (macropores), 2 brown
                     earth (macropores), 3 podzol, 4 shallow rock soil
  ice_firn.asc       static glacier: 2 firn above 2650 m, 1 ice from 2450 m
                     in the cirque, nodata elsewhere (any other value
                     counts as glacier in the TOPMODEL chain)
  flow_times.asc     travel time of runoff to the outlet of its subbasin in s:
                     over the slope to the valley line at 0.15 m/s, then along
                     the channel at 1 m/s
  max_ponding.asc    largest water depth on the surface in m: 10 mm on the
                     valley floors, 2 mm on the slopes, on the lake cells up to
                     the lake's top (2 m above its deepest floor cell)
                     and on the reservoir's cells up to its top
  lake_codes.asc     lake 1 on the floor of the middle valley, lake 2 the
                     reservoir behind the dam of the western tributary
                     (its top 4 m above its floor); nodata elsewhere
  irrigation.asc     irrigation types: 1 tilled fields of the lower valley
                     (demand from the river), 2 meadows of the lower valley
                     (schedule from groundwater), 3 meadows of the middle valley
                     (demand from groundwater); 0 elsewhere
  river_depth.asc, river_width.asc, kolmation.asc
                     channels of the river cells: 1 m deep, 5 m wide, bed
                     leakage 2e-6 1/s; 0 on the other cells
  gw_fix_h_2.asc     fixed head of the lower aquifer layer at the outlet cell:
                     its initial head there; nodata elsewhere
  gw_heads_1.asc, gw_heads_2.asc (and their "_old" copies)
                     initial heads of both aquifer layers in m a.s.l.: layer 1
                     at the base of the soil profile (the soil model sets it
                     from its own water table), layer 2 2 m below its top
  chl1grou.asc, chl2grou.asc, tri1grou.asc, tri2grou.asc
                     chloride and tritium the aquifer layers start with
  topo_index.asc     topographic index ln(a / tan b) of the TOPMODEL program
  snow_solid.asc, snow_liquid.asc, snow_total.asc, snow_days.asc,
  snow_age.asc, snow_temp.asc, snow_surftemp.asc, snow_age_albedo.asc
                     the winter's snow pack the runs start with (read with the
                     snow model's "readgrid" 1): water equivalent in mm
                     rising with elevation, none at the valley floor below
                     1050 m, 0.6 m at 2100 m, 1.25 m on the ridges, none on
                     the open water of the two lakes; dry (no
                     liquid water), 5 days old, a few degrees below
                     freezing, the colder the higher; nodata temperatures
                     and albedo where there is no snow
  snow_solid_onGlacier.asc, snow_liquid_onGlacier.asc, snow_total_onGlacier.asc
                     the same pack on the glacier part of the glacier cells
  chlsnow_.asc, trisnow_.asc
                     chloride and tritium the pack holds (amounts, mm times
                     concentration: the pack took them with the winter's
                     snow at the precipitation's concentrations)
  chlsnow__onGlacier.asc, trisnow__onGlacier.asc
                     the same for the pack on the glacier part

It also creates the output directories of the runs: output/valley/
(control.txt), output/topmodel/ (control_topmodel.txt) and
output/routing_only/ (routing_only.txt).
"""
import math
import os

NCOLS = 50
NROWS = 60
XLL = 640000.0
YLL = 5200000.0
CELL = 100.0
# The shape of the valley is drawn on a finer raster of 50 m (120 rows of
# 100 columns, the unit of every row, column and distance below) and taken
# at the centre of each cell.
FINE = 2
FINE_ROWS = NROWS * FINE
FINE_CELL = CELL / FINE
NODATA = -9999
# Depth of the soil profile per soil type of control.txt's [soil_table] (m):
# the sum of its layer thicknesses; the lower aquifer layer starts below it.
SOIL_DEPTH = {1: 1.7, 2: 1.7, 3: 1.3, 4: 0.9}

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "input", "grids")

# Tributaries: (row where they join the main valley, +1 east / -1 west).
EAST = (62, 1)
WEST = (96, -1)
# Rows of the main valley's subbasins: 3 down to row 36, 2 down to row 80.
UPPER_END = 36
MIDDLE_END = 80
# The lake on the middle valley floor and the dam of the western tributary.
LAKE_ROWS = (50, 60)
DAM_ALONG = 4.0
# The winter's snow pack on 10 April (water equivalent in mm): none below
# SNOW_LINE, rising with elevation to SNOW_TOP at 2950 m.
SNOW_LINE = 1050.0
SNOW_TOP = 1260.0
# Its age in days, its temperature (deg C) at the snow line and its fall
# per 1000 m, and the precipitation's tracer concentrations of
# control.txt's "concflux_tracer_<n>_input" (chloride, tritium).
SNOW_AGE = 5.0
SNOW_T0 = -1.0
SNOW_T_LAPSE = 2.5
SNOW_TRACERS = (("chl", 1.5), ("tri", 0.2))
# Fixed-point temperature of the snow model (K at 0 deg C) and the albedo
# of a dry pack of SNOW_AGE days (ALBsnow_min + (ALBsnow_max -
# ALBsnow_min) exp(-0.12 age), as the snow model ages it below freezing).
ZERO_CELSIUS = 273.16
SNOW_ALBEDO = 0.4 + 0.5 * math.exp(-0.12 * SNOW_AGE)
# Output directories of the control files.
OUTPUTS = ("valley", "topmodel", "routing_only")


def main_axis(row):
    """Column of the main valley floor in a row (row 1 is the northern edge)."""
    return 50.0 + 6.0 * math.sin(row / 17.0)


def inside(row, col):
    """The catchment: an egg-shaped area around the main valley."""
    y = (row - 60.5) / 59.5
    x = (col - 50.5) / (47.0 - 8.0 * y)
    return x * x + y * y <= 1.0


def main_floor(row):
    """Floor of the main valley: 8 m per cell from the outlet up, flat behind
    the rock bar that holds the lake (rows 48 to 60), the cirque rising
    steeply above row 36."""
    if row > LAKE_ROWS[1]:
        return 950.0 + (FINE_ROWS - row) * 8.0
    flat = 950.0 + (FINE_ROWS - LAKE_ROWS[1]) * 8.0
    if row >= LAKE_ROWS[0] - 2:
        return flat
    if row >= UPPER_END:
        return flat + (LAKE_ROWS[0] - 2 - row) * 8.0
    return flat + (LAKE_ROWS[0] - 2 - UPPER_END) * 8.0 + (UPPER_END - row) * 30.0


def valleys(row, col):
    """(name, distance to the valley line in cells, floor there, distance
    along the tributary from its mouth) of every valley reaching the cell."""
    result = [("main", abs(col - main_axis(row)), main_floor(row), 0.0)]
    for name, (join, side) in (("east", EAST), ("west", WEST)):
        along = (col - main_axis(join)) * side
        if along > 0:
            line_row = join - 0.3 * along
            result.append((name, abs(row - line_row), main_floor(join) + 12.0 * along, along))
    return result


def elevation(row, col):
    best = None
    for name, distance, floor, along in valleys(row, col):
        z = floor + 9.0 * distance ** 1.3
        if best is None or z < best[1]:
            best = (name, z, distance, along)
    z = best[1] + 4.0 * math.sin(row * 0.9) * math.cos(col * 0.7)
    return best[0], min(z, 2950.0), best[2], best[3]


def subbasin(row, valley):
    if valley == "east":
        return 4
    if valley == "west":
        return 5
    if row <= UPPER_END:
        return 3
    return 2 if row <= MIDDLE_END else 1


def band(z):
    return 11 if z < 1300 else 12 if z < 1700 else 13 if z < 2100 else 14 if z < 2500 else 15


def on_river(row, col, valley, along):
    if valley == "main":
        return abs(col - main_axis(row)) < FINE / 2.0
    join, side = EAST if valley == "east" else WEST
    return abs(row - (join - 0.3 * along)) < FINE / 2.0 and 0 < along < 30


def is_lake(row, col, valley):
    return (valley == "main" and LAKE_ROWS[0] <= row <= LAKE_ROWS[1]
            and abs(col - main_axis(row)) < 2.5)


def is_dam_lake(valley, distance, along):
    """The reservoir lake behind the dam of the western tributary."""
    return valley == "west" and DAM_ALONG <= along <= DAM_ALONG + 5 and distance < 1.5


def landuse(z, row, col, valley, slope, distance, along):
    if is_lake(row, col, valley) or is_dam_lake(valley, distance, along):
        return 14
    if row <= UPPER_END + 4 and valley == "main" and z > 2450:
        return 12
    if z > 2350 or slope > 40:
        return 10
    if z > 1900:
        return 7
    if valley == "main" and row > 108 and distance < 5:
        return 1  # the village at the outlet
    if valley == "main" and row > MIDDLE_END and 2 <= distance < 7:
        return 2  # tilled fields of the lower valley floor, meadows along the river
    if distance < 4:
        return 3
    return 5


def soil(z, slope, river, distance):
    if river or distance < 3:
        return 1
    if z > 2350 or slope > 40:
        return 4
    if z > 1900:
        return 3
    return 2


def flow_time(row, col, zone, distance, along):
    """Seconds from a cell to its subbasin outlet: slope, then channel."""
    slope_s = distance * FINE_CELL / 0.15
    if zone in (1, 2, 3):
        end = {1: FINE_ROWS, 2: MIDDLE_END, 3: UPPER_END}[zone]
        channel = max(0.0, end - row)
    else:
        channel = along
    return slope_s + channel * FINE_CELL / 1.0


def irrigation_type(zone, land):
    if zone == 1 and land == 2:
        return 1
    if zone == 1 and land == 3:
        return 2
    if zone == 2 and land == 3:
        return 3
    return 0


def snow_water(z):
    """Water equivalent of the winter's pack at elevation z (mm)."""
    if z <= SNOW_LINE:
        return 0.0
    return round(SNOW_TOP * ((z - SNOW_LINE) / (2950.0 - SNOW_LINE)) ** 1.3, 1)


def write_grid(name, values, fmt):
    lines = [
        "ncols         %d" % NCOLS,
        "nrows         %d" % NROWS,
        "xllcorner     %.1f" % XLL,
        "yllcorner     %.1f" % YLL,
        "cellsize      %.1f" % CELL,
        "NODATA_value  %d" % NODATA,
    ]
    for r in range(NROWS):
        lines.append(" ".join(fmt(v) if v != NODATA else str(NODATA) for v in values[r]))
    with open(os.path.join(OUT, name), "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def blank():
    return [[NODATA] * NCOLS for _ in range(NROWS)]


def fine(r, c):
    """The centre of cell (r, c) on the fine raster."""
    return (r - 0.5) * FINE + 0.5, (c - 0.5) * FINE + 0.5


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in OUTPUTS:
        os.makedirs(os.path.join(HERE, "output", name), exist_ok=True)
    dem, valley, distance, along = blank(), blank(), blank(), blank()
    for r in range(1, NROWS + 1):
        for c in range(1, NCOLS + 1):
            fr, fc = fine(r, c)
            if inside(fr, fc):
                v, z, d, a = elevation(fr, fc)
                valley[r - 1][c - 1], distance[r - 1][c - 1], along[r - 1][c - 1] = v, d, a
                dem[r - 1][c - 1] = round(z, 1)
    lake_cells = [(r, c) for r in range(1, NROWS + 1) for c in range(1, NCOLS + 1)
                  if dem[r - 1][c - 1] != NODATA and is_lake(*fine(r, c), valley[r - 1][c - 1])]
    # The lake floor: a flat basin 1 m to 2 m below the valley floor.
    for r, c in lake_cells:
        dem[r - 1][c - 1] = round(main_floor(fine(r, c)[0]) - 1.0 - 0.4 * (2.5 - distance[r - 1][c - 1]), 1)
    lake_top = min(dem[r - 1][c - 1] for r, c in lake_cells) + 2.0
    # The reservoir behind the dam: a flat floor 4 m below its top.
    dam_cells = [(r, c) for r in range(1, NROWS + 1) for c in range(1, NCOLS + 1)
                 if dem[r - 1][c - 1] != NODATA
                 and is_dam_lake(valley[r - 1][c - 1], distance[r - 1][c - 1], along[r - 1][c - 1])]
    dam_floor = main_floor(WEST[0]) + 12.0 * DAM_ALONG
    for r, c in dam_cells:
        dem[r - 1][c - 1] = round(dam_floor - 0.5 * distance[r - 1][c - 1], 1)
    dam_top = dam_floor + 4.0

    def slope_degrees(r, c):
        z = dem[r - 1][c - 1]
        rise = 0.0
        for dr, dc in ((0, 1), (0, -1), (1, 0), (-1, 0)):
            rr, cc = r + dr, c + dc
            if 1 <= rr <= NROWS and 1 <= cc <= NCOLS and dem[rr - 1][cc - 1] != NODATA:
                rise = max(rise, abs(dem[rr - 1][cc - 1] - z))
        return math.degrees(math.atan(rise / CELL))

    zones, bands, links, land, soils, ice, times, ponding, lakes, irrigation, topo = (
        blank() for _ in range(11))
    for r in range(1, NROWS + 1):
        for c in range(1, NCOLS + 1):
            z = dem[r - 1][c - 1]
            if z == NODATA:
                continue
            v, d, a = valley[r - 1][c - 1], distance[r - 1][c - 1], along[r - 1][c - 1]
            slope = slope_degrees(r, c)
            fr, fc = fine(r, c)
            zone = subbasin(fr, v)
            river = on_river(fr, fc, v, a)
            zones[r - 1][c - 1] = zone
            bands[r - 1][c - 1] = band(z)
            links[r - 1][c - 1] = zone if river else 0
            land[r - 1][c - 1] = landuse(z, fr, fc, v, slope, d, a)
            soils[r - 1][c - 1] = soil(z, slope, river, d)
            glacier = land[r - 1][c - 1] == 12
            ice[r - 1][c - 1] = (2 if z > 2650 else 1) if glacier else NODATA
            times[r - 1][c - 1] = round(flow_time(fr, fc, zone, d, a))
            ponding[r - 1][c - 1] = 0.01 if d < 4 else 0.002
            irrigation[r - 1][c - 1] = irrigation_type(zone, land[r - 1][c - 1])
            area = CELL * (1.0 + 15.0 / (1.0 + d))
            topo[r - 1][c - 1] = math.log(area / math.tan(math.radians(max(slope, 0.5))))
    for code, cells, top in ((1, lake_cells, lake_top), (2, dam_cells, dam_top)):
        for r, c in cells:
            lakes[r - 1][c - 1] = code
            ponding[r - 1][c - 1] = round(top - dem[r - 1][c - 1], 2)

    write_grid("dem.asc", dem, lambda v: "%.1f" % v)
    write_grid("subbasins.asc", zones, lambda v: "%d" % v)
    write_grid("bands.asc", bands, lambda v: "%d" % v)
    write_grid("river_links.asc", links, lambda v: "%d" % v)
    write_grid("landuse.asc", land, lambda v: "%d" % v)
    write_grid("soil.asc", soils, lambda v: "%d" % v)
    write_grid("ice_firn.asc", ice, lambda v: "%d" % v)
    write_grid("flow_times.asc", times, lambda v: "%d" % v)
    write_grid("max_ponding.asc", ponding, lambda v: "%.3f" % v)
    write_grid("lake_codes.asc", lakes, lambda v: "%d" % v)
    write_grid("irrigation.asc", irrigation, lambda v: "%d" % v)
    for name, value in (("river_depth.asc", 1.0), ("river_width.asc", 5.0), ("kolmation.asc", 2e-6)):
        channel = [[NODATA if v == NODATA else (value if v > 0 else 0) for v in row] for row in links]
        write_grid(name, channel, lambda v: "%g" % v)
    write_grid("topo_index.asc", topo, lambda v: "%.3f" % v)
    # Initial state of the groundwater (read with "grid read parameter" 1).
    # Layer 1 starts at the base of the soil profile, the top of the lower
    # layer (the soil model sets its head from its own water table at every
    # sub-step). The lower layer starts 2 m below its top: not under
    # pressure, so that the water the soil leaks into it or its neighbours
    # give it raises its head by what it holds at the layer's drainable
    # porosity, not by metres of pressure.
    base = [[NODATA if z == NODATA else round(z - SOIL_DEPTH[soils[r][c]], 2)
             for c, z in enumerate(row)] for r, row in enumerate(dem)]
    lower = [[NODATA if z == NODATA else round(z - 2.0, 2) for z in row] for row in base]
    for layer, heads in ((1, base), (2, lower)):
        for name in ("gw_heads_%d.asc" % layer, "gw_heads_%d_old.asc" % layer):
            write_grid(name, heads, lambda v: "%.2f" % v)
    # The outlet cell of the lower layer holds its initial head: what flows
    # to it leaves the basin.
    fixed_head = blank()
    outlet = max((r, c) for r in range(1, NROWS + 1) for c in range(1, NCOLS + 1)
                 if links[r - 1][c - 1] == 1)
    fixed_head[outlet[0] - 1][outlet[1] - 1] = lower[outlet[0] - 1][outlet[1] - 1]
    write_grid("gw_fix_h_2.asc", fixed_head, lambda v: "%.2f" % v)
    # The tracer concentrations the groundwater starts with (mg/l for
    # chloride, the tracer's own unit for tritium), the same in both layers.
    for prefix, concentration in (("chl", 5.0), ("tri", 0.1)):
        for layer in (1, 2):
            start = [[NODATA if z == NODATA else concentration for z in row] for row in dem]
            write_grid("%s%dgrou.asc" % (prefix, layer), start, lambda v: "%g" % v)
    # The winter's snow pack (the snow model's state grids, read with its
    # "readgrid" 1): dry, so all of it solid; glacier cells carry it twice,
    # on the cell and on its glacier part, as the snow model keeps them.
    swe = [[NODATA if z == NODATA else (0.0 if lakes[r][c] != NODATA else snow_water(z))
            for c, z in enumerate(row)] for r, row in enumerate(dem)]
    none = [[NODATA if z == NODATA else 0.0 for z in row] for row in dem]

    def where_snow(value):
        return [[NODATA if w == NODATA or w <= 0 else value(w, z) for w, z in zip(wr, zr)]
                for wr, zr in zip(swe, dem)]

    def pack_temperature(z, offset=0.0):
        return ZERO_CELSIUS + SNOW_T0 - SNOW_T_LAPSE * (z - SNOW_LINE) / 1000.0 + offset

    mm = lambda v: "%.1f" % v
    for suffix in ("", "_onGlacier"):
        glacier_only = suffix != ""
        pack = [[NODATA if w == NODATA else (w if not glacier_only or ice[r][c] != NODATA else 0.0)
                 for c, w in enumerate(row)] for r, row in enumerate(swe)]
        write_grid("snow_solid%s.asc" % suffix, pack, mm)
        write_grid("snow_liquid%s.asc" % suffix, none, mm)
        write_grid("snow_total%s.asc" % suffix, pack, mm)
    # A pack of more than 5 mm counts as a snow day's step (1/24 of a day).
    write_grid("snow_days.asc", [[NODATA if w == NODATA else (1.0 / 24 if w > 5 else 0.0)
                                  for w in row] for row in swe], lambda v: "%.6f" % v)
    write_grid("snow_age.asc", [[NODATA if w == NODATA else (SNOW_AGE if w > 0 else 0.0)
                                 for w in row] for row in swe], mm)
    write_grid("snow_temp.asc", where_snow(lambda w, z: pack_temperature(z)), lambda v: "%.2f" % v)
    write_grid("snow_surftemp.asc", where_snow(lambda w, z: pack_temperature(z, -2.0)),
               lambda v: "%.2f" % v)
    write_grid("snow_age_albedo.asc", where_snow(lambda w, z: SNOW_ALBEDO), lambda v: "%.4f" % v)
    for prefix, concentration in SNOW_TRACERS:
        write_grid("%ssnow_.asc" % prefix,
                   [[NODATA if w == NODATA else w * concentration for w in row] for row in swe],
                   lambda v: "%.2f" % v)
        # The tracer of the pack on the glacier part, which the snow model
        # keeps beside the pack's tracer grid.
        write_grid("%ssnow__onGlacier.asc" % prefix,
                   [[NODATA if w == NODATA else (w * concentration if ice[r][c] != NODATA else 0.0)
                     for c, w in enumerate(row)] for r, row in enumerate(swe)],
                   lambda v: "%.2f" % v)

if __name__ == "__main__":
    main()
