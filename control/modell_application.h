// One run of one control file: built by init, driven by run, ended by
// ClearMemory.
#pragma once

#include <cstdint>
#include <string>

class DiagStream;

class ModellApplication {
 public:
  // Control state values.
  static constexpr std::int32_t kContinue = 0;
  static constexpr std::int32_t kFinishAfterStep = 1;
  static constexpr std::int32_t kStopNow = 2;
  static constexpr std::int32_t kFlushAndGoOn = 3;
  static constexpr std::int32_t kFinishing = 99;

  ModellApplication() = default;
  ~ModellApplication();
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

  // Builds the run from the control file at argv[index]. Throws an int code.
  void init(DiagStream* diag, int argc, const char* const* argv, int index);
  // Runs the time loop; returns the run's exit code (0 or 99).
  int run();
  // Ends the run: flushes and releases every module.
  void ClearMemory();

  std::int32_t control_state() const { return control_state_; }
  void set_control_state(std::int32_t state) { control_state_ = state; }
  const std::string& control_file() const { return control_file_; }
  // The preprocessed copy of the control file that the modules read.
  const std::string& internal_control_file() const { return internal_control_file_; }

 private:
  DiagStream* diag_ = nullptr;
  std::string control_file_;
  std::string internal_control_file_;
  std::int32_t control_state_ = kContinue;
  bool init_complete_ = false;
};
