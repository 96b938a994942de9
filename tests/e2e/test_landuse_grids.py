"""The daily land-use parameter grids of the example basin in every program."""
import datetime
import glob
import os

from ruvel_e2e import (EXAMPLE_FIRST_HOUR, WorkDirTest, main, run, set_model_time,
                       write_station_period)

DAYS = ("20191001", "20191002", "20191003")


def cells(path):
    with open(path) as f:
        return [v for line in f.read().splitlines()[6:] for v in line.split()]


class LanduseGrids(WorkDirTest):
    def test_every_program_writes_the_daily_grids(self):
        for program, processes in (("ruvelvzo64", 1), ("ruvelvco64", 1), ("ruvelmpi64", 3)):
            with self.subTest(program=program):
                basin = self.example_basin(program)
                r = run(program, ["control.txt"], basin, processes=processes)
                self.assertEqual(r.code, 0, r)
                self.assertNotIn("FATAL", r.out + r.err)
                # The TOPMODEL program logs the update only when the report
                # interval divides the hour of the step before.
                if program != "ruvelvco64":
                    self.assertEqual(r.out.count("actual parameters"), len(DAYS), r.out)
                out = os.path.join(basin, "output", "upper_valley")
                # The alpine meadow's herbs (DynamicPhenology_3) keep their
                # fix-point days for a later run.
                self.assertTrue(os.path.exists(os.path.join(out, "MultipleStartTimes1_End")),
                                sorted(os.listdir(out)))
                for grid in ("lai1", "lai2", "vcf1", "vcf2", "rootd1", "rootd2", "vegstart1",
                             "vegstop1", "vegdur1"):
                    written = sorted(os.path.basename(p)
                                     for p in glob.glob(os.path.join(out, grid + "_*")))
                    self.assertEqual(written, [grid + "_" + d + ".2400" for d in DAYS])
                # Meadow, rock and glacier cells (top layer: a class without
                # vegetation period) count every hourly step since 1:00.
                for day, hours in zip(DAYS, (24, 48, 72)):
                    values = cells(os.path.join(out, "vegdur1_" + day + ".2400"))
                    self.assertIn(str(hours), values)
                    self.assertTrue(all(v in ("-9999", "0", str(hours)) for v in values), values)
                # Only the forest cells have a second layer.
                lai2 = cells(os.path.join(out, "lai2_20191003.2400"))
                lai1 = cells(os.path.join(out, "lai1_20191003.2400"))
                self.assertLess(sum(v != "-9999" for v in lai2), sum(v != "-9999" for v in lai1))
                self.assertTrue(all(0 <= float(v) <= 1 for v in
                                    cells(os.path.join(out, "vcf1_20191003.2400")) if v != "-9999"))

    def test_ten_hourly_days_update_once_a_day_at_midnight(self):
        # Ten days of hourly station rows: the grids are renewed on the step
        # that ends at 24:00 of each day, and nowhere else.
        days = 10
        basin = self.example_basin(
            "ten_days", lambda text: set_model_time(text, (2019, 10, 1, 1), (2019, 10, days, 24)))
        write_station_period(basin, EXAMPLE_FIRST_HOUR, 24 * days)
        r = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("actual parameters"), days, r.out)
        out = os.path.join(basin, "output", "upper_valley")
        stamps = [(datetime.date(2019, 10, 1) + datetime.timedelta(days=d)).strftime("%Y%m%d")
                  for d in range(days)]
        written = sorted(os.path.basename(p) for p in glob.glob(os.path.join(out, "vegdur1_*")))
        self.assertEqual(written, ["vegdur1_" + d + ".2400" for d in stamps])
        for number, day in enumerate(stamps, start=1):
            values = cells(os.path.join(out, "vegdur1_" + day + ".2400"))
            self.assertIn(str(24 * number), values)


if __name__ == "__main__":
    main()
