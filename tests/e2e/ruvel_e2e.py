"""Helpers for the end-to-end tests: run the built programs as a user does."""
import contextlib
import datetime
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import types
import unittest

BIN = os.environ.get("RUVEL_BIN", os.path.join(os.getcwd(), "bin"))
SOURCE = os.environ.get("RUVEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLE = os.path.join(SOURCE, "examples", "basic")

# The example basin's clock: hourly station rows from 1 October 2019 1:00
# (the end of the first hour) to 3 October 2019 24:00.
EXAMPLE_FIRST_HOUR = datetime.datetime(2019, 10, 1, 1)
EXAMPLE_STEPS = 72


def step_end(step):
    """The datetime at which step (1 = the first) of the example ends."""
    return EXAMPLE_FIRST_HOUR + datetime.timedelta(hours=step - 1)


# What a run of the example in its own folder (`./ruvel-dev example`) or a
# user's experiment leaves there: the appended logs, outputs, substituted
# control files, storage content files, strip files and the speed-factor
# file, and the state folder of the README's warm start (input/second_half). A
# test's copy of the example starts without them.
RUN_LEFTOVERS = ("output", "*.log", "*.intern", "storage_*", "MPIRegions*",
                 "MpiSpeedFactor.dat", "__pycache__", "*.pyc", "second_half")

SERIAL_PROGRAMS = ["ruvelvzo64", "ruvelvco64"]
MPI_PROGRAMS = ["ruvelmpi64", "ruvelmpich64"]
ALL_PROGRAMS = MPI_PROGRAMS + SERIAL_PROGRAMS
# The MPI runs that a test compares with a one-process run: every process
# count from 1 to 4 once, each MPI program on two of them (the decomposition
# does not depend on the MPI library, and results do not depend on the order
# in which a library combines the processes' values).
MPI_RUNS = [("ruvelmpich64", 1), ("ruvelmpi64", 2), ("ruvelmpich64", 3), ("ruvelmpi64", 4)]


def launcher(program, processes):
    """The launch command of an MPI program with its own MPI flavour."""
    if program == "ruvelmpi64":
        return ["mpiexec.openmpi", "--oversubscribe", "-n", str(processes)]
    if program == "ruvelmpich64":
        return ["mpiexec.mpich", "-n", str(processes)]
    return []


# The threads of every program a test starts, directly or through a script
# (an example's generator, a coupling partner, a shell command of the
# README): two per process unless the caller set a count, and waiting threads
# sleep instead of spinning, so that tests side by side on a loaded machine
# run the threads that have work. Set here, in the test process's own
# environment, so that every child inherits them.
THREAD_DEFAULTS = {"OMP_NUM_THREADS": "2", "OMP_WAIT_POLICY": "passive"}
for _name, _value in THREAD_DEFAULTS.items():
    os.environ.setdefault(_name, _value)


def mpi_environment():
    env = dict(os.environ)
    # CI runs as root; OpenMPI refuses that unless told, and the tests may
    # start more processes than there are cores.
    env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
    env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    env["OMPI_MCA_rmaps_base_oversubscribe"] = "1"
    env["OMPI_MCA_btl_vader_single_copy_mechanism"] = "none"
    # A waiting OpenMPI process gives up its core (OpenMPI does so on its
    # own only when it sees more processes than cores).
    env.setdefault("OMPI_MCA_mpi_yield_when_idle", "1")
    for name, value in THREAD_DEFAULTS.items():
        env.setdefault(name, value)
    return env


def hour_stamp(t):
    """[year, month, day, hour] of the hour ending at t, the last hour of a
    day written as hour 24 of that day, as the example's station files do."""
    if t.hour == 0:
        t -= datetime.timedelta(days=1)
        return [t.year, t.month, t.day, 24]
    return [t.year, t.month, t.day, t.hour]


def set_model_time(text, start, end):
    """The control text with "[model_time]" from start to end, each
    (year, month, day, hour) at minute 0."""
    for prefix, (year, month, day, hour) in (("start", start), ("end", end)):
        for key, value in (("minute", 0), ("hour", hour), ("day", day), ("month", month),
                           ("year", year)):
            text, n = re.subn(r"(?m)^%s%s = .*$" % (prefix, key), "%s%s = %d" % (prefix, key, value),
                              text)
            assert n == 1, prefix + key
    return text


def routing_off(text):
    """The control text with "[routing_model]" switched off."""
    return re.sub(r"(\[routing_model\]\n)[12] ", r"\g<1>0 ", text)


@contextlib.contextmanager
def topmodel_routing_off(program, args, cwd):
    """For the TOPMODEL program on a control file of the Richards program
    (one without "[soil_model]", the TOPMODEL soil model's section), the
    control file with its routing switched off while the program runs: that
    program computes no runoff from such a file, and a routing without runoff
    ends the run with 43. The file is restored afterwards, so that other
    programs run the same basin unchanged."""
    saved = {}
    if program == "ruvelvco64":
        for arg in args:
            path = os.path.join(cwd, arg)
            if arg.startswith("-") or not os.path.isfile(path):
                continue
            with open(path) as f:
                text = f.read()
            if "[soil_model]" not in text and routing_off(text) != text:
                saved[path] = text
                with open(path, "w") as f:
                    f.write(routing_off(text))
    try:
        yield
    finally:
        for path, text in saved.items():
            with open(path, "w") as f:
                f.write(text)


def without_land_use(text):
    """The example's control text without its land-use grid, so that the
    albedo keeps the value of its standard grid instead of following the
    land-use classes from the end of the first day. The evapotranspiration,
    the interception, the snow model, the soil model and the silting-up
    model, which need the land-use grids, are switched off, and so is the
    routing, which has no runoff to route without a soil model."""
    text = re.sub(r"(\[unsatzon_model\]\n)1 ", r"\g<1>0 ", text)
    text = routing_off(text)
    text = re.sub(r"(\[snow_model\]\n)1 ", r"\g<1>0 ", text)
    text = re.sub(r"(\[SiltingUpModel\]\n)1 ", r"\g<1>0 ", text)
    text, n = re.subn(r"(\[evapotranspiration\]\n)1 ", r"\g<1>0 ", text)
    assert n == 1, "the example has no evapotranspiration switched on"
    text, n = re.subn(r"(\[interception_model\]\n)1 ", r"\g<1>0 ", text)
    assert n == 1, "the example has no interception switched on"
    text, n = re.subn(r"\[standard_grids\]\n(\d+)\n((?:.*\n)*?)landuse\.asc +landuse +1\n",
                      lambda m: "[standard_grids]\n%d\n%s" % (int(m.group(1)) - 1, m.group(2)),
                      text)
    assert n == 1, "the example lists no land-use grid"
    return text


# The soil state a warm start reads: grids and stacks written at the end of
# a run, and the tracer storage stacks.
WARM_STATE_GRIDS = ["theta.stack", "hh.stack", "hgeo.stack", "qdown.stack", "gwstand.asc",
                    "gwtheta.asc", "gwlevel.asc", "deltagw.asc", "satt.asc", "pond.asc"]
WARM_TRACER_STACKS = ["chlunsat.asc", "triunsat.asc"]
# The snow model's state grids and its tracer storages.
WARM_SNOW_GRIDS = ["snow_solid.asc", "snow_liquid.asc", "snow_total.asc", "snow_days.asc",
                   "snow_age.asc", "chlsnow_.asc", "trisnow_.asc"]
OUTPUT = os.path.join("output", "upper_valley")
# The soil state control.txt starts from (the soil's warm-start grids),
# written into input/grids/ by make_state.py (a spin-up), not by the
# generators of the other inputs.
SETTLED_STATE = WARM_STATE_GRIDS


def one_output_folder(text):
    """A control text that writes into OUTPUT. Each example control file has
    an output folder of its own; a test runs one of them in its own copy of
    the basin and reads its outputs from OUTPUT, whichever file it runs."""
    return re.sub(r"(?m)^DefaultOutputDirectory = \S+",
                  "DefaultOutputDirectory = output/upper_valley/", text)


def cold_start(text):
    """The example's control text with the soil model started cold (its
    initial water table) in place of the settled state it reads (a variant
    that starts cold already stays as it is)."""
    text, n = re.subn(r"(?m)^[03]( +# read control parameter for storage grids for  \(0 cold)",
                      r"0\1", text)
    assert n == 1
    return text


def copy_example(destination, source=EXAMPLE, ignore=RUN_LEFTOVERS):
    """A copy of the example basin (or of source) without what runs left in
    the source tree, with an empty OUTPUT folder, in which every control file
    of the basin's own folder writes into OUTPUT."""
    shutil.copytree(source, destination, ignore=shutil.ignore_patterns(*ignore))
    os.makedirs(os.path.join(destination, OUTPUT), exist_ok=True)
    for name in os.listdir(destination):
        path = os.path.join(destination, name)
        if not name.endswith(".txt") or not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            text = f.read()
        if "DefaultOutputDirectory" in text:
            with open(path, "w") as f:
                f.write(one_output_folder(text))
    return destination


def warm_start_part(text, span, read, switched_off):
    """The example's control text for one part of a split run: the sections
    named in switched_off off, the period span, the soil state and the
    tracer storage stacks written at the end of the run as binary doubles
    into the output folder, and the storage grids read (read 1) or not
    (read 0)."""
    text = set_model_time(text, *span)
    for section in switched_off:
        text, n = re.subn(r"(\[%s\]\n)1 " % section, r"\g<1>0 ", text)
        assert n == 1, section
    text, n = re.subn(r"(?m)^(\w+ .*statcode = \d+ )gridcode = 0 path = \S+",
                      r"\g<1>gridcode = 3 path = ./", text)
    assert n == 2, "tracers"
    text = re.sub(r"(?m)^WriteAsciiGrids = 1", "WriteAsciiGrids = 0", text)
    text = re.sub(r"(?m)^WriteDoubleGrids = 0", "WriteDoubleGrids = 1", text)
    for name in WARM_STATE_GRIDS:
        # The write code on the line after the grid's name: end of the run.
        text, n = re.subn(r"(?m)^(%s +# name of[^\n]*\n)\d+" % re.escape(name), r"\g<1>3", text)
        assert n == 1, name
    text, n = re.subn(r"(?m)^\d( +# read control parameter for storage grids for  \(0 cold)",
                      r"%d\1" % read, text)
    assert n == 1
    return text


def snow_warm_start_part(text, read):
    """The example's control text with the snow model's state grids written
    at the end of the run and, with read 1, read at its start."""
    for name in WARM_SNOW_GRIDS[:5]:
        text, n = re.subn(r"(?m)^(%s +# [Nn]ame of[^\n]*\n)\d+" % re.escape(name), r"\g<1>3", text)
        assert n == 1, name
    text, n = re.subn(r"(?m)^0( +# readgrid forr storage grids for)", r"%d\1" % read, text)
    assert n == 1
    return text


def copy_warm_state(a, b, snow=False):
    """The state grids and tracer stacks that run a wrote, into run b's grid
    folder (with snow also the snow model's)."""
    grids = os.path.join(b, "input", "grids")
    for name in WARM_STATE_GRIDS + WARM_TRACER_STACKS + (WARM_SNOW_GRIDS if snow else []):
        shutil.copy(os.path.join(a, OUTPUT, name), os.path.join(grids, name))
    return grids


def write_station_period(basin, first, hours, skip=None):
    """Rewrites the station files of a copy of the example basin to hours
    hourly rows, the first ending at the datetime first, repeating the values
    of the original rows in their order. skip(stamp), when given, leaves out
    the hours whose [year, month, day, hour] it is true for (the values go on
    with the next row)."""
    folder = os.path.join(basin, "input", "meteo")
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        with open(path) as f:
            lines = f.read().splitlines()
        header, values = lines[:5], [line.split()[4:] for line in lines[5:] if line.strip()]
        rows = []
        for h in range(hours):
            stamp = hour_stamp(first + datetime.timedelta(hours=h))
            if skip is None or not skip(stamp):
                rows.append(" ".join(str(v) for v in stamp) + " "
                            + " ".join(values[len(rows) % len(values)]))
        with open(path, "w") as f:
            f.write("\n".join(header + rows) + "\n")


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def __repr__(self):
        return "exit %s\n--- stdout\n%s\n--- stderr\n%s" % (self.code, self.out, self.err)


def run(program, args, cwd, processes=1, timeout=900, stdin=None, env=None):
    """Runs program in cwd; env: variables set for this run besides the
    MPI environment."""
    cmd = launcher(program, processes) + [os.path.join(BIN, program)] + list(args)
    with topmodel_routing_off(program, args, cwd):
        proc = subprocess.run(cmd, cwd=cwd, env=dict(mpi_environment(), **(env or {})),
                              capture_output=True, text=True, timeout=timeout, input=stdin,
                              errors="replace")
    return Result(proc)


def run_bounded(program, args, cwd, processes=1, timeout=300):
    """run, for a run that must not hang the test: after timeout seconds the
    launcher and every process it started are killed, and the result's code
    is None."""
    cmd = launcher(program, processes) + [os.path.join(BIN, program)] + list(args)
    with topmodel_routing_off(program, args, cwd):
        proc = subprocess.Popen(cmd, cwd=cwd, env=mpi_environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace",
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
            code = proc.returncode
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            err += "\n(killed: no end after %d s)" % timeout
            code = None
    return Result(types.SimpleNamespace(returncode=code, stdout=out, stderr=err))


def capped_address_space():
    """preexec_fn of a run whose address space is capped at 3 GiB, so that a
    count taken for an allocation fails fast instead of filling the machine."""
    import resource
    limit = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def run_capped(program, args, basin, timeout=300):
    """Runs a serial program in basin in a capped address space, with two
    threads whatever the caller set (the cap holds each thread's stack).
    Returns the exit status (a signal as its negative number), the console
    text, and the run's own peak resident size in bytes."""
    env = dict(mpi_environment(), OMP_NUM_THREADS="2")
    with tempfile.TemporaryFile("w+", errors="replace") as console:
        proc = subprocess.Popen([os.path.join(BIN, program)] + list(args), cwd=basin, env=env,
                                stdout=console, stderr=subprocess.STDOUT,
                                preexec_fn=capped_address_space)
        # wait4 gives this run's own resource use, not the largest of every
        # child the test process has waited for.
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            watchdog.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        console.seek(0)
        return proc.returncode, console.read(), usage.ru_maxrss * 1024


class Console:
    """Collects what a process writes to a file descriptor, in a thread."""

    def __init__(self, fd):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.collect, args=(fd,), daemon=True)
        self.thread.start()

    def collect(self, fd):
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.text += data.decode(errors="replace")

    def wait_for(self, text, proc, timeout=600):
        """True once text has been written; False when the process ended
        first or the time ran out."""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            with self.lock:
                if text in self.text:
                    return True
            if proc.poll() is not None:
                self.thread.join(5)
                with self.lock:
                    return text in self.text
            time.sleep(0.02)
        return False


def recording_bin(folder):
    """A folder of stand-ins for the four programs: each appends the thread
    settings it was started with to started.log in that folder and runs the
    real program of BIN. Returns (folder, log path)."""
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "started.log")
    for program in ALL_PROGRAMS:
        path = os.path.join(folder, program)
        with open(path, "w") as f:
            f.write('#!/bin/sh\n'
                    'echo "%s ${OMP_NUM_THREADS-unset} ${OMP_WAIT_POLICY-unset}" >> "%s"\n'
                    'exec "%s" "$@"\n' % (program, log, os.path.join(BIN, program)))
        os.chmod(path, 0o755)
    return folder, log


def started_programs(log):
    """(program, OMP_NUM_THREADS, OMP_WAIT_POLICY) of every start a
    recording_bin logged ("unset" for a variable not set)."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [tuple(line.split()) for line in f if line.strip()]


def add_standard_grids(text, lines):
    """The control text with lines added at the top of "[standard_grids]" and
    its count raised by their number."""
    added = lines.count("\n")
    patched, n = re.subn(r"\[standard_grids\]\n(\d+)\n",
                         lambda m: "[standard_grids]\n%d\n%s" % (int(m.group(1)) + added, lines),
                         text, count=1)
    assert n == 1, "no [standard_grids] section with a count"
    return patched


def xml_is_valid(path):
    """True when xmllint accepts the file as well-formed XML."""
    if shutil.which("xmllint") is None:
        raise unittest.SkipTest("xmllint missing")
    return subprocess.run(["xmllint", "--noout", path], capture_output=True).returncode == 0


class WorkDirTest(unittest.TestCase):
    """A test with a fresh working directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ruvel-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def example_basin(self, name, edit=None, source=EXAMPLE):
        """A copy of the example basin (or of source) under name with an
        empty output directory and without what runs in the source tree left
        there (see RUN_LEFTOVERS); edit, when given, rewrites its control
        file's text."""
        path = self.path(name)
        copy_example(path, source)
        if edit is not None:
            control = os.path.join(path, "control.txt")
            with open(control) as f:
                text = f.read()
            with open(control, "w") as f:
                f.write(one_output_folder(edit(text)))
        return path

    def run_example(self, program, edit=None):
        """Runs the example basin (edited as example_basin does) with program,
        on two processes for the MPI programs; the run must succeed. Returns
        the basin's output directory."""
        basin = self.example_basin(program, edit)
        processes = 2 if program in MPI_PROGRAMS else 1
        r = run(program, ["control.txt"], basin, processes=processes)
        self.assertEqual(r.code, 0, r)
        return os.path.join(basin, "output", "upper_valley")

    def assertValidXml(self, name):
        self.assertTrue(xml_is_valid(self.path(name)), self.read(name))


# ---------------------------------------------------------------------------
# Tables of user mistakes: each row is a copy of the example with one
# mistake, the exit status the run must end with, a text its console or
# diagnostics file must hold, and a check of what the run must leave behind.


class ExampleReferenceTest(WorkDirTest):
    """A WorkDirTest that compares its runs with uninterrupted runs of the
    example, each made once per class (example_reference)."""
    references = {}
    reference_dir = None

    @classmethod
    def setUpClass(cls):
        cls.reference_dir = tempfile.mkdtemp(prefix="ruvel-e2e-reference-")
        cls.references = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.reference_dir, ignore_errors=True)
        cls.references = {}

    def example_reference(self, program, processes, control="control.txt", edit=None):
        """Output folder of the uninterrupted example run of program with
        control (edited by edit(basin) when given; made once per class)."""
        key = (program, control)
        if key not in self.references:
            basin = os.path.join(self.reference_dir, "%s-%s" % (program, control))
            copy_example(basin)
            if edit is not None:
                edit(basin)
            os.makedirs(os.path.join(basin, OUTPUT), exist_ok=True)
            r = run(program, [control], basin, processes=processes)
            self.assertEqual(r.code, 0, r)
            self.references[key] = os.path.join(basin, OUTPUT)
        return self.references[key]


class Mistake:
    """One row of a mistake table.

    name:    what the user did (also the test's subfolder name)
    edit:    edit(basin) makes the mistake in the copy of the example basin
             (see control_edit and file_edit)
    exit:    the exit status the run must end with
    message: a text (or a tuple of texts) that the console (standard output
             and error) or the diagnostics file must hold
    kept:    optional kept(test, basin, result): checks what the run left
             behind, e.g. tables_hold_rows_through(...)
    source:  the example folder that is copied (the basic example by default)
    args:    the program's arguments (the control file by default)
    """

    def __init__(self, name, edit, exit, message, kept=None, source=EXAMPLE,
                 args=("control.txt",)):
        self.name, self.edit, self.exit, self.message = name, edit, exit, message
        self.kept, self.source, self.args = kept, source, args

    def __repr__(self):
        return self.name


def control_edit(text_edit, control="control.txt"):
    """An edit of a basin that rewrites its control file's text."""
    return file_edit(control, text_edit)


def file_edit(relative_path, text_edit):
    """An edit of a basin that rewrites one of its files' text."""
    def edit(basin):
        path = os.path.join(basin, relative_path)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text_edit(text))
    return edit


def replace_once(old, new):
    """A text edit that replaces old by new, which must occur exactly once."""
    def edit(text):
        assert text.count(old) == 1, "%r occurs %d times" % (old, text.count(old))
        return text.replace(old, new)
    return edit


def replace_pattern(pattern, replacement):
    """A text edit that replaces the first match of the multi-line regular
    expression pattern, which must match."""
    def edit(text):
        text, n = re.subn(pattern, replacement, text, count=1, flags=re.M)
        assert n == 1, pattern
        return text
    return edit


def diagnostics_text(basin):
    """The diagnostics files in basin (Ruvel_Diag.xml, in MPI runs
    Ruvel_Diag_0.xml), unescaped (a line break of a message stands there as
    ";")."""
    text = ""
    for name in ("Ruvel_Diag.xml", "Ruvel_Diag_0.xml"):
        path = os.path.join(basin, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                text += f.read()
    for entity, char in (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'"),
                         ("&amp;", "&")):
        text = text.replace(entity, char)
    return text


def before_warning_count(out):
    """The console text without its last line, the count of warnings
    ("N warnings, see <diagnostics file>", or "N warnings, on the console
    only: ..." where the diagnostics level keeps them out of the file), and
    the blanks before it."""
    text = out.rstrip()
    match = re.search(r"\n(\(mpi-rank +\d+\) )?\d+ warnings?, (see|on the console only: .*) \S+$",
                      text)
    assert match, "the console does not end with the count of warnings: %r" % text[-300:]
    return text[:match.start()].rstrip()


# The WARNINGs the READMEs name for the shipped control files of the
# examples: (example folder under examples/, control file) -> the texts the
# WARNING lines begin with, one per WARNING. A control file not listed runs
# without any warning (a user's first runs should not warn about the data
# they were given).
README_WARNINGS = {}


def console_warnings(out):
    """The count of warnings the console ends with and the WARNING lines it
    printed (without an MPI rank prefix)."""
    text = out.rstrip()
    match = re.search(r"\n(\(mpi-rank +\d+\) )?(\d+) warnings?, (see|on the console only: .*) \S+$",
                      text)
    assert match, "the console does not end with the count of warnings: %r" % text[-300:]
    lines = [re.sub(r"^\(mpi-rank +\d+\) ", "", line) for line in text.splitlines()]
    return int(match.group(2)), [line for line in lines if line.startswith("WARNING")]


def check_readme_warnings(test, example, controls, out):
    """The console text out of a run of the control files controls (a list)
    of examples/<example> ends with the count of the warnings its README
    names for them, and prints each of them; every named warning is in the
    README."""
    expected = [w for control in controls for w in README_WARNINGS.get((example, control), [])]
    readme = os.path.join(SOURCE, "examples", example, "README.md")
    if not os.path.exists(readme):
        readme = os.path.join(SOURCE, "README.md")
    with open(readme) as f:
        named = " ".join(f.read().split())
    count, lines = console_warnings(out)
    test.assertEqual(count, len(expected), "%s %s: %s" % (example, controls, lines[:5]))
    for text in expected:
        test.assertIn(" ".join(text.split()), named, "a warning its README does not name")
        test.assertTrue(any(line.startswith(text) for line in lines), (text, lines[:5]))


def check_mistake(test, program, case, processes=None):
    """Runs case (a Mistake) with program in a fresh copy of its example (two
    processes for the MPI programs unless processes is given) and checks the
    exit status, the message and what is kept. Returns (basin, result)."""
    basin = test.example_basin("%s-%s" % (program, re.sub(r"\W+", "_", case.name)),
                               source=case.source)
    case.edit(basin)
    if processes is None:
        processes = 2 if program in MPI_PROGRAMS else 1
    result = run(program, list(case.args), basin, processes=processes)
    test.assertEqual(result.code, case.exit, "%s: %r" % (case.name, result))
    texts = result.out + result.err + diagnostics_text(basin)
    for message in (case.message,) if isinstance(case.message, str) else case.message:
        test.assertIn(message, texts, "%s: %r" % (case.name, result))
    if case.kept is not None:
        case.kept(test, basin, result)
    return basin, result


def table_files(output):
    """The statistics and discharge tables (*.stat) under the folder output,
    by path relative to it."""
    found = {}
    for folder, _, names in os.walk(output):
        for name in names:
            if name.endswith(".stat"):
                path = os.path.join(folder, name)
                found[os.path.relpath(path, output)] = path
    return found


def table_rows(path):
    """(the three header lines, the data rows) of a table; the data rows are
    the lines after the header that begin with a date (the block of
    efficiency criteria that ends a discharge table is not a row)."""
    with open(path) as f:
        lines = f.read().splitlines()
    rows = []
    for line in lines[3:]:
        fields = line.split("\t")
        if len(fields) < 4 or not all(re.fullmatch(r" *-?\d+", x) for x in fields[:4]):
            break
        rows.append(line)
    return lines[:3], rows


def row_hour(row):
    """The datetime at which a table row's step ends (hour 24 = next day 0:00)."""
    year, month, day, hour = (int(x) for x in row.split("\t")[:4])
    return datetime.datetime(year, month, day) + datetime.timedelta(hours=hour)


def tables_hold_rows_through(reference_output, last):
    """A kept-check: every table of the run's output folder (output/upper_valley
    of the basin) holds the header and exactly the rows of the same table of
    the uninterrupted run in reference_output (a function of the test giving
    that folder, or the folder) whose steps end at or before the datetime
    last, byte for byte; no table is missing."""
    def kept(test, basin, result):
        reference = reference_output(test) if callable(reference_output) else reference_output
        output = os.path.join(basin, OUTPUT)
        got, want = table_files(output), table_files(reference)
        test.assertEqual(sorted(got), sorted(want))
        for name, path in sorted(want.items()):
            header, rows = table_rows(path)
            expected = header + [r for r in rows if row_hour(r) <= last]
            with open(got[name]) as f:
                test.assertEqual(f.read().splitlines(), expected, name)
    return kept


def main():
    unittest.main(verbosity=2)
