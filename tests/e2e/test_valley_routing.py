"""Channel routing of the valley basin and the joints that feed it.

One run of examples/valley/control.txt (the whole Richards chain) with
ruvelvzo64, then routing_only.txt in routing-only mode on the run's total
runoff. Every term comes from outputs the runs write anyway.

The statistics zones of the run ([zone_grid]) are elevation bands 11 to 15;
the soil model, surface routing and the channel routing work on the routing
subbasins 1 to 5 ("zonegrid_soilmodel"). With surface routing on, the runoff
the channels take is surface routing's total runoff per subbasin
("qgsr.stat", mm per step over the subbasin), not the soil model's
("qg.stat"): surface routing moves the surface water across subbasin borders
before it concentrates it. Subbasin areas are the cell counts of
subbasins.asc times the cell area.

Joints checked at every step (the tables print six significant digits or
six decimals, so values agree to 1e-5 relative plus the print step):
- the dam (SP 2) of the western tributary has no channel: its inflow Qin
  (m3) is the runoff of subbasin 5 (mm) times its area;
- the routed discharge of subbasins 2 and 5 (m3/s) is the outflow of the
  lake and of the dam, the last element of their routing descriptions.

Routing only: routing_only.txt routes qgsr.stat through the same network,
with the lake and the dam as plain reservoirs (routing-only mode has no lake
cells, so no groundwater exchange, rain or evaporation on the lakes and no
level assimilation) and without irrigation. Upstream of the lake it must
reproduce the run: the discharge of subbasins 3 and 4 and the inflow of the
dam byte for byte in print, the inflow of the lake once its channels have
forgotten their first state (a day: the run starts with empty channels,
routing-only mode routes the first runoff row into them before the first
step).

Outlet balance (m3): routing_only.txt on qgsr.stat, from the end of a first
step without runoff to the end of the month:

    sum over subbasins of runoff x area = outlet discharge x step
                                          + change of the lake and the dam
                                          + change of the water in the channels

The water in the channels and the reservoirs' volumes come from the routing
section of the storage file at full precision (channel_water); the balance
closes to the print precision of the outlet's discharge. The dam, whose
description has no channel, closes every step to the print precision (six
significant digits).

Lakes (lake mode of control.txt): in the month without the winter's snow
pack (a second run, the snow model's read switch 0) the thunderstorm raises
the lake (SP 1) above the top of its cells (204000 m3 at 1430.1 m); the
reservoir keeps the water above the top and lets it out by its rule. (With
the pack, as the example runs, the snow holds most of the storm's rain and
the lakes stay below their tops.) Each reservoir row books
Err = V - V(step before) - (Qin + QGW + PREC - ETR - Irrig - Abstr - Qout);
over the month the errors of each lake must stay within 0.1 % of its inflow
(water that left the lake cells unbooked, for instance as overflow of their
ponds, shows there).

Reservoir balance, every step, in m3 from "reservoir_<n>.txt":

    V(t) - V(t-1) = Qin + QGW + PREC - Qout - ETR - Irrig - Abstr

V(0) being the V0 of the routing description. The terms are the soil
model's balance of the ponds of all lake cells, wet or dry at the end of
the step: PREC the water that reached the ponds from above (the snow's and
the interception's evaporation leave before it), ETR the transpiration
drawn from the ponds, QGW their exchange with the soil column below (what
rose into them less what they lost into the ground). A cell at the shore
that falls dry or is flooded again within a step books what its pond took
and lost as any other. The table prints six significant digits, so each printed value
is off by up to 5e-6 of itself: the balance, read from the printed volumes
and fluxes, closes to 5e-6 of both volumes and of the gross flux of the
step, and the table's own Err column stays within the same bound. The two
steps at which data assimilation sets the level of lake 1 are left out.

Output list: control.txt lists subbasins 1 and 2 in "[output_list]"; the
soil water table of the root zone (sb1.stat, code 5001) has their two
columns, while every table over the elevation bands keeps all bands.
"""
import math
import os
import re
import shutil

from ruvel_e2e import check_readme_warnings, main
from valley_e2e import (OUTPUT, OUTPUTS, STEPS, VALLEY, SharedValleyRun, Table, reservoir_rows,
                        run_program, set_period)

DT = 3600.0
RESERVOIRS = {1: 120000.0, 2: 80000.0}   # V0 of the routing descriptions (m3)
# Steps at which data assimilation sets the level of lake 1.
ASSIMILATED = {1: {(2020, 4, 20, 12), (2020, 5, 3, 6)}, 2: set()}
# The volumes of the lakes full to the top of their cells (m3).
TOPS = {1: 204000.0, 2: 173000.0}
FLUXES = ("Qin[m3]", "QGW[m3]", "PREC[m3]", "Qout[m3]", "ETR[m3]", "Irrig[m3]", "Abstr[m3]")
SUBBASINS = ("1", "2", "3", "4", "5")


def subbasin_areas():
    """Area in m2 of every routing subbasin."""
    with open(os.path.join(VALLEY, "input", "grids", "subbasins.asc")) as f:
        lines = f.read().splitlines()
    cell = float(lines[4].split()[1])
    counts = {}
    for line in lines[6:]:
        for v in line.split():
            if v != "-9999":
                counts[str(int(float(v)))] = counts.get(str(int(float(v))), 0) + 1
    return {code: n * cell * cell for code, n in counts.items()}



class Routed:
    """The routed-discharge table: per subbasin column (no total column)."""

    def __init__(self, path):
        with open(path) as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
        self.codes = [c.strip('"') for c in lines[0].split("\t")[4:]]
        rows = [line.split("\t") for line in lines[3:]]
        self.dates = [tuple(int(v) for v in row[:4]) for row in rows]
        self.values = [[float(v) for v in row[4:]] for row in rows]

    def column(self, code):
        k = self.codes.index(code)
        return [row[k] for row in self.values]


def close(a, b, rel=1e-5, step=0.0):
    return abs(a - b) <= rel * max(abs(a), abs(b)) + step


def run_program_args(program, args, cwd):
    """A serial program run with several arguments."""
    import subprocess
    from ruvel_e2e import BIN, Result, mpi_environment
    proc = subprocess.run([os.path.join(BIN, program)] + args, cwd=cwd, env=mpi_environment(),
                          capture_output=True, text=True, timeout=600, errors="replace")
    return Result(proc)


def read_text(path):
    with open(path) as f:
        return f.read()


def routing_descriptions(text):
    """The channels of the routing descriptions of a control text: per
    routing subbasin (TG code) its area factor and its channels as
    (code, kh, kv), the storage constants of main channel and flood plains
    (h). Only single tributaries ("OL"), which is what the valley has."""
    section = text[text.index("[routing_model]"):]
    network = {}
    for line in section.splitlines()[1:]:
        line = line.split("#")[0].strip()
        if line.startswith("["):
            break
        item = re.match(r"(TG|OL|SP|SUMTRIB|ZL|AL) (\d+)", line)
        if item is None:
            continue
        kind, code = item.group(1), int(item.group(2))
        assert kind in ("TG", "OL", "SP"), line
        values = dict(re.findall(r"(\w+) = ([-\d.eE]+)", line))
        if kind == "TG":
            tg = code
            network[tg] = dict(factor=float(values.get("AF", 1.0)), channels=[])
        elif kind == "OL":
            network[tg]["channels"].append((code, float(values["kh"]), float(values["kv"])))
    return network


def node_areas(network):
    """Area in m2 over which the routing keeps the values of a channel's
    start node: the subbasin's area with everything upstream, divided by
    its area factor."""
    own = {int(code): a for code, a in subbasin_areas().items()}
    upstream = dict(own)
    for tg, element in network.items():   # upstream descriptions come first
        upstream[tg] = own[tg] + sum(upstream[c] for c, _, _ in element["channels"])
    return {code: a / network.get(code, {}).get("factor", 1.0) for code, a in upstream.items()}


def routing_section(path):
    """The routing section of a storage file: per (TG code, channel code)
    the water queue of the channel and per sub-channel its previous outflows,
    previous flood share, last write position, water balance store and the
    flood plains' part of its previous outflows; per
    (TG code, reservoir number) the reservoir's volume (m3); and O, the
    sub-intervals per step."""
    with open(path) as f:
        return parse_routing_section(f.read().splitlines())


def parse_routing_section(lines):
    """routing_section of the lines of a storage file."""
    k = lines.index("[routing_model]") + 1
    channels, reservoirs, order = {}, {}, {}
    queue = None
    tg = None
    for line in lines[k:]:
        if line.startswith("["):
            break
        numbers = line.split("(")[0].split()
        head = re.match(r"(\d+) \(routing subbasin with tributaries(.*)", line)
        if head:
            tg = int(head.group(1))
            order[tg] = [int(c) for c in head.group(2).split()]
            found = 0
            queue = None
            continue
        block = re.match(r"(\d+) (\d+) \(tracer/flow index and (\w+)", line)
        if block:
            assert block.group(3) == "tributary", "inflow channels are not read: " + line
            queue = None
            if block.group(1) == "0":
                found += 1
                key = (tg, order[tg][found - 1])
                channels[key] = dict(queue=[], outflow=[], share=[], last=[], store=[], flood=[])
                queue = channels[key]["queue"]
            continue
        if "(" not in line:
            if queue is not None:
                queue.extend(float(v) for v in numbers)
            continue
        queue = None
        sub = re.search(r"local tributary (\d+)\]\.(Qaus|qvzuq)", line)
        if sub:
            channel = channels[(tg, order[tg][int(sub.group(1)) - 1])]
            if sub.group(2) == "Qaus":
                channel["outflow"].append([float(v) for v in numbers])
                O = len(numbers)
            else:
                channel["share"].append(float(numbers[0]))
        elif "(reservoir " in line:
            m = int(re.search(r"\(reservoir (\d+)\)", line).group(1))
            reservoirs[(tg, m)] = float(numbers[0])
        elif "(sub-channel state:" in line:
            code, m, U, last = (int(v) for v in numbers[:4])
            channel = channels[(code, order[code][m - 1])]
            assert U == len(channel["last"]) + 1, line
            tracers = int(re.search(r"tracer/flow index 0\.\.(\d+)", line).group(1))
            channel["last"].append(last)
            channel["store"].append(float(numbers[4]))
            channel["flood"].append([float(v) for v in numbers[5 + tracers:]])
    return dict(channels=channels, reservoirs=reservoirs, O=O)


def channel_water(section, key, text):
    """Water (m3) that the channel key = (TG code, channel code) holds by
    the routing section of a storage file and the control text the run
    read. Every sub-channel U (0-based segment z = U - 1 of the channel's
    queue, s = its length) holds, in values per sub-interval (mm per step
    over the start node's area, O to a step):
      - the values that wait in its translation: queue positions
        s z + O + 1 up to its last write position (positions s z + 1 ..
        s z + O held what left in the step);
      - its balance store, the water that overlapping writes took out of the
        queue less what gaps took back;
      - its two linear storages: each sub-interval slot with the previous
        outflow y, y_f of it from the flood plains, holds
        (y - y_f) e_m/(1 - e_m) in the main channel and y_f e_f/(1 - e_f) on
        the flood plains, e = exp(-1/k) of the storage constant k (h, taken
        as steps; 0.01 when not positive)."""
    tg, code = key
    channel = section["channels"][key]
    O = section["O"]
    network = routing_descriptions(text)
    kh, kv = next((h, v) for c, h, v in network[tg]["channels"] if c == code)
    held = lambda k: (lambda e: e / (1 - e))(math.exp(-1.0 / (k if k > 0 else 0.01)))
    E = len(channel["last"])
    assert E == len(channel["outflow"]) == len(channel["share"]) >= 1, key
    s = (len(channel["queue"]) - O) // E
    values = 0.0
    for z in range(E):
        values += sum(channel["queue"][s * z + O:channel["last"][z]])
        values += channel["store"][z]
        for y, y_flood in zip(channel["outflow"][z], channel["flood"][z]):
            values += (y - y_flood) * held(kh) + y_flood * held(kv)
    return values / O / 1000.0 * node_areas(network)[code]


def worst_step_error(out, code, v0):
    """The largest error of a reservoir's step balance over its bound
    (five parts in a million of both volumes and the gross flux, plus
    0.01 m3), with its date, the error and the bound. The volume that
    assimilation set is booked in the row of its step (Assim), at the
    steps of ASSIMILATED only."""
    rows = reservoir_rows(os.path.join(out, "reservoir_%d.txt" % code))
    before = v0
    worst = (0.0, None)
    for row in rows:
        flux = (row["Qin[m3]"] + row["QGW[m3]"] + row["PREC[m3]"] - row["Qout[m3]"]
                - row["ETR[m3]"] - row["Irrig[m3]"] - row["Abstr[m3]"] + row["Assim[m3]"])
        gross = sum(abs(row[k]) for k in FLUXES) + abs(row["Assim[m3]"])
        allowed = 5e-6 * (row["V[m3]"] + before + gross) + 0.01
        date = tuple(int(row[k]) for k in ("YY", "MM", "DD", "HH"))
        assert (row["Assim[m3]"] != 0) == (date in ASSIMILATED[code]), (code, date, row["Assim[m3]"])
        for error in (row["V[m3]"] - before - flux, row["Err[m3]"]):
            if abs(error) / allowed > worst[0]:
                worst = (abs(error) / allowed, date, error, allowed)
        before = row["V[m3]"]
    return rows, worst


class ValleyRouting(SharedValleyRun):
    """The run of control.txt and the routing-only runs shared by the tests,
    each with its diagnostics file in its own output folder, as the README
    runs them."""
    prefix = "ruvel-e2e-valley-routing-"
    diag = True

    @classmethod
    def after_run(cls):
        cls.only = None
        # routing_only.txt writes into a folder of its own, next to the one
        # of control.txt whose runoff table it reads.
        cls.out_only = os.path.join(cls.basin, OUTPUTS["routing_only.txt"])
        if cls.result.code == 0:
            cls.only = run_program_args(
                "ruvelvzo64", ["-diagfile:output/routing_only/Ruvel_Diag.xml", "-mode:routing",
                               "routing_only.txt"], cls.basin)


class ValleyRoutingTests(ValleyRouting):
    def test_runoff_enters_the_dam_and_the_reservoirs_give_the_routed_discharge(self):
        area = subbasin_areas()
        runoff = self.t("qgsr.stat")
        # Surface routing reports per routing subbasin.
        self.assertEqual(runoff.codes, list(SUBBASINS))
        dam = reservoir_rows(os.path.join(self.out, "reservoir_2.txt"))
        lake = reservoir_rows(os.path.join(self.out, "reservoir_1.txt"))
        routed = Routed(os.path.join(self.out, "Qrouted.stat"))
        self.assertEqual(len(dam), STEPS)
        self.assertGreater(sum(runoff.column("5")), 1.0)
        for k in range(STEPS):
            with self.subTest(step=routed.dates[k]):
                inflow = runoff.column("5")[k] * area["5"] / 1000.0
                self.assertTrue(close(dam[k]["Qin[m3]"], inflow, step=0.5e-6 * area["5"] / 1000),
                                (dam[k]["Qin[m3]"], inflow))
                self.assertTrue(close(routed.column("5")[k], dam[k]["Qout[m3s]"], step=0.5e-5),
                                (routed.column("5")[k], dam[k]["Qout[m3s]"]))
                self.assertTrue(close(routed.column("2")[k], lake[k]["Qout[m3s]"], step=0.5e-5),
                                (routed.column("2")[k], lake[k]["Qout[m3s]"]))

    def test_routing_only_writes_into_its_own_folder(self):
        # routing_only.txt reads the runoff table of control.txt from
        # output/valley/ and writes everything into output/routing_only/:
        # control.txt's outputs and diagnostics stay as that run left them.
        self.assertEqual(self.only.code, 0, self.only)
        own = sorted(os.listdir(self.out_only))
        for name in ("Qrouted_only.stat", "reservoir_1_routing_only.txt",
                     "reservoir_2_routing_only.txt", "storage.ftz", "Ruvel_Diag.xml"):
            self.assertIn(name, own)
            self.assertFalse(os.path.exists(os.path.join(self.out, name)) and
                             name != "Ruvel_Diag.xml", name)
        for folder, control, other in ((self.out, "control.txt", "routing_only.txt"),
                                       (self.out_only, "routing_only.txt", "control.txt")):
            text = read_text(os.path.join(folder, "Ruvel_Diag.xml"))
            self.assertIn(control, text)
            self.assertNotIn(other, text)
        self.assertFalse(os.path.exists(os.path.join(self.basin, "Ruvel_Diag.xml")))

    def test_runs_end_with_the_warnings_the_readme_names(self):
        # The example's own data give no warning a user could not act on:
        # its wind file once held calm hours of -0.1 m/s, which the run
        # clipped with a WARNING.
        self.assertEqual(self.only.code, 0, self.only)
        for control, result in (("control.txt", self.result), ("routing_only.txt", self.only)):
            with self.subTest(control=control):
                check_readme_warnings(self, "valley", [control], result.out)

    def test_routing_only_reproduces_the_run_above_the_lake(self):
        self.assertEqual(self.only.code, 0, self.only)
        full = Routed(os.path.join(self.out, "Qrouted.stat"))
        only = Routed(os.path.join(self.out_only, "Qrouted_only.stat"))
        self.assertEqual(full.dates, only.dates)
        # The runoff table prints six decimals (mm): the discharge agrees to a
        # unit of its last decimal.
        for code in ("3", "4"):
            worst = max(abs(a - b) for a, b in zip(full.column(code), only.column(code)))
            self.assertLessEqual(worst, 1.01e-5, code)
        for code, first in ((2, 0), (1, 24)):
            a = reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
            b = reservoir_rows(os.path.join(self.out_only, "reservoir_%d_routing_only.txt" % code))
            self.assertEqual(len(a), len(b))
            worst = max(abs(x["Qin[m3]"] - y["Qin[m3]"]) / (1e-5 * abs(x["Qin[m3]"]) + 0.01)
                        for x, y in zip(a[first:], b[first:]))
            self.assertLessEqual(worst, 1.0, "inflow of reservoir %d" % code)

    def test_routing_only_differs_below_the_lake_as_the_readme_says(self):
        # Routing-only mode has no lake cells and no irrigation: the lakes'
        # rain, evaporation, ground exchange and assimilated volume and the
        # water the fields take are missing from it, and the outlet differs
        # by what they leave. The valley README gives the figures.
        self.assertEqual(self.only.code, 0, self.only)
        full = Routed(os.path.join(self.out, "Qrouted.stat")).column("1")
        only = Routed(os.path.join(self.out_only, "Qrouted_only.stat")).column("1")
        lakes = assimilated = 0.0
        for code in RESERVOIRS:
            for row in reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code)):
                lakes += row["PREC[m3]"] - row["ETR[m3]"] + row["QGW[m3]"] + row["Assim[m3]"]
                assimilated += row["Assim[m3]"]
            for row in reservoir_rows(os.path.join(self.out_only,
                                                   "reservoir_%d_routing_only.txt" % code)):
                for column in ("PREC[m3]", "ETR[m3]", "QGW[m3]", "Irrig[m3]", "Assim[m3]"):
                    self.assertEqual(row[column], 0.0, (code, column))
        fields = sum(self.t("irrigation_surface.stat").total) * sum(subbasin_areas().values()) / 1e3
        difference = (sum(only) - sum(full)) * DT
        self.assertLess(difference, 0.0)
        # Hours by which the routing-only run's peak comes after the full
        # run's.
        lag = only.index(max(only)) - full.index(max(full))
        when = {0: "at the same hour", 1: "an hour later", -1: "an hour earlier"}.get(
            lag, "%d hours %s" % (abs(lag), "later" if lag > 0 else "earlier"))

        def thousands(v):
            return "{:,}".format(int(round(v, -3)))

        statement = (
            "the lakes gain %s m3 by those "
            "terms (%s m3 of them the volume assimilated in lake 1), and the fields "
            "take %s m3 from lake 1 and the rivers. At the outlet the routing-only "
            "run carries %.1f %% less water over the month (%s m3) and peaks at "
            "%.1f m3/s against %.1f m3/s, %s."
            % (thousands(lakes), thousands(assimilated), thousands(fields),
               -100.0 * difference / (sum(full) * DT), thousands(-difference), max(only),
               max(full), when))
        print("\nvalley README, routing only: %s" % statement)
        with open(os.path.join(VALLEY, "README.md")) as f:
            self.assertIn(statement, " ".join(f.read().split()))

    def test_dam_closes_every_step_under_the_winter_pack(self):
        rows, worst = worst_step_error(self.out, 2, RESERVOIRS[2])
        self.assertEqual(len(rows), STEPS)
        self.assertLessEqual(worst[0], 1.0, worst)

    def test_lake_closes_every_step_under_the_winter_pack(self):
        # With the winter's pack lake 1 runs low (about 60000 m3 on 27
        # April): its shallow cells at the shore fall dry and are flooded
        # again, the rain front of 27 April comes on them, cold enough for
        # snow elsewhere. The lake books what reached each pond, what left
        # it and what it exchanged with the ground in the step, on every
        # lake cell however wet it was at the end of the step.
        rows, worst = worst_step_error(self.out, 1, RESERVOIRS[1])
        self.assertEqual(len(rows), STEPS)
        self.assertLessEqual(worst[0], 1.0, worst)

    def test_lakes_book_their_water(self):
        # With the winter's pack the lakes take the melt and the storm's
        # rain that passed the pack, and rise above their tops; their books
        # close.
        for code in RESERVOIRS:
            rows = reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
            inflow = sum(abs(r["Qin[m3]"]) for r in rows)
            error = sum(r["Err[m3]"] for r in rows)
            with self.subTest(reservoir=code):
                self.assertGreater(inflow, 1e5)
                self.assertLessEqual(abs(error), 1e-3 * inflow, (error, inflow))

    def test_output_list_names_routing_subbasins(self):
        self.assertEqual(self.t("sb1.stat").codes, ["1", "2"])
        self.assertEqual(self.t("sb2.stat").codes, list(SUBBASINS))
        self.assertEqual(self.t("precipitation.stat").codes, ["11", "12", "13", "14", "15"])


    def routing_only(self, name, rows, end):
        """A routing-only run of routing_only.txt in a basin of its own on
        the runoff rows given (qgsr.stat's header first), from 9 April 2020
        24:00 to end, the rows in output/valley/ where a run of control.txt
        leaves them. Returns its output directory (output/routing_only/)."""
        basin = os.path.join(self.shared, name)
        os.makedirs(os.path.join(basin, OUTPUT))
        os.makedirs(os.path.join(basin, OUTPUTS["routing_only.txt"]))
        shutil.copytree(os.path.join(VALLEY, "input"), os.path.join(basin, "input"))
        with open(os.path.join(VALLEY, "routing_only.txt")) as f:
            text = set_period(f.read(), (2020, 4, 9, 24), end)
        with open(os.path.join(basin, "routing_only.txt"), "w") as f:
            f.write(text)
        with open(os.path.join(basin, OUTPUT, "qgsr.stat"), "w") as f:
            f.write("\n".join(rows) + "\n")
        r = run_program_args("ruvelvzo64", ["-mode:routing", "routing_only.txt"], basin)
        self.assertEqual(r.code, 0, r)
        return os.path.join(basin, OUTPUTS["routing_only.txt"])

    def test_outlet_discharge_is_the_runoff_less_the_reservoirs_and_channels_gain(self):
        """routing_only.txt on the run's qgsr.stat, with a first row without
        runoff before it. In m3, from the end of that first step to the end
        of the month:

            sum over subbasins and steps of runoff x area
              = sum of the outlet's discharge x step
                + change of the volumes of the lake and the dam
                + change of the water in the channels

        The routing-only run has no abstractions or irrigation, so that term
        is 0 here. Both states come from the routing section of the storage
        file ("storage.ftz", the routing-only run has no soil model to name
        one), which holds every value at full precision: the state at the
        start from a second run over the first row alone, whose set-up
        passes and first step are those of the whole run (the set-up routes
        the first row and the reservoirs' release at their start volume
        through the channels until they are filled: the channels start with
        water no input gave, so the balance starts after that step). The
        channels' water is worked out per sub-channel from the queue of its
        channel, its last write position and balance store, and its previous
        outflows and flood share, with the channel's storage constants and
        area from the routing description (channel_water).

        The runoff terms are exact: the routing reads the very text of
        qgsr.stat. The outlet's discharge prints six significant digits, so
        its sum is off by at most 5e-6 of itself; that (plus 1 m3 for the
        rounding of the unit conversions) is the bound.
        """
        with open(os.path.join(self.out, "qgsr.stat")) as f:
            rows = [line for line in f.read().splitlines() if line.strip()]
        zeros = "\t0.000000" * (len(SUBBASINS) + 1)
        first = rows[:3] + ["2020\t 4\t 9\t24" + zeros]
        start = self.routing_only("first_step", first, (2020, 4, 9, 24))
        whole = self.routing_only("whole", first + rows[3:], (2020, 5, 9, 24))

        text = read_text(os.path.join(VALLEY, "routing_only.txt"))
        before = routing_section(os.path.join(start, "storage.ftz"))
        after = routing_section(os.path.join(whole, "storage.ftz"))
        channels = {key: channel_water(after, key, text) - channel_water(before, key, text)
                    for key in after["channels"]}
        reservoirs = sum(after["reservoirs"][key] - before["reservoirs"][key]
                         for key in after["reservoirs"])

        area = subbasin_areas()
        runoff = Table(os.path.join(whole, "..", "valley", "qgsr.stat"))
        self.assertEqual(len(runoff.dates), 1 + STEPS)
        inflow = sum(sum(runoff.column(c)[1:]) * area[c] / 1000.0 for c in SUBBASINS)
        routed = Routed(os.path.join(whole, "Qrouted_only.stat"))
        self.assertEqual(len(routed.dates), 1 + STEPS)
        outlet = sum(routed.column("1")[1:]) * DT
        # The dam has no channel: it takes subbasin 5's runoff as it comes
        # and closes every step to its print precision.
        before = RESERVOIRS[2]
        for k, row in enumerate(reservoir_rows(os.path.join(whole, "reservoir_2_routing_only.txt"))):
            self.assertTrue(close(row["Qin[m3]"], runoff.column("5")[k] * area["5"] / 1000,
                                  step=0.5e-6 * area["5"] / 1000), (k, row))
            self.assertTrue(close(row["V[m3]"] - before, row["Qin[m3]"] - row["Qout[m3]"],
                                  step=1e-5 * row["V[m3]"] + 1e-5 * row["Qin[m3]"]), (k, row))
            before = row["V[m3]"]
        error = inflow - outlet - reservoirs - sum(channels.values())
        bound = 5e-6 * outlet + 1.0
        terms = dict(inflow=inflow, outlet=outlet, reservoirs=reservoirs, error=error, bound=bound,
                     **{"channel %d->%d" % key: v for key, v in channels.items()})
        print("\nvalley routing balance (m3): %s" % {k: round(v, 3) for k, v in terms.items()})
        self.assertGreater(inflow, 1e6, terms)
        # Every channel of the network is read, and their change matters:
        # without it the balance would miss by far more than its bound. (A
        # channel's balance store may hold a debt: a gap filled when the
        # delay grew is water given out ahead, so a drained channel can end
        # below 0.)
        self.assertEqual(sorted(channels), [(1, 2), (1, 5), (2, 3), (2, 4)])
        self.assertGreater(abs(sum(channels.values())), 10 * bound, terms)
        self.assertLessEqual(abs(error), bound, terms)


class ValleyLakeAboveTop(SharedValleyRun):
    """control.txt without the winter's snow pack (the snow model's read
    switch 0: a cold start with no snow): the storm's rain is not held in
    the pack, and lake 1 rises above the top of its cells."""
    prefix = "ruvel-e2e-valley-lake-"

    @staticmethod
    def edit(text):
        text, n = re.subn(r"(?m)^1( +# readgrid forr storage grids for)", r"0\1", text)
        assert n == 1
        return text

    def test_reservoirs_close_every_step(self):
        for code, v0 in RESERVOIRS.items():
            rows, worst = worst_step_error(self.out, code, v0)
            with self.subTest(reservoir=code):
                self.assertEqual(len(rows), STEPS)
                # Groundwater brings water into both lakes in this month.
                self.assertGreater(sum(r["QGW[m3]"] for r in rows), 1000.0)
                self.assertLessEqual(worst[0], 1.0, worst)

    def test_lakes_keep_their_water_above_the_top(self):
        # The month without the winter's pack: the storm's rain runs off
        # and fills lake 1 above its top.
        for code, full in TOPS.items():
            rows = reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
            inflow = sum(abs(r["Qin[m3]"]) for r in rows)
            error = sum(r["Err[m3]"] for r in rows)
            highest = max(r["V[m3]"] for r in rows)
            with self.subTest(reservoir=code):
                if code == 1:
                    self.assertGreater(highest, full)
                self.assertLessEqual(abs(error), 1e-3 * inflow, (error, inflow, highest))


if __name__ == "__main__":
    main()
