// The frame of the benchmarks that run over several processes: the MPI
// start and end around the benchmark, a scratch directory that process 0
// makes (with the speed-factor file of the decomposition) and removes, and
// which every process works in, and the time per call of the slowest
// process.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "framework/build_variant.h"
#include "framework/comm/comm.h"

namespace bench {

// The directory "<name>" under the system's temporary directory, shared by
// all processes. Made and entered at construction; removed by process 0
// after every process has finished with it.
class mpi_scratch_dir {
 public:
  explicit mpi_scratch_dir(const std::string& name)
      : path((std::filesystem::temp_directory_path() / name).string()) {
    if (comm::rank() == 0) {
      std::filesystem::create_directories(path);
      std::ofstream(path + "/MpiSpeedFactor.dat") << "1\n";
    }
    comm::barrier();
    if (chdir(path.c_str()) != 0) comm::abort(1);
  }
  ~mpi_scratch_dir() {
    comm::barrier();
    if (comm::rank() == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
  mpi_scratch_dir(const mpi_scratch_dir&) = delete;
  mpi_scratch_dir& operator=(const mpi_scratch_dir&) = delete;

  const std::string path;
};

// Seconds per call of f, the slowest process's time.
template <typename F>
double per_call(int repetitions, F f) {
  comm::barrier();
  const double start = comm::wtime();
  for (int i = 0; i < repetitions; ++i) f();
  const double local = (comm::wtime() - start) / repetitions;
  return comm::allreduce_max(local);
}

// main of an MPI benchmark: run(argc, argv) between the start and the end
// of MPI, with the MPI variant of the build switched on.
inline int mpi_main(int argc, char** argv, int (*run)(int, char**)) {
  comm::init(&argc, &argv);
  build_variant().mpi = true;
  const int status = run(argc, argv);
  comm::finalize();
  return status;
}

}  // namespace bench
