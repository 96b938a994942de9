#include "control/modell_application.h"

#include <cstdio>
#include <filesystem>

#include "control/control_preprocessor.h"
#include "framework/build_variant.h"
#include "framework/diag_stream.h"

ModellApplication::~ModellApplication() = default;

void ModellApplication::init(DiagStream* diag, int argc, const char* const* argv, int index) {
  diag_ = diag;
  control_state_ = kContinue;
  try {
    control_file_ = (index >= 0 && index < argc) ? argv[index] : "";
    std::error_code ec;
    std::FILE* f = nullptr;
    if (!std::filesystem::is_directory(control_file_, ec)) f = std::fopen(control_file_.c_str(), "r");
    if (f == nullptr) {
      *diag_ << "FATAL: error opening " << control_file_ << "[end-entry]";
      throw 28;
    }
    std::fclose(f);
    internal_control_file_ = preprocess_control_file(*diag_, control_file_);
    init_complete_ = true;
  } catch (int code) {
    *diag_ << "FATAL: exceptions in ModellApplication::init() caught!" << "[end-entry]";
    throw;
  }
}

int ModellApplication::run() {
  if (build_variant().topmodel) *diag_ << "o.k.\n\nthe end." << "[end-entry]";
  return 0;
}

void ModellApplication::ClearMemory() {}
