// Thin process-communication layer.
//
// The model code talks to other processes only through these functions. The
// MPI programs link an implementation on MPI (comm_mpi.cpp, compiled once per
// MPI flavour); the shared-memory programs link the single-process one
// (comm_serial.cpp). No other file includes mpi.h.
#pragma once

namespace comm {

// Starts the process group (MPI_Init in the MPI programs). Idempotent.
void init(int* argc, char*** argv);
// Ends it (MPI_Finalize). Safe to call when init was never called.
void finalize();
// True when the layer is an MPI implementation.
bool is_mpi();
// Rank of this process and number of processes (0 and 1 before init).
int rank();
int size();
// Waits for every process.
void barrier();
// Ends every process with this exit code (MPI_Abort; plain exit without MPI).
[[noreturn]] void abort(int code);
// Wall-clock time in seconds.
double wtime();

}  // namespace comm
