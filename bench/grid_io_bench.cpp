// Speed of grid files: writes and reads a 4000 x 4000 grid as ASCII, binary
// double and binary float files and prints MB/s (file bytes per second) for
// each. Files go to a temporary directory (or the directory given as the
// first argument) and are removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "framework/modelobject.h"

namespace {

// Times one generated 4000 x 4000 grid on its way out to disk and back in, once per file format.
// main builds a run context by hand and gives it to a bench_object, which writes and reads through
// its base modelobject. The grid is filled once, so all formats store the same values. Each pass
// then writes a file, takes its size, reads it back and deletes it.
class bench_object : public modelobject {
 public:
  explicit bench_object(const ModuleContext& c) : modelobject(c) { adopt_run_settings(c); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kSize = 4000;
  namespace fs = std::filesystem;
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ruvel_grid_io_bench";
  fs::create_directories(dir);
  const std::string prefix = dir.string() + "/";

  // Console output of the DiagStream collects here and is printed only by the catch block. The
  // buffer stands outside the try because the handler still needs its text.
  std::ostringstream console;
  DiagStream::Environment env;
  env.console = &console;
  env.errors = &console;
  try {
    DiagStream diag(prefix + "bench_diag.xml", 0, env);
    grid_pool_table pool;
    ModuleContext c;
    c.log = &diag;
    c.grid_pool = pool.entries();
    c.ncols = kSize;
    c.nrows = kSize;
    c.xllcorner = 3500000;
    c.yllcorner = 5200000;
    c.cellsize = 25;
    c.nodata = -9999;
    c.first_row = 1;
    c.last_row = kSize;
    c.initial_state_directory = prefix;
    c.default_output_directory = prefix;
    bench_object object(c);
    object.set_module_name("grid_io_bench");

    Matrix grid = object.matrix(1, kSize, 1, kSize, kSize);
    // Xorshift generator with a fixed seed, so each run writes the same grid. The seed must not be
    // zero, or the state would stay zero. A state ending in 250500 gives 250.5 - 100 = 150.5;
    // values run from -100 to 899.999, clear of the nodata value.
    std::uint64_t state = 88172645463325252ull;
    for (int r = 1; r <= kSize; ++r) {
      for (int col = 1; col <= kSize; ++col) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Values of the kind grids hold: a few hundred with fractions.
        grid[r][col] = static_cast<double>(state % 1000000) / 1000.0 - 100.0;
      }
    }

    struct Format {
      const char* label;
      const char* file;
      bool ascii, doubles;
    };
    std::printf("grid %d x %d\n", kSize, kSize);
    for (const Format f : {Format{"ascii", "bench.asc", true, false},
                           Format{"binary double", "bench.dbl", false, true},
                           Format{"binary float", "bench.flt", false, false}}) {
      auto start = std::chrono::steady_clock::now();
      object.write_grid_partial(f.file, grid.rows(), f.ascii, f.doubles, false);
      const double write_s = seconds_since(start);
      const double mb = static_cast<double>(fs::file_size(prefix + f.file)) / 1e6;

      // Starts empty for each format, so any allocation read_grid makes for it counts as read
      // time.
      Matrix back;
      start = std::chrono::steady_clock::now();
      object.read_grid(f.file, back, {.local = true});
      const double read_s = seconds_since(start);
      std::printf("%-14s %8.1f MB  write %8.1f MB/s  read %8.1f MB/s\n", f.label, mb,
                  mb / write_s, mb / read_s);
      fs::remove(prefix + f.file);
    }
  } catch (int code) {
    std::cerr << console.str() << "failed with code " << code << "\n";
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
