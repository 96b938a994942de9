"""Warm start of the dynamic glacier variant (control_glacier.txt).

Run A covers the first part of the example period and writes at its end the
soil and snow state grids (with the tracer the snow on the glacier part
holds, kept beside the snow model's tracer grids), the firn stack and both
mass-balance grids (binary doubles) and the storage content file, whose "[snow_model]" section
holds the contents of the glacier runoff storages (ice, firn, snow) of every
subbasin and the tracer amounts they hold beside their water. Run B starts from them (read parameter 1 of the soil model, the
snow model and "[ice_firn]") and covers the rest. B's glacier, snow and
soil tables equal those of one run over the whole period digit for digit:
the glacier runoff still flowing at the split drains on in B as it does in
the whole run.

The runs leave out what the warm start does not carry, as the soil model's
warm-start test does: interception and routing are off and the land-use
classes get constant parameters. The split falls before the yearly glacier
update at the end of 2 October, so the glacier cells themselves are those
of the grids.

The same split on two processes (each with its own storage file; every
process reads the firn stack and mass-balance grids, process 0 keeping them
whole) continues the whole run as well.

A section that does not fit the run (another number of subbasins, a value
that is not a number) stops B with 71.
"""
import concurrent.futures
import os
import re
import shutil

from ruvel_e2e import (EXAMPLE, OUTPUT, WorkDirTest, copy_warm_state, main, run, snow_warm_start_part,
                       warm_start_part)
from test_warm_start import B_FROM, FIRST, SECOND, WHOLE, constant_land_use, rows

GLACIER_TABLES = ["glacier_qglac.stat", "glacier_qice.stat", "glacier_qfirn.stat",
                  "glacier_qsgl.stat", "glacier_firn.stat", "glacier_mb1.stat",
                  "glacier_mb2.stat", "glacier_icefree.stat"]
TABLES = GLACIER_TABLES + ["qd.stat", "qi.stat", "qb.stat", "qg.stat", "snow_storage.stat",
                           "snow_outflow.stat"]
# The glacier state written at the end of A and read by B.
GLACIER_STATE = ["glacier_firn.asc", "glacier_mb.asc", "glacier_mb_old.asc"]
# The tracer the snow on the glacier part holds, kept beside the snow
# model's tracer grids (written with their write code).
GLACIER_SNOW_TRACERS = ["chlsnow__onGlacier.asc", "trisnow__onGlacier.asc"]


def glacier_warm_start_part(text, read):
    """The glacier variant's firn stack and mass-balance grids written at
    the end of the run and, with read 1, read at its start."""
    for name in GLACIER_STATE:
        text, n = re.subn(r"(?m)^(%s +# name of[^\n]*\n)\d+" % re.escape(name), r"\g<1>3", text)
        assert n == 1, name
    text, n = re.subn(r"(?m)^0( +# read grid parameter for glacier model)", r"%d\1" % read, text)
    assert n == 1
    return text


def glacier_period(span, read=0):
    def edit(_):
        with open(os.path.join(EXAMPLE, "control_glacier.txt")) as f:
            text = f.read()
        text = warm_start_part(constant_land_use(text), span, read,
                               ("interception_model", "routing_model"))
        return glacier_warm_start_part(snow_warm_start_part(text, read), read)
    return edit


def snow_section(path):
    """The "[snow_model]" section of a storage content file: its lines."""
    with open(path) as f:
        text = f.read()
    return text[text.index("[snow_model]"):].splitlines()


class GlacierWarmStart(WorkDirTest):
    def first_part(self, program="ruvelvzo64", processes=1):
        a = self.example_basin("a_%s_%d" % (program, processes), glacier_period(FIRST))
        r = run(program, ["control.txt"], a, processes=processes, timeout=300)
        self.assertEqual(r.code, 0, r)
        return a

    def second_part(self, a, tag, edit_section=None, program="ruvelvzo64", processes=1):
        b = self.example_basin("b_" + tag, glacier_period(SECOND, read=1))
        grids = copy_warm_state(a, b, snow=True)
        for name in GLACIER_STATE + GLACIER_SNOW_TRACERS + [
                "storage_richards.txt_%d" % p for p in range(processes)]:
            shutil.copy(os.path.join(a, OUTPUT, name), os.path.join(grids, name))
        if edit_section is not None:
            path = os.path.join(grids, "storage_richards.txt_0")
            with open(path) as f:
                text = f.read()
            head, section = text.split("[snow_model]", 1)
            with open(path, "w") as f:
                f.write(head + "[snow_model]" + edit_section(section))
        return run(program, ["control.txt"], b, processes=processes, timeout=300), b

    def test_second_half_continues_the_whole_run(self):
        os.environ["OMP_NUM_THREADS"] = "2"
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            whole_job = pool.submit(lambda: (lambda w: (run("ruvelvzo64", ["control.txt"], w), w))(
                self.example_basin("whole", glacier_period(WHOLE))))
            a = self.first_part()
            r_whole, whole = whole_job.result()
        self.assertEqual(r_whole.code, 0, r_whole)
        # The glacier runoff storages hold water at the split, and A's
        # section carries it: four subbasins of the soil model's zone grid.
        section = snow_section(os.path.join(a, OUTPUT, "storage_richards.txt_0"))
        self.assertEqual(section[1], "4 (number of subasins)")
        values = [float(line.split("\t")[1].split("(")[0]) for line in section[2:2 + 3 * 4]]
        self.assertGreater(max(values), 0)
        # Beside the water the storages hold the tracer the melt water
        # brought (two tracers, three storages per subbasin); B's section at
        # its end equals the whole run's (below), the tracer amounts too.
        self.assertEqual(section[2 + 3 * 4], "2 (number of tracers)")
        self.assertEqual(section[3 + 3 * 4 + 2 * 3 * 4:], [""])
        amounts = [float(line.split("\t")[2].split("(")[0])
                   for line in section[3 + 3 * 4:3 + 3 * 4 + 2 * 3 * 4]]
        self.assertGreater(max(amounts), 0)
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            jobs = {
                "continues": pool.submit(self.second_part, a, "continues"),
                "count": pool.submit(self.second_part, a, "count",
                                     lambda s: s.replace("\n4 (number of subasins)",
                                                         "\n99 (number of subasins)", 1)),
                "value": pool.submit(self.second_part, a, "value",
                                     lambda s: re.sub(r"(?m)^2\t[^(]*\(TG code and Qice",
                                                      "2\tx(TG code and Qice", s, count=1)),
            }
            results = {k: j.result() for k, j in jobs.items()}
        r, b = results["continues"]
        self.assertEqual(r.code, 0, r)
        for table in TABLES:
            with self.subTest(table=table):
                got = rows(os.path.join(b, OUTPUT, table), B_FROM)
                self.assertEqual(len(got), 42, table)
                self.assertEqual(got, rows(os.path.join(whole, OUTPUT, table), B_FROM), table)
        # B's section at its end equals the whole run's.
        self.assertEqual(snow_section(os.path.join(b, OUTPUT, "storage_richards.txt_0")),
                         snow_section(os.path.join(whole, OUTPUT, "storage_richards.txt_0")))
        # Split among two processes, each with its own storage file (the
        # storages run on process 0), the run continues the same way.
        a2 = self.first_part("ruvelmpi64", 2)
        r, b2 = self.second_part(a2, "mpi", program="ruvelmpi64", processes=2)
        self.assertEqual(r.code, 0, r)
        for table in TABLES:
            with self.subTest(table=table, processes=2):
                self.assertEqual(rows(os.path.join(b2, OUTPUT, table), B_FROM),
                                 rows(os.path.join(whole, OUTPUT, table), B_FROM), table)
        for tag, what in (("count", "reading number of subbasins:"),
                          ("value", "reading storage value of subbasin 2:")):
            with self.subTest(tag):
                r, _ = results[tag]
                self.assertEqual(r.code, 71, r)
                self.assertIn("(snow model) error in storage file content " + what, r.out + r.err)


if __name__ == "__main__":
    main()
