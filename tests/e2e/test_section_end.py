"""A control-file section ends at the next section header.

Each case cuts the last line (or the last two, a file name and its code) of
one section of an example variant, so that the next line is the header of
the following section. The
run must end with the reader's control-file error and the description of
the missing line, and nothing may be read from the next section: no file
named after its header, no month grid named after it.
"""
import os
import re

from ruvel_e2e import EXAMPLE, WorkDirTest, main, run


def cut(pattern, replacement=""):
    def edit(text):
        new, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
        assert count == 1, pattern
        return new
    return edit


CASES = [
    # name, control file of the example, edit, code, text of the FATAL entry
    ("irrigation", "control_irrigation.txt",
     cut(r"^irrigation_surface\.stat 2001 .*\n"), 17,
     "error in control file, Name des GWSTANDstatfiles fuer ; irrigation"),
    ("heat transfer", "control_cold.txt",
     cut(r"^soilse\.stack .*\n5 +# Writecode SE-stack \(heat-tr\.mod\.\) in\n"), 17,
     "error in control file, name of the SE-stack (heat-tr.mod.) in ; unsatzon_model"),
    ("groundwater", "control_groundwater.txt",
     cut(r"^gw_balance_2\.asc\n10\n"), 17,
     "error in control file, name of grid with balances in ; groundwater_flow"),
    ("snow line 42", "control_snow_method7.txt",
     cut(r"^snow_temp\.asc .*\n(.*\n)*?(?=\[lake_model\])"), 255,
     "cannot read additional parameters for snow model methods 5 to 11 from"),
    ("scenario month list", "control.txt",
     cut(r"^0 +# no scenarios\n", "1\n5\nt01.asc\nt02.asc\nt03.asc\n"), 17,
     "scenario grid for month 4 in temperature not found"),
]


class SectionEnd(WorkDirTest):
    def test_short_section_is_the_readers_error(self):
        for name, control, edit, code, message in CASES:
            with self.subTest(section=name):
                with open(os.path.join(EXAMPLE, control)) as f:
                    text = edit(f.read())
                basin = self.example_basin(name.replace(" ", "_"), lambda _: text)
                r = run("ruvelvzo64", ["control.txt", "-diagfile:d.xml"], basin)
                self.assertEqual(r.code, code, r)
                self.assertIn(message, r.out + r.err)
                # Nothing named after the next section's header was written.
                written = [f for _, _, files in os.walk(basin) for f in files if "[" in f]
                self.assertEqual(written, [])


if __name__ == "__main__":
    main()
