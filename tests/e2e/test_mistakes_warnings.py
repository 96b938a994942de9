"""A user's ordinary mistakes are warned about or refused, never a silent success.

Each case is one mistake, made as an edit of a copy of the example basin: a
subbasin left out of the routing, a misspelt section header, hours in which
no station has a value, a physically impossible parameter, a section cut
short before a whole-line value, an inflow column near the end of the int
range. The run must end with the expected exit status, its console must hold
the expected message, and what a run that goes on must keep is checked: the
statistics tables it writes.

Every case runs under ruvelvzo64 and under an MPI program on two processes:
the warnings and errors come from the reading and the set-up, which every
program shares.
"""
import os
import re

from ruvel_e2e import WorkDirTest, main, run

OUTPUT = os.path.join("output", "upper_valley")


def control_edit(pattern, replacement, control="control.txt"):
    """An edit of the basin that replaces pattern (once) in a control file."""
    def edit(basin):
        path = os.path.join(basin, control)
        with open(path) as f:
            text = f.read()
        text, n = re.subn(pattern, replacement, text, count=1, flags=re.M)
        assert n == 1, pattern
        with open(path, "w") as f:
            f.write(text)
    return edit


def station_gap(variable, hours):
    """An edit that sets every station of variable to -9999 at the given
    hours of 2 October 2019."""
    def edit(basin):
        path = os.path.join(basin, "input", "meteo", variable + "_upper_valley.dat")
        with open(path) as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            words = line.split()
            if words[:3] == ["2019", "10", "2"] and int(words[3]) in hours:
                lines[i] = " ".join(words[:4] + ["-9999"] * (len(words) - 4))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
    return edit


def unchanged(_basin):
    pass


# name, control file (and its arguments), edit, exit status, message on the
# console, tables that a finished run must have written with rows.
CASES = [
    ("no mistake", ["control.txt"], unchanged, 0, "reached end of simulation", ["Qrouted.stat"]),
    ("subbasin left out of the routing", ["control.txt"],
     control_edit(r"^SUMTRIB 2&4 ", "SUMTRIB 2 "), 0,
     "subbasin 4 (", ["Qrouted.stat"]),
    ("misspelt snow section", ["control.txt"],
     control_edit(r"^\[snow_model\]", "[snow_modell]"), 0,
     "has a section [snow_modell] that no module of {program} reads; its lines are ignored "
     "(did you mean [snow_model]?)", ["precipitation.stat"]),
    ("misspelt routing section", ["control.txt"],
     control_edit(r"^\[routing_model\]", "[Routing_model]"), 0,
     "has a section [Routing_model] that no module of {program} reads; its lines are ignored "
     "(did you mean [routing_model]?)", ["precipitation.stat"]),
    ("two hours without any precipitation station", ["control.txt"], station_gap("precipitation", (14, 15)),
     0, "no station had a valid value of precipitation from 2.10.2019 14:00 h to "
     "2.10.2019 15:00 h (2 steps): the grid of the step before was held in their place",
     ["precipitation.stat", "Qrouted.stat"]),
    ("porosity above 1", ["control.txt"],
     control_edit(r"theta_sat = 0\.43 0\.41", "theta_sat = 1.43 0.41"), 29,
     "soil type 1 (alluvial_loam): theta_sat of layer 1 is 1.43, outside its physical range (0, 1]",
     []),
    ("negative snow correction constant", ["control.txt"],
     control_edit(r"^1\.10( +# snow constant k)", r"-1.10\1"), 17,
     "[precipitation_correction] line 5: the snow constant k is -1.1, outside its physical range",
     []),
    ("snow section cut before line 42", ["control_snow_method7.txt"],
     control_edit(r"^snow_temp\.asc .*\n(.*\n)*?(?=\[lake_model\])", "", "control_snow_method7.txt"),
     255, "cannot read additional parameters for snow model methods 5 to 11 from "
     "control_snow_method7.txt", []),
    ("inflow start column near the int limit", ["-mode:routing", "routing_only.txt"],
     control_edit(r"spring_inflow\.dat 1 1 ", "spring_inflow.dat 1 2147483645 ", "routing_only.txt"),
     17, "the start column 2147483645 of ZL 1 in routing description", []),
]

PROGRAMS = [("ruvelvzo64", 1), ("ruvelmpi64", 2)]


class MistakesWarnings(WorkDirTest):
    def test_each_mistake_is_warned_about_or_refused(self):
        for program, processes in PROGRAMS:
            for name, args, edit, code, message, kept in CASES:
                with self.subTest(program=program, mistake=name):
                    basin = self.example_basin("%s-%s" % (program, name.replace(" ", "_")))
                    edit(basin)
                    r = run(program, args, basin, processes=processes)
                    self.assertEqual(r.code, code, r)
                    self.assertIn(message.format(program=program), r.out, r)
                    for table in kept:
                        with open(os.path.join(basin, OUTPUT, table)) as f:
                            rows = [line for line in f.read().splitlines() if line[:1].isdigit()]
                        self.assertGreaterEqual(len(rows), 3, table)
                    if name == "no mistake":
                        # The example itself gives none of these warnings.
                        for text in ("that no module of", "is not routed to an outlet",
                                     "no station had a valid value"):
                            self.assertNotIn(text, r.out)


if __name__ == "__main__":
    main()
