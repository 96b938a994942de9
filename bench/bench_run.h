// The frame every module benchmark shares: the machine's load average, a
// scratch directory for the control file and the module's outputs (removed
// at the end), a diagnostics stream whose console lines are kept in memory
// and printed only when a module cannot be built, the wall clock, the sweep
// over thread counts with its rate and efficiency line, and a main that
// turns a thrown error code into exit status 1.
#pragma once

#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>

#include "framework/diag_stream.h"

namespace bench {

// The load averages over 1, 5 and 15 minutes ("/proc/loadavg"): other
// programs on a shared machine change the figures.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A scratch directory "ruvel-<tag>-bench-<pid>" under the system's temporary
// directory with a diagnostics stream in it. Members are destroyed in reverse
// order, so the stream closes its file before the directory is removed.
class scratch_run {
 public:
  explicit scratch_run(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() /
             ("ruvel-" + tag + "-bench-" + std::to_string(getpid()))),
        env_(quiet_environment(console_)),
        diag((dir_.path / "diag.xml").string(), 1, env_) {}

  const std::filesystem::path& dir() const { return dir_.path; }

  // What the modules wrote to the console so far.
  std::string console() const { return console_.str(); }

  // Prints why a module could not be built, with the console lines.
  void report_failure(const char* what, int code) const {
    std::printf("the %s could not be built (code %d)\n%s", what, code, console().c_str());
  }

 private:
  struct directory {
    explicit directory(std::filesystem::path p) : path(std::move(p)) {
      std::filesystem::create_directories(path);
    }
    ~directory() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };

  static DiagStream::Environment quiet_environment(std::ostringstream& console) {
    DiagStream::Environment env;
    env.console = &console;
    env.errors = &console;
    return env;
  }

  directory dir_;
  std::ostringstream console_;
  DiagStream::Environment env_;

 public:
  DiagStream diag;
};

// Runs step(threads) on 1, 2, 4, ... threads up to max_threads (the last
// count is max_threads itself) and prints the rate of cell_steps per call,
// per thread and the efficiency against one thread after label.
inline void thread_sweep(int max_threads, double cell_steps, const std::string& label,
                         const std::function<int()>& step_calls) {
  double single = 0;
  for (int threads = 1; threads <= max_threads; threads *= 2) {
    omp_set_num_threads(threads);
    const auto start = std::chrono::steady_clock::now();
    const int calls = step_calls();
    const double rate = calls * cell_steps / seconds_since(start);
    if (threads == 1) single = rate;
    std::printf("  %s, %d thread(s): %.3g cell-steps per second, %.3g per thread, "
                "efficiency %.0f %%\n",
                label.c_str(), threads, rate, rate / threads, 100 * rate / (threads * single));
    if (threads < max_threads && threads * 2 > max_threads) threads = max_threads / 2;
  }
}

// A hash (FNV-1a over the bytes) of rows 1..n, columns 1..m of each grid:
// two builds or thread counts that print the same hash computed the same
// values, bit for bit.
inline unsigned long long grid_hash(std::initializer_list<double**> grids, int n, int m) {
  unsigned long long h = 1469598103934665603ULL;
  for (double** g : grids) {
    for (int r = 1; r <= n; ++r) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(g[r] + 1);
      for (std::size_t i = 0; i < sizeof(double) * static_cast<std::size_t>(m); ++i) {
        h = (h ^ bytes[i]) * 1099511628211ULL;
      }
    }
  }
  return h;
}

// main of a benchmark: a thrown error code becomes exit status 1.
inline int guarded_main(int argc, char** argv, int (*run)(int, char**)) {
  try {
    return run(argc, argv);
  } catch (int code) {
    std::printf("failed with code %d\n", code);
    return 1;
  }
}

}  // namespace bench
