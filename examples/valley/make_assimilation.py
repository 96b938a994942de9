#!/usr/bin/env python3
"""Writes the observed lake levels of the example basin "valley".

  input/assimilation/lake_levels.txt
                   observed levels of lake 1 (m a.s.l.; the lake floor lies
                   at 1428 m to 1429 m, its top at 1430 m): one before the
                   run, one on 20 April 2020 12:00 during the melt, a missing
                   value on 28 April, and one on 3 May 2020 6:00 after the
                   thunderstorm

The script is deterministic: running it again gives the same file byte for
byte.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OBSERVED = os.path.join(HERE, "input", "assimilation")

HEADER = ("YY MM DD HH 1429\n"
          "YY MM DD HH 643000\n"
          "YY MM DD HH 5202900\n"
          "YY MM DD HH valley_lake\n")


def main():
    os.makedirs(OBSERVED, exist_ok=True)
    with open(os.path.join(OBSERVED, "lake_levels.txt"), "w", newline="\n") as f:
        f.write("observed level of the valley lake (m a.s.l.)\n" + HEADER +
                "2020 4 1 12 1429.00\n"
                "2020 4 20 12 1429.45\n"
                "2020 4 28 12 -9999\n"
                "2020 5 3 6 1429.80\n")


if __name__ == "__main__":
    main()
