#!/usr/bin/env python3
"""Writes the total-runoff table of the example basin "upper_valley" for a
routing-only run (routing_only.txt, started with -mode:routing).

A routing-only run routes the total runoff that an earlier run wrote as its
statistics table of total runoff per subbasin: three header lines, then one
row per step with year, month, day, hour, the runoff of every subbasin in
mm per step (in the order of their codes) and the basin mean. This table
stands in for such a run: three days of hourly rows, 1 October 2019 1:00 to
3 October 2019 24:00, a base flow and one storm on the first day that
reaches the subbasins a few hours apart. The script is deterministic:
running it again gives the same file byte for byte.

It also writes the discharge of the spring that the river network takes in
as its extern inflow ZL 1 (routing descriptions of routing_only.txt): one
row per step with the date, the discharge in m3/s and nothing else, a
steady 0.12 m3/s with a small rise on the second day.

Files: input/runoff/Qg_upper_valley.stat, input/inflows/spring_inflow.dat
"""
import math
import os

# code, area (km2), base flow (mm/h), storm peak (mm/h), hour of the peak
SUBBASINS = [
    (1, 2.29, 0.040, 0.60, 16),
    (2, 3.90, 0.055, 1.10, 14),
    (3, 1.08, 0.050, 0.90, 13),
    (4, 0.91, 0.045, 0.70, 15),
]
HOURS = 72


def runoff(base, peak, peak_hour, h):
    return base + peak * math.exp(-((h - peak_hour) / 4.0) ** 2)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "input", "runoff")
    os.makedirs(folder, exist_ok=True)
    total = sum(a for _, a, _, _, _ in SUBBASINS)
    lines = ["YY\tMM\tDD\tHH\t" + "\t".join('"%d"' % c for c, *_ in SUBBASINS) + "\ttot_average",
             "total runoff [mm] _submodel:unsatzon_model",
             "--\t--\t--\t--\t" + "\t".join("%.7f" % (a / total) for _, a, *_ in SUBBASINS)
             + "\t1.0000"]
    for h in range(1, HOURS + 1):
        day, hour = 1 + (h - 1) // 24, (h - 1) % 24 + 1
        values = [runoff(b, p, t, h) for _, _, b, p, t in SUBBASINS]
        mean = sum(v * a for v, (_, a, *_) in zip(values, SUBBASINS)) / total
        lines.append("2019\t10\t%2d\t%2d\t" % (day, hour)
                     + "\t".join("%.5f" % v for v in values) + "\t%.5f" % mean)
    with open(os.path.join(folder, "Qg_upper_valley.stat"), "w") as f:
        f.write("\n".join(lines) + "\n")
    write_spring()


def write_spring():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "input", "inflows")
    os.makedirs(folder, exist_ok=True)
    lines = ["YY\tMM\tDD\tHH\tQ[m3/s]"]
    for h in range(1, HOURS + 1):
        day, hour = 1 + (h - 1) // 24, (h - 1) % 24 + 1
        q = 0.12 + 0.05 * math.exp(-((h - 36) / 6.0) ** 2)
        lines.append("2019\t10\t%2d\t%2d\t%.4f" % (day, hour, q))
    with open(os.path.join(folder, "spring_inflow.dat"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
