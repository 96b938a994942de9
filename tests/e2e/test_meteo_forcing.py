"""Station files of the example basin with gaps and an end row: a first
record without any valid value, and text after the end row."""
import os

from ruvel_e2e import WorkDirTest, main, run, set_model_time

PRECIPITATION = os.path.join("input", "meteo", "precipitation_upper_valley.dat")


def stat_rows(basin, name):
    """The data rows of a statistics table: the numbers after the date."""
    rows = []
    with open(os.path.join(basin, "output", "upper_valley", name)) as f:
        for line in f.read().splitlines()[3:]:
            fields = line.split("\t")
            if len(fields) > 4 and fields[0].strip().isdigit():
                rows.append([float(v) for v in fields[4:] if v.strip()])
    return rows


def six_hours(text):
    return set_model_time(text, (2019, 10, 1, 1), (2019, 10, 1, 6))


class StationGapsAndEndRow(WorkDirTest):
    def edit_precipitation(self, basin, edit):
        path = os.path.join(basin, PRECIPITATION)
        with open(path) as f:
            lines = f.read().splitlines()
        with open(path, "w") as f:
            f.write("\n".join(edit(lines)) + "\n")

    def test_a_first_record_without_any_value_gives_the_lower_limit_replacement(self):
        # Precipitation (station method 11): the first row holds no valid
        # value, so every cell takes the replacement of results below the
        # lower limit (0), not the nodata marker.
        basin = self.example_basin("gap", six_hours)
        self.edit_precipitation(basin, lambda lines: lines[:5] + ["2019 10 1 1 -9999 -9999 -9999 -9999"]
                                + lines[6:])
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 0, r)
        precipitation = stat_rows(basin, "precipitation.stat")
        self.assertEqual(len(precipitation), 6)
        self.assertEqual(set(precipitation[0]), {0.0}, precipitation[0])
        # Nothing downstream sees a nodata amount.
        for name in ("etr.stat", "canopy_liquid_out.stat", "precipitation.stat"):
            for row in stat_rows(basin, name):
                self.assertTrue(all(-1000 < v < 1000 for v in row), (name, row))

    def test_the_end_row_ends_the_data_whatever_follows_it(self):
        basin = self.example_basin("end", six_hours)
        self.edit_precipitation(basin, lambda lines: lines[:11] + ["0 0 0 0",
                                "end of data, written by the logger"])
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("FATAL", r.out)
        self.assertEqual(len(stat_rows(basin, "precipitation.stat")), 6)


if __name__ == "__main__":
    main()
