// Which of the four programs this process is.
//
// The model code is compiled once; the few places where the programs differ
// (MPI or not, Richards or TOPMODEL soil model) ask this record, which the
// program's entry fills before anything else runs.
#pragma once

#include <string>

struct BuildVariant {
  bool mpi = false;        // MPI program: rank tags, per-process file names
  bool topmodel = false;   // TOPMODEL soil model in place of the Richards model
  std::string program = "ruvelvzo64";
};

// The process-wide record; tests may change it for the duration of a test.
BuildVariant& build_variant();
