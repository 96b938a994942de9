// MPI implementation of the communication layer (C interface of MPI).
#include "framework/comm/comm.h"

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace comm {

namespace {
bool started_here = false;

bool running() {
  int initialized = 0;
  int finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized && !finalized;
}
}  // namespace

void init(int* argc, char*** argv) {
  if (running()) return;
  MPI_Init(argc, argv);
  started_here = true;
}

void finalize() {
  if (started_here && running()) MPI_Finalize();
  started_here = false;
}

bool is_mpi() { return true; }

int rank() {
  if (!running()) return 0;
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int size() {
  if (!running()) return 1;
  int s = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

void barrier() {
  if (running()) MPI_Barrier(MPI_COMM_WORLD);
}

void abort(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (running()) {
    // The launcher forwards the processes' output through pipes; give it a
    // moment to pass on what was written before it tears the job down.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MPI_Abort(MPI_COMM_WORLD, code);
  }
  std::_Exit(code);
}

double wtime() {
  if (running()) return MPI_Wtime();
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace comm
