"""A lock that a killed OpenMPI job left behind.

OpenMPI's shared-file-pointer component "sm" keeps a named semaphore in
shared memory for every file base name that MPI-IO opens
(/dev/shm/sem.OMPIO_<name>). A job killed while it holds one (a scheduler's
time limit, the out-of-memory killer) leaves it taken, and a later job that
opened a file of that name would wait in MPI_File_open for ever. The
README's first warm-start part on two OpenMPI processes writes its state
stacks through MPI-IO at its end; here one of them (the hgeo stack) has a
name of its own, so that no other job on the machine meets the semaphore
this test leaves taken for it. The run ends 0 within a few times its usual
time, with the outputs of the same run without that semaphore.
"""
import ctypes
import os
import time
import uuid

from ruvel_e2e import WorkDirTest, main, run, run_bounded

PROGRAM, PROCESSES = "ruvelmpi64", 2
CONTROL = os.path.join("warm_start", "first_half.txt")
STACK_LINE = "hgeo.stack  # name of the hgeo-stacks in"
O_CREAT = 0o100


def taken_semaphore(name):
    """Makes the named POSIX semaphore with the value 0, as a job killed
    while holding it leaves it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    semaphore = libc.sem_open(name.encode(), O_CREAT, 0o644, 0)
    if semaphore is None or semaphore == ctypes.c_void_p(-1).value:
        raise OSError(ctypes.get_errno(), "sem_open " + name)
    libc.sem_close(ctypes.c_void_p(semaphore))


def remove_semaphore(name):
    libc = ctypes.CDLL(None)
    libc.sem_unlink(name.encode())


def folder_bytes(folder):
    """The files of folder but the decomposition, which follows the
    processes' timing."""
    out = {}
    for name in sorted(os.listdir(folder)):
        if name.startswith("MPIRegions"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


class LeftLock(WorkDirTest):
    def basin(self, name, stack):
        """The example basin with the first part's hgeo stack under the name
        stack, read from the input grids and written at the end."""
        basin = self.example_basin(name)
        os.makedirs(os.path.join(basin, "output", "first_half"))
        grids = os.path.join(basin, "input", "grids")
        os.rename(os.path.join(grids, "hgeo.stack"), os.path.join(grids, stack))
        control = os.path.join(basin, CONTROL)
        with open(control) as f:
            text = f.read()
        self.assertEqual(text.count(STACK_LINE), 1)
        with open(control, "w") as f:
            f.write(text.replace(STACK_LINE, stack + "  # name of the hgeo-stacks in"))
        return basin

    def test_a_semaphore_left_taken_does_not_hold_the_run(self):
        stack = "hgeo_%d_%s.stack" % (os.getpid(), uuid.uuid4().hex[:12])
        semaphore = "/OMPIO_" + stack

        free = self.basin("free", stack)
        started = time.monotonic()
        clean = run(PROGRAM, [CONTROL], free, processes=PROCESSES, timeout=600)
        usual = time.monotonic() - started
        self.assertEqual(clean.code, 0, clean)
        written = folder_bytes(os.path.join(free, "output", "first_half"))
        self.assertIn(stack, written)

        locked = self.basin("locked", stack)
        self.addCleanup(remove_semaphore, semaphore)
        taken_semaphore(semaphore)
        self.assertTrue(os.path.exists("/dev/shm/sem" + semaphore.replace("/", ".")))
        bounded = run_bounded(PROGRAM, [CONTROL], locked, processes=PROCESSES,
                              timeout=max(30.0, 5 * usual))
        self.assertEqual(bounded.code, 0, bounded)
        now = folder_bytes(os.path.join(locked, "output", "first_half"))
        self.assertEqual(sorted(now), sorted(written))
        self.assertEqual([n for n in written if now[n] != written[n]], [])


if __name__ == "__main__":
    main()
