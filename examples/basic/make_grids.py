#!/usr/bin/env python3
"""Writes the grids of the example basin "upper_valley" (ASCII grids).

A small alpine headwater catchment of 30 x 40 cells of 100 m: a main valley
that runs from the glaciated head in the north to the outlet in the south,
with one tributary valley from the east and one from the west. The script is
deterministic: running it again gives the same files byte for byte.

Grids (input/grids/):
  dem.asc          elevation in m a.s.l.
  subbasins.asc    subbasin codes (zone grid): 1 lower main valley (outlet),
                   2 upper main valley, 3 eastern tributary, 4 western
                   tributary
  elevation_bands.asc
                   zone grid of control_elevation_bands.txt: six elevation
                   bands, 1 below 1000 m, 2 to 1200 m, 3 to 1400 m, 4 to
                   1700 m, 5 to 2000 m, 6 above; the soil model and the
                   routing keep the subbasins of subbasins.asc
  river_links.asc  river cells, numbered by river reach (link), 0 elsewhere
  landuse.asc      land-use codes: 1 settlement, 3 grassland, 5 forest,
                   7 alpine meadow, 10 bare rock, 12 glacier
  soil.asc         soil-type codes: 1 alluvial loam, 2 brown earth,
                   3 podzol, 4 shallow rock soil
  ice_firn.asc     glacier ice thickness in m, 0 outside the glacier (above 2200 m)
  glacier_cells.asc, glacier_codes.asc
                   the dynamic glacier of control_glacier.txt: glacierized
                   fraction of each cell (full from 2200 m up, a thin edge
                   from 2140 m) and its glacier code, one glacier per
                   subbasin (the subbasin code); nodata code off the glacier
  glacier_static.asc
                   the static glacier of control_glacier_static.txt: 2 firn
                   above 2240 m, 1 ice from 2140 m, 0 elsewhere
  regions.asc      precipitation regions of control_superposition.txt: 1 the
                   southern half of the basin, 2 the northern half
  gw_fix_h_2.asc   fixed head of groundwater layer 2 in control_groundwater.txt:
                   one cell near the outlet (row 35, column 15), 1.5 m below
                   the surface; nodata elsewhere
  flow_times.asc   travel time of runoff to the outlet of its subbasin in s:
                   over the slope to the valley line at 0.2 m/s, then along
                   the channel at 1 m/s
  max_ponding.asc  largest water depth ponding on the surface in m: 10 mm on
                   the valley floors, 2 mm on the slopes
  river_depth.asc, river_width.asc, kolmation.asc  channels of the river
                   cells in control_river_exchange.txt and control_surface.txt: 0.8 m deep, 6 m wide,
                   bed leakage 2e-6 1/s; 0 on the other cells
  river_depth_shallow.asc  the same channels 0.05 m deep (control_river_exchange.txt)
  surface_storage.asc  water on the surface of the silting-up model in mm:
                   0 everywhere at the start
  topo_index.asc   topographic index ln(a / tan b) of the TOPMODEL program:
                   the upslope area per unit contour a (m) grows towards the
                   valley floor, b is the local slope (at least 0.5 degrees)
  lake_codes.asc   lake variant (control_lake.txt): lake 1, the valley
                   reservoir, on the floor of the upper main valley (rows 12
                   to 22, within one cell of the valley line); nodata elsewhere
  lake_max_ponding.asc  lake variant: max_ponding.asc, except on the lake
                   cells, where it reaches the lake's top (1 m above its
                   highest floor cell)
  dem_lake_top.asc dem.asc with the lake cells at the lake's top, the terrain
                   of lake method 2 (control_lake_method2.txt)
  slidefraction1.asc .. slidefraction4.asc
                   snow slides of control_snow_method7.txt: the share of a
                   cell's sliding snow that goes to its northern, western,
                   eastern and southern neighbour, after the drop to each
                   lower neighbour of the same subbasin (0 uphill; all 0 in
                   a hollow)
  deposition_index.asc  snow drift of control_snow_method7.txt: snowfall is
                   raised by this share in hollows and lowered on ridges,
                   (mean elevation of the four neighbours - elevation) / 100 m,
                   limited to -0.3 .. 0.3

It also creates the output directory of the run, output/upper_valley/.
"""
import math
import os

NCOLS = 30
NROWS = 40
XLL = 680000.0
YLL = 5240000.0
CELL = 100.0
NODATA = -9999

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "input", "grids")


def main_axis(row):
    """Column of the main valley floor in a row (row 1 is the northern edge)."""
    return 15.0 + 2.5 * math.sin(row / 6.0)


# Tributaries: (row where they join the main valley, direction +1 east / -1 west).
EAST = (20, 1)
WEST = (30, -1)


def inside(row, col):
    """The catchment: an egg-shaped area around the main valley."""
    y = (row - 20.5) / 19.5
    x = (col - 15.5) / (13.5 - 3.0 * y)
    return x * x + y * y * 1.02 <= 1.0


def valleys(row, col):
    """Distance to every valley line with the floor elevation there."""
    result = []
    axis = main_axis(row)
    # Main valley: the floor rises from 820 m at the outlet to about 1600 m
    # at the head.
    floor = 820.0 + (NROWS - row) * 20.0
    result.append(("main", abs(col - axis), floor))
    for name, (join, side) in (("east", EAST), ("west", WEST)):
        along = (col - main_axis(join)) * side
        if along > 0:
            # The tributary floor climbs away from the junction, slightly northward.
            line_row = join - 0.35 * along
            floor_join = 820.0 + (NROWS - join) * 20.0
            result.append((name, abs(row - line_row), floor_join + 30.0 * along))
    return result


def elevation(row, col):
    best = None
    for name, distance, floor in valleys(row, col):
        z = floor + 32.0 * distance ** 1.25
        if best is None or z < best[1]:
            best = (name, z, distance)
    # A gentle, deterministic roughness of the slopes.
    z = best[1] + 5.0 * math.sin(row * 1.7) * math.cos(col * 1.3)
    return best[0], z, best[2]


# Upper limits of the elevation bands 1 to 5 (m); band 6 lies above.
BAND_TOPS = (1000.0, 1200.0, 1400.0, 1700.0, 2000.0)


def elevation_band(z):
    return 1 + sum(1 for top in BAND_TOPS if z >= top)


def subbasin(row, col, valley):
    if valley == "east":
        return 3
    if valley == "west":
        return 4
    return 1 if row > 24 else 2


def river_link(row, col, valley):
    """River cells: the valley line of every valley, numbered by reach."""
    if valley == "main" and abs(col - round(main_axis(row))) < 0.5:
        return 1 if row > 24 else 2
    for name, (join, side), link in (("east", EAST, 3), ("west", WEST, 4)):
        if valley != name:
            continue
        along = (col - main_axis(join)) * side
        if along > 0 and abs(row - round(join - 0.35 * along)) < 0.5 and along < 9:
            return link
    return 0


def landuse(z, row, col, slope, floor_distance):
    if z > 2200:
        return 12  # glacier at the head of the valley
    if z > 2100 or slope > 38:
        return 10
    if z > 1750:
        return 7
    if row > 35 and floor_distance < 2.5:
        return 1  # the village at the outlet
    if floor_distance < 1.5:
        return 3  # meadows of the valley floor
    return 5


def soil(z, slope, on_river):
    if on_river:
        return 1
    if z > 2100 or slope > 38:
        return 4
    if z > 1750:
        return 3
    return 2


# Outlet row of the main-valley subbasins: 2 drains at row 24, 1 at the
# southern edge.
OUTLET_ROW = {1: NROWS, 2: 24}


def flow_time(row, col, zone, floor_distance):
    """Seconds from a cell to its subbasin outlet: slope, then channel."""
    slope_s = floor_distance * CELL / 0.2
    if zone in OUTLET_ROW:
        channel = OUTLET_ROW[zone] - row
    else:
        join, side = EAST if zone == 3 else WEST
        channel = max(0.0, (col - main_axis(join)) * side)
    return slope_s + channel * CELL / 1.0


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


def main():
    os.makedirs(OUT, exist_ok=True)
    os.makedirs(os.path.join(HERE, "output", "upper_valley"), exist_ok=True)
    dem = [[NODATA] * NCOLS for _ in range(NROWS)]
    valley = [[None] * NCOLS for _ in range(NROWS)]
    floor_distance = [[0.0] * NCOLS for _ in range(NROWS)]
    for r in range(1, NROWS + 1):
        for c in range(1, NCOLS + 1):
            if inside(r, c):
                valley[r - 1][c - 1], z, floor_distance[r - 1][c - 1] = elevation(r, c)
                dem[r - 1][c - 1] = round(z, 1)

    def slope_degrees(r, c):
        z = dem[r - 1][c - 1]
        rise = 0.0
        for dr, dc in ((0, 1), (0, -1), (1, 0), (-1, 0)):
            rr, cc = r + dr, c + dc
            if 1 <= rr <= NROWS and 1 <= cc <= NCOLS and dem[rr - 1][cc - 1] != NODATA:
                rise = max(rise, abs(dem[rr - 1][cc - 1] - z))
        return math.degrees(math.atan(rise / CELL))

    zones, links, land, soils, ice, regions, times, ponding, surface, topo = (
        [[NODATA] * NCOLS for _ in range(NROWS)] for _ in range(10))
    glacier_cells, glacier_codes, glacier_static = (
        [[NODATA] * NCOLS for _ in range(NROWS)] for _ in range(3))
    for r in range(1, NROWS + 1):
        for c in range(1, NCOLS + 1):
            z = dem[r - 1][c - 1]
            if z == NODATA:
                continue
            v = valley[r - 1][c - 1]
            slope = slope_degrees(r, c)
            link = river_link(r, c, v)
            zones[r - 1][c - 1] = subbasin(r, c, v)
            links[r - 1][c - 1] = link
            land[r - 1][c - 1] = landuse(z, r, c, slope, floor_distance[r - 1][c - 1])
            soils[r - 1][c - 1] = soil(z, slope, link > 0)
            ice[r - 1][c - 1] = round(min(80.0, (z - 2200.0) * 0.4), 1) if z > 2200 else 0.0
            regions[r - 1][c - 1] = 1 if r > NROWS // 2 else 2
            glacier_cells[r - 1][c - 1] = round(min(1.0, (z - 2140.0) / 60.0), 2) if z > 2140 else 0.0
            if z > 2140:
                glacier_codes[r - 1][c - 1] = zones[r - 1][c - 1]
            glacier_static[r - 1][c - 1] = 2 if z > 2240 else (1 if z > 2140 else 0)
            distance = floor_distance[r - 1][c - 1]
            times[r - 1][c - 1] = round(flow_time(r, c, zones[r - 1][c - 1], distance))
            ponding[r - 1][c - 1] = 0.01 if distance < 1.5 else 0.002
            surface[r - 1][c - 1] = 0.0
            area = CELL * (1.0 + 12.0 / (1.0 + distance))
            tan_slope = math.tan(math.radians(max(slope, 0.5)))
            topo[r - 1][c - 1] = math.log(area / tan_slope)

    write_grid("dem.asc", dem, lambda v: "%.1f" % v)
    write_grid("subbasins.asc", zones, lambda v: "%d" % v)
    bands = [[NODATA if z == NODATA else elevation_band(z) for z in row] for row in dem]
    write_grid("elevation_bands.asc", bands, lambda v: "%d" % v)
    write_grid("river_links.asc", links, lambda v: "%d" % v)
    write_grid("landuse.asc", land, lambda v: "%d" % v)
    write_grid("soil.asc", soils, lambda v: "%d" % v)
    write_grid("ice_firn.asc", ice, lambda v: "%.1f" % v)
    write_grid("regions.asc", regions, lambda v: "%d" % v)
    write_grid("glacier_cells.asc", glacier_cells, lambda v: "%.2f" % v)
    write_grid("glacier_codes.asc", glacier_codes, lambda v: "%d" % v)
    write_grid("glacier_static.asc", glacier_static, lambda v: "%d" % v)
    write_grid("flow_times.asc", times, lambda v: "%d" % v)
    write_grid("max_ponding.asc", ponding, lambda v: "%.3f" % v)
    write_grid("surface_storage.asc", surface, lambda v: "%.1f" % v)
    for name, value in (("river_depth.asc", 0.8), ("river_depth_shallow.asc", 0.05),
                        ("river_width.asc", 6.0), ("kolmation.asc", 2e-6)):
        channel = [[NODATA if v == NODATA else (value if v > 0 else 0) for v in row] for row in links]
        write_grid(name, channel, lambda v: "%g" % v)
    write_grid("topo_index.asc", topo, lambda v: "%.3f" % v)
    fixed_head = [[NODATA] * NCOLS for _ in range(NROWS)]
    fixed_head[35 - 1][15 - 1] = dem[35 - 1][15 - 1] - 1.5
    write_grid("gw_fix_h_2.asc", fixed_head, lambda v: "%.1f" % v)
    write_lake_grids(dem, zones, ponding)
    write_snow_drift_grids(dem, zones)


def write_lake_grids(dem, zones, ponding):
    """Lake 1 of the lake variant: every lake cell reaches one top."""
    codes = [[NODATA] * NCOLS for _ in range(NROWS)]
    cells = [(r, c) for r in range(12, 23) for c in range(1, NCOLS + 1)
             if zones[r - 1][c - 1] == 2 and abs(c - main_axis(r)) < 1.5]
    top = max(dem[r - 1][c - 1] for r, c in cells) + 1.0
    pond = [row[:] for row in ponding]
    for r, c in cells:
        codes[r - 1][c - 1] = 1
        pond[r - 1][c - 1] = round(top - dem[r - 1][c - 1], 1)
    write_grid("lake_codes.asc", codes, lambda v: "%d" % v)
    write_grid("lake_max_ponding.asc", pond, lambda v: "%.3f" % v)
    # The terrain of lake method 2: lake cells at the lake's top, which the
    # soil model lowers by their largest ponding storage to the lake bottom.
    surface = [row[:] for row in dem]
    for r, c in cells:
        surface[r - 1][c - 1] = dem[r - 1][c - 1] + pond[r - 1][c - 1]
    write_grid("dem_lake_top.asc", surface, lambda v: "%.1f" % v)


def write_snow_drift_grids(dem, zones):
    """Slide shares towards the north, west, east and south neighbour, and
    the deposition index of snowfall (hollows gain, ridges lose)."""
    shares = [[[NODATA] * NCOLS for _ in range(NROWS)] for _ in range(4)]
    index = [[NODATA] * NCOLS for _ in range(NROWS)]
    for r in range(1, NROWS + 1):
        for c in range(1, NCOLS + 1):
            z = dem[r - 1][c - 1]
            if z == NODATA:
                continue
            drops, around = [], []
            for dr, dc in ((-1, 0), (0, -1), (0, 1), (1, 0)):
                rr, cc = r + dr, c + dc
                inside_grid = 1 <= rr <= NROWS and 1 <= cc <= NCOLS
                zn = dem[rr - 1][cc - 1] if inside_grid else NODATA
                if zn == NODATA:
                    drops.append(0.0)
                    continue
                around.append(zn)
                same = zones[rr - 1][cc - 1] == zones[r - 1][c - 1]
                drops.append(max(0.0, z - zn) if same else 0.0)
            total = sum(drops)
            for k in range(4):
                shares[k][r - 1][c - 1] = round(drops[k] / total, 3) if total > 0 else 0.0
            d = (sum(around) / len(around) - z) / 100.0 if around else 0.0
            index[r - 1][c - 1] = round(max(-0.3, min(0.3, d)), 3) + 0.0  # no "-0"
    for k in range(4):
        write_grid("slidefraction%d.asc" % (k + 1), shares[k], lambda v: "%g" % v)
    write_grid("deposition_index.asc", index, lambda v: "%g" % v)


if __name__ == "__main__":
    main()
