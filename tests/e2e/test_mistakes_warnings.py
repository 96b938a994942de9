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

from ruvel_e2e import (OUTPUT, Mistake, WorkDirTest, check_mistake, control_edit, file_edit,
                       main, replace_pattern)


def station_gap(variable, hours):
    """An edit that sets every station of variable to -9999 at the given
    hours of 2 October 2019."""
    def edit(text):
        lines = text.splitlines()
        for i, line in enumerate(lines):
            words = line.split()
            if words[:3] == ["2019", "10", "2"] and int(words[3]) in hours:
                lines[i] = " ".join(words[:4] + ["-9999"] * (len(words) - 4))
        return "\n".join(lines) + "\n"
    return file_edit(os.path.join("input", "meteo", variable + "_upper_valley.dat"), edit)


def tables_written(*tables):
    """A kept-check: a run that goes on writes these tables with their rows."""
    def kept(test, basin, result):
        for table in tables:
            with open(os.path.join(basin, OUTPUT, table)) as f:
                rows = [line for line in f.read().splitlines() if line[:1].isdigit()]
            test.assertGreaterEqual(len(rows), 3, table)
    return kept


def no_warnings_of_these_kinds(test, basin, result):
    """The example itself gives none of the warnings of this table."""
    tables_written("Qrouted.stat")(test, basin, result)
    for text in ("that no module of", "is not routed to an outlet",
                 "no station had a valid value"):
        test.assertNotIn(text, result.out)


def misspelt(section, known):
    return ("has a section [%s] that no module of " % section,
            " reads; its lines are ignored (did you mean [%s]?)" % known)


CASES = [
    Mistake("no mistake", lambda basin: None, 0, "reached end of simulation",
            no_warnings_of_these_kinds),
    Mistake("subbasin left out of the routing",
            control_edit(replace_pattern(r"^SUMTRIB 2&4 ", "SUMTRIB 2 ")), 0,
            "subbasin 4 (", tables_written("Qrouted.stat")),
    Mistake("misspelt snow section",
            control_edit(replace_pattern(r"^\[snow_model\]", "[snow_modell]")), 0,
            misspelt("snow_modell", "snow_model"), tables_written("precipitation.stat")),
    Mistake("misspelt routing section",
            control_edit(replace_pattern(r"^\[routing_model\]", "[Routing_model]")), 0,
            misspelt("Routing_model", "routing_model"), tables_written("precipitation.stat")),
    Mistake("two hours without any precipitation station", station_gap("precipitation", (14, 15)),
            0, "no station had a valid value of precipitation from 2.10.2019 14:00 h to "
            "2.10.2019 15:00 h (2 steps): the grid of the step before was held in their place",
            tables_written("precipitation.stat", "Qrouted.stat")),
    Mistake("porosity above 1",
            control_edit(replace_pattern(r"theta_sat = 0\.43 0\.41", "theta_sat = 1.43 0.41")), 29,
            "soil type 1 (alluvial_loam): theta_sat of layer 1 is 1.43, outside its physical "
            "range (0, 1]"),
    Mistake("negative snow correction constant",
            control_edit(replace_pattern(r"^1\.10( +# snow constant k)", r"-1.10\1")), 17,
            "[precipitation_correction] line 5: the snow constant k is -1.1, outside its physical "
            "range"),
    Mistake("snow section cut before line 42",
            control_edit(replace_pattern(r"^snow_temp\.asc .*\n(.*\n)*?(?=\[lake_model\])", ""),
                         "control_snow_method7.txt"),
            255, "cannot read additional parameters for snow model methods 5 to 11 from "
            "control_snow_method7.txt", args=("control_snow_method7.txt",)),
    Mistake("inflow start column near the int limit",
            control_edit(replace_pattern(r"spring_inflow\.dat 1 1 ",
                                         "spring_inflow.dat 1 2147483645 "), "routing_only.txt"),
            17, "the start column 2147483645 of ZL 1 in routing description",
            args=("-mode:routing", "routing_only.txt")),
]

PROGRAMS = [("ruvelvzo64", 1), ("ruvelmpi64", 2)]


class MistakesWarnings(WorkDirTest):
    def test_each_mistake_is_warned_about_or_refused(self):
        for program, processes in PROGRAMS:
            for case in CASES:
                with self.subTest(program=program, mistake=case.name):
                    check_mistake(self, program, case, processes=processes)


if __name__ == "__main__":
    main()
