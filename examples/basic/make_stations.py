#!/usr/bin/env python3
"""Writes the meteorological station files of the example basin "upper_valley".

Three days of hourly rows, 1 October 2019 1:00 to 3 October 2019 24:00; the
hour of a row is the end of the hour it stands for, so the last row of a
day carries hour 24. A few values are missing (-9999). The script is
deterministic: running it again gives the same files byte for byte.

Files (input/meteo/):
  temperature_upper_valley.dat       air temperature in degree Celsius, 4 stations
  precipitation_upper_valley.dat     precipitation in mm per hour, 4 stations
  air_humidity_upper_valley.dat      relative humidity in percent, 3 stations
  wind_speed_upper_valley.dat        wind speed in m/s, 3 stations
  global_radiation_upper_valley.dat  global radiation in Wh/m2 per hour, 3 stations
"""
import math
import os

# name, elevation (m), x, y
STATIONS = [
    ("valley_floor", 880, 681450.0, 5240250.0),
    ("mid_slope", 1420, 680650.0, 5241750.0),
    ("alp", 1890, 682350.0, 5242650.0),
    ("ridge", 2290, 681550.0, 5243850.0),
]

DAYS = 3


def temperature(k, day, hour):
    z = STATIONS[k][1]
    return 9.0 - 0.0065 * (z - 880) + 5.0 * math.sin((hour - 9) * math.pi / 12) - 1.5 * day


def precipitation(k, day, hour):
    t = 24 * day + hour
    if 30 <= t <= 44:
        return round((1.0 + 0.0008 * (STATIONS[k][1] - 880)) * (1 + math.sin(t)) , 1)
    return 0.0


def humidity(k, day, hour):
    return min(100.0, 70.0 - 15.0 * math.sin((hour - 9) * math.pi / 12) + 5 * k + 8 * day)


def wind(k, day, hour):
    return 1.5 + 1.2 * k + 0.8 * math.sin(hour * math.pi / 12) + 0.3 * day


def radiation(k, day, hour):
    s = math.sin((hour - 6.5) * math.pi / 13)
    return max(0.0, 650.0 * s * (1.0 - 0.25 * (day == 1)) * (1 + 0.05 * k)) if 6 < hour < 20 else 0.0


# file stem, title, number of stations, value function, missing (station, day, hour)
FILES = [
    ("temperature", "air temperature in degree Celsius", 4, temperature, {(2, 1, 14), (3, 2, 3)}),
    ("precipitation", "precipitation in mm per hour", 4, precipitation, {(0, 1, 20)}),
    ("air_humidity", "relative air humidity in percent", 3, humidity, {(1, 0, 8)}),
    ("wind_speed", "wind speed in m/s", 3, wind, {(2, 2, 17)}),
    ("global_radiation", "global radiation in Wh/m2 per hour", 3, radiation, set()),
]


def write_station_file(path, title, n, value, missing):
    stations = STATIONS[:n]
    lines = [title,
             "YY MM DD HH " + " ".join("%d" % s[1] for s in stations),
             "YY MM DD HH " + " ".join("%.1f" % s[2] for s in stations),
             "YY MM DD HH " + " ".join("%.1f" % s[3] for s in stations),
             "YY MM DD HH " + " ".join(s[0] for s in stations)]
    for day in range(DAYS):
        for hour in range(1, 25):
            row = ["2019", "10", "%d" % (day + 1), "%d" % hour]
            for k in range(n):
                v = -9999 if (k, day, hour) in missing else value(k, day, hour)
                row.append("%.1f" % v if v != -9999 else "-9999")
            lines.append(" ".join(row))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "input", "meteo")
    os.makedirs(out, exist_ok=True)
    for stem, title, n, value, missing in FILES:
        write_station_file(os.path.join(out, "%s_upper_valley.dat" % stem), title, n, value, missing)


if __name__ == "__main__":
    main()
