#!/usr/bin/env python3
"""Writes the irrigation grid of the irrigation variant (control_irrigation.txt)
of the example basin "upper_valley".

  input/grids/irrigation.asc
                   irrigation type of every cell, the codes of
                   "[irrigation_table]": the grassland of each subbasin is
                   irrigated by a rule of its own (1 outlet: a schedule from
                   groundwater, 2 upper main valley: by suction from surface
                   water, 3 eastern tributary: by the ratio of real to
                   potential evapotranspiration from groundwater, 4 western
                   tributary, its forest and alpine meadows too: a schedule
                   from surface water); the gardens of
                   the settlement at the outlet (code 5) get a schedule from
                   groundwater larger than the aquifer can deliver; 0 on the
                   other cells, nodata outside the basin

The script is deterministic: running it again gives the same files byte for
byte.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
GRIDS = os.path.join(HERE, "input", "grids")

GRASSLAND = 3
FOREST = 5
ALPINE_MEADOW = 7
WEST = 4
SETTLEMENT = 1
GARDENS = 5


def read_grid(name):
    with open(os.path.join(GRIDS, name)) as f:
        lines = f.read().splitlines()
    return lines[:6], [line.split() for line in lines[6:] if line.strip()]


def irrigation_code(zone, landuse):
    if zone == "-9999":
        return "-9999"
    if int(landuse) == GRASSLAND:
        return zone  # one rule per subbasin, coded like the subbasin
    if int(zone) == WEST and int(landuse) in (FOREST, ALPINE_MEADOW):
        return zone  # the whole western valley below the rocks
    if int(landuse) == SETTLEMENT and int(zone) == 1:
        return str(GARDENS)
    return "0"


def main():
    header, zones = read_grid("subbasins.asc")
    _, landuse = read_grid("landuse.asc")
    rows = [" ".join(irrigation_code(z, l) for z, l in zip(zone_row, landuse_row))
            for zone_row, landuse_row in zip(zones, landuse)]
    with open(os.path.join(GRIDS, "irrigation.asc"), "w", newline="\n") as f:
        f.write("\n".join(header + rows) + "\n")


if __name__ == "__main__":
    main()
