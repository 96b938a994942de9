// Scratch directory of an MPI check: made on process 0, which writes the
// check's input files there first, then named to every process. All
// processes have the name when it returns.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "framework/comm/comm.h"

namespace mpi_check {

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

}  // namespace mpi_check
