// Exceptions thrown on the threads of an OpenMP parallel region, carried to
// the thread that opened it.
//
// An exception must not leave a parallel region (nor a worksharing loop of
// one): the program would end by std::terminate, without its fatal entry and
// without the rows of the completed steps. Every region therefore runs the
// work of its threads through one region_exceptions object that lives on the
// opening thread:
//
//   region_exceptions errors;
//   #pragma omp parallel for
//   for (int r = r0; r <= r1; ++r) errors.run([&] { ...row r... });
//   errors.rethrow();
//
// run() keeps the first exception that any thread throws (an int error code
// as well as a library exception such as std::bad_alloc) and, once one is
// kept, skips the work still to come on every thread; after the region
// rethrow() throws the kept exception on the opening thread, where the
// caller's handlers see it as if the work had run there.
//
// Within a region that has barriers (worksharing loops, "omp barrier",
// "omp single") every thread still reaches each of them: run() wraps the work
// between them, never a barrier itself, and a thread whose work is skipped
// goes on to the next barrier like the others.
//
// run() costs a relaxed atomic load and a call that the compiler inlines; the
// try block costs nothing until something is thrown. Wrap a thread's whole
// share or one iteration of a loop (a row), not single cells.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

class region_exceptions {
 public:
  region_exceptions() = default;
  region_exceptions(const region_exceptions&) = delete;
  region_exceptions& operator=(const region_exceptions&) = delete;

  // Runs work() unless an exception is already kept; keeps the first one
  // that any work() throws.
  template <typename F>
  void run(F&& work) noexcept {
    if (failed()) return;
    try {
      std::forward<F>(work)();
    } catch (...) {
      keep(std::current_exception());
    }
  }

  // Whether some thread's work threw.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

  // Throws the kept exception, if any: on the opening thread, after the
  // region (whose end orders the kept exception before this read).
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  void keep(std::exception_ptr e) noexcept {
    // Only the first thread to fail writes first_; a later one finds the
    // flag set and its exception is dropped.
    if (!failed_.exchange(true, std::memory_order_acq_rel)) first_ = std::move(e);
  }

  std::atomic<bool> failed_{false};
  std::exception_ptr first_;
};

// Runs work() and returns the exception it threw (null when none): for the
// body of a critical section, which an exception must not leave (its lock
// would stay taken); the caller throws it after the section.
template <typename F>
std::exception_ptr exception_of(F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}
