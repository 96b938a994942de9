"""Glaciers in the programs: the example basin's variants with a dynamic
glacier (control_glacier.txt: method 11, two firn levels, the yearly update
at the end of 2 October) and a static one (control_glacier_static.txt:
method 1, firn and ice) on the head of the valley. Both run with the
shared-memory program and with the MPI programs on 1 to 3 processes, whose
glacier outputs equal those of the shared-memory run.
Across the evaluation date the firn stack ages, and glacier melt reaches
the glacier tables."""
import filecmp
import os
import shutil

from ruvel_e2e import EXAMPLE, EXAMPLE_STEPS, MPI_RUNS, WorkDirTest, main, run

OUT = os.path.join("output", "upper_valley")


def variant(name):
    with open(os.path.join(EXAMPLE, name)) as f:
        text = f.read()
    return lambda _: text


def table_column(path, column=-1):
    with open(path) as f:
        return [float(line.split("\t")[column]) for line in f.read().splitlines()[3:] if line.strip()]


def table_dates(path):
    with open(path) as f:
        return [line.split("\t")[:4] for line in f.read().splitlines()[3:] if line.strip()]


class GlacierModel(WorkDirTest):
    def assert_mpi_runs_write(self, control, out, names):
        """The MPI programs on 1 to 3 processes, run on the variant control,
        write the files names as the shared-memory run wrote them into out."""
        for program, processes in MPI_RUNS[:3]:
            with self.subTest(program=program, processes=processes):
                basin = self.example_basin("%s_%s_%d" % (control[:-4], program, processes),
                                           variant(control))
                r = run(program, ["control.txt"], basin, processes=processes)
                self.assertEqual(r.code, 0, r)
                for name in names:
                    self.assertTrue(filecmp.cmp(os.path.join(out, name),
                                                os.path.join(basin, OUT, name),
                                                shallow=False), name)

    def test_dynamic_glacier_across_its_evaluation_date(self):
        os.environ["OMP_NUM_THREADS"] = "1"
        reference = self.example_basin("serial", variant("control_glacier.txt"))
        r = run("ruvelvzo64", ["control.txt"], reference)
        self.assertEqual(r.code, 0, r)
        out = os.path.join(reference, OUT)
        runoff = table_column(os.path.join(out, "glacier_qglac.stat"))
        self.assertEqual(len(runoff), EXAMPLE_STEPS)
        # The firn of the glacier: its deepest level turns into ice at the
        # end of 2 October and the year's snow becomes the top level; the
        # tables show it from the next step on.
        firn = table_column(os.path.join(out, "glacier_firn.stat"))
        dates = table_dates(os.path.join(out, "glacier_firn.stat"))
        evaluation = next(i for i, d in enumerate(dates)
                          if d[1].strip() == "10" and d[2].strip() == "2" and d[3].strip() == "24")
        self.assertLess(firn[evaluation + 1], 0.75 * firn[evaluation])
        glacier_files = sorted(n for n in os.listdir(out) if n.startswith("glacier_"))
        self.assertIn("glacier_mb1.stat", glacier_files)
        self.assert_mpi_runs_write("control_glacier.txt", out, glacier_files + ["snow_storage.stat"])

    def test_static_glacier_melts_firn_and_ice(self):
        os.environ["OMP_NUM_THREADS"] = "1"
        out = self.run_example("ruvelvzo64", variant("control_glacier_static.txt"))
        ice = table_column(os.path.join(out, "glacier_qice.stat"))
        firn = table_column(os.path.join(out, "glacier_qfirn.stat"))
        self.assertEqual(len(ice), EXAMPLE_STEPS)
        self.assertGreater(max(ice) + max(firn), 0)
        self.assertTrue(os.path.exists(os.path.join(out, "glacier_qglac_qsgl_.stat")))
        # The MPI programs on 1 to 3 processes write the same glacier and
        # snow tables as the shared-memory run.
        compared = sorted(n for n in os.listdir(out) if n.startswith("glacier_")) + [
            "snow_storage.stat"]
        self.assert_mpi_runs_write("control_glacier_static.txt", out, compared)


if __name__ == "__main__":
    main()
