"""Water balances of the valley basin module by module, without groundwater.

One run of examples/valley/control.txt with ruvelvzo64 and the groundwater
model switched off (its aquifer terms are checked in test_valley_balance.py);
every term comes from the statistics tables and files the run writes anyway.
All terms are sums over the month of 720 hourly steps, in mm over the zone
(an elevation band 11 to 15 of the statistics zones, or the basin: the last
column of a table).

The tables are exact sums over their cells, printed with a fixed number of
decimals (3 to 6, by table). A balance of sums over the month is therefore
known only to half a unit of the last printed digit per row summed, per
table: that is the bound of every balance here (`print_bound`), and no
more.
"""
import os
import tempfile
import shutil

from ruvel_e2e import main
import valley_e2e
from valley_e2e import OUTPUT, Table, reservoir_rows, run_program
import test_valley_balance as basin_balance

STEPS = valley_e2e.STEPS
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

    def __init__(self, table, zone, kind="flux", first=0):
        values = table.total if zone == "basin" else table.column(zone)
        values = values[first:]
        if kind == "flux":
            self.value, rows = sum(values), len(values)
        elif kind == "end":
            self.value, rows = values[-1], 1
        else:  # change from the first to the last row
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


class ValleyWithoutGroundwater(valley_e2e.SharedValleyRun):
    """The run shared by the tests of this file: control.txt with the
    groundwater model off."""
    threads = 4
    prefix = "ruvel-e2e-valley-modules-"

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix=cls.prefix)
        probe = cls("run")
        probe.dir = cls.shared
        cls.basin = probe.valley(
            "valley", edit=lambda text: valley_e2e.switch(text, "groundwater_flow", 0))
        cls.result = run_program("ruvelvzo64", "control.txt", cls.basin, threads=cls.threads)
        cls.out = os.path.join(cls.basin, OUTPUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)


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

    def test_snow_pack_closes_for_the_basin(self):
        # What leaves the crowns enters the snow model as rain and snowfall
        # (glacier cells included):
        #   rain + snowfall = outflow + snow evaporation
        #                     + snow storage at the end (cold start: 0)
        t = self.t
        closes(self, "snow, basin",
               dict(rain=Term(t("snow_rain.stat"), "basin"),
                    snowfall=Term(t("snow_snowfall.stat"), "basin")),
               dict(outflow=Term(t("snow_outflow.stat"), "basin"),
                    evaporation=Term(t("evsnow.stat"), "basin")),
               dict(pack=Term(t("snow_storage.stat"), "basin", "end")))

    def test_soil_surface_routing_and_silting_up_close_for_the_basin(self):
        # The snow model's outflow is the water that reaches the ground; the
        # silting-up model splits it into what may enter the soil and its
        # direct runoff, the soil model (with the layered pack on it) takes
        # it, and surface routing moves the soil's direct runoff between
        # cells, hands some back to the soil and the rest, with the
        # baseflow, to the routing per subbasin (qgsr):
        #   snow outflow
        #     = evapotranspiration from soil and plants (etr less the snow
        #       evaporation, which etr holds) + runoff to the routing
        #       + change of soil water, of ponds and of the surface water
        # The soil water and ponds are known only after the first step (the
        # cold start sets them up from the initial water table): the sums
        # run over the steps after it, from the stored water of its end.
        t = self.t
        after = dict(zone="basin", first=1)
        closes(self, "soil, surface routing and silting-up, basin",
               # etr holds the snow evaporation, which the snow pack's
               # balance books: it is given back here.
               dict(snow_outflow=Term(t("snow_outflow.stat"), **after),
                    snow_evaporation_in_etr=Term(t("evsnow.stat"), **after)),
               dict(evapotranspiration=Term(t("etr.stat"), **after),
                    runoff=Term(t("qgsr.stat"), **after)),
               dict(soil=Term(t("sb2.stat"), kind="change", **after),
                    ponds=Term(t("pond.stat"), kind="change", **after),
                    surface=Term(t("srstorage.stat"), kind="change", **after)))


if __name__ == "__main__":
    main()
