// Helpers of the MPI checks: the scratch directory all processes work in,
// and the diagnostics environment of this process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <functional>
#include <stdexcept>
#include <string>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"

namespace mpi_check {

// Made on process 0, which writes the check's input files there first
// (prepare), then named to every process; all have the name on return.
inline std::string shared_scratch_dir(
    const std::string& tag, const std::function<void(const std::string&)>& prepare = {}) {
  std::string dir;
  if (comm::rank() == 0) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("ruvel-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
    dir = pattern;
    if (prepare) prepare(dir);
  }
  comm::broadcast(dir, 0);
  comm::barrier();
  return dir;
}

// This process's diagnostics environment, its console and error output
// kept in the given streams.
inline DiagStream::Environment environment(std::ostream& console, std::ostream& errors) {
  DiagStream::Environment env;
  env.rank = comm::rank();
  env.size = comm::size();
  env.mpi = true;
  env.console = &console;
  env.errors = &errors;
  return env;
}

}  // namespace mpi_check
