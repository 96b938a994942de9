#!/usr/bin/env python3
"""Writes the meteorological station files of the example basin "valley".

A hydrological year of hourly rows, 1 October 2019 1:00 to 30 September
2020 24:00, at three stations (valley floor near the outlet, the lake shore,
the cirque below the glacier); the hour of a row is the end of the hour it
stands for, so the last row of a day carries hour 24. The weather follows a
seasonal cycle with a daily cycle on top, fronts every few days (a
deterministic pseudo-random sequence decides their days and amounts) and
heavy summer thunderstorms in the afternoons. The control files run the
month of 10 April to 9 May 2020, which the script shapes on purpose: a cold
spell with snow down to the valley floor in its first week, a warm spell
that melts the snow of the lower slopes, a rain front on the melting pack
and, on 2 May, a thunderstorm whose bursts exceed the infiltration capacity
of the soils. The script is deterministic: running it again gives the same
files byte for byte.

Files (input/meteo/):
  temperature_valley.dat       air temperature in degree Celsius
  precipitation_valley.dat     precipitation in mm per hour
  air_humidity_valley.dat      relative humidity in percent
  wind_speed_valley.dat        wind speed in m/s
  global_radiation_valley.dat  global radiation in Wh/m2 per hour
"""
import datetime
import math
import os

# name, elevation (m), x, y (the grid of make_grids.py: 640000..645000,
# 5200000..5206000)
STATIONS = [
    ("valley_floor", 985, 642600.0, 5200450.0),
    ("lake_shore", 1290, 643100.0, 5202850.0),
    ("cirque", 2310, 642400.0, 5204900.0),
]

FIRST = datetime.datetime(2019, 10, 1, 1)
HOURS = 366 * 24
LAPSE = 0.0065

# The shaped month of the control files.
MONTH_START = datetime.datetime(2020, 4, 10, 1)


class Sequence:
    """A linear congruential generator: the same numbers on every machine."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (1103515245 * self.state + 12345) % 2147483648
        return self.state / 2147483648.0


def fronts():
    """Per day of the year (0 from 1 October) the front of that day: (hour
    of its middle, length in hours, mm per hour at the valley floor), or
    None. Days of the shaped month are left to shaped_day()."""
    rng = Sequence(20191001)
    result = []
    for day in range(366):
        a, b, c = rng.next(), rng.next(), rng.next()
        summer = 240 <= day <= 335  # June to August
        if summer and a < 0.18:
            # thunderstorm in the afternoon
            result.append((15 + 3 * b, 3.0, 4.0 + 14.0 * c))
        elif a < 0.24:
            result.append((24 * b, 8.0 + 10.0 * c, 0.4 + 1.4 * b))
        else:
            result.append(None)
    return result


FRONTS = fronts()


def month_day(t):
    """Day of the shaped month (0 on 10 April) of the hour ending at t, or
    None outside it."""
    d = (t - datetime.timedelta(hours=1) - (MONTH_START - datetime.timedelta(hours=1))).days
    return d if 0 <= d < 30 else None


def base_temperature(t):
    """Valley-floor temperature (985 m) without the shaped month."""
    day = (t - FIRST).total_seconds() / 86400.0
    seasonal = 6.5 - 10.0 * math.cos(2 * math.pi * (day - 105) / 366.0)
    synoptic = 2.5 * math.sin(2 * math.pi * day / 9.0) + 1.5 * math.sin(2 * math.pi * day / 23.0)
    return seasonal + synoptic


def shaped_temperature(d):
    """Daily mean at the valley floor in the shaped month."""
    if d < 7:
        return -1.0 + 0.3 * d  # cold spell
    if d < 17:
        return 1.0 + 1.0 * (d - 7)  # warm spell: melt climbs the slopes
    if d < 20:
        return 7.0  # rain on the melting pack
    return 9.0 + 0.25 * (d - 20)


def temperature(k, t):
    hour = t.hour if t.hour else 24
    d = month_day(t)
    mean = shaped_temperature(d) if d is not None else base_temperature(t)
    daily = 4.0 * math.sin((hour - 9) * math.pi / 12)
    return mean + daily - LAPSE * (STATIONS[k][1] - STATIONS[0][1])


def precipitation(k, t):
    hour = t.hour if t.hour else 24
    d = month_day(t)
    factor = 1.0 + 0.0006 * (STATIONS[k][1] - STATIONS[0][1])
    if d is not None:
        if d == 22:  # the thunderstorm is heaviest on the valley floor
            return shaped_precipitation(d, hour) * (1.0 - 0.2 * k)
        return factor * shaped_precipitation(d, hour) * (1.0 + 0.1 * k)
    day = (t - datetime.timedelta(hours=1) - (FIRST - datetime.timedelta(hours=1))).days
    front = FRONTS[day]
    if front is None:
        return 0.0
    middle, length, amount = front
    x = (hour - middle) / (length / 2.0)
    return factor * amount * max(0.0, 1.0 - x * x)


def shaped_precipitation(d, hour):
    if d in (1, 2):  # two snowfalls of the cold spell
        return 1.5 + math.sin(hour * 0.5)
    if d == 5:
        return 0.8 if hour > 12 else 0.0
    if d in (17, 18):  # a rain front on the pack
        return 2.0 + 1.0 * math.sin(hour * 0.4)
    if d == 22 and 14 <= hour <= 18:  # thunderstorm with two bursts
        return {14: 8.0, 15: 48.0, 16: 22.0, 17: 55.0, 18: 6.0}[hour]
    return 0.0


def wet(t):
    return precipitation(0, t) > 0


def humidity(k, t):
    hour = t.hour if t.hour else 24
    value = 70.0 - 18.0 * math.sin((hour - 9) * math.pi / 12) + 4 * k
    return min(100.0, value + (25.0 if wet(t) else 0.0))


def wind(k, t):
    hour = t.hour if t.hour else 24
    day = (t - FIRST).days
    value = 1.2 + 1.5 * k + 0.8 * math.sin(hour * math.pi / 12) + 0.6 * math.sin(day * 0.7) + (
        2.0 if wet(t) else 0.0)
    # The valley floor's calm nights of the weak-wind days would go below
    # 0: an anemometer reads calm as 0.
    return max(0.0, value)


def radiation(k, t):
    hour = t.hour if t.hour else 24
    day = (t - FIRST).total_seconds() / 86400.0
    # Day length and noon height follow the season (longest in late June).
    season = -math.cos(2 * math.pi * (day + 10) / 366.0)
    half = 4.2 + 3.8 * (season + 1) / 2.0 + 0.5
    peak = 250.0 + 650.0 * (season + 1) / 2.0
    s = math.cos((hour - 12.5) * math.pi / (2 * half))
    if abs(hour - 12.5) >= half:
        return 0.0
    cloud = 0.35 if wet(t) else 1.0
    return peak * s * cloud * (1 + 0.04 * k)


# file stem, title, value function, missing (station, hour index)
FILES = [
    ("temperature", "air temperature in degree Celsius", temperature, {(1, 4400)}),
    ("precipitation", "precipitation in mm per hour", precipitation, {(2, 300)}),
    ("air_humidity", "relative air humidity in percent", humidity, {(0, 4700)}),
    ("wind_speed", "wind speed in m/s", wind, set()),
    ("global_radiation", "global radiation in Wh/m2 per hour", radiation, set()),
]


def stamp(t):
    """year, month, day, hour of the hour ending at t (hour 24 for midnight)."""
    if t.hour == 0:
        t -= datetime.timedelta(days=1)
        return "%d %d %d 24" % (t.year, t.month, t.day)
    return "%d %d %d %d" % (t.year, t.month, t.day, t.hour)


def write_station_file(path, title, value, missing):
    lines = [title,
             "YY MM DD HH " + " ".join("%d" % s[1] for s in STATIONS),
             "YY MM DD HH " + " ".join("%.1f" % s[2] for s in STATIONS),
             "YY MM DD HH " + " ".join("%.1f" % s[3] for s in STATIONS),
             "YY MM DD HH " + " ".join(s[0] for s in STATIONS)]
    for h in range(HOURS):
        t = FIRST + datetime.timedelta(hours=h)
        row = [stamp(t)]
        for k in range(len(STATIONS)):
            row.append("-9999" if (k, h) in missing else "%.1f" % value(k, t))
        lines.append(" ".join(row))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "input", "meteo")
    os.makedirs(out, exist_ok=True)
    for stem, title, value, missing in FILES:
        write_station_file(os.path.join(out, "%s_valley.dat" % stem), title, value, missing)


if __name__ == "__main__":
    main()
