// Helpers of the MPI checks: the scratch directory all processes work in,
// the diagnostics environment of this process, and the frame that runs a
// check's body in that directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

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

// What a check's body gets: the shared directory (also the current one),
// and a diagnostics environment whose console and error output land in
// `console`, so that a failure can show it.
struct scratch_run {
  std::string dir;
  std::ostringstream console;
  DiagStream::Environment env;
};

// Makes the shared scratch directory (prepare writes the input files on
// process 0), changes every process into it and runs body there. A code or
// an exception that leaves body fails the check with the console text; then
// the processes meet and process 0 removes the directory.
inline void run_in_scratch(const std::string& tag,
                           const std::function<void(const std::string&)>& prepare,
                           const std::function<void(scratch_run&)>& body) {
  scratch_run scratch;
  scratch.dir = shared_scratch_dir(tag, prepare);
  scratch.env = environment(scratch.console, scratch.console);
  // Carrying on after a failed change of directory keeps this process in
  // the collective calls of the others.
  if (chdir(scratch.dir.c_str()) != 0) ADD_FAILURE() << "cannot change into " << scratch.dir;
  try {
    body(scratch);
  } catch (int code) {
    ADD_FAILURE() << "thrown code " << code << "\n" << scratch.console.str();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  comm::barrier();
  if (comm::rank() == 0) {
    std::error_code ec;
    std::filesystem::remove_all(scratch.dir, ec);
  }
}

}  // namespace mpi_check
