#!/usr/bin/env python3
"""The include-order check on a small source tree with one file per case."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_layers.py")
sys.path.insert(0, os.path.dirname(TOOL))
import check_layers  # noqa: E402

# Every fixture file starts with these lines; its include follows on line 3.
PREAMBLE = "// fixture\n#include <vector>\n"

# (file, include line, expected finding or None)
CASES = [
    ("framework/grid_pool.cpp", '#include "services/zone_table.h"',
     "framework/grid_pool.cpp:3: framework may not include services/zone_table.h"),
    ("services/zone_table.cpp", '#include "framework/grid.h"', None),
    ("framework/strip_sums.cpp", '#include "../services/zone_table.h"',
     "framework/strip_sums.cpp:3: framework may not include services/zone_table.h"),
    ("evaporation/canopy.cpp", '#include "snow/snowpack.h"', None),
    ("snow/melt.cpp", '#include "evaporation/canopy.h"',
     "snow/melt.cpp:3: snow may not include evaporation/canopy.h"),
    ("bench/fixture_bench.cpp", '#include "support/basin_fixture.h"', None),
    ("bench/strip_bench.cpp", '#include "tests/support/basin_fixture.h"', None),
    ("control/driver.cpp", '#include "support/basin_fixture.h"',
     "control/driver.cpp:3: control may not include support/basin_fixture.h"),
    ("bench/run_bench.cpp", '#include "programs/program_main.h"',
     "bench/run_bench.cpp:3: bench may not include programs/program_main.h"),
    # A top-level folder the table does not know.
    ("hydrology/new_model.cpp", '#include "framework/grid.h"',
     "hydrology/: folder with C++ sources is not in the layer table"),
    # A build folder, told apart by its CMakeCache.txt and not by its name.
    ("obj/CMakeFiles/CompilerIdCXX/compiler_id.cpp", '#include "control/driver.h"', None),
]


def write_tree(root, cases):
    for path, include, _ in cases:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(PREAMBLE + include + "\n")
    os.makedirs(os.path.join(root, "obj"), exist_ok=True)
    open(os.path.join(root, "obj", "CMakeCache.txt"), "w").close()


def run_tool(root):
    return subprocess.run([sys.executable, TOOL, root], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def tree(self, name, cases):
        root = os.path.join(self.tmp.name, name)
        os.makedirs(root)
        write_tree(root, cases)
        return root

    def test_findings_per_file(self):
        findings = check_layers.check(self.tree("all", CASES))
        for path, include, expected in CASES:
            with self.subTest(path=path, include=include):
                folder = path.split("/", 1)[0]
                about_file = [f for f in findings if f.startswith((path + ":", folder + "/:"))]
                self.assertEqual(about_file, [expected] if expected else [])
        self.assertEqual(sorted(findings), sorted(e for _, _, e in CASES if e))

    def test_exit_status_and_output(self):
        clean = self.tree("clean", [case for case in CASES if case[2] is None])
        result = run_tool(clean)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

        result = run_tool(self.tree("all", CASES))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(result.stdout.splitlines()), sorted(e for _, _, e in CASES if e))

        result = run_tool(os.path.join(self.tmp.name, "missing"))
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertIn("missing", result.stderr)


if __name__ == "__main__":
    unittest.main()
