// Thin process-communication layer.
//
// The model code talks to other processes only through these functions. The
// MPI programs link an implementation on MPI (comm_mpi.cpp, compiled once per
// MPI flavour); the shared-memory programs link the single-process one
// (comm_serial.cpp). No other file includes mpi.h.
//
// Every collective function must be called by all processes at the same
// point with matching arguments, and a receive's count is the count sent.
// All values travel on the world communicator. A wait that another
// process's failure ends never leaves a request on the caller's buffers
// after the call has thrown: a message travels from and into them in place,
// a receive being cancelled and a send completed first (a process that ends
// takes in the messages sent to it); a large collective operation is handed
// to MPI in place only after a barrier, when every process has come to it,
// and so always completes; a small one, and a request set's large receive,
// travel from and into memory of the layer's own (copied in and out), which
// such a wait leaves to its pending requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace comm {

// Starts the process group (MPI_Init in the MPI programs). Idempotent.
// Under OpenMPI without OMPI_MCA_sharedfp in the environment it sets that
// variable to "^sm": the shared-file-pointer component whose semaphores a
// killed job leaves taken is never used (the program needs no shared file
// pointer); a value the user set is kept.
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
// The exit status of a process that ends with a fatal code: the code when it
// lies in 0..255, else 255. A shell sees only the low 8 bits of a status, so
// larger codes would read as other codes, as a signal's death (137, 136) or,
// for multiples of 256, as success; the diagnostics keep the full code.
constexpr int exit_status(int code) { return code >= 0 && code <= 255 ? code : 255; }
// Ends every process with the exit status of this code (MPI_Abort; plain
// exit without MPI). With MPI, the failing process first tells the others
// (a notice on a communicator of its own, with what it had posted): a
// process that waits in an operation the failing process never joins then
// stops waiting and throws the code as an int, so that it can keep what it
// computed and join the end, instead of waiting for the failing process
// until the run is torn down; an operation the failing process did join
// still completes (framework/comm/failure_notice.h). The job ends once every
// process has come to its own end (process 0 after writing its tables),
// however long that takes while they work; only when no process has shown a
// sign of work (still_working) for 5 minutes does the failing process end
// it without them, so that a process stuck outside every wait of this layer
// does not hold the job for ever. While it waits for the others to end too,
// the process takes in and drops every message sent to it that no receive
// waits for.
[[noreturn]] void abort(int code);
// A sign of work for the processes that wait in abort for this one: every
// operation with the others shows one, and the writers of files call this
// (the tables, grids and storage file that process 0 writes after a
// failure may take longer than any other step of the end). Costs a clock
// reading; at most once a second it looks for failure notices and answers
// them. Does nothing inside a parallel region or without MPI.
void still_working();
// The process whose failure notice ended this process's wait, or -1; and
// the error code it sent.
int failed_process();
int failed_process_code();
// True once another process of the job told this one that a SIGTERM
// reached it. A process tells the others when it waits for them with a
// SIGTERM pending (framework/signals.h), so that a process that waits for
// something outside the job (a coupling partner's file, an answer at the
// Ctrl-C menu) ends that wait as if the signal had reached it too. Call
// outside parallel regions; false without MPI.
bool termination_told();
// Wall-clock time in seconds.
double wtime();

// Blocking point-to-point transfer of doubles.
void send(const double* data, std::int64_t count, int peer, int tag);
void recv(double* data, std::int64_t count, int peer, int tag);
// The same for 32-bit integers.
void send(const std::int32_t* data, std::int64_t count, int peer, int tag);
void recv(std::int32_t* data, std::int64_t count, int peer, int tag);
// The same for bytes (text).
void send(const char* data, std::int64_t count, int peer, int tag);
void recv(char* data, std::int64_t count, int peer, int tag);

// Broadcast from root.
void broadcast(double* data, std::int64_t count, int root);
void broadcast(std::int32_t* data, std::int64_t count, int root);
void broadcast(std::int64_t* data, std::int64_t count, int root);
void broadcast(std::string& text, int root);
// Records of one 32-bit integer followed by two doubles, in the layout of
// `flag_sum_record`, broadcast from root. Their datatype is created once.
struct flag_sum_record {
  std::int32_t flag;
  double first;
  double second;
};
void broadcast(flag_sum_record* records, std::int64_t count, int root);

// Reductions over all processes, result on every process.
std::int32_t allreduce_max(std::int32_t value);
double allreduce_max(double value);
double allreduce_min(double value);
double allreduce_sum(double value);
std::int64_t allreduce_sum(std::int64_t value);
// Element-wise sum of an array on every process, in place.
void allreduce_sum(double* data, std::int64_t count);
void allreduce_sum(std::int64_t* data, std::int64_t count);
// Every process's value, on every process, indexed by rank.
std::vector<double> allgather(double value);
std::vector<std::int64_t> allgather(std::int64_t value);
// Every process's doubles (any number on each), joined in rank order: on
// every process (allgather_doubles), or on root alone (gather_doubles; the
// others get an empty array).
std::vector<double> allgather_doubles(const std::vector<double>& mine);
std::vector<double> gather_doubles(const std::vector<double>& mine, int root);

// Zone statistics records of five doubles each (weight sum, value sum, zone
// code, area share, effective weight): the weight sums, value sums and
// effective weights of `count` records are summed into root's array; the
// other fields of root's records stay. The sums are formed in one fixed
// order (from the last process down to process 0), so a result does not
// depend on the MPI library. The records' datatype is created once.
void reduce_zone_records(double* records, std::int64_t count, int root);

// River exchange records: 128 bytes each, fifteen doubles followed by two
// 32-bit integers (the layout of river_exchange_record). Their datatype and
// the summing operation are created once and freed by finalize.
constexpr std::int64_t kRiverRecordBytes = 128;
constexpr int kRiverRecordDoubles = 15;
// Root's records, bit for bit, on every process.
void broadcast_river_records(void* records, std::int64_t count, int root);
// The double `field` (0..14) of `count` records summed over the processes
// into root's records, exactly and rounded once (framework/comm/exact_sum.h):
// the result does not depend on the order in which the processes' values
// meet, so the reduction's operation is commutative. Other processes keep
// their own values; the other fields stay.
void reduce_river_records(void* records, std::int64_t count, int field, int root);

// Non-blocking exchanges that are posted one by one and completed together.
class RequestSet {
 public:
  RequestSet();
  ~RequestSet();
  RequestSet(const RequestSet&) = delete;
  RequestSet& operator=(const RequestSet&) = delete;

  void post_recv(double* data, std::int64_t count, int peer, int tag);
  void post_send(const double* data, std::int64_t count, int peer, int tag);
  void post_recv(std::int32_t* data, std::int64_t count, int peer, int tag);
  void post_send(const std::int32_t* data, std::int64_t count, int peer, int tag);
  // Waits for every posted request and empties the set.
  void wait_all();
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file that several processes write or read at explicit byte offsets
// (MPI-IO in the MPI programs, stdio otherwise). open is collective.
class SharedFile {
 public:
  enum class Mode { kRead, kCreate };
  SharedFile();
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Collective. False when the file cannot be opened (on any process).
  // kCreate starts from an empty file and replaces a link of that name: the
  // file a link leads to is never written.
  bool open(const std::string& path, Mode mode);
  // Independent transfers; false on a short or failed transfer.
  bool write_at(std::int64_t offset, const void* data, std::int64_t bytes);
  bool read_at(std::int64_t offset, void* data, std::int64_t bytes);
  // Collective. False when closing failed.
  bool close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace comm
