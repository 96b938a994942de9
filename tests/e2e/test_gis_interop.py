"""Exchange of ASCII grids with GIS tools (GDAL's command-line programs).

One run of the example basin serves every test: GDAL must open the grids
Ruvel writes with the right georeference and values, Ruvel must read the
ASCII grids GDAL writes, and the slope and aspect grids of the set-up must
match those of gdaldem computed with the same finite differences.
"""
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from ruvel_e2e import copy_example, RUN_LEFTOVERS, SOURCE, add_standard_grids, main, run

EXAMPLE = os.path.join(SOURCE, "examples", "basic")
NODATA = -9999.0
GDAL_TOOLS = ("gdalinfo", "gdal_translate", "gdaldem")


def read_ascii_grid(path):
    """Header (lower-case keys -> numbers) and the cell texts row by row."""
    with open(path) as f:
        lines = f.read().splitlines()
    header = {}
    for line in lines[:6]:
        key, value = line.split()
        header[key.lower()] = float(value)
    ncols, nrows = int(header["ncols"]), int(header["nrows"])
    cells = " ".join(lines[6:]).split()
    if len(cells) != ncols * nrows:
        raise AssertionError("%s: %d cells, expected %d" % (path, len(cells), ncols * nrows))
    return header, [cells[r * ncols:(r + 1) * ncols] for r in range(nrows)]


def numbers(rows):
    return [[float(v) for v in row] for row in rows]


def gdal_all(*commands):
    """Runs GDAL commands side by side (each one spends most of its time
    loading the library) and returns their outputs in order."""
    procs = [subprocess.Popen(list(c), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for c in commands]
    outputs = []
    for command, proc in zip(commands, procs):
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s" % (" ".join(command), proc.returncode, err))
        outputs.append(out)
    return outputs


def printed_tolerance(value):
    """Half a unit in the 6th significant digit (Ruvel writes "%lg") plus the
    rounding of GDAL's 32-bit floats."""
    if value == 0:
        return 1e-9
    return 0.5 * 10 ** (math.floor(math.log10(abs(value))) - 5) + 1e-7 * abs(value)


class GisInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in GDAL_TOOLS if shutil.which(t) is None]
        if missing:
            raise RuntimeError("GDAL tools missing (%s): ./ruvel-dev deps installs gdal-bin" % ", ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="ruvel-gis-")
        cls.basin = os.path.join(cls.dir, "basic")
        copy_example(cls.basin)
        cls.out = os.path.join(cls.basin, "output", "upper_valley")
        os.makedirs(cls.out, exist_ok=True)
        grids = os.path.join(cls.basin, "input", "grids")
        cls.dem_header, dem = read_ascii_grid(os.path.join(grids, "dem.asc"))
        cls.dem = numbers(dem)
        _, zone = read_ascii_grid(os.path.join(grids, "subbasins.asc"))
        cls.basin_cells = {(r, c) for r, row in enumerate(numbers(zone))
                           for c, v in enumerate(row) if v != NODATA}

        # Grids written by GDAL for Ruvel to read, each from another source:
        # an xyz table of cell centres made here (values of many magnitudes
        # and both signs, holes inside the basin, nodata outside it), and the
        # example's elevation model through a GeoTIFF.
        h = cls.dem_header
        xyz = os.path.join(cls.dir, "made.xyz")
        with open(xyz, "w") as f:
            for r in range(int(h["nrows"])):
                for c in range(int(h["ncols"])):
                    x = h["xllcorner"] + (c + 0.5) * h["cellsize"]
                    y = h["yllcorner"] + (h["nrows"] - r - 0.5) * h["cellsize"]
                    if (r, c) not in cls.basin_cells or (r * 7 + c) % 11 == 0:
                        v = NODATA
                    else:
                        v = round((-1) ** (r + c) * 1.2345678 * 10 ** ((r + 2 * c) % 10 - 3), 4)
                    f.write("%r %r %r\n" % (x, y, v))
        dem = os.path.join(grids, "dem.asc")
        tif = os.path.join(cls.dir, "dem.tif")
        gdal_all(["gdal_translate", "-q", "-of", "AAIGrid", "-a_nodata", "-9999", xyz,
                  os.path.join(grids, "gdal_xyz.asc")],
                 ["gdal_translate", "-q", "-of", "GTiff", dem, tif],
                 *(["gdaldem", what, "-q", "-alg", "ZevenbergenThorne", "-of", "AAIGrid", dem,
                    os.path.join(cls.dir, "gdaldem_%s.asc" % what)] for what in ("slope", "aspect")))
        gdal_all(["gdal_translate", "-q", "-of", "AAIGrid", tif, os.path.join(grids, "gdal_dem.asc")])
        cls.gdal_inputs = {"gdal_xyz.asc": "xyz_back.asc", "gdal_dem.asc": "dem_back.asc"}

        control = os.path.join(cls.basin, "control.txt")
        with open(control) as f:
            text = f.read()
        extra = "".join("%s  %s  fillcode = 0  writecode = 8  outname = %s\n" % (name, name[:-4], back)
                        for name, back in cls.gdal_inputs.items())
        patched = add_standard_grids(text, extra)
        with open(control, "w") as f:
            f.write(patched)
        cls.run_result = run("ruvelvzo64", ["control.txt"], cls.basin)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.run_result.code, 0, self.run_result)

    def test_grids_written_by_ruvel_open_in_gdal_with_their_georeference(self):
        h = self.dem_header
        top = h["yllcorner"] + h["nrows"] * h["cellsize"]
        # Grids of the write-code-8 path, of every step (".filled") and the
        # ".intern." grids of the set-up.
        names = ("albedo.asc", "albedo.asc.filled", "dem.intern.sl", "subbasins.intern.rca")
        infos = gdal_all(*(["gdalinfo", "-json", os.path.join(self.out, name)] for name in names))
        for name, text in zip(names, infos):
            with self.subTest(grid=name):
                info = json.loads(text)
                self.assertEqual(info["driverShortName"], "AAIGrid")
                self.assertEqual(info["size"], [int(h["ncols"]), int(h["nrows"])])
                self.assertEqual(info["geoTransform"], [h["xllcorner"], h["cellsize"], 0.0, top, 0.0, -h["cellsize"]])
                self.assertEqual(info["cornerCoordinates"]["lowerLeft"], [h["xllcorner"], h["yllcorner"]])
                self.assertEqual(len(info["bands"]), 1)
                self.assertEqual(info["bands"][0]["noDataValue"], NODATA)

    def test_gdal_places_the_coordinate_grids_on_their_own_cells(self):
        # GDAL's xyz dump gives each cell's centre from the header alone; the
        # coordinate grids hold each cell's lower-left corner. A flipped or
        # shifted reading, or a wrong coordinate, shows as a mismatch.
        half = self.dem_header["cellsize"] / 2
        names = ("subbasins.intern.cx", "subbasins.intern.cy")
        dumps = gdal_all(*(["gdal_translate", "-q", "-of", "XYZ", os.path.join(self.out, name), "/vsistdout/"]
                           for name in names))
        for name, axis, dump in zip(names, (0, 1), dumps):
            with self.subTest(grid=name):
                valid = 0
                for line in dump.splitlines():
                    x, y, v = (float(t) for t in line.split())
                    if v == NODATA:
                        continue
                    valid += 1
                    expected = (x, y)[axis] - half
                    self.assertAlmostEqual(v, expected, delta=printed_tolerance(expected), msg=line)
                self.assertEqual(valid, len(self.basin_cells))

    def test_grids_written_by_gdal_are_read_by_ruvel_cell_by_cell(self):
        # Ruvel writes every grid it read back with "%lg": each cell must be
        # exactly the 6-digit print of the value in GDAL's file, and the
        # nodata cells must be the same.
        grids = os.path.join(self.basin, "input", "grids")
        for source, back in self.gdal_inputs.items():
            given_header, given = read_ascii_grid(os.path.join(grids, source))
            for written in (back, back + ".filled"):
                with self.subTest(source=source, written=written):
                    header, cells = read_ascii_grid(os.path.join(self.out, written))
                    self.assertEqual(header, given_header)
                    values = 0
                    for r, (row_given, row_back) in enumerate(zip(given, cells)):
                        for c, (g, b) in enumerate(zip(row_given, row_back)):
                            if float(g) == NODATA:
                                self.assertEqual(float(b), NODATA, (r, c, g, b))
                            else:
                                self.assertEqual(b, "%g" % float(g), (r, c, g, b))
                                values += 1
                    self.assertGreater(values, 500)

    def test_slope_and_aspect_match_gdaldem_zevenbergen_thorne(self):
        # Both use the central differences of the four direct neighbours
        # (Zevenbergen-Thorne), so interior cells (all 8 neighbours valid)
        # agree to round-off. Units and conventions are the same on both
        # sides and need no conversion: slope in degrees (0 = flat), aspect
        # as the downslope direction in degrees clockwise from north (0 north,
        # 90 east, 180 south, 270 west). gdaldem leaves flat cells without
        # aspect (nodata) where the set-up writes 0; those are compared by
        # slope only.
        #
        # Round-off: gdaldem reads the elevations as 32-bit floats (1603.9
        # becomes 1603.9000244), Ruvel as doubles. The tolerance carries that
        # rounding (at most |E| * 2^-24 per elevation) through the gradient:
        # |d grad| <= sqrt(2) * eps / cs, d slope = |d grad| / (1 + grad^2),
        # d aspect = |d grad| / |grad| (radians); on top come the 6 printed
        # digits of Ruvel's grids and GDAL's 32-bit arithmetic.
        reference = {what: numbers(read_ascii_grid(os.path.join(self.dir, "gdaldem_%s.asc" % what))[1])
                     for what in ("slope", "aspect")}
        slope = numbers(read_ascii_grid(os.path.join(self.out, "dem.intern.sl"))[1])
        aspect = numbers(read_ascii_grid(os.path.join(self.out, "dem.intern.ex"))[1])
        E = self.dem
        cs = self.dem_header["cellsize"]

        nrows, ncols = len(E), len(E[0])
        interior = [(r, c) for r in range(1, nrows - 1) for c in range(1, ncols - 1)
                    if all(E[r + i][c + j] != NODATA for i in (-1, 0, 1) for j in (-1, 0, 1))]
        self.assertGreater(len(interior), 500)
        quadrants = set()
        for r, c in interior:
            where = (r, c, slope[r][c], aspect[r][c], reference["slope"][r][c], reference["aspect"][r][c])
            neighbours = (E[r][c - 1], E[r][c + 1], E[r - 1][c], E[r + 1][c])
            d_grad = math.sqrt(2) * max(abs(v) for v in neighbours) * 2.0 ** -24 / cs
            grad = math.hypot((E[r][c + 1] - E[r][c - 1]) / (2 * cs), (E[r - 1][c] - E[r + 1][c]) / (2 * cs))

            ref_slope, ref_aspect = reference["slope"][r][c], reference["aspect"][r][c]
            self.assertNotEqual(ref_slope, NODATA, where)
            tolerance = math.degrees(d_grad / (1 + grad * grad)) + printed_tolerance(ref_slope)
            self.assertAlmostEqual(slope[r][c], ref_slope, delta=tolerance, msg=where)
            if ref_aspect == NODATA:
                self.assertEqual(slope[r][c], 0.0, where)
                continue
            # Directions compare on the circle: 359.9999 and 0.0001 are close.
            difference = (aspect[r][c] - ref_aspect + 180.0) % 360.0 - 180.0
            tolerance = math.degrees(d_grad / grad) + printed_tolerance(max(ref_aspect, 1.0)) + 1e-7 * 360
            self.assertLessEqual(abs(difference), tolerance, where)
            quadrants.add(int(ref_aspect // 90) % 4)
        # The valley has slopes facing every way, so every branch of the
        # aspect formula is compared.
        self.assertEqual(quadrants, {0, 1, 2, 3})


if __name__ == "__main__":
    main()
