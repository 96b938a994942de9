"""Tracers through surface routing: the surface-routing variant of the
example basin (control_surface.txt, whose sealed top horizon sends much of
the rain over the surface) with chloride, which stays behind when water
evaporates, and tritium, here taken as leaving with the evaporating water.
The same run with surface routing off gives the soil model's own runoff
concentration. Both runs must carry the same tracer load out of the basin
in their total runoff (runoff times concentration, summed over the steps
and subbasins) up to what the surface and the flow-time storages still hold
at the end, and their concentrations must stay in the same range step by
step. The MPI program on two processes writes the same tables.

A run split in two (the soil model's warm start of test_warm_start, with
surface routing's tracer grids written at the end of the first part and its
storage read code 1 in the second) continues the whole run exactly, tracer
tables included, also on two processes.
"""
import math
import os
import re
import shutil

from ruvel_e2e import copy_warm_state, main, run, warm_start_part
from test_soil_setup import OUTPUT, SoilRuns
from test_warm_start import B_FROM, FIRST, SECOND, WHOLE, rows

CONTROL = "control_surface.txt"
SWITCH = "1           # flow control parameter for: 0 off, 1 on, 3 on without flow across subbasin borders"


def with_tracer_tables(surface_routing):
    def edit(text):
        for old, new in (
                ("non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 2 gwini = 5 statcode = 0 "
                 "gridcode = 0 path = ./",
                 "non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 2 gwini = 5 statcode = 2001 "
                 "gridcode = 0 path = ./"),
                ("half_time = 4500 d non_evaporating min_conc = 0 max_conc = 1 g/l soilini = 0 gwini = 0.1 "
                 "statcode = 0 gridcode = 0 path = ./",
                 "half_time = 4500 d evaporating min_conc = 0 max_conc = 1 g/l soilini = 0 gwini = 0.1 "
                 "statcode = 2001 gridcode = 0 path = ./")):
            assert old in text
            text = text.replace(old, new)
        if not surface_routing:
            assert SWITCH in text
            text = text.replace(SWITCH, "0" + SWITCH[1:])
        return text
    return edit


def constant_land_use(text):
    """The land-use table (all entries keyed here) with every course of the
    year flattened to its first value, as test_warm_start does."""
    start = text.index("[landuse_table]")
    end = text.index("[soil_table]")

    def keyed(m):
        values = m.group(2).replace(",", " ").split()
        return "%s= %s;" % (m.group(1), " ".join([values[0]] * len(values)))

    table, n = re.subn(r"\b(Albedo |rsc |LAI |Z0 |VCF |RootDepth |AltDep |SR_ResidCovrg )=([^;]*);",
                       keyed, text[start:end])
    assert n > 0
    return text[:start] + table + text[end:]


def period(span, read=0):
    """One part of a split run with tracer tables: interception and routing
    off, constant land-use parameters, the soil and tracer state written
    at the end, read at the start with read 1, surface routing's storage read
    code as read."""
    def edit(text):
        text = with_tracer_tables(True)(constant_land_use(text))
        text = warm_start_part(text, span, read, ("interception_model", "routing_model"))
        text, n = re.subn(r"(?m)^0( +# read control parameter for storage grids)$",
                          r"%d\1" % read, text)
        assert n == 1
        return text
    return edit


def table(basin, name):
    """Area shares of the subbasins and the rows (one list per step)."""
    shares, rows = None, []
    with open(os.path.join(basin, OUTPUT, name)) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "--":
                shares = [float(v) for v in fields[4:-1]]
            elif fields and fields[0] == "2019":
                rows.append([float(v) for v in fields[4:-1]])
    return shares, rows


def load(basin, water_table, tracer_table):
    """Tracer load of the total runoff over the run (mm times concentration
    over the basin) and the largest concentration."""
    shares, water = table(basin, water_table)
    _, conc = table(basin, tracer_table)
    assert len(water) == len(conc) == 72
    total = sum(q * c * a for qs, cs in zip(water, conc) for q, c, a in zip(qs, cs, shares))
    return total, max(max(cs) for cs in conc), conc


def held_in_storages(basin, tables):
    """Water that the two linear storages of the runoff concentration hold
    at the end of the run (mm over the basin), from the last rows of their
    outflow tables (direct runoff, interflow) and the recession constants of
    the control file: a storage that passes q = a q_before + (1 - a) inflow
    on, a = exp(-step / constant), holds q a / (1 - a)."""
    with open(os.path.join(basin, CONTROL)) as f:
        control = f.read()
    held = 0.0
    for name, key in zip(tables, ("kelsqd", "kelsqi")):
        hours = float(re.search(r"(?m)^(\S+)[^#\n]*#\s*%s" % key, control).group(1))
        a = math.exp(-1.0 / hours)
        shares, rows = table(basin, name)
        held += a / (1 - a) * sum(q * s for q, s in zip(rows[-1], shares))
    return held


class SurfaceRoutingTracers(SoilRuns):
    def test_tracer_load_of_the_total_runoff_does_not_depend_on_surface_routing(self):
        on = self.prepare("on", with_tracer_tables(True), CONTROL)
        off = self.prepare("off", with_tracer_tables(False), CONTROL)
        mpi = self.prepare("on-mpi", with_tracer_tables(True), CONTROL)
        for basin, result in ((on, run("ruvelvzo64", [CONTROL], on)),
                              (off, run("ruvelvzo64", [CONTROL], off)),
                              (mpi, run("ruvelmpi64", [CONTROL], mpi, processes=2))):
            self.assertEqual(result.code, 0, result)

        # Water that the surface holds at the end of the run (mm over the
        # basin), with the water of the zones and storages on its way: what
        # one run handed on and the other not yet, and what the linear
        # storages of both still hold (the interflow storage, 40 h, about
        # half a millimetre).
        shares, storage = table(on, "srstorage.stat")
        held = sum(s * a for s, a in zip(storage[-1], shares))
        held += (held_in_storages(on, ("qdsr.stat", "qisr.stat"))
                 + held_in_storages(off, ("qd.stat", "qi.stat")))
        _, water_on = table(on, "qgsr.stat")
        _, water_off = table(off, "qg.stat")
        moved = sum(q * a for qs in water_on for q, a in zip(qs, shares))
        self.assertGreater(moved, 10)
        in_transit = abs(sum(q * a for qs in water_off for q, a in zip(qs, shares)) - moved) + held
        self.assertLess(in_transit, 0.05 * moved)

        # Concentrations of the precipitation (the tracers' input grids).
        rain = {"chl": 1.5, "tri": 0.2}
        for name in ("chl", "tri"):
            with self.subTest(tracer=name):
                load_on, top_on, conc_on = load(on, "qgsr.stat", name + "Surfa.sta")
                load_off, top_off, conc_off = load(off, "qg.stat", name + "unsat.sta")
                self.assertGreater(load_off, 0)
                # The difference is at most what the water in transit can
                # carry at the largest concentration seen, in the runoff or
                # in the rain that is still on its way.
                top = max(top_on, top_off, rain[name])
                self.assertLessEqual(abs(load_on - load_off), top * in_transit,
                                     (load_on, load_off))
                # Step by step the basin means stay within a factor 1.5 once
                # the first rain has run off.
                for step in range(12, 72):
                    mean_on = sum(c * a for c, a in zip(conc_on[step], shares))
                    mean_off = sum(c * a for c, a in zip(conc_off[step], shares))
                    self.assertLess(mean_on, 1.5 * mean_off, step)
                    self.assertGreater(mean_on, mean_off / 1.5, step)
                with open(os.path.join(on, OUTPUT, name + "Surfa.sta"), "rb") as f:
                    expected = f.read()
                with open(os.path.join(mpi, OUTPUT, name + "Surfa.sta"), "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_split_run_with_tracers_continues_the_whole_run(self):
        # The MPI program on two processes reads the tracer grids back into
        # strips whose halo rows surface routing exchanges in its first step.
        whole = self.prepare("whole", period(WHOLE), CONTROL)
        result = run("ruvelvzo64", [CONTROL], whole)
        self.assertEqual(result.code, 0, result)
        for program, processes in (("ruvelvzo64", 1), ("ruvelmpi64", 2)):
            with self.subTest(program=program, processes=processes):
                tag = "%s_%d_" % (program, processes)
                a = self.prepare(tag + "a", period(FIRST), CONTROL)
                result = run(program, [CONTROL], a, processes=processes)
                self.assertEqual(result.code, 0, result)
                b = self.prepare(tag + "b", period(SECOND, read=1), CONTROL)
                grids = copy_warm_state(a, b)
                names = ["chlSurfa.asc", "triSurfa.asc"]
                names += ["storage_richards.txt_%d" % p for p in range(processes)]
                for name in names:
                    shutil.copy(os.path.join(a, OUTPUT, name), os.path.join(grids, name))
                result = run(program, [CONTROL], b, processes=processes)
                self.assertEqual(result.code, 0, result)
                for name in ("qdsr.stat", "qisr.stat", "qbsr.stat", "qgsr.stat", "srstorage.stat",
                             "chlSurfa.sta", "triSurfa.sta"):
                    with self.subTest(table=name):
                        got = rows(os.path.join(b, OUTPUT, name), B_FROM)
                        self.assertEqual(len(got), 42)
                        self.assertEqual(got, rows(os.path.join(whole, OUTPUT, name), B_FROM))

if __name__ == "__main__":
    main()
