#!/usr/bin/env python3
"""Writes the observations of the data-assimilation variant
(control_assimilation.txt) of the example basin "upper_valley".

  input/grids/snow_observed_1.asc, snow_observed_2.asc
                   observed water equivalent of the snow pack in mm: above
                   1500 m, 0.25 mm per metre of height (the first date) and
                   0.4 mm per metre (the second); nodata outside the basin
  input/assimilation/snow_dates.txt
                   the dates of the snow grids: 1 October 2019 6:00 and
                   2 October 2019 18:00 (a date before the run is passed over)
  input/assimilation/lake_levels.txt
                   observed levels of lake 1 (m a.s.l.): before the run, at
                   1 October 13:00, no level at 2 October 6:00, and at
                   2 October hour 24 (0:00 of 3 October)

The script is deterministic: running it again gives the same files byte for
byte.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
GRIDS = os.path.join(HERE, "input", "grids")
OBSERVED = os.path.join(HERE, "input", "assimilation")

HEADER = ("YY MM DD HH 1500\n"
          "YY MM DD HH 683000\n"
          "YY MM DD HH 5242000\n"
          "YY MM DD HH upper_valley\n")


def read_grid(name):
    with open(os.path.join(GRIDS, name)) as f:
        lines = f.read().splitlines()
    return lines[:6], [line.split() for line in lines[6:] if line.strip()]


def write_snow(name, mm_per_metre):
    header, dem = read_grid("dem.asc")
    _, zones = read_grid("subbasins.asc")
    rows = []
    for dem_row, zone_row in zip(dem, zones):
        values = []
        for e, z in zip(dem_row, zone_row):
            if z == "-9999":
                values.append("-9999")
            else:
                values.append("%.1f" % max(0.0, (float(e) - 1500.0) * mm_per_metre))
        rows.append(" ".join(values))
    with open(os.path.join(GRIDS, name), "w") as f:
        f.write("\n".join(header + rows) + "\n")


def main():
    os.makedirs(OBSERVED, exist_ok=True)
    write_snow("snow_observed_1.asc", 0.25)
    write_snow("snow_observed_2.asc", 0.4)
    with open(os.path.join(OBSERVED, "snow_dates.txt"), "w") as f:
        f.write("observed snow water equivalent, upper valley\n" + HEADER +
                "2019 9 30 6 snow_observed_1.asc\n"
                "2019 10 1 6 snow_observed_1.asc\n"
                "2019 10 2 18 snow_observed_2.asc\n")
    with open(os.path.join(OBSERVED, "lake_levels.txt"), "w") as f:
        f.write("observed level of the valley lake (m a.s.l.)\n" + HEADER +
                "2019 9 30 12 1204.00\n"
                "2019 10 1 13 1203.50\n"
                "2019 10 2 6 -9999\n"
                "2019 10 2 24 1206.20\n")


if __name__ == "__main__":
    main()
