#!/usr/bin/env python3
"""Writes the settled soil state that control.txt starts from.

A soil model started cold (a water table at a fixed share of the column,
water contents in equilibrium above it) drains or fills for weeks before its
runoff follows the weather. control.txt therefore starts from the state of a
spin-up: this script derives a spin-up control file from control.txt (a cold
start, [SpinUp] repeating the three days of the station data PASSES times,
about half a year of such weather, and the soil state grids written at the
end), runs it with ruvelvzo64 and copies the state grids into input/grids/,
where control.txt reads them (its soil read switch 3: the state grids without
the storage content file, which is one per process).

The routing starts from its control-file values; the valley reservoir's
starting volume V0 in control.txt is the volume the spin-up left (printed at
the end, rounded).

    python3 make_state.py <folder of ruvelvzo64>      (from examples/basic)

The program runs with OMP_NUM_THREADS=2 and OMP_WAIT_POLICY=passive unless
they are set.

Files: input/grids/theta.stack, hh.stack, hgeo.stack, qdown.stack,
gwstand.asc, gwtheta.asc, gwlevel.asc, deltagw.asc, satt.asc, pond.asc
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PASSES = 60
SPINUP_OUT = os.path.join("output", "spinup")
# Soil state grids of [unsatzon_model]: the file name on the line before
# each write code.
STATE = ["theta.stack", "hh.stack", "hgeo.stack", "qdown.stack", "gwstand.asc",
         "gwtheta.asc", "gwlevel.asc", "deltagw.asc", "satt.asc", "pond.asc"]

SPINUP_SECTION = f"""[SpinUp]
1           # SpinUp-switch (1: passes are repeated)
0           # doTemperaturePreSpinUp
{PASSES}          # repeatCnt: number of passes
2           # numGrids defining hydrologic response units (one per cell)
elevation 0.006 sqrt
slope_angle 0.01 linear

"""


def spinup_control(text):
    text = re.sub(r"DefaultOutputDirectory = [^\n]*",
                  "DefaultOutputDirectory = " + SPINUP_OUT.replace(os.sep, "/") + "/", text, count=1)
    text = re.sub(r"\n3 +# read control parameter for storage grids[^\n]*",
                  "\n0           # read control parameter for storage grids (cold start)", text, count=1)
    lines = text.split("\n")
    for i, line in enumerate(lines[:-1]):
        name = line.split("#")[0].strip()
        if name in STATE and re.match(r"\s*\d+\s", lines[i + 1] + " "):
            lines[i + 1] = re.sub(r"^\s*\d+", "3", lines[i + 1])
    text = "\n".join(lines)
    return text.replace("[unsatzon_model]", SPINUP_SECTION + "[unsatzon_model]", 1)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = os.path.join(os.path.abspath(sys.argv[1]), "ruvelvzo64")
    with open(os.path.join(HERE, "control.txt")) as f:
        control = spinup_control(f.read())
    os.makedirs(os.path.join(HERE, SPINUP_OUT), exist_ok=True)
    path = os.path.join(HERE, SPINUP_OUT, "spinup.txt")
    with open(path, "w") as f:
        f.write(control)
    # Two threads with sleeping waits unless the caller chose otherwise: the
    # basin is small, and on a shared machine more threads that spin while
    # they wait only slow the spin-up down.
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "2")
    env.setdefault("OMP_WAIT_POLICY", "passive")
    subprocess.run([program, path, "-diagfile:" + os.path.join(SPINUP_OUT, "Ruvel_Diag.xml")], cwd=HERE, check=True,
                   stdout=subprocess.DEVNULL, env=env)
    for name in STATE:
        source = os.path.join(HERE, SPINUP_OUT, name)
        if os.path.exists(source):
            shutil.copy(source, os.path.join(HERE, "input", "grids", name))
    with open(os.path.join(HERE, SPINUP_OUT, "storage_richards.txt_0")) as f:
        volume = re.search(r"\n(\S+) \S+ \S+  \(reservoir 1\)", f.read()).group(1)
    print(f"reservoir 1 at the end of the spin-up: {float(volume):.0f} m3 (V0 of control.txt)")


if __name__ == "__main__":
    main()
