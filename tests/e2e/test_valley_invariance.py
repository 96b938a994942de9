"""The valley basin's outputs do not depend on how the run is split.

The whole Richards chain of examples/valley/control.txt (every module of
the Richards programs, a lake and a reservoir whose cells and channels cross
the strip borders, river exchange link by link, groundwater in two layers,
surface routing, irrigation, two tracers) runs with ruvelvzo64 on 1 thread,
which is the reference, and then (each over the ten days of 26 April to
5 May 2020, from the winter's snow pack of the state grids: the rain front
on the pack, the thunderstorm of 2 May and the flood after it, the pack
melting on the valley floor and staying on the upper slopes):

- ruvelvzo64 on 4 threads;
- the MPI programs on 1 to 4 processes (each program on two counts), with
  and without a speed-factor file (without it, a timing at start-up sets
  the strips, so the split changes from run to run).

Every file in the output directory (grids, stacks, statistics tables, the
reservoir tables, the tracer grids and tables) must be byte for byte the
same as the reference's, and so must the storage content file of process 0
("storage_richards.txt_0"), which holds the routing, the subbasin sums of
the soil model and surface routing and the snow model's section. The other
files that each process writes for its own strip ("<name>_<process>": the
storage content files of the other processes, the lower boundary
temperatures, the region files of the MPI programs) hold the cells that the
split gives it and are not compared.

The TOPMODEL chain (control_topmodel.txt) runs only in ruvelvco64, without
processes: its outputs and storage content file on 4 threads must equal
those on 1 thread.
"""
import concurrent.futures
import os
import re
import subprocess

from valley_e2e import ValleyTest, differing_files, run_program, set_period
from ruvel_e2e import BIN, main, mpi_environment

PERIOD = ((2020, 4, 26, 1), (2020, 5, 5, 24))


def first_cell_of_process(path, process):
    """(row, column), from 1, of the first cell in row-major order of an
    ASCII grid of process numbers that holds process; None when none does."""
    with open(path) as f:
        lines = f.read().splitlines()
    body = 0
    while body < len(lines) and re.match(r"^[A-Za-z_]", lines[body]):
        body += 1
    for row, line in enumerate(lines[body:], start=1):
        for column, value in enumerate(line.split(), start=1):
            if float(value) == process:
                return row, column
    return None


def ten_days(text):
    return set_period(text, *PERIOD)


RUNS = [
    # program, processes, threads, speed-factor file
    ("ruvelvzo64", 1, 4, False),
    ("ruvelmpich64", 1, 4, True),
    ("ruvelmpi64", 2, 2, False),
    ("ruvelmpich64", 3, 1, True),
    ("ruvelmpi64", 4, 1, False),
]


STORAGE_FILES = ("storage_richards.txt_0", "storage_topmodel.txt_0")


def per_process(name):
    """Files that a process writes for its own strip ("<name>_<process>"):
    the storage content files of the processes other than 0, the lower
    boundary temperatures and the MPI programs' region files."""
    return re.search(r"_\d+$", name) is not None and name not in STORAGE_FILES


class ValleyInvariance(ValleyTest):
    def test_outputs_do_not_depend_on_processes_threads_or_speed_factors(self):
        reference = self.valley("reference", edit=ten_days)
        out_ref = self.run_valley(reference, "ruvelvzo64", threads=1)
        names = sorted(n for n in os.listdir(out_ref) if not per_process(n))
        self.assertGreater(len(names), 50, names)
        self.assertIn("storage_richards.txt_0", names)
        basins = {}
        for program, processes, threads, speed in RUNS:
            basin = self.valley("%s-%d-%d-%s" % (program, processes, threads, speed),
                                edit=ten_days)
            if speed:
                with open(os.path.join(basin, "MpiSpeedFactor.dat"), "w") as f:
                    f.write("1\n")
            basins[(program, processes, threads, speed)] = basin
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            futures = {key: pool.submit(run_program, key[0], "control.txt", basin, key[1], key[2])
                       for key, basin in basins.items()}
            for key, future in futures.items():
                with self.subTest(program=key[0], processes=key[1], threads=key[2],
                                  speed_factor_file=key[3]):
                    result = future.result()
                    self.assertEqual(result.code, 0, result)
                    out = os.path.join(basins[key], "output", "valley")
                    self.assertEqual(sorted(n for n in os.listdir(out) if not per_process(n)),
                                     names)
                    self.assertEqual(differing_files(out_ref, out, names), [])

    def test_a_strip_that_begins_at_a_river_cell(self):
        # Speed times per process that split row 35 at column 23: its first
        # cell for process 0 is a river cell whose river water, in the step
        # of 11 April 21:00, reaches below the layers the first pass of its
        # iteration took in. Each process runs in a folder of its own that
        # links to the basin and holds its own speed-factor file (process 0
        # writes the substituted control file the others read). The heads
        # written at the end must be those of the run on one thread.
        def edit(text):
            text = set_period(text, (2020, 4, 10, 1), (2020, 4, 11, 21))
            text, n = re.subn(r"(?m)^(hh\.stack +#[^\n]*\n)0", r"\g<1>3", text)
            self.assertEqual(n, 1)
            return text
        reference = self.valley("one-thread", edit=edit)
        out_ref = self.run_valley(reference, "ruvelvzo64", threads=1)
        basin = self.valley("strips", edit=edit)
        cmd = ["mpiexec.mpich"]
        for rank, seconds in enumerate((1.20666, 1.49249, 1.34763)):
            folder = os.path.join(basin, "process%d" % rank)
            os.makedirs(folder)
            for name in os.listdir(basin):
                if not name.startswith("process"):
                    os.symlink(os.path.join(basin, name), os.path.join(folder, name))
            if rank > 0:
                os.symlink(os.path.join(basin, "process0", "control.txt.intern"),
                           os.path.join(folder, "control.txt.intern"))
            with open(os.path.join(folder, "MpiSpeedFactor.dat"), "w") as f:
                f.write("%r\n" % seconds)
            cmd += ([":"] if rank else []) + ["-n", "1", "-wdir", folder,
                                              os.path.join(BIN, "ruvelmpich64"), "control.txt"]
        env = mpi_environment()
        env["OMP_NUM_THREADS"] = "1"
        proc = subprocess.run(cmd, cwd=basin, env=env, capture_output=True, text=True, timeout=1500,
                              errors="replace")
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:])
        out = os.path.join(basin, "output", "valley")
        # The speed times must still give that split: the decomposition's
        # grid (each cell's process) has process 0's first cell, in row-major
        # order, at row 35, column 23.
        self.assertEqual(first_cell_of_process(os.path.join(out, "MPIRegions_0"), 0), (35, 23))
        names = sorted(n for n in os.listdir(out_ref) if not per_process(n))
        self.assertIn("hh.stack", names)
        self.assertEqual(differing_files(out_ref, out, names), [])

    def test_topmodel_outputs_do_not_depend_on_threads(self):
        control = "control_topmodel.txt"
        basins = [self.valley("topmodel-%d" % threads, control, ten_days) for threads in (1, 4)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            outs = list(pool.map(lambda b, t: self.run_valley(b, "ruvelvco64", control, threads=t),
                                 basins, (1, 4)))
        names = sorted(n for n in os.listdir(outs[0]) if not per_process(n))
        self.assertGreater(len(names), 50, names)
        self.assertIn("storage_topmodel.txt_0", names)
        # The soil model works outside the glacier: a glacier grid that
        # marks every cell as glacier leaves no saturation deficit anywhere.
        deficit = self.table(outs[0], "sd.stat")
        self.assertTrue(any(v > 0 for row in deficit.values for v in row))
        self.assertEqual(sorted(n for n in os.listdir(outs[1]) if not per_process(n)), names)
        self.assertEqual(differing_files(outs[0], outs[1], names), [])


if __name__ == "__main__":
    main()
