// A library preloaded into a program run (LD_PRELOAD) that makes one
// allocation fail at a chosen point of the run, for the end-to-end tests of
// what an allocation failure leaves behind.
//
//   RUVEL_FAIL_AFTER   a text; the failure is armed once the program has
//                      written it to a file (its diagnostics file: the text
//                      of an entry) or opened a file whose path holds it
//                      (open, fopen: what a process that writes no
//                      diagnostics file does)
//   RUVEL_FAIL_THREAD  "worker": the first operator new after that on a
//                      thread other than the process's first one throws
//                      std::bad_alloc; "any" (or unset): the first one on
//                      any thread
//   RUVEL_FAIL_RANK    in an MPI run: only the process of this rank fails
//                      (the rank the launcher gives it: OMPI_COMM_WORLD_RANK
//                      or PMI_RANK); unset: every process
//
// The point depends only on what the program writes and on which thread
// allocates, not on timing. When it throws, the library writes the line
// "failing allocation: std::bad_alloc thrown on <the thread>" to standard
// error.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum class state : int { waiting, armed, fired };

std::atomic<state> g_state{state::waiting};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// The end of the text written before, for a marker that one write splits.
char g_tail[256];
std::size_t g_tail_length = 0;

using write_fn = ssize_t (*)(int, const void*, size_t);
using writev_fn = ssize_t (*)(int, const struct iovec*, int);

write_fn real_write() {
  static write_fn fn = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  return fn;
}

writev_fn real_writev() {
  static writev_fn fn = reinterpret_cast<writev_fn>(dlsym(RTLD_NEXT, "writev"));
  return fn;
}

const char* marker() {
  static const char* text = std::getenv("RUVEL_FAIL_AFTER");
  return text != nullptr && *text != '\0' && std::strlen(text) < sizeof g_tail ? text : nullptr;
}

bool worker_only() {
  static const bool worker = [] {
    const char* v = std::getenv("RUVEL_FAIL_THREAD");
    return v != nullptr && std::strcmp(v, "worker") == 0;
  }();
  return worker;
}

// Whether this process is the one chosen to fail.
bool chosen_rank() {
  static const bool chosen = [] {
    const char* wanted = std::getenv("RUVEL_FAIL_RANK");
    if (wanted == nullptr || *wanted == '\0') return true;
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    if (rank == nullptr) rank = std::getenv("PMI_RANK");
    return rank != nullptr && std::strcmp(rank, wanted) == 0;
  }();
  return chosen;
}

bool on_first_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// Looks for the marker in the tail of the earlier text followed by data.
void watch(const void* data, std::size_t size) {
  const char* m = marker();
  if (m == nullptr || size == 0 || g_state.load() != state::waiting || !chosen_rank()) return;
  const std::size_t n = std::strlen(m);
  pthread_mutex_lock(&g_lock);
  const char* bytes = static_cast<const char*>(data);
  // The marker within data, or across the tail and the start of data.
  bool found = memmem(bytes, size, m, n) != nullptr;
  if (!found && g_tail_length > 0) {
    char joined[2 * sizeof g_tail];
    const std::size_t head = size < n ? size : n - 1;
    std::memcpy(joined, g_tail, g_tail_length);
    std::memcpy(joined + g_tail_length, bytes, head);
    found = memmem(joined, g_tail_length + head, m, n) != nullptr;
  }
  if (found) {
    g_state.store(state::armed);
  } else {
    // Keep the last n - 1 bytes of all the text written so far.
    const std::size_t keep = n - 1;
    if (size >= keep) {
      std::memcpy(g_tail, bytes + size - keep, keep);
      g_tail_length = keep;
    } else {
      const std::size_t old = g_tail_length + size > keep ? keep - size : g_tail_length;
      std::memmove(g_tail, g_tail + g_tail_length - old, old);
      std::memcpy(g_tail + old, bytes, size);
      g_tail_length = old + size;
    }
  }
  pthread_mutex_unlock(&g_lock);
}

void report(const char* text) {
  if (write_fn w = real_write()) (void)w(2, text, std::strlen(text));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  watch(data, size);
  return real_write()(fd, data, size);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
  for (int i = 0; i < count; ++i) watch(parts[i].iov_base, parts[i].iov_len);
  return real_writev()(fd, parts, count);
}

using open_fn = int (*)(const char*, int, ...);
using fopen_fn = FILE* (*)(const char*, const char*);

// A path is watched on its own: a marker never joins it with written text.
void watch_path(const char* path) {
  const char* m = marker();
  if (m == nullptr || path == nullptr || !chosen_rank() || g_state.load() != state::waiting) return;
  if (std::strstr(path, m) != nullptr) g_state.store(state::armed);
}

// The mode argument of open, present only where the flags create a file.
#define OPEN_MODE(flags, mode)                                                  \
  mode_t mode = 0;                                                              \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                 \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    mode = va_arg(args, mode_t);                                                \
    va_end(args);                                                               \
  }

extern "C" int open(const char* path, int flags, ...) {
  static open_fn real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
  watch_path(path);
  OPEN_MODE(flags, mode)
  return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static open_fn real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
  watch_path(path);
  OPEN_MODE(flags, mode)
  return real(path, flags, mode);
}

extern "C" FILE* fopen(const char* path, const char* how) {
  static fopen_fn real = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen"));
  watch_path(path);
  return real(path, how);
}

extern "C" FILE* fopen64(const char* path, const char* how) {
  static fopen_fn real = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen64"));
  watch_path(path);
  return real(path, how);
}

void* operator new(std::size_t size) {
  if (g_state.load(std::memory_order_relaxed) == state::armed &&
      (!worker_only() || !on_first_thread())) {
    state expected = state::armed;
    if (g_state.compare_exchange_strong(expected, state::fired)) {
      report(on_first_thread() ? "failing allocation: std::bad_alloc thrown on the first thread\n"
                               : "failing allocation: std::bad_alloc thrown on a worker thread\n");
      throw std::bad_alloc();
    }
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
