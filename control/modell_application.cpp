#include "control/modell_application.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "control/defaultini.h"
#include "framework/build_variant.h"
#include "framework/diag_stream.h"
#include "framework/grid_pool.h"
#include "services/statistics_registry.h"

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
    // The shared tables of the run and the staged set-up. Until the modules
    // are built here, the run ends with the set-up.
    auto registry = std::make_unique<statistics_registry>();
    grid_pool_table pool;
    ModuleContext context;
    context.log = diag_;
    context.control_file_name = control_file_;
    context.grid_pool = pool.entries();
    context.registry = registry.get();
    context.registry_capacity = statistics_registry::kCapacity;
    int error_code = 0;
    defaultini setup(error_code, context, build_variant().topmodel ? 1 : 2);
    if (error_code != 0) throw error_code;
    bool done = false;
    while (!done) setup.setup_step(done);
    setup.init_grid_statistics();
    const setup_exports settings = setup.export_settings();
    internal_control_file_ = settings.context.control_file_name;
    setup.flush_buffers();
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
