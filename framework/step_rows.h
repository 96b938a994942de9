// Outputs that gain rows step by step and hold them in memory until their
// buffer is full, a flush is asked for or the run ends (control-point files,
// reservoir and abstraction tables, point outputs).
//
// When a run stops on a fatal error their buffers would be lost with the
// process. Every such output therefore derives from step_rows_keeper: the
// driver marks the rows held at the end of every completed model step, and
// on a fatal stop every keeper of the process appends the rows so marked to
// its file and drops the rest (the rows of the failing step). Writing them
// uses no operation with other processes: each process writes the files it
// owns. The keepers are made, stepped and deleted by the driver's thread.
#pragma once

#include <functional>
#include <utility>

class step_rows_keeper {
 public:
  step_rows_keeper();
  virtual ~step_rows_keeper();
  step_rows_keeper(const step_rows_keeper&) = delete;
  step_rows_keeper& operator=(const step_rows_keeper&) = delete;

  // The rows held now belong to completed steps.
  virtual void mark_rows_complete() = 0;
  // Appends the rows marked complete and drops the others; may throw the
  // output's error code.
  virtual void write_completed_rows() = 0;

  // Every keeper of the process, in the order of construction. A keeper
  // that cannot write its rows does not keep the others from writing.
  static void mark_all_complete();
  static void write_all_completed() noexcept;
};

// A keeper that calls its owner's functions, for an owner whose buffers are
// members of a larger object.
class step_rows_callbacks final : public step_rows_keeper {
 public:
  step_rows_callbacks(std::function<void()> mark, std::function<void()> write)
      : mark_(std::move(mark)), write_(std::move(write)) {}
  void mark_rows_complete() override { mark_(); }
  void write_completed_rows() override { write_(); }

 private:
  std::function<void()> mark_;
  std::function<void()> write_;
};
