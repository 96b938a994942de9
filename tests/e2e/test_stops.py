"""Stops that the user or the system asks for, under every program: the
Ctrl-C menu's answer 2 ("cancel now without saving buffers!") writes no row,
a signal in the first moments of a run is kept for its first step instead
of ending the process, and a Ctrl-C while a completed run writes its tables
does not reach the next control file's run.
"""
import fcntl
import os
import pty
import signal
import subprocess
import time
import unittest

from ruvel_e2e import (BIN, EXAMPLE_FIRST_HOUR, EXAMPLE_STEPS, MPI_PROGRAMS, OUTPUT, Console, WorkDirTest,
                       diagnostics_text, file_edit, launcher, mpi_environment, set_model_time, table_files,
                       table_rows, write_station_period)
from test_mistakes import LONG_END, LONG_HOURS, rank_processes

# The control file each program runs: the TOPMODEL program its own.
CONTROL = {"ruvelvzo64": "control.txt", "ruvelvco64": "control_topmodel.txt",
           "ruvelmpi64": "control.txt", "ruvelmpich64": "control.txt"}
# Generous: a loaded machine may be slow, and a wait only ends early.
TIMEOUT = 600


class Stops(WorkDirTest):
    def long_basin(self, program, name):
        """A copy of the example (folder name) running a month of hourly
        steps with the program's control file."""
        control = CONTROL[program]
        basin = self.example_basin(name)
        file_edit(control, lambda t: set_model_time(t, (2019, 10, 1, 1), LONG_END))(basin)
        write_station_period(basin, EXAMPLE_FIRST_HOUR, LONG_HOURS)
        return basin, control

    def rank_pids(self, program, processes, proc):
        pids = {0: proc.pid} if program not in MPI_PROGRAMS else {}
        until = time.monotonic() + TIMEOUT
        while len(pids) < processes and proc.poll() is None and time.monotonic() < until:
            pids = rank_processes(program, proc.pid)
            time.sleep(0.01)
        return pids

    def test_menu_answer_2_writes_nothing(self):
        # The OpenMP programs show the menu only to a terminal; an MPI
        # launcher hands process 0 its own input (here a pipe).
        for program in ("ruvelvzo64", "ruvelvco64", "ruvelmpi64", "ruvelmpich64"):
            with self.subTest(program=program):
                basin, control = self.long_basin(program, program + "-answer-2")
                processes = 2 if program in MPI_PROGRAMS else 1
                cmd = launcher(program, processes) + [os.path.join(BIN, program), control]
                if program in MPI_PROGRAMS:
                    proc = subprocess.Popen(cmd, cwd=basin, env=mpi_environment(), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    answer = proc.stdin
                    console = Console(proc.stdout.fileno())
                else:
                    master, slave = pty.openpty()
                    proc = subprocess.Popen(cmd, cwd=basin, env=mpi_environment(), stdin=slave,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    os.close(slave)
                    answer = os.fdopen(master, "wb", buffering=0)
                    console = Console(proc.stdout.fileno())
                try:
                    self.assertTrue(console.wait_for("1.10.2019 24. h", proc), console.text[-3000:])
                    pids = self.rank_pids(program, processes, proc)
                    self.assertIsNone(proc.poll(), console.text[-3000:])
                    os.kill(pids[0], signal.SIGINT)
                    self.assertTrue(console.wait_for("choose one of the above options", proc),
                                    console.text[-3000:])
                    answer.write(b"2\n")
                    answer.flush()
                    proc.wait(timeout=TIMEOUT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    answer.close()
                console.thread.join(10)
                proc.stdout.close()
                self.assertEqual(proc.returncode, 98, console.text[-3000:])
                self.assertIn("program manually killed by pressing Ctrl-C and selecting 2!",
                              console.text + diagnostics_text(basin))
                tables = table_files(os.path.join(basin, OUTPUT))
                self.assertTrue(tables)
                for name, path in sorted(tables.items()):
                    self.assertEqual(table_rows(path)[1], [], name)

    def test_signal_during_the_set_up(self):
        # The OpenMP programs: standard output is a pipe that is full before
        # the program starts, so its first console line waits until the
        # test reads; the signal arrives while the set-up has begun (the
        # diagnostics file exists) and no step has run. The MPI programs:
        # the signal reaches every process as soon as it has its handler,
        # during the MPI start-up. Either way the run's first step is its
        # last: tables with one row, end state, exit status 99.
        cases = [(program, sig) for program in ("ruvelvzo64", "ruvelvco64", "ruvelmpi64", "ruvelmpich64")
                 for sig in (signal.SIGTERM, signal.SIGINT)]
        for program, sig in cases:
            with self.subTest(program=program, signal=sig.name):
                basin, control = self.long_basin(program, "%s-%s" % (program, sig.name))
                processes = 2 if program in MPI_PROGRAMS else 1
                cmd = launcher(program, processes) + [os.path.join(BIN, program), control]
                if program in MPI_PROGRAMS:
                    proc = subprocess.Popen(cmd, cwd=basin, env=mpi_environment(), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    console = Console(proc.stdout.fileno())
                    try:
                        pids = self.rank_pids(program, processes, proc)
                        self.assertEqual(len(pids), processes, console.text[-3000:])
                        for pid in pids.values():
                            self.assertTrue(self.wait_for_handler(pid, sig), console.text[-3000:])
                            os.kill(pid, sig)
                        proc.wait(timeout=TIMEOUT)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    console.thread.join(10)
                    proc.stdout.close()
                else:
                    read_end, write_end = os.pipe()
                    os.set_blocking(write_end, False)
                    try:
                        while True:
                            os.write(write_end, b"." * 4096)
                    except BlockingIOError:
                        pass
                    os.set_blocking(write_end, True)
                    proc = subprocess.Popen(cmd, cwd=basin, env=mpi_environment(), stdin=subprocess.DEVNULL,
                                            stdout=write_end, stderr=subprocess.STDOUT)
                    os.close(write_end)
                    try:
                        diag = os.path.join(basin, "Ruvel_Diag.xml")
                        until = time.monotonic() + TIMEOUT
                        while not os.path.exists(diag) and proc.poll() is None and time.monotonic() < until:
                            time.sleep(0.005)
                        os.kill(proc.pid, sig)
                        console = Console(read_end)
                        proc.wait(timeout=TIMEOUT)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    console.thread.join(10)
                    os.close(read_end)
                self.assertEqual(proc.returncode, 99, console.text[-3000:])
                tables = table_files(os.path.join(basin, OUTPUT))
                self.assertTrue(tables)
                for name, path in sorted(tables.items()):
                    header, rows = table_rows(path)
                    self.assertEqual(len(header), 3, name)
                    self.assertEqual(len(rows), 1, name)
                self.assertTrue([n for n in os.listdir(os.path.join(basin, OUTPUT))
                                 if n.startswith("storage_")], os.listdir(os.path.join(basin, OUTPUT)))

    def test_ctrl_c_after_a_completed_run_leaves_the_next_run_alone(self):
        # Standard output is a pipe of the smallest size that the test stops
        # reading right after the first run's "reached end of simulation":
        # the lines the run writes while it writes its tables and end state
        # are more than the pipe holds, so the Ctrl-C surely arrives before
        # that run is over. The second control file then runs all its steps
        # and the job ends with 0, as without the Ctrl-C.
        basin = self.example_basin("two-control-files")
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen([os.path.join(BIN, "ruvelvzo64"), "control.txt", "control_lake.txt"],
                                cwd=basin, env=mpi_environment(), stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=subprocess.STDOUT)
        os.close(write_end)
        marker = b"reached end of simulation"
        seen = b""
        try:
            # Small reads, so that little of what follows the line is taken
            # from the pipe with it.
            while marker not in seen:
                data = os.read(read_end, 64)
                self.assertTrue(data, seen[-3000:].decode(errors="replace"))
                seen += data
            os.kill(proc.pid, signal.SIGINT)
            self.assertTrue(self.wait_for_delivery(proc.pid, signal.SIGINT))
            console = Console(read_end)
            proc.wait(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        console.thread.join(10)
        os.close(read_end)
        text = seen.decode(errors="replace") + console.text
        self.assertIn("Cntr-C pressed!", text)
        self.assertEqual(proc.returncode, 0, text[-3000:])
        self.assertNotIn("the run ends after the step", text + diagnostics_text(basin))
        tables = table_files(os.path.join(basin, OUTPUT))
        self.assertTrue(tables)
        for name, path in sorted(tables.items()):
            self.assertEqual(len(table_rows(path)[1]), EXAMPLE_STEPS, name)

    def wait_for_delivery(self, pid, sig):
        """True once no thread of process pid has sig pending (its handler
        has been entered)."""
        bit = 1 << (sig - 1)
        until = time.monotonic() + TIMEOUT
        while time.monotonic() < until:
            pending = 0
            try:
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                        for line in f:
                            if line.startswith(("SigPnd:", "ShdPnd:")):
                                pending |= int(line.split()[1], 16)
            except OSError:
                return False
            if not pending & bit:
                return True
            time.sleep(0.001)
        return False

    def wait_for_handler(self, pid, sig):
        """True once process pid catches sig (its mask in /proc)."""
        until = time.monotonic() + TIMEOUT
        while time.monotonic() < until:
            try:
                with open("/proc/%d/status" % pid) as f:
                    caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
            except (OSError, StopIteration):
                return False
            if caught & (1 << (sig - 1)):
                return True
            time.sleep(0.001)
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
