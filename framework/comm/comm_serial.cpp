// Single-process implementation of the communication layer: collectives are
// identities, point-to-point transfers never happen (there is no peer).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "framework/comm/comm.h"
#include "framework/output_file.h"

namespace comm {

void init(int*, char***) {}
void finalize() {}
bool is_mpi() { return false; }
int rank() { return 0; }
int size() { return 1; }
void barrier() {}

// Flushes all open output streams first, then std::exit runs static destructors and atexit
// handlers; objects on the caller's stack are not destroyed.
void abort(int code) {
  std::fflush(nullptr);
  std::exit(exit_status(code));
}

void still_working() {}

// Ranks start at 0, so -1 can't be mistaken for a process.
int failed_process() { return -1; }
int failed_process_code() { return 0; }
bool termination_told() { return false; }

// The steady clock's epoch is arbitrary, so only differences between two calls mean anything;
// changes to the system time don't affect them.
double wtime() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Throwing exposes a caller that computed a peer although size() is 1; a silent return from the
// matching recv would leave its buffer unfilled.
void send(const double*, std::int64_t, int, int) {
  throw std::logic_error("comm::send without other processes");
}
void recv(double*, std::int64_t, int, int) {
  throw std::logic_error("comm::recv without other processes");
}

void send(const std::int32_t*, std::int64_t, int, int) {
  throw std::logic_error("comm::send without other processes");
}
void recv(std::int32_t*, std::int64_t, int, int) {
  throw std::logic_error("comm::recv without other processes");
}
void send(const char*, std::int64_t, int, int) {
  throw std::logic_error("comm::send without other processes");
}
void recv(char*, std::int64_t, int, int) {
  throw std::logic_error("comm::recv without other processes");
}

// The caller's buffer already holds the root's data, so leaving it untouched is the complete
// result. The root argument isn't checked.
void broadcast(double*, std::int64_t, int) {}
void broadcast(std::int32_t*, std::int64_t, int) {}
void broadcast(std::int64_t*, std::int64_t, int) {}
void broadcast(std::string&, int) {}
void broadcast(flag_sum_record*, std::int64_t, int) {}

std::int32_t allreduce_max(std::int32_t value) { return value; }
double allreduce_max(double value) { return value; }
double allreduce_min(double value) { return value; }
double allreduce_sum(double value) { return value; }
std::int64_t allreduce_sum(std::int64_t value) { return value; }
// The array is both input and output: with one contribution the sums are already in place.
void allreduce_sum(double*, std::int64_t) {}
void allreduce_sum(std::int64_t*, std::int64_t) {}
// One entry per process, so the result has size() == 1 elements and rank() indexes it.
std::vector<double> allgather(double value) { return {value}; }
std::vector<std::int64_t> allgather(std::int64_t value) { return {value}; }

void reduce_zone_records(double*, std::int64_t, int) {}
std::vector<double> allgather_doubles(const std::vector<double>& mine) { return mine; }
std::vector<double> gather_doubles(const std::vector<double>& mine, int) { return mine; }

void broadcast_river_records(void*, std::int64_t, int) {}
void reduce_river_records(void*, std::int64_t, int, int) {}

struct RequestSet::Impl {};
RequestSet::RequestSet() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
RequestSet::~RequestSet() = default;
void RequestSet::post_recv(double*, std::int64_t, int, int) {
  throw std::logic_error("comm::RequestSet without other processes");
}
void RequestSet::post_send(const double*, std::int64_t, int, int) {
  throw std::logic_error("comm::RequestSet without other processes");
}
void RequestSet::post_recv(std::int32_t*, std::int64_t, int, int) {
  throw std::logic_error("comm::RequestSet without other processes");
}
void RequestSet::post_send(const std::int32_t*, std::int64_t, int, int) {
  throw std::logic_error("comm::RequestSet without other processes");
}
// Every post_* call throws, so there is never a request to wait for.
void RequestSet::wait_all() {}
std::size_t RequestSet::pending() const { return 0; }

struct SharedFile::Impl {
  std::FILE* file = nullptr;
};
SharedFile::SharedFile() : impl_(std::make_unique<Impl>()) {}
// The result of close() is lost here; call it explicitly to learn of a failed final flush.
SharedFile::~SharedFile() { close(); }

// A file still open is closed first, and the outcome of that close is not reported.
bool SharedFile::open(const std::string& path, Mode mode) {
  close();
  impl_->file = mode == Mode::kRead ? std::fopen(path.c_str(), "rb") : output_file::open(path, "w+b");
  return impl_->file != nullptr;
}

// Writes are buffered, so true doesn't yet mean the data reached the disk; a late error can
// surface in close().
bool SharedFile::write_at(std::int64_t offset, const void* data, std::int64_t bytes) {
  if (!impl_->file || std::fseek(impl_->file, offset, SEEK_SET) != 0) return false;
  return std::fwrite(data, 1, static_cast<std::size_t>(bytes), impl_->file) ==
         static_cast<std::size_t>(bytes);
}

bool SharedFile::read_at(std::int64_t offset, void* data, std::int64_t bytes) {
  // The seek also does what C demands between writing and reading one update stream, and it clears
  // an earlier end-of-file state.
  if (!impl_->file || std::fseek(impl_->file, offset, SEEK_SET) != 0) return false;
  // A short read counts as failure, though data may be partly filled: 8 bytes at offset 96 of a
  // 100-byte file yield 4 and return false.
  return std::fread(data, 1, static_cast<std::size_t>(bytes), impl_->file) ==
         static_cast<std::size_t>(bytes);
}

bool SharedFile::close() {
  if (!impl_->file) return true;
  const bool ok = std::fclose(impl_->file) == 0;
  // Cleared even when fclose fails, since the stream is unusable afterwards and a second fclose
  // would be undefined.
  impl_->file = nullptr;
  return ok;
}

bool SharedFile::is_open() const { return impl_->file != nullptr; }

}  // namespace comm
