// The frame of the benchmarks that run over several processes: the MPI
// start and end around the benchmark, a scratch directory that process 0
// makes (with the speed-factor file of the decomposition) and removes, and
// which every process works in, and the time per call of the slowest
// process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"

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

// Runs body(diag) with this process's diagnostics stream in dir, its console
// output held back; a run that ends with a code prints the code and that
// output. 0 when body returns, 1 after a code.
template <class Body>
int with_quiet_diagnostics(const std::string& dir, Body body) {
  DiagStream::Environment env;
  env.rank = comm::rank();
  env.size = comm::size();
  env.mpi = true;
  std::ostringstream quiet;
  env.console = &quiet;
  try {
    DiagStream diag(dir + "/diag_" + std::to_string(comm::rank()) + ".xml", 1, env);
    body(diag);
  } catch (int code) {
    std::fprintf(stderr, "process %d: code %d\n%s", comm::rank(), code, quiet.str().c_str());
    return 1;
  }
  return 0;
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
