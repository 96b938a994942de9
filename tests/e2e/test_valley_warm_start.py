"""A split run of the valley basin equals the whole run.

The month of examples/valley is run whole and as two parts split on 14 April
2020, in the cold spell, at three steps: at noon (in daylight), at 21:00 (at
night) and at the end of the day; the winter's pack that both chains start
with and the cold spell's snow lie on the basin, and the lake, the reservoir, the aquifers and the soil columns (with their
temperatures and the layered snow on them) all hold water. (The glacier
does not melt in this month, but its firn runoff storage starts full and
still drains at the split, so the second part's glacier runoff comes from
the storages its section carries.) The first part writes the
state of every module at its end:

- the storage content files (soil model with its flow-time zones and linear
  storages, routing with the lake and the reservoir, snow model with the
  glacier's runoff storages; TOPMODEL: its soil model);
- the state grids and stacks as binary doubles: soil water, heads, water
  table, ponds, tracer storages, soil temperatures, the snow layers on the
  soil, the snow pack, its days, age and temperatures, the interception
  storages and the snow canopy (with the day of air temperatures kept
  beside its load grid), the silting-up state with its tracer storages, the
  surface storage and the groundwater heads with their tracer storages;
- the soil storage of the root zone ("soil_storage", a variable grid: write
  code 3, and read code 1 in the second part);
- surface routing: the water on the cells (the standard grid
  "SurfStorSiltingUp") and the velocity stack (write code 3);
- TOPMODEL: its peak flow (always written at the end) and the saturation
  marker of the infiltration model, read back with the soil model's read
  code; the soil storage after the last filling as the standard grid
  "soil_storage_old"; the root-zone capacity as the variable grid
  "available_soil_moisture";
- the land-use parameters of the day, the phenology state and its daily
  and 7-day mean temperatures as standard grids (the 7-day mean keeps its
  days beside its grid).

The second part starts from them (every read switch on) and must write the
same outputs byte for byte: its statistics rows are the whole run's rows
from the split on, every grid that holds the state at the end of the run
is the whole run's, and so is every section of the storage content file
(the snow model's in both chains).

Richards chain (control.txt, ruvelvzo64) and TOPMODEL chain
(control_topmodel.txt, ruvelvco64).
"""
import os
import re
import shutil

from valley_e2e import ValleyTest, differing_files, set_period
from ruvel_e2e import main
from warm_split import CARRIED_STANDARD_GRIDS, READ_SWITCHES, carried_standard_grid, next_hour

WHOLE = ((2020, 4, 10, 1), (2020, 5, 9, 24))
# The last step of the first part (year, month, day, hour).
SPLITS = {"daylight": (2020, 4, 14, 12), "night": (2020, 4, 14, 21),
          "day boundary": (2020, 4, 14, 24)}

# Grid lines (name, then its write code on the next line) that hold state:
# written at the end of the run (code 3) so that the next part reads them.
STATE_GRIDS = {
    "control.txt": [
        "theta.stack", "hh.stack", "hgeo.stack", "qdown.stack", "gwstand.asc", "gwtheta.asc",
        "gwlevel.asc", "deltagw.asc", "pond.asc", "soiltemp.stack", "soilse.stack",
        "snow_solid.asc", "snow_liquid.asc", "snow_total.asc", "snow_days.asc", "snow_age.asc",
        "snow_temp.asc", "snow_surftemp.asc", "intercep_storage.asc", "canopy_snow_load.asc",
        "canopy_snow_age.asc", "canopy_snow_albedo.asc", "sdisp.asc", "rainpause.asc",
        "ekin.asc", "tsbb.asc", "gw_heads_1.asc", "gw_heads_2.asc", "srvelocity.stack",
    ],
    "control_topmodel.txt": [
        "sd.asc", "suz.asc", "sif.asc", "sbia.asc", "nfkia.asc", "ssp.asc", "satt.asc",
        "snow_solid.asc", "snow_liquid.asc", "snow_total.asc",
        "snow_days.asc", "snow_age.asc", "snow_temp.asc", "snow_surftemp.asc",
        "intercep_storage.asc", "canopy_snow_load.asc", "canopy_snow_age.asc",
        "canopy_snow_albedo.asc",
    ],
}

# The storage content file of process 0.
STORAGE_FILES = {"control.txt": "storage_richards.txt_0",
                 "control_topmodel.txt": "storage_topmodel.txt_0"}

def storage_sections(path):
    """The sections of a storage content file by their names."""
    with open(path) as f:
        parts = re.split(r"(?m)^\[(\w+)\]\n", f.read())
    return dict(zip(parts[1::2], parts[2::2]))


# State grids a run always writes at its end (compared as well): with them
# the tracer the snow on the glacier part holds (the tracers' grid code 3).
GLACIER_SNOW_TRACERS = ["chlsnow__onGlacier.asc", "trisnow__onGlacier.asc"]
END_GRIDS = {"control.txt": GLACIER_SNOW_TRACERS,
             "control_topmodel.txt": ["peakflow.asc"] + GLACIER_SNOW_TRACERS}

# Standard grids of one chain alone: the water on the cells that surface
# routing and the silting-up model share; TOPMODEL's soil storage after the
# last filling.
CHAIN_STANDARD_GRIDS = {"control.txt": [("SurfStorSiltingUp", 0)],
                        "control_topmodel.txt": [("soil_storage_old", 0)]}


def with_state(text, control, read):
    """The control text with every state grid written at the end of the
    run as binary doubles, and with read the read switches on."""
    text = re.sub(r"(?m)^WriteAsciiGrids = 1", "WriteAsciiGrids = 0", text)
    text = re.sub(r"(?m)^WriteDoubleGrids = 0", "WriteDoubleGrids = 1", text)
    for name in STATE_GRIDS[control]:
        text, n = re.subn(r"(?m)^(%s +#[^\n]*\n)\d+" % re.escape(name), r"\g<1>3", text)
        assert n == 1, name
    # The soil storage of the root zone, a variable grid: written at the
    # end of the run and read back by the next part.
    text, n = re.subn(r"(?m)^(soil_storage\.asc +soil_storage[^\n]*\n)\d+( +# write code)\n\d+",
                      r"\g<1>3\2\n%d" % (1 if read else 0), text)
    assert n == 1, "soil_storage"
    # TOPMODEL: the root-zone capacity, which follows the roots, as a
    # variable grid the run fills from the soils and writes at its end.
    if control == "control_topmodel.txt":
        text, n = re.subn(r"(?m)^\[variable_grids\]\n1\n(.*\n.*# write code\n.*# read code[^\n]*\n)",
                          r"[variable_grids]\n2\n\g<1>available_soil_moisture.asc  "
                          r"available_soil_moisture  0  0.0\n3  # write code\n%d  # read code\n"
                          % (1 if read else 0), text)
        assert n == 1, "available_soil_moisture"
    # The daily land-use parameters, the phenology state and the relative
    # sunshine of the day: standard grids written at the end of the run and
    # read by the next part.
    for identifier, default in CARRIED_STANDARD_GRIDS + CHAIN_STANDARD_GRIDS[control]:
        text = carried_standard_grid(text, identifier, default, read)
    # The running demand irrigations are kept beside the irrigation grid,
    # written with it at the end of the run.
    if control == "control.txt":
        text, n = re.subn(r"(?m)^(irrig\.asc +# name of the IRRIG-Grids in\n)\d+", r"\g<1>3",
                          text)
        assert n == 1, "irrig.asc"
    if read:
        for pattern in READ_SWITCHES:
            text = re.sub(pattern, r"1\1", text)
    return text


class ValleyWarmStart(ValleyTest):
    def split_equals_whole(self, program, control):
        whole = self.valley("whole", control,
                            lambda t: with_state(set_period(t, *WHOLE), control, False))
        out_whole = self.run_valley(whole, program, control)
        for label, split in SPLITS.items():
            with self.subTest(split=label):
                self.second_part_continues(program, control, label, split, out_whole)

    def second_part_continues(self, program, control, label, split, out_whole):
        tag = label.replace(" ", "_")
        first = self.valley("first_" + tag, control,
                            lambda t: with_state(set_period(t, WHOLE[0], split), control, False))
        second = self.valley("second_" + tag, control,
                             lambda t: with_state(set_period(t, next_hour(split), WHOLE[1]),
                                                  control, True))
        out_first = self.run_valley(first, program, control)
        # Everything the first part wrote is there for the second to read,
        # over the input grids of the same names (the initial heads and
        # storages of a cold start).
        grids = os.path.join(second, "input", "grids")
        for name in os.listdir(out_first):
            shutil.copy(os.path.join(out_first, name), os.path.join(grids, name))
        out_second = self.run_valley(second, program, control)
        split_date = next_hour(split)

        tables = sorted(n for n in os.listdir(out_whole) if n.endswith(".stat"))
        self.assertGreater(len(tables), 20, tables)
        for name in tables:
            with self.subTest(table=name):
                w = self.table(out_whole, name)
                s = self.table(out_second, name)
                if not w.dates:
                    # A table the run writes no rows to (the soil thaw depth
                    # of this chain) stays empty in the second part too.
                    self.assertEqual(s.text_rows, [])
                    continue
                start = w.dates.index(split_date)
                expected = w.text_rows[start:]
                # The first row that differs (a diff of whole tables is slow).
                first = next((k for k, (a, b) in enumerate(zip(s.text_rows, expected)) if a != b),
                             None)
                self.assertEqual(len(s.text_rows), len(expected))
                self.assertIsNone(first, first is not None and (s.text_rows[first],
                                                                  expected[first]))
        state = [n for n in os.listdir(out_whole)
                 if any(n.startswith(g.rsplit(".", 1)[0]) and not n.endswith(".stat")
                        for g in STATE_GRIDS[control] + END_GRIDS[control])]
        self.assertTrue(state)
        self.assertEqual(differing_files(out_whole, out_second, sorted(state)), [])
        # The storage content file at the end of the second part holds the
        # whole run's sections, the snow model's with the glacier runoff
        # storages included.
        storage = STORAGE_FILES[control]
        whole_sections = storage_sections(os.path.join(out_whole, storage))
        second_sections = storage_sections(os.path.join(out_second, storage))
        self.assertIn("snow_model", list(second_sections))
        self.assertEqual(sorted(second_sections), sorted(whole_sections))
        for name in whole_sections:
            with self.subTest(section=name):
                self.assertEqual(second_sections[name], whole_sections[name])

    def test_richards_chain(self):
        self.split_equals_whole("ruvelvzo64", "control.txt")

    def test_topmodel_chain(self):
        self.split_equals_whole("ruvelvco64", "control_topmodel.txt")


if __name__ == "__main__":
    main()
