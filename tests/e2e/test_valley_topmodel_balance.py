"""Water balances of the valley basin's TOPMODEL chain (ruvelvco64 on
examples/valley/control_topmodel.txt), module by module and for the chain.

One run of the month (720 hourly steps), with a few more grids written at
the end of the run than the example asks for (write codes only): the soil
storage, the usable field capacity (a variable grid the run generates), the
inactive soil storage, and the sums over the run of real evapotranspiration
and snow evaporation. Every term comes from those grids, the statistics
tables and the storage content file; all are sums over the month in mm over
the zone (an elevation band, a routing subbasin, or the basin).

Interception with the crowns' snow (per band without glacier cells) and the
snow pack (the basin) close as in the Richards chain: the TOPMODEL program
runs the same modules above the soil.

Glacier runoff: the three linear storages per glacierized subbasin (ice,
firn, snow) start from the control file's "initial Q*_els" and end with the
"[snow_model]" section of the storage content file. A storage whose outflow
is q per step holds q e / (1 - e), e = exp(-1 h / k), over the glacierized
share of its subbasin (glacier cells / cells of the subbasin), so over the
month, in mm over the subbasin:
    melt put in (qfirn, qice and snow-on-ice tables)
      = glacier runoff (qglac table) + storage at the end - storage at the start
The glacier runoff reaches the total runoff of its subbasin in every step;
the TOPMODEL soil adds the runoff of the subbasin's ice-free cells to it.

TOPMODEL soil, per routing subbasin: the soil computes the ice-free cells
alone (glacier cells take no part in its mean deficit), so every term is a
sum over the ice-free cells, in mm over the subbasin; its runoff is the
total runoff Qg less the glacier runoff. The soil's water input is the snow
model's outflow (interception runs first, the snow model passes the liquid
water on); the real evapotranspiration takes from the soil storage what etr
holds beyond the leaves' and the snow's evaporation:
    snow outflow
      = (etr - leaf evaporation - snow evaporation) + (Qg - glacier runoff)
        + change of the root zone (SB x nFK, and the inactive zone SBia x
          nFKia), of the drainage and interflow storages (SUZ, SIF), of the
          saturated zone (-SDmean times the ice-free share), and of the
          runoff in transit (the direct-runoff linear storage, QD e / (1 -
          e) with e = exp(-1 h / k_ELS_QD), and the flow-time zones still
          on their way)
At the start (cold) the root zone, the inactive zone and the drainage
storage are empty, the interflow storage holds SUZini, and the deficit is
SDini of the usable field capacity; the mean deficit at the end is the
storage file's, the zones and QD of the direct runoff too.

The chain, over the cells of the subbasins without glacier cells:
    precipitation = evapotranspiration (etr) + sublimation in the crowns + Qg
                    + change of leaves, crown snow, snow pack and soil
and over the whole basin, glacier cells included, with the glacier runoff
storages and no term of its own for the glacierized subbasins: the runoff
is the basin total of the Qg table (its subbasins weighted by their areas).

The bound of each balance is what the printed digits of its terms can hide:
half a unit of the last printed digit per row summed (tables) or per cell
(grids, six significant digits); the storage file's values are exact.
"""
import math
import os
import re
import shutil
import tempfile

from ruvel_e2e import check_readme_warnings, main
import valley_e2e
from valley_e2e import OUTPUTS, Table, read_grid
from test_valley_module_balance import GLACIER_INPUTS, ICE_FREE_BANDS, Term, closes, print_bound
from test_valley_balance import TOPMODEL_RUNOFF, half_unit, outlet_runoff, readme_figures

CONTROL = "control_topmodel.txt"
# The usable field capacity as a variable grid that the run generates and
# writes at the end, with its sum over the run (write code 13).
FIELD_CAPACITY = "nfk.asc  available_soil_moisture  0  0.0\n13\n0\n"


def write_more_grids(text):
    """control_topmodel.txt with the grids the balances read written: write
    code 3 is the grid at the end of the run, 13 also its sum over the run."""
    def set_code(text, line, code):
        text, n = re.subn(r"(?m)^(%s[^\n]*\n)\d+" % re.escape(line), r"\g<1>%d" % code, text)
        assert n == 1, line
        return text
    text = text.replace("[variable_grids]\n1\n", "[variable_grids]\n2\n" + FIELD_CAPACITY, 1)
    text = set_code(text, "soil_storage.asc  soil_storage", 3)
    text = set_code(text, "sbia.asc ", 3)
    text = set_code(text, "nfkia.asc ", 3)
    text = set_code(text, "etr.asc ", 13)
    text = set_code(text, "evsnow.asc ", 13)
    return text


class TopmodelValleyRun(valley_e2e.ValleyTest):
    """One run of control_topmodel.txt shared by the tests of the class."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="ruvel-e2e-valley-topmodel-")
        probe = cls("run")
        probe.dir = cls.shared
        cls.basin = probe.valley("valley", control=CONTROL, edit=write_more_grids)
        cls.result = valley_e2e.run_program("ruvelvco64", CONTROL, cls.basin, threads=2)
        cls.out = os.path.join(cls.basin, OUTPUTS[CONTROL])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.assertEqual(self.result.code, 0, self.result)

    def t(self, name):
        return Table(os.path.join(self.out, name))

    def grid(self, name, where="out"):
        path = os.path.join(self.out if where == "out" else
                            os.path.join(self.basin, "input", "grids"), name)
        return read_grid(path)[0]

    def control(self):
        with open(os.path.join(self.basin, CONTROL)) as f:
            return f.read()

    def storage_section(self, name):
        with open(os.path.join(self.out, "storage_topmodel.txt_0")) as f:
            return f.read().split("[%s]" % name)[1].split("\n[")[0]

    def subbasin_cells(self):
        """The cells of each routing subbasin, and the glacier cells among
        them."""
        subbasins = self.grid("subbasins.asc", "input")
        ice = self.grid("ice_firn.asc", "input")
        cells, glacier = {}, {}
        for r, row in enumerate(subbasins):
            for c, code in enumerate(row):
                if code == -9999:
                    continue
                cells.setdefault(int(code), []).append((r, c))
                if ice[r][c] != -9999:
                    glacier.setdefault(int(code), []).append((r, c))
        return cells, glacier

    def mean_of_grid(self, name, cells, count=None):
        """A grid's sum over cells divided by count (their number unless
        given: a mean over a larger zone), as a Term (six significant
        digits)."""
        g = self.grid(name)
        count = count or len(cells)
        return Term.given(sum(g[r][c] for r, c in cells) / count,
                          sum(half_unit(g[r][c]) for r, c in cells) / count)


class TopmodelBalances(TopmodelValleyRun):
    def test_interception_with_the_snow_canopy_closes_per_band(self):
        # precipitation = throughfall + unloaded snow + sublimation in the
        #   crowns + evaporation from the leaves + leaves and crown snow at
        #   the end (both start empty)
        t = self.t
        for band in ICE_FREE_BANDS:
            with self.subTest(band=band):
                closes(self, "interception, band " + band,
                       dict(precipitation=Term(t("precipitation.stat"), band)),
                       dict(throughfall=Term(t("throughfall.stat"), band),
                            unloaded_snow=Term(t("canopy_snow_unload.stat"), band),
                            sublimation=Term(t("canopy_snow_sublim.stat"), band),
                            leaf_evaporation=Term(t("intercep_evap.stat"), band)),
                       dict(leaves=Term(t("intercep_storage.stat"), band, "end"),
                            crown_snow=Term(t("canopy_snow_load.stat"), band, "end")))

    def test_snow_pack_closes_for_the_basin(self):
        # rain + snowfall + pack at the start (the winter's of
        #   make_grids.py) = outflow + snow evaporation + pack at the end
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

    def glacier_storages(self):
        """What the three glacier runoff storages of each glacierized
        subbasin hold at the start and at the end of the run, in mm over the
        subbasin: {code: (start, end)}."""
        control = self.control()
        section = control[control.index("[ice_firn]"):]

        def value(label):
            return float(re.search(r"(?m)^(\S+)\s+#\s*%s" % label, section).group(1))

        # Outflow at the end per storage and subbasin, from the storage file.
        ends = {}
        for line in self.storage_section("snow_model").splitlines():
            m = re.match(r"(\d+)\t(\S+)\(TG code and Q(ice|firn|snow)_slr value\)", line)
            if m:
                ends.setdefault(m.group(3), {})[int(m.group(1))] = float(m.group(2))
        self.assertGreater(value("initial Qfirn_els"), 0)
        cells, glacier = self.subbasin_cells()
        result = {}
        for code in glacier:
            share = len(glacier[code]) / len(cells[code])
            start = end = 0.0
            for kind in ("ice", "firn", "snow"):
                e = math.exp(-1.0 / value("k%s_els" % kind))
                start += share * value("initial Q%s_els" % kind) * e / (1 - e)
                end += share * ends[kind][code] * e / (1 - e)
            result[code] = (start, end)
        return result

    def test_glacier_runoff_storages_drain_into_the_total_runoff(self):
        qg, qglac = self.t("qg.stat"), self.t("glacier_qglac.stat")
        melt = [self.t(n) for n in ("glacier_qfirn.stat", "glacier_qice.stat",
                                    "glacier_qglac_qsgl_.stat")]
        storages = self.glacier_storages()
        self.assertEqual(sorted(storages), [2, 3])
        for code, (start, end) in sorted(storages.items()):
            with self.subTest(subbasin=code):
                closes(self, "glacier runoff storages, subbasin %d" % code,
                       dict(melt=Term.given(sum(sum(m.column(str(code))) for m in melt),
                                            sum(print_bound(m, len(m.total)) for m in melt)),
                            storage_at_start=Term.given(start, 0.0)),
                       dict(glacier_runoff=Term(qglac, str(code))),
                       dict(storage_at_end=Term.given(end, 0.0)))
                # The glacier runoff reaches the subbasin's total runoff in
                # every step (the soil adds the runoff of the ice-free cells).
                for date, total, runoff in zip(qg.dates, qg.column(str(code)),
                                               qglac.column(str(code))):
                    self.assertGreaterEqual(total, runoff, date)
        self.assertGreater(sum(qglac.column("3")), 40)

    def soil_terms(self, code, cells, glacier=()):
        """The TOPMODEL soil's terms for subbasin code, whose cells are
        cells and glacier among them the glacier cells: (inflow, outflow,
        storage) dicts of Terms in mm over the subbasin. The soil computes
        the ice-free cells alone; its runoff is the total runoff less the
        glacier runoff."""
        section = self.storage_section("soil_model")
        lines = section.splitlines()
        codes = [l for l in lines if l.endswith("(code)")][0]
        column = [int(v) for v in codes.split("\t")[:-1]].index(code)
        row = lambda label: float([l for l in lines if label in l][0].split("\t")[column])
        sd_end, sd_ini, sif_ini = row("(SDmean:"), row("(anfdefi:"), row("(anffuell:")
        recession_qd = row("(k_ELS_QD:")  # minutes
        # The direct runoff's flow-time zones and linear storage.
        queued = weight = qd = None
        inside = False
        for line in lines:
            if "(zone " in line and "maxzeit" in line:
                inside = int(line.split()[0]) == code
                queued = 0.0 if inside else queued
            elif inside and "(zoneFZT" in line:
                n, sx, zone, rel, weight_sum = (float(v) for v in line.split()[:5])
                if zone == 1:
                    weight = weight_sum
                else:
                    queued += sx
            elif inside and "(QD[" in line:
                qd = float(line.split()[0])
                inside = False
        e = math.exp(-60.0 / recession_qd)
        transit = qd * e / (1 - e) + queued / weight
        ice_free = [cell for cell in cells if cell not in set(glacier)]
        n = len(cells)
        share = len(ice_free) / n
        nfk, sb = self.grid("nfk.asc"), self.grid("soil_storage.asc")
        nfkia, sbia = self.grid("nfkia.asc"), self.grid("sbia.asc")
        root = sum(sb[r][c] * nfk[r][c] for r, c in ice_free) / n
        root_bound = sum(half_unit(sb[r][c]) * nfk[r][c] + sb[r][c] * half_unit(nfk[r][c])
                         for r, c in ice_free) / n
        inactive = sum(sbia[r][c] * nfkia[r][c] for r, c in ice_free) / n
        inactive_bound = sum(half_unit(sbia[r][c]) * abs(nfkia[r][c])
                             + abs(sbia[r][c]) * half_unit(nfkia[r][c]) for r, c in ice_free) / n
        # The usable field capacity of the ice-free cells does not change
        # over the month (the roots do not outgrow the empty inactive zone):
        # its mean over the run is its value at the end, and so at the start.
        nfk_sum = self.grid("nfk.sum")
        steps = len(self.t("qg.stat").total)
        for r, c in ice_free:
            self.assertAlmostEqual(nfk_sum[r][c] / steps, nfk[r][c],
                                   delta=half_unit(nfk_sum[r][c]) / steps + half_unit(nfk[r][c]))
        # The mean deficit is over the ice-free cells.
        sd_start = sd_ini * sum(nfk[r][c] for r, c in ice_free) / n
        mean = lambda name: self.mean_of_grid(name, ice_free, n)
        evapotranspiration = mean("etr.sum")
        leaves, snow = mean("intercep_evap.sum"), mean("evsnow.sum")
        inflow = dict(snow_outflow=mean("snow_outflow.sum"),
                      leaf_evaporation_in_etr=leaves, snow_evaporation_in_etr=snow)
        qg = self.t("qg.stat")
        if glacier:
            qglac = self.t("glacier_qglac.stat")
            runoff = Term.given(sum(qg.column(str(code))) - sum(qglac.column(str(code))),
                                print_bound(qg, steps) + print_bound(qglac, steps))
        else:
            runoff = Term(qg, str(code))
        outflow = dict(evapotranspiration=evapotranspiration, runoff=runoff)
        sd_bound = sd_ini * sum(half_unit(nfk[r][c]) for r, c in ice_free) / n
        storage = dict(root_zone=Term.given(root, root_bound),
                       inactive_zone=Term.given(inactive, inactive_bound),
                       drainage=mean("suz.asc"),
                       interflow=Term.given(mean("sif.asc").value - share * sif_ini,
                                            mean("sif.asc").bound),
                       saturated_zone=Term.given(sd_start - share * sd_end, sd_bound),
                       in_transit=Term.given(transit, 0.0))
        return inflow, outflow, storage

    def test_topmodel_soil_closes_per_subbasin(self):
        cells, glacier = self.subbasin_cells()
        self.assertEqual(sorted(glacier), [2, 3])
        for code in sorted(cells):
            with self.subTest(subbasin=code):
                inflow, outflow, storage = self.soil_terms(code, cells[code],
                                                           glacier.get(code, ()))
                self.assertGreater(outflow["runoff"].value, 50)
                closes(self, "TOPMODEL soil, subbasin %d" % code, inflow, outflow, storage)

    def test_basin_closes(self):
        # The whole basin, glacier cells included:
        #   precipitation + glacier runoff storages and snow pack at the
        #   start + what melts into the glacier's storages
        #     = etr + sublimation in the crowns + Qg (the routing's input)
        #       + snow outflow of the glacier cells
        #       + leaves, crown snow, snow pack and glacier runoff storages
        #         at the end + change of the soil of the ice-free cells
        # The glacier cells hand their water to the glacier model alone: the
        # melt of the glacier part's own pack enters its storages, while the
        # outflow of the ice-free pack beside it, which holds the same water,
        # reaches no soil (the soil model leaves the glacier cells out). The
        # soil of every subbasin, glacierized or not, hands its runoff to Qg.
        cells, glacier = self.subbasin_cells()
        everywhere = [cell for code in sorted(cells) for cell in cells[code]]
        basin = lambda name, where=everywhere: self.mean_of_grid(name, where)

        def added(terms, weights):
            value = sum(w * t.value for t, w in zip(terms, weights))
            return Term.given(value, sum(w * t.bound for t, w in zip(terms, weights)))

        share = {code: len(cells[code]) / len(everywhere) for code in cells}
        storages = self.glacier_storages()
        glacier_cells = [cell for code in sorted(glacier) for cell in glacier[code]]
        on_glacier = self.mean_of_grid("snow_outflow.sum", glacier_cells, len(everywhere))
        melt = {key: Term(self.t(name), "basin") for key, name in GLACIER_INPUTS.items()}
        # The two packs of the glacier cells give the same water.
        self.assertGreater(on_glacier.value, 1.0)
        self.assertLess(abs(on_glacier.value - sum(m.value for m in melt.values())),
                        on_glacier.bound + sum(m.bound for m in melt.values()))
        soil = {}
        for code in sorted(cells):
            terms = self.soil_terms(code, cells[code], glacier.get(code, ()))[2]
            for name, term in terms.items():
                soil[name] = added([soil.get(name, Term.given(0.0, 0.0)), term], [1, share[code]])
        closes(self, "basin",
               dict(precipitation=basin("precipitation.sum"),
                    glacier_storages_at_start=Term.given(
                        sum(share[c] * start for c, (start, _) in storages.items()), 0.0),
                    snow_at_start=Term.given(
                        valley_e2e.initial_snow(self.basin, everywhere)["cells"], 0.0),
                    **melt),
               dict(evapotranspiration=basin("etr.sum"),
                    sublimation=basin("canopy_snow_sublim.sum"),
                    runoff=Term(self.t("qg.stat"), "basin"),
                    snow_outflow_on_glacier_cells=on_glacier),
               dict(leaves=basin("intercep_storage.asc"), crown_snow=basin("canopy_snow_load.asc"),
                    snow=basin("snow_total.asc"),
                    glacier_storages_at_end=Term.given(
                        sum(share[c] * end for c, (_, end) in storages.items()), 0.0),
                    **soil))

    def test_chain_closes_over_the_subbasins_without_glacier(self):
        # precipitation + snow pack at the start = etr + sublimation in the
        #   crowns + Qg + leaves and crown snow (both start empty) and snow
        #   pack at the end + change of the soil
        # over the cells of subbasins 1, 4 and 5 together (their runoff
        # weighted by their cells).
        cells, glacier = self.subbasin_cells()
        codes = sorted(set(cells) - set(glacier))
        everywhere = [cell for code in codes for cell in cells[code]]
        mean = lambda name: self.mean_of_grid(name, everywhere)
        total = dict(runoff=Term.given(0.0, 0.0))
        soil = {}
        for code in codes:
            share = len(cells[code]) / len(everywhere)
            _, outflow, storage = self.soil_terms(code, cells[code])
            for name, term in [("runoff", outflow["runoff"])] + list(storage.items()):
                into = total if name == "runoff" else soil
                into.setdefault(name, Term.given(0.0, 0.0))
                into[name].value += share * term.value
                into[name].bound += share * term.bound
        closes(self, "chain over the subbasins without glacier",
               dict(precipitation=mean("precipitation.sum"),
                    snow_at_start=Term.given(
                        valley_e2e.initial_snow(self.basin, everywhere)["cells"], 0.0)),
               dict(evapotranspiration=mean("etr.sum"),
                    sublimation=mean("canopy_snow_sublim.sum"), **total),
               dict(leaves=mean("intercep_storage.asc"), crown_snow=mean("canopy_snow_load.asc"),
                    snow=mean("snow_total.asc"), **soil))

    def test_outlet_runoff_and_warnings_of_the_readme(self):
        # The valley README gives the outlet's runoff of the month in the
        # TOPMODEL chain beside that of control.txt (a row that
        # test_valley_balance.py leaves to this run), and the run ends with
        # the warnings the README names (none: the example's data are
        # clean). The extra grids this run writes change neither.
        check_readme_warnings(self, "valley", [CONTROL], self.result.out)
        figure = "%.1f mm" % outlet_runoff(self.out)
        print("\n  | %s | %s |" % (TOPMODEL_RUNOFF, figure))
        self.assertEqual(readme_figures()[1][TOPMODEL_RUNOFF], figure)


class GlacierFlagAgainstTheGlacierModel(TopmodelValleyRun):
    def test_flag_of_ice_free_cells_changes_no_runoff_and_is_reported(self):
        # A glacier flag grid may write 0 outside the glaciers, where the
        # valley's has nodata: ten ice-free cells of subbasin 1 flagged so.
        # The glacier model counts them as no glacier, so the soil model
        # computes them as before, and subbasin 1's total runoff stays the
        # step's own (not a sum over the steps): every table of the run is
        # the same as with the valley's grid, and a WARNING names the
        # subbasin and both counts.
        copy = self.valley("flagged", control=CONTROL, edit=write_more_grids)
        path = os.path.join(copy, "input", "grids", "ice_firn.asc")
        with open(path) as f:
            lines = f.read().splitlines()
        subbasins = self.grid("subbasins.asc", "input")
        rows = [line.split() for line in lines[6:] if line.strip()]
        flagged = [(r, c) for r, row in enumerate(subbasins) for c, code in enumerate(row)
                   if code == 1 and rows[r][c] == "-9999"][:10]
        self.assertEqual(len(flagged), 10)
        for r, c in flagged:
            rows[r][c] = "0"
        with open(path, "w") as f:
            f.write("\n".join(lines[:6] + [" ".join(row) for row in rows]) + "\n")
        result = valley_e2e.run_program("ruvelvco64", CONTROL, copy, threads=2)
        self.assertEqual(result.code, 0, result)
        out = os.path.join(copy, OUTPUTS[CONTROL])
        qg = Table(os.path.join(out, "qg.stat"))
        self.assertLess(sum(qg.column("1")), 300.0)
        self.assertEqual(qg.column("1"), self.t("qg.stat").column("1"))
        tables = sorted(n for n in os.listdir(self.out) if n.endswith(".stat"))
        self.assertIn("Qrouted.stat", tables)
        self.assertEqual(valley_e2e.differing_files(self.out, out, tables), [])
        warning = ('WARNING: subbasin 1: 10 cells with a glacier flag in "ice_firn", '
                   '0 glacier cells of the glacier model')
        self.assertTrue(any(line.startswith(warning) for line in result.out.splitlines()),
                        "no WARNING for the glacier flags")


if __name__ == "__main__":
    main()
