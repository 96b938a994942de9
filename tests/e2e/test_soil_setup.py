"""The Richards soil model of the example basin: the programs set it up,
step it through the run and release it with its soil water lines.

The soil water lines of the plain log and every output file (grids and
stacks written at set-up, statistics tables of the soil model and the
routing) must be the same for the shared-memory program on 1 and 3 threads
and for the MPI programs on 1 to 4 processes.

soil_on switches the soil model on in the other example control files.
"""
import concurrent.futures
import os
import re
import shutil

from ruvel_e2e import one_output_folder, copy_example, RUN_LEFTOVERS, MPI_RUNS, SOURCE, WorkDirTest, add_standard_grids, main, routing_off, run

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
OUTPUT = os.path.join("output", "upper_valley")

# Inputs of the soil model that the evapotranspiration model will give:
# stand-ins of 0 for both land-use layers of the example.
ET_GRIDS = (["SurfaceCanopyResistance%d" % i for i in (1, 2)]
            + ["SurfaceIntercepResistance%d" % i for i in (1, 2)]
            + ["RoughnessLength%d" % i for i in (1, 2)]
            + ["pot_transpiration%d" % i for i in (0, 1, 2)]
            + ["real_transpiration%d" % i for i in (0, 1, 2)]
            + ["SurfaceEvaporationResistance", "potential_evaporation", "real_evaporation",
               "slope_angle"])

SOIL_LINE = re.compile(r"^mean soil water content .* at model-(start|end): (\S+) m\^3/m\^2$")


def soil_on(text):
    lines = "subbasins.asc  zonegrid_soilmodel  0\n" + "".join(
        "%s.asc  %s  fillcode = 0  readcode = 0  defaultValue = 0\n" % (g, g) for g in ET_GRIDS)
    text = add_standard_grids(text, lines)
    text = text.replace("0           # flow control parameter for  the soil model",
                        "1           # flow control parameter for  the soil model")
    # The soil model has no tracer transport yet.
    return re.sub(r"\[substance_transport\]\n2 ", "[substance_transport]\n0 ", text)


def soil_lines(basin):
    with open(os.path.join(basin, "modell_0.log")) as f:
        return [line.rstrip("\n") for line in f if SOIL_LINE.match(line.rstrip("\n"))]


# The storage content files, one per process.
PER_PROCESS = re.compile(r"^storage_\w+\.txt_\d+$")


def set_up_outputs(basin, every=False):
    out = os.path.join(basin, OUTPUT)
    names = sorted(n for n in os.listdir(out)
                   if (every and not n.startswith("MPI") and not PER_PROCESS.match(n))
                   or n.endswith(".filled"))
    result = {}
    for n in names:
        with open(os.path.join(out, n), "rb") as f:
            result[n] = f.read()
    return result


def unchanged(text):
    return text


def soil_off(text):
    """The soil model off, and the routing with it: it would have no runoff
    to route."""
    on = "1           # flow control parameter for  the soil model"
    assert on in text
    return routing_off(text.replace(on, "0           # flow control parameter for  the soil model"))


class SoilRuns(WorkDirTest):
    """Copies of the example basin and their runs over programs, processes
    and threads."""

    def prepare(self, name, edit=unchanged, control="control.txt"):
        basin = self.path(name)
        copy_example(basin)
        os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
        with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
            f.write("1\n")
        control = os.path.join(basin, control)
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(one_output_folder(edit(text)))
        return basin

    def runs_of(self, control, tag):
        """Runs control with ruvelvzo64 on 1 and 3 threads and both MPI
        programs on 1 to 4 processes; returns {(program, n, threads): (basin, result)}."""
        runs = {}
        old_threads = os.environ.get("OMP_NUM_THREADS")
        try:
            for threads in ("1", "3"):
                os.environ["OMP_NUM_THREADS"] = threads
                basin = self.prepare("%sruvelvzo64-%s" % (tag, threads), control=control)
                runs[("ruvelvzo64", 1, threads)] = (basin, run("ruvelvzo64", [control], basin))
        finally:
            if old_threads is None:
                os.environ.pop("OMP_NUM_THREADS", None)
            else:
                os.environ["OMP_NUM_THREADS"] = old_threads
        configurations = list(MPI_RUNS)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            jobs = {}
            for program, n in configurations:
                basin = self.prepare("%s%s-%d" % (tag, program, n), control=control)
                jobs[(program, n, "")] = (basin, pool.submit(
                    run, program, [control], basin, processes=n))
            for key, (basin, job) in jobs.items():
                runs[key] = (basin, job.result())
        return runs

    def assert_same_outputs(self, runs, names_must_include):
        ref_basin, ref = runs[("ruvelvzo64", 1, "1")]
        self.assertEqual(ref.code, 0, ref)
        outputs = set_up_outputs(ref_basin, every=True)
        for name in names_must_include:
            self.assertIn(name, outputs)
        for key, (basin, result) in sorted(runs.items()):
            with self.subTest(run=key):
                self.assertEqual(result.code, 0, result)
                self.assertEqual(soil_lines(basin), soil_lines(ref_basin))
                got = set_up_outputs(basin, every=True)
                self.assertEqual(sorted(got), sorted(outputs))
                for name in outputs:
                    self.assertEqual(got[name], outputs[name], name)
        return ref_basin



class SoilSetUp(SoilRuns):
    def test_set_up_and_balance_do_not_depend_on_processes_or_threads(self):
        runs = self.runs_of("control.txt", "")
        ref_basin, ref = runs[("ruvelvzo64", 1, "1")]
        self.assertEqual(ref.code, 0, ref)
        lines = soil_lines(ref_basin)
        self.assertEqual(len(lines), 6, lines)
        for part in (lines[:3], lines[3:]):
            values = [float(SOIL_LINE.match(l).group(2)) for l in part]
            # The first line is the sum of the other two.
            self.assertAlmostEqual(values[0], values[1] + values[2], places=5)
        self.assert_same_outputs(runs, ["theta.stack.filled", "gwstand.asc.filled", "qd.stat",
                                        "qi.stat", "qb.stat", "qg.stat", "sb2.stat", "pond.stat",
                                        "sb1.asc", "Qrouted.stat"])

    def test_soil_model_switched_off_needs_its_section_only(self):
        basin = self.prepare("off", edit=soil_off)
        result = run("ruvelvzo64", ["control.txt"], basin)
        self.assertEqual(result.code, 0, result)
        with open(os.path.join(basin, "modell_0.log")) as f:
            self.assertNotIn("soil water content", f.read())


if __name__ == "__main__":
    main()
