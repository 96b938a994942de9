"""A small partner program for coupled runs: answers the run's synchronisation
files and hands it one grid per exchange.

Exchange k (1..exchanges): write the grid <grid> (value k on every basin cell
of the zone grid, nodata elsewhere; with --surface-grid and --depths the
value is the surface grid's value minus the k-th depth, e.g. a groundwater
table that many metres below the surface), then the partner file <partner_sync>
with "Command=Continue;" (the last exchange: "Command=<final>;"), both under
a temporary name and renamed. Then wait for the run's file <run_sync>, note
its content and whether the run has consumed the grid and the partner file,
copy the files named by --collect into <snapshots>/<k>/ and delete the run's
file. Stops after the last exchange (after the run's answer unless the final
command stops the run at once). Writes one JSON record per exchange to
<snapshots>/exchanges.json.
"""
import argparse
import json
import os
import shutil
import sys
import time


def write_atomically(path, text):
    temporary = path + ".partner-tmp"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


def grid_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:6], [row.split() for row in lines[6:] if row.strip()]


def basin_grid(zone_grid, value, surface_grid=None):
    header, rows = grid_rows(zone_grid)
    surface = grid_rows(surface_grid)[1] if surface_grid else None
    nodata = header[5].split()[1]
    out = list(header)
    for r, row in enumerate(rows):
        out.append(" ".join(
            nodata if float(cell) == float(nodata)
            else repr(float(surface[r][c]) - value) if surface else str(value)
            for c, cell in enumerate(row)))
    return "\n".join(out) + "\n"


def wait_for(path, deadline):
    while not os.path.exists(path):
        if time.time() > deadline:
            return False
        time.sleep(0.005)
    return True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--zone-grid", required=True)
    p.add_argument("--grid", required=True)
    p.add_argument("--partner-sync", required=True)
    p.add_argument("--run-sync", required=True)
    p.add_argument("--exchanges", type=int, required=True)
    p.add_argument("--final", default="Finish")
    p.add_argument("--snapshots", required=True)
    p.add_argument("--collect", nargs="*", default=[])
    p.add_argument("--timeout", type=float, default=240)
    p.add_argument("--surface-grid")
    p.add_argument("--depths", type=float, nargs="*")
    a = p.parse_args()

    deadline = time.time() + a.timeout
    os.makedirs(a.snapshots, exist_ok=True)
    records = []
    for k in range(1, a.exchanges + 1):
        if a.surface_grid:
            write_atomically(a.grid, basin_grid(a.zone_grid, a.depths[k - 1], a.surface_grid))
        else:
            write_atomically(a.grid, basin_grid(a.zone_grid, k))
        command = a.final if k == a.exchanges else "Continue"
        write_atomically(a.partner_sync, "Command=%s;\n" % command)
        record = {"exchange": k, "command": command}
        if k == a.exchanges and a.final == "StopWithoutSaving":
            records.append(record)
            break
        if not wait_for(a.run_sync, deadline):
            record["timeout"] = True
            records.append(record)
            break
        with open(a.run_sync) as f:
            record["run_sync"] = f.read()
        record["grid_consumed"] = not os.path.exists(a.grid)
        record["partner_sync_consumed"] = not os.path.exists(a.partner_sync)
        target = os.path.join(a.snapshots, str(k))
        os.makedirs(target, exist_ok=True)
        for name in a.collect:
            if os.path.exists(name):
                shutil.copy(name, os.path.join(target, os.path.basename(name)))
        os.remove(a.run_sync)
        records.append(record)
    with open(os.path.join(a.snapshots, "exchanges.json"), "w") as f:
        json.dump(records, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
