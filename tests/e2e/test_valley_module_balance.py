"""Water balances of the valley basin module by module, without groundwater.

One run of examples/valley/control.txt with ruvelvzo64, the groundwater
model (whose aquifer terms test_valley_balance.py checks) and the
assimilation of lake levels switched off; every term comes from the
statistics tables, reservoir tables and storage file the run writes anyway.
All terms are sums over the month of 720 hourly steps, in mm over the zone
(an elevation band 11 to 15 of the statistics zones, or the basin: the last
column of a table).

The chain, each link closed on its own:
  interception with the crowns' snow (per band without glacier cells),
  the snow pack (the basin),
  the glacier's runoff storages (per subbasin with glacier cells), whose
  outflow surface routing hands to the channels with its own runoff,
  soil, silting-up, surface routing and the lakes' cells together (the
  basin): the soil tables are per routing subbasin, the snow model's per
  band, and surface routing hands water back to the soil through the
  silting-up model's grids, which no table shows on its own,
  and the basin down to the channels.
Water that is not yet in any table at the end of the run: what the linear
storages of the runoff concentration hold (from their outflow tables and
recession constants) and what the channels hold (which no output shows:
the basin closes down to the channels, the channels' exchange with the
lakes being the reservoirs' inflow and outflow).

The tables are exact sums over their cells, printed with a fixed number of
decimals (3 to 6, by table); the reservoir tables print six significant
digits. A balance of sums over the month is therefore known only to half a
unit of the last printed digit per row summed, per table: that is the bound
of every balance here (`print_bound`), and no more.
"""
import math
import os
import re

from ruvel_e2e import main
import valley_e2e
from valley_e2e import RESERVOIRS, Table, basin_area, reservoir_rows

# Bands without glacier cells: on a glacier cell the interception tables
# get their values with the weight of the ice-free share of the cell only,
# so bands 14 and 15 cannot close from the tables.
ICE_FREE_BANDS = ("11", "12", "13")


def decimals(table):
    """The number of decimals a table prints (its last column)."""
    cell = table.text_rows[-1].split("\t")[-1]
    return len(cell.split(".")[1]) if "." in cell else 0


def print_bound(table, rows):
    """What rounding to the printed digits can hide in a sum of rows of a
    table: half a unit of the last digit per row."""
    return rows * 0.5 * 10.0 ** -decimals(table)


class Term:
    """A balance term: the sum over the month (flux) or the last row
    (storage, starting from 0 or from the first row) of a table, for one
    zone or the basin, with the rounding it may carry."""

    @classmethod
    def given(cls, value, bound):
        term = cls.__new__(cls)
        term.value, term.bound = value, bound
        return term

    def __init__(self, table, zone, kind="flux", first=0):
        if zone == "basin":
            values = table.total
        elif zone == "bands":
            # The basin from the zone columns and their weights (area
            # shares): a table whose cells carry weights of their own (the
            # crowns' tables weigh a cell by its ice-free share) averages
            # its last column over those weights, not over the basin.
            values = [sum(w * v for w, v in zip(table.weights, row)) for row in table.values]
        else:
            values = table.column(zone)
        values = values[first:]
        if kind == "flux":
            self.value, rows = sum(values), len(values)
        elif kind == "end":
            self.value, rows = values[-1], 1
        else:  # change from the first row (after the first step) to the last
            self.value, rows = values[-1] - values[0], 2
        self.bound = print_bound(table, rows)


def closes(test, name, inflow, outflow, storage):
    """Asserts in - out - storage change = 0 to the print bound of the
    terms (dicts of Terms); returns the residual."""
    terms = {**inflow, **outflow, **storage}
    residual = (sum(t.value for t in inflow.values()) - sum(t.value for t in outflow.values())
                - sum(t.value for t in storage.values()))
    bound = sum(t.bound for t in terms.values())
    shown = {k: round(t.value, 4) for k, t in terms.items()}
    print("\n%s: residual %.5f mm (bound %.5f): %s" % (name, residual, bound, shown))
    test.assertLess(abs(residual), bound, (name, residual, shown))
    return residual


def recession_constant(control, name):
    """The recession constant of a linear storage of the runoff
    concentration ("kelsqd" or "kelsqi" of "[unsatzon_model]", hours), the
    same for every subbasin in the valley."""
    values = {float(v) for v in re.search(r"(?m)^([\d. ]+)#\s*%s" % name, control).group(1).split()}
    assert len(values) == 1, (name, values)
    return values.pop()


def concentration_storage(table, hours, step_hours=1.0):
    """The water held at the end of the run in the linear storage of the
    runoff concentration whose outflow the table gives (mm per step per
    subbasin), as a Term in mm over the basin. The storage passes
    q = a q_before + (1 - a) QD on, a = exp(-step / constant), so it holds
    q a / (1 - a)."""
    a = math.exp(-step_hours / hours)
    factor = a / (1 - a)
    return Term.given(factor * sum(w * v for w, v in zip(table.weights, table.values[-1])),
                      factor * print_bound(table, 1))


# The glacier's three runoff storages, for the melt of ice, of firn and of
# the snow on the glacier: their lines in "[ice_firn]" (recession constant
# in hours, content at the start) and in the "[snow_model]" section of the
# storage file (content at the end).
GLACIER_STORAGES = (("kice_els", "initial Qice_els", "Qice_slr"),
                    ("kfirn_els", "initial Qfirn_els", "Qfirn_slr"),
                    ("ksnow_els", "initial Qsnow_els", "Qsnow_slr"))
# The tables of what enters them (firn, ice and snow-on-glacier melt) and
# of what leaves them (the glacier runoff), mm per step over the subbasin.
GLACIER_INPUTS = {"glacier_firn_melt": "glacier_qfirn.stat", "glacier_ice_melt": "glacier_qice.stat",
                  "glacier_snow_melt": "glacier_qglac_qsgl_.stat"}
GLACIER_RUNOFF = "glacier_qglac.stat"


def glacier_storages(basin, out, step_hours=1.0):
    """The water in the glacier's runoff storages per subbasin with
    glacier cells at the start and at the end of the run, in mm over the
    subbasin, and each subbasin's share of the basin: {code: (share, start,
    end)}.

    Each storage passes its content q (mm per step over the glacier part of
    the subbasin) on as q' = a q + (1 - a) input, a = exp(-step / k), so
    it holds q a / (1 - a), as the linear storages of the runoff
    concentration. The glacier part of a subbasin is its share of cells of
    "ice_firn" above 0 (1 ice, 2 firn: both count whole). The contents at
    the start are the control file's initial values, those at the end the
    storage file's, printed to full precision."""
    line = valley_e2e.ice_firn_setting(basin)
    _, end = valley_e2e.stored_glacier_water(out)
    cells, glacier, total = valley_e2e.subbasin_glacier_cells(basin)
    result = {}
    for code, n in glacier.items():
        if n == 0:
            continue
        part = n / cells[code]
        start = stop = 0.0
        for k, initial, key in GLACIER_STORAGES:
            a = math.exp(-step_hours / line(k))
            start += part * line(initial) * a / (1 - a)
            stop += part * end[code][key] * a / (1 - a)
        result[code] = (cells[code] / total, start, stop)
    return result


def glacier_terms(test, first=1):
    """The glacier's runoff storages in the basin balance, over the steps
    from `first` on, as Terms in mm over the basin: what melts into them
    (inflow: melt of the glacier part's own snow pack and of its firn and
    ice, which no other table holds) and their change. Their outflow, the
    glacier runoff, reaches the channels with the runoff of surface routing
    (qgsr). The change runs from the end of the step before `first`: the
    contents at the start, plus what entered, less what left in the steps
    before (one row of each table printed to its digits)."""
    storages = glacier_storages(test.basin, test.out)
    start = sum(share * s for share, s, _ in storages.values())
    end = sum(share * e for share, _, e in storages.values())
    bound = 0.0
    for name in list(GLACIER_INPUTS.values()) + [GLACIER_RUNOFF]:
        table = test.t(name)
        sign = -1 if name == GLACIER_RUNOFF else 1
        start += sign * sum(table.total[:first])
        bound += print_bound(table, first)
    inflow = {key: Term(test.t(name), "basin", first=first) for key, name in GLACIER_INPUTS.items()}
    return inflow, dict(glacier_storages=Term.given(end - start, bound))


def glacier_cell_snow_outflow(test, first=1):
    """What leaves the ice-free snow pack of the glacier cells, over the
    steps from `first` on, as a Term in mm over the basin, and the same per
    step (a list over all steps).

    The valley's glacier cells are wholly glacierized. The snow model keeps
    the ice-free pack on them beside the glacier part's own pack: both take
    the cell's water input and weather, and the valley starts both from the
    same grids, so they hold the same water. The glacier part's melt enters
    the glacier's runoff storages (the glacier inputs); the ice-free pack's
    outflow, which the snow tables count, reaches no soil (the soil model
    leaves a glacier cell to the glacier). Its month is the sum grid of the
    outflow over the glacier cells, the first steps taken off as the
    glacier's own inputs give them; its steps are those inputs, which the
    month's figure must match."""
    grids = os.path.join(test.basin, "input", "grids")
    ice, _ = valley_e2e.read_grid(os.path.join(grids, "ice_firn.asc"))
    zones, _ = valley_e2e.read_grid(os.path.join(grids, "subbasins.asc"))
    outflow, _ = valley_e2e.read_grid(os.path.join(test.out, "snow_outflow.sum"))
    cells = sum(1 for row in zones for v in row if v != -9999)
    values = [v for row, ice_row in zip(outflow, ice) for v, g in zip(row, ice_row) if g != -9999]
    half = lambda v: 0.0 if v == 0 else 0.5 * 10.0 ** (math.floor(math.log10(abs(v))) - 5)
    steps = [sum(x) for x in zip(*(test.t(name).total for name in GLACIER_INPUTS.values()))]
    bound = sum(half(v) for v in values) / cells
    month = sum(values) / cells - sum(steps[:first])
    inputs = sum(steps[first:])
    bound_inputs = sum(print_bound(test.t(name), len(steps)) for name in GLACIER_INPUTS.values())
    test.assertLess(abs(month - inputs), bound + bound_inputs, (month, inputs))
    return Term.given(month, bound + bound_inputs), steps


class ValleyWithoutGroundwater(valley_e2e.SharedValleyRun):
    """The run shared by the tests of this file: control.txt with the
    groundwater model and data assimilation off."""
    threads = 4
    prefix = "ruvel-e2e-valley-modules-"

    @staticmethod
    def edit(text):
        # Groundwater off; and no assimilated lake levels: the volume that
        # assimilation sets is no term of any output (the reservoir table's
        # Err column holds it together with the lake cells' own exchange
        # with their soil).
        text = valley_e2e.switch(text, "groundwater_flow", 0)
        text = valley_e2e.switch(text, "data_assimilation", 0)
        # The weather below the crowns at the end of the run.
        text, n = re.subn(r"(?m)^0( +# write code sub-canopy temperature grid for)", r"3\1", text)
        assert n == 1
        return text


def interception_method(text, method):
    """The control text with another interception method."""
    text, n = re.subn(r"(?m)^21( +# method for: 1, 2 after the snow model)", r"%d\1" % method, text)
    assert n == 1
    return text


class ModuleBalances(ValleyWithoutGroundwater):
    def test_interception_with_the_snow_canopy_closes_per_band(self):
        # Precipitation and the irrigation the model adds to it (from the
        # river: the tilled fields of bands 11 and 12) reach the crowns:
        #   precipitation + irrigation
        #     = throughfall below the lowest layer (liquid, layer 0)
        #       + snow unloaded from the crowns + sublimation in the crowns
        #       + evaporation from the leaves
        #       + leaf storage and crown snow load at the end (both start 0)
        t = self.t
        for band in ICE_FREE_BANDS:
            with self.subTest(band=band):
                inflow = dict(precipitation=Term(t("precipitation.stat"), band),
                              irrigation_river=Term(t("irrigation_surface.stat"), band),
                              irrigation_groundwater=Term(t("irrigation_groundwater.stat"), band))
                outflow = dict(throughfall=Term(t("throughfall.stat"), band),
                               unloaded_snow=Term(t("canopy_snow_unload.stat"), band),
                               sublimation=Term(t("canopy_snow_sublim.stat"), band),
                               leaf_evaporation=Term(t("intercep_evap.stat"), band))
                storage = dict(leaves=Term(t("intercep_storage.stat"), band, "end"),
                               crown_snow=Term(t("canopy_snow_load.stat"), band, "end"))
                self.assertGreater(inflow["precipitation"].value, 100)
                closes(self, "interception, band " + band, inflow, outflow, storage)
        # The crowns of the forest did hold snow, and the river irrigation
        # reached the fields of band 11.
        self.assertGreater(sum(t("canopy_snow_unload.stat").column("12")), 10)
        self.assertGreater(sum(t("irrigation_surface.stat").column("11")), 10)

    def test_glacier_cells_take_the_open_air_below_the_snow_canopy(self):
        # The canopy does not run on the glacier (every glacier cell of the
        # valley is wholly glacierized): the snow model there reads the air
        # temperature, and the glacier gives the water it gives without the
        # snow canopy (interception 11, the bucket alone), to the last digit.
        grids = os.path.join(self.basin, "input", "grids")
        ice, _ = valley_e2e.read_grid(os.path.join(grids, "ice_firn.asc"))
        below, _ = valley_e2e.read_grid(os.path.join(self.out, "sub_canopy_temp.asc"))
        air, _ = valley_e2e.read_grid(os.path.join(self.out, "temperature.asc"))
        cells = [(r, c) for r, row in enumerate(ice) for c, v in enumerate(row) if v != -9999]
        self.assertEqual(len(cells), 268)
        self.assertEqual([below[r][c] for r, c in cells], [air[r][c] for r, c in cells])
        self.assertLess(max(air[r][c] for r, c in cells), 0.0)
        bucket = self.valley("bucket", edit=lambda text: interception_method(self.edit(text), 11))
        result = valley_e2e.run_program("ruvelvzo64", "control.txt", bucket, threads=self.threads)
        self.assertEqual(result.code, 0, result)
        out = os.path.join(bucket, valley_e2e.OUTPUT)
        for name in (GLACIER_RUNOFF, *GLACIER_INPUTS.values()):
            with self.subTest(table=name):
                self.assertEqual(self.t(name).values, Table(os.path.join(out, name)).values)
        # The month's snow melt on the glacier reaches its runoff storages.
        self.assertGreater(sum(self.t(GLACIER_INPUTS["glacier_snow_melt"]).total), 1.0)
        runoff = self.t(GLACIER_RUNOFF)
        self.assertGreater(sum(runoff.column("3")), 47.0)

    def test_snow_pack_closes_for_the_basin(self):
        # What leaves the crowns enters the snow model as rain and snowfall
        # (glacier cells included):
        #   rain + snowfall = outflow + snow evaporation
        #                     + snow storage at the end - at the start
        # The pack at the start is the winter's of make_grids.py's state
        # grids (glacier cells included), which the layered pack on the
        # soil takes over.
        t = self.t
        start = valley_e2e.initial_snow(self.basin)["basin"]
        self.assertGreater(start, 100.0)
        closes(self, "snow, basin",
               dict(rain=Term(t("snow_rain.stat"), "basin"),
                    snowfall=Term(t("snow_snowfall.stat"), "basin"),
                    pack_at_start=Term.given(start, 0.0)),
               dict(outflow=Term(t("snow_outflow.stat"), "basin"),
                    evaporation=Term(t("evsnow.stat"), "basin")),
               dict(pack=Term(t("snow_storage.stat"), "basin", "end")))

    def runoff_in_transit(self):
        """The runoff that surface routing has taken from the cells but not
        yet handed to the routing: what its two linear storages (direct
        runoff and interflow, whose outflows are qdsr and qisr) hold at the
        end. The zones of the flow-time queues behind the first hold no
        water at the end (the storage file's surface routing section shows
        their sums), so all runoff taken has reached the storages. Both
        storages are empty after the first step of the cold start (qdsr and
        qisr are 0 then)."""
        with open(os.path.join(self.basin, "control.txt")) as f:
            control = f.read()
        with open(os.path.join(self.out, "storage_richards.txt_0")) as f:
            section = f.read().split("[SurfaceRoutingModel]")[1].split("\n[")[0]
        queued = index = None
        for line in section.splitlines():
            if "(0=runoff" in line:
                index = int(line.split()[0])
            elif "(zoneFZT_Q" in line and index == 0:
                n, sx, zone = (float(v) for v in line.split()[:3])
                if zone >= 2:
                    queued = (queued or 0.0) + abs(sx)
        self.assertEqual(queued, 0.0)
        for name in ("qdsr.stat", "qisr.stat"):
            self.assertEqual(self.t(name).total[0], 0.0, name)
        return dict(
            direct_runoff_storage=concentration_storage(self.t("qdsr.stat"),
                                                        recession_constant(control, "kelsqd")),
            interflow_storage=concentration_storage(self.t("qisr.stat"),
                                                    recession_constant(control, "kelsqi")))

    def lake_exchange(self):
        """What the lakes' cells gained from the channels and lost to
        irrigation and abstraction, as a Term in mm over the basin (the
        reservoir tables print six significant digits). The routing takes
        the lakes' water from the ponds after the soil's step and gives it
        back before the next one: the ponds of the pond table's first row
        (after the first step) hold none of the routing's exchange, those
        of its last row all but that of the last step."""
        area = basin_area()
        rows = {code: reservoir_rows(os.path.join(self.out, "reservoir_%d.txt" % code))
                for code in RESERVOIRS}
        value = bound = 0.0
        self.lake_steps = [0.0] * len(next(iter(rows.values())))
        for code_rows in rows.values():
            for k, row in enumerate(code_rows):
                for key, sign in (("Qin[m3]", 1), ("Qout[m3]", -1), ("Irrig[m3]", -1),
                                  ("Abstr[m3]", -1)):
                    mm = sign * row[key] / area * 1000.0
                    self.lake_steps[k] += mm
                    if k < len(code_rows) - 1:
                        value += mm
                        bound += 5e-6 * abs(row[key]) / area * 1000.0
        return Term.given(value, bound), rows

    def test_soil_surface_routing_silting_up_and_lake_cells_close_for_the_basin(self):
        # The snow model's outflow is the water that reaches the ground; the
        # silting-up model splits it into what may enter the soil and its
        # direct runoff, the soil model (with the layered pack on it) takes
        # it, and surface routing moves the soil's direct runoff between
        # cells, hands some back to the soil and the rest, with the
        # baseflow, to the routing per subbasin (qgsr). The lakes' water is
        # the ponds of their cells (the pond table holds it): the channels
        # bring and take it (Qin, Qout of the reservoir tables), irrigation
        # draws on it.
        #   snow outflow + (Qin - Qout - irrigation - abstraction of the lakes)
        #     = evapotranspiration from soil, plants and lakes (etr less the
        #       snow and leaf evaporation, which etr holds)
        #       + runoff to the routing
        #       + change of soil water, of ponds and of the surface water
        #       + runoff in transit to the routing at the end
        # Soil water and ponds are known from the end of the first step on
        # (the cold start sets them up from the initial water table), so
        # the sums run over the steps after it. The glacier runoff joins the
        # runoff of surface routing without passing the soil: an inflow here
        # (the glacier's own balance is the next test).
        # Step by step too: a step in which water leaves the soil unbooked
        # or is booked twice shows there (a water table that fell to the
        # next layer inside the step lost 0.06 mm of baseflow that way,
        # 0.2 mm over the month).
        # The ice-free pack's outflow on the glacier cells reaches no soil
        # (glacier_cell_snow_outflow).
        t = self.t
        after = dict(zone="basin", first=1)
        lakes, _ = self.lake_exchange()
        on_glacier, on_glacier_steps = glacier_cell_snow_outflow(self)
        closes(self, "soil, surface routing, silting-up and lake cells, basin",
               # etr holds the snow evaporation and the evaporation from the
               # leaves, which the balances of the snow pack and of the
               # interception book: they are given back here.
               dict(snow_outflow=Term(t("snow_outflow.stat"), **after),
                    snow_outflow_on_glacier_cells=Term.given(-on_glacier.value, on_glacier.bound),
                    snow_evaporation_in_etr=Term(t("evsnow.stat"), **after),
                    leaf_evaporation_in_etr=Term(t("intercep_evap.stat"), **after),
                    lakes_from_channels=lakes,
                    glacier_runoff=Term(t(GLACIER_RUNOFF), **after)),
               dict(evapotranspiration=Term(t("etr.stat"), **after),
                    runoff=Term(t("qgsr.stat"), **after)),
               dict(soil=Term(t("sb2.stat"), "basin", "change"),
                    ponds=Term(t("pond.stat"), "basin", "change"),
                    surface=Term(t("srstorage.stat"), "basin", "change"),
                    **self.runoff_in_transit()))
        # Step by step (steps 2 to 720): the lakes' exchange of the step
        # before, the runoff in transit as the direct-runoff storage's
        # content; each step to the print bound of its rows (about 1e-4 mm;
        # the reservoir tables' six digits add less than 1e-6 mm).
        with open(os.path.join(self.basin, "control.txt")) as f:
            a = math.exp(-1.0 / recession_constant(f.read(), "kelsqd"))
        total = lambda name: t(name).total
        outflow, evsnow, leaves, etr, runoff, glacier = (
            total(n) for n in ("snow_outflow.stat", "evsnow.stat", "intercep_evap.stat",
                               "etr.stat", "qgsr.stat", GLACIER_RUNOFF))
        soil, ponds, surface, transit = (total(n) for n in ("sb2.stat", "pond.stat",
                                                            "srstorage.stat", "qdsr.stat"))
        self.assertEqual(self.t("qisr.stat").total, [0.0] * len(runoff))
        factor = a / (1 - a)
        step_bound = (sum(print_bound(t(n), 1) for n in ("snow_outflow.stat", "evsnow.stat",
                                                        "intercep_evap.stat", "etr.stat",
                                                        "qgsr.stat", GLACIER_RUNOFF))
                      + sum(print_bound(t(n), 2) for n in ("sb2.stat", "pond.stat",
                                                          "srstorage.stat"))
                      + factor * print_bound(t("qdsr.stat"), 2)
                      + sum(print_bound(t(n), 1) for n in GLACIER_INPUTS.values()) + 1e-6)
        dates = t("qgsr.stat").dates
        worst = (0.0, None)
        for k in range(1, len(runoff)):
            residual = (outflow[k] - on_glacier_steps[k] + evsnow[k] + leaves[k]
                        + self.lake_steps[k - 1] + glacier[k]
                        - etr[k] - runoff[k]
                        - (soil[k] - soil[k - 1]) - (ponds[k] - ponds[k - 1])
                        - (surface[k] - surface[k - 1])
                        - factor * (transit[k] - transit[k - 1]))
            worst = max(worst, (abs(residual), dates[k]))
        print("largest residual of a step: %.5f mm on %s (bound %.5f)" % (worst + (step_bound,)))
        self.assertLess(worst[0], step_bound, worst)

    def test_glacier_runoff_storages_close_per_subbasin(self):
        # The glacier on its own, per subbasin with glacier cells, over the
        # whole run, in mm over the subbasin:
        #   storages at the start (the control file's initial contents)
        #     + firn, ice and snow-on-glacier melt = glacier runoff
        #     + storages at the end (the storage file's [snow_model])
        # The valley's firn storage starts with the winter's water (96 mm
        # over the glacier); the month is too cold for the glacier to melt.
        t = self.t
        storages = glacier_storages(self.basin, self.out)
        self.assertEqual(sorted(storages), ["2", "3"])
        for code, (_, start, end) in storages.items():
            with self.subTest(subbasin=code):
                inflow = {k: Term(t(n), code) for k, n in GLACIER_INPUTS.items()}
                inflow["storages_at_the_start"] = Term.given(start, 0.0)
                closes(self, "glacier runoff storages, subbasin " + code, inflow,
                       dict(glacier_runoff=Term(t(GLACIER_RUNOFF), code)),
                       dict(storages_at_the_end=Term.given(end, 0.0)))
                self.assertGreater(start, 1.0)

    def test_surface_routing_hands_on_the_glacier_runoff(self):
        # Surface routing forms the total runoff that the channels take in
        # the soil model's place: its direct runoff, interflow and baseflow
        # and, in the subbasins with glacier cells, the glacier runoff of
        # the step. Per subbasin and step, to the printed digits:
        #   qgsr = qdsr + qisr + qbsr + glacier runoff
        t = self.t
        names = ("qgsr.stat", "qdsr.stat", "qisr.stat", "qbsr.stat", GLACIER_RUNOFF)
        total, direct, inter, base, glacier = (t(n) for n in names)
        bound = sum(print_bound(t(n), 1) for n in names)
        for code in total.codes:
            parts = [direct.column(code), inter.column(code), base.column(code),
                     glacier.column(code)]
            worst = max((abs(q - sum(p)), date) for q, date, *p in
                        zip(total.column(code), total.dates, *parts))
            with self.subTest(subbasin=code):
                self.assertLess(worst[0], bound, worst)
        self.assertGreater(sum(glacier.column("3")), 40.0)

    def test_basin_closes_down_to_the_channels(self):
        # The whole basin without groundwater, down to the channels: the
        # channels hand water to the lakes (Qin) and to the fields of the
        # river irrigation, and take the lakes' outflow and abstraction and
        # the runoff of surface routing. In mm over the basin, over the steps
        # after the first (whose end is the first row of the soil tables):
        #   precipitation + irrigation from the rivers + lake inflow
        #     = evapotranspiration + sublimation in the crowns + runoff
        #       + lake outflow and abstraction
        #       + change of the water on the leaves, of the crown snow, of
        #         the snow pack, of soil water, ponds (lakes included) and
        #         surface water, and of the glacier's runoff storages
        #     (- what melts into the glacier's storages: the melt of the
        #        glacier part's own snow pack and of its firn and ice)
        # The glacier runoff leaves with the runoff of surface routing; the
        # ice-free pack's outflow on the glacier cells reaches no soil
        # (glacier_cell_snow_outflow).
        # Irrigation from a lake leaves the lake (booked in its exchange) and
        # reaches the fields with the river irrigation.
        t = self.t
        after = dict(zone="basin", first=1)
        change = dict(zone="basin", kind="change")
        lakes, _ = self.lake_exchange()
        glacier_melt, glacier_storage = glacier_terms(self)
        closes(self, "basin without groundwater down to the channels",
               dict(precipitation=Term(t("precipitation.stat"), **after),
                    irrigation=Term(t("irrigation_surface.stat"), **after),
                    lakes_from_channels=lakes, **glacier_melt),
               dict(evapotranspiration=Term(t("etr.stat"), **after),
                    sublimation=Term(t("canopy_snow_sublim.stat"), "bands", first=1),
                    runoff=Term(t("qgsr.stat"), **after),
                    snow_outflow_on_glacier_cells=glacier_cell_snow_outflow(self)[0]),
               dict(leaves=Term(t("intercep_storage.stat"), **change),
                    crown_snow=Term(t("canopy_snow_load.stat"), "bands", "change"),
                    snow=Term(t("snow_storage.stat"), **change),
                    soil=Term(t("sb2.stat"), **change),
                    ponds=Term(t("pond.stat"), **change),
                    surface=Term(t("srstorage.stat"), **change),
                    **self.runoff_in_transit(), **glacier_storage))


if __name__ == "__main__":
    main()
