"""Potential evapotranspiration in the programs: the example basin computes
Penman-Monteith over its two vegetation layers and writes the potential grids
of every layer and their tables with all four programs; daily runs of the
example with one vegetation layer compute Hamon, Wendling and Haude with the
Richards and the TOPMODEL program."""
import os
import re

from ruvel_e2e import ALL_PROGRAMS, EXAMPLE_STEPS, WorkDirTest, main, run

OUT = os.path.join("output", "upper_valley")


def grid_values(path):
    with open(path) as f:
        rows = f.read().splitlines()[6:]
    return [float(v) for row in rows for v in row.split() if float(v) != -9999]


def stat_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[:3], [line.split("\t") for line in lines[3:] if line.strip()]


def daily_stations(basin, days):
    """Station files of daily rows (hour 24) for the first days of the
    example, each the noon row of its day."""
    folder = os.path.join(basin, "input", "meteo")
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        with open(path) as f:
            lines = f.read().splitlines()
        header, rows = lines[:5], [line.split() for line in lines[5:] if line.strip()]
        daily = [r[:3] + ["24"] + r[4:] for r in rows if r[3] == "12"][:days]
        with open(path, "w") as f:
            f.write("\n".join(header + [" ".join(r) for r in daily]) + "\n")


def with_daily_method(method):
    """The example's control text with daily steps over three days, one
    vegetation layer and the given evapotranspiration method; Haude gets the
    afternoon grids "temperature_14" and "air_humidity_14" as two more
    interpolated variables."""
    def edit(text):
        text = text.replace("$set $step     = 60", "$set $step     = 1440")
        text = re.sub(r"(?m)^starthour = .*$", "starthour = 24", text)
        text = re.sub(r"Landuse_Layers = (-?\d+), -?\d+;", r"Landuse_Layers = \1;", text)
        text, n = re.subn(r"(\[evapotranspiration\]\n1 .*\n\$step .*\n)1 ", r"\g<1>%d " % method, text)
        assert n == 1
        if method == 4:
            for variable in ("temperature", "air_humidity"):
                section = re.search(r"\[%s\]\n(?:.+\n)+" % variable, text).group(0)
                text += "\n" + section.replace("[%s]" % variable, "[%s_14]" % variable, 1).replace(
                    variable + ".asc", variable + "_14.asc").replace(
                    variable + ".stat", variable + "_14.stat")
            text = text.replace("[meteo_data_count]\n5", "[meteo_data_count]\n7")
            text = text.replace("global_radiation\n\n", "global_radiation\ntemperature_14\n"
                                "air_humidity_14\n\n", 1)
        return text
    return edit


class Evapotranspiration(WorkDirTest):
    def test_example_writes_the_potential_grids_with_every_program(self):
        for program in ALL_PROGRAMS:
            with self.subTest(program=program):
                out = self.run_example(program)
                for name in ("etp", "etp_Layer_1", "etp_Layer_2", "eip", "eip_Layer_1",
                             "eip_Layer_2", "evap"):
                    values = grid_values(os.path.join(out, name + ".asc"))
                    self.assertTrue(values, name)
                    self.assertTrue(all(v >= 0 for v in values) or name == "evap", name)
                # The cell total holds the layers and the soil evaporation.
                total = grid_values(os.path.join(out, "etp.sum"))
                layers = [a + b + c for a, b, c in zip(
                    grid_values(os.path.join(out, "etp_Layer_1.sum")),
                    grid_values(os.path.join(out, "etp_Layer_2.sum")),
                    grid_values(os.path.join(out, "evap.sum")))]
                for t, s in zip(total, layers):
                    self.assertAlmostEqual(t, s, delta=1e-3 * max(1.0, abs(t)))
                self.assertGreater(max(total), 0.5)
                header, rows = stat_rows(os.path.join(out, "etp.stat"))
                self.assertEqual(header[1], "pot_transpiration0(Penman/Monteith)__submodel:"
                                            "evapotranspiration")
                self.assertEqual(len(rows), EXAMPLE_STEPS)
                _, clouds = stat_rows(os.path.join(out, "cloudiness.stat"))
                self.assertIn("0.50", {row[-1] for row in clouds})  # night steps
                _, radiation = stat_rows(os.path.join(out, "rgex.stat"))
                self.assertGreater(max(float(row[-1]) for row in radiation), 100)
                # Cloudiness and radiation are printed with two decimals.
                for row in clouds + radiation:
                    self.assertRegex(row[-1], r"^-?\d+\.\d\d$")

    def test_daily_single_layer_methods(self):
        names = {2: "(HAMON)_", 3: "(WENDLING)_", 4: "(HAUDE)_"}
        for method, label in names.items():
            for program in ("ruvelvzo64", "ruvelvco64"):
                with self.subTest(method=method, program=program):
                    basin = self.example_basin("m%d_%s" % (method, program),
                                               with_daily_method(method))
                    daily_stations(basin, 3)
                    r = run(program, ["control.txt"], basin)
                    self.assertEqual(r.code, 0, r)
                    self.assertNotIn("should only be used\nfor daily", r.out)
                    out = os.path.join(basin, OUT)
                    header, rows = stat_rows(os.path.join(out, "etp.stat"))
                    self.assertEqual(header[1], "pot_transpiration0%s_submodel:evapotranspiration"
                                     % label)
                    self.assertEqual(len(rows), 3)
                    values = grid_values(os.path.join(out, "etp.asc"))
                    self.assertTrue(values)
                    # An October day in the Alps: some evaporation, below the
                    # Haude bound of 7 mm.
                    self.assertTrue(all(0 <= v <= 7 for v in values), (min(values), max(values)))
                    self.assertGreater(max(values), 0.05)
                    self.assertFalse(os.path.exists(os.path.join(out, "etp_Layer_2.asc")))

    def test_missing_section_ends_the_set_up(self):
        def edit(text):
            return text.replace("[evapotranspiration]", "[evapotranspiration_unused]")
        basin = self.example_basin("nosection", edit)
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 17, r)
        self.assertIn("[evapotranspiration]", r.out)


if __name__ == "__main__":
    main()
