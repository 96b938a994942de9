"""The TOPMODEL program on the example basin (control_topmodel.txt): the
saturation-deficit soil model and the infiltration model write their tables,
state grids and storage section, the flow-time distribution goes to the plain
log, and the routing carries the total runoff to the outlets."""
import os
import re
import shutil

from ruvel_e2e import one_output_folder, copy_example, RUN_LEFTOVERS, EXAMPLE, EXAMPLE_STEPS, WorkDirTest, main, run

TABLES = {
    "qd.stat": "gebildeter Direktabfluss in mm je Zone (QD)",
    "qi.stat": "gebildeter Interflow in mm je Zone (Summe aus QBB, QB und QI)",
    "qb.stat": "gebildeter schneller Basisabfluss in mm je Zone (Summe aus QBB und QB)",
    "qg.stat": "gebildeter Gesamtabfluss in mm je Zone (Summe aus QBB, QB, QI und QD)",
    "sb.stat": "Bodenspeicher in 1/1 je Zone ",
    "suz.stat": "Drainspeicher in mm je Zone ",
    "sif.stat": "Interflowspeicher in mm je Zone ",
    "sd.stat": "Saettigungsdefizit in mm je Zone  ",
}


def rows_of(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:3], [line.split("\t") for line in lines[3:] if line.strip()]


class TopmodelExample(WorkDirTest):
    def run_topmodel(self, edit=None):
        basin = self.path("topmodel")
        copy_example(basin)
        os.makedirs(os.path.join(basin, "output", "upper_valley"), exist_ok=True)
        if edit is not None:
            control = os.path.join(basin, "control_topmodel.txt")
            with open(control) as f:
                text = f.read()
            with open(control, "w") as f:
                f.write(one_output_folder(edit(text)))
        r = run("ruvelvco64", ["control_topmodel.txt"], basin)
        self.assertEqual(r.code, 0, r)
        return basin, os.path.join(basin, "output", "upper_valley")

    def test_soil_model_writes_its_outputs_and_routing_carries_qg(self):
        basin, out = self.run_topmodel()
        for name, title in TABLES.items():
            header, rows = rows_of(os.path.join(out, name))
            self.assertEqual(header[1], title + "_submodel:soil_model", name)
            self.assertEqual(len(rows), EXAMPLE_STEPS, name)
        header, rows = rows_of(os.path.join(out, "infex.stat"))
        self.assertEqual(header[1], "Infiltrationueberschuss in mm je Zone  _submodel:infiltration_model")
        self.assertEqual(len(rows), EXAMPLE_STEPS)
        # Qg = QD + QI + QB in every step and subbasin (method 1: QBB = 0).
        _, qg = rows_of(os.path.join(out, "qg.stat"))
        _, qd = rows_of(os.path.join(out, "qd.stat"))
        _, qi = rows_of(os.path.join(out, "qi.stat"))
        for g, d, i in zip(qg, qd, qi):
            for col in range(4, 8):
                self.assertAlmostEqual(float(g[col]), float(d[col]) + float(i[col]), delta=2e-5)
                self.assertGreater(float(g[col]), 0)
        for grid in ("sd.asc", "suz.asc", "sif.asc", "peakflow.asc", "qd.asc", "qi.asc",
                     "infex.asc", "satt.asc"):
            self.assertTrue(os.path.exists(os.path.join(out, grid)), grid)
        header, routed = rows_of(os.path.join(out, "Qrouted.stat"))
        self.assertEqual(len(routed), EXAMPLE_STEPS)
        self.assertGreater(float(routed[-1][4]), 0)
        with open(os.path.join(basin, "modell_0.log")) as f:
            log = f.read()
        self.assertIn("Fliesszeitverteilung:\nTG\t   1\t(  3\tZonen):", log)
        with open(os.path.join(out, "storage_topmodel.txt_0")) as f:
            text = f.read()
        # The routing writes its section first, the soil model appends its own.
        self.assertTrue(text.startswith("[routing_model]\n"), text[:200])
        section = text[text.find("[soil_model]"):]
        self.assertTrue(section.startswith("[soil_model]\n4 (number of subasins)\n1\t2\t3\t4\t(code)\n"),
                        section[:200])

    def test_real_evapotranspiration_stays_within_its_potential(self):
        # After the soil step the real evapotranspiration takes from the soil
        # storage: one row per step, never negative, never more than the
        # potential transpiration (its cell total holds the soil evaporation)
        # plus the potential interception evaporation.
        _, out = self.run_topmodel()
        header, real = rows_of(os.path.join(out, "etr.stat"))
        self.assertEqual(header[1], "total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_"
                                    "EVAR_and_EVRS__submodel:evapotranspiration")
        _, potential = rows_of(os.path.join(out, "etp.stat"))
        _, interception = rows_of(os.path.join(out, "eip.stat"))
        self.assertEqual(len(real), EXAMPLE_STEPS)
        self.assertEqual([r[:4] for r in real], [r[:4] for r in potential])
        for r, p, i in zip(real, potential, interception):
            for col in range(4, 9):
                etr = float(r[col])
                self.assertGreaterEqual(etr, 0, r)
                # The tables round to five decimals.
                self.assertLessEqual(etr, float(p[col]) + float(i[col]) + 2e-5, r)
        self.assertGreater(sum(float(r[-1]) for r in real), 0)

    def test_heavy_rain_ponds_and_runs_off_directly(self):
        # Thirty times the station precipitation: the infiltration model ponds
        # and direct runoff reaches the outlets through the flow-time zones.
        def heavy(text):
            text, n = re.subn(r"(\nprecipitation\.asc\n13[^\n]*\n)1\.0\n", r"\g<1>30.0\n", text)
            self.assertEqual(n, 1)
            return text
        _, out = self.run_topmodel(heavy)
        _, infex = rows_of(os.path.join(out, "infex.stat"))
        _, qd = rows_of(os.path.join(out, "qd.stat"))
        self.assertGreater(max(float(r[8]) for r in infex), 0)
        self.assertGreater(max(float(r[8]) for r in qd), 0)


if __name__ == "__main__":
    main()
