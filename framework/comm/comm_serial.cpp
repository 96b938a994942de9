// Single-process implementation of the communication layer.
#include "framework/comm/comm.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace comm {

void init(int*, char***) {}
void finalize() {}
bool is_mpi() { return false; }
int rank() { return 0; }
int size() { return 1; }
void barrier() {}

void abort(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

double wtime() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace comm
