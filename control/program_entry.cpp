#include "control/program_entry.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "control/command_line.h"
#include "control/modell_application.h"
#include "control/signals.h"
#include "control/version.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"

namespace {

constexpr int kUsageError = 2;

std::string remove_dollars(std::string s) {
  std::erase(s, '$');
  return s;
}

void write_banner(DiagStream& diag, const BuildVariant& variant) {
  diag << std::string(76, '-').c_str() << "[end-entry]";
  diag << (variant.mpi ? "Ruvel-QOZ (MPI) " : "Ruvel-QOZ (OpenMP) ") << "[end-entry]";
  diag << "64-bit Version on Linux " << "[end-entry]";
  diag << "Version: " << version_text(variant.topmodel) << "[end-entry]";
  const std::string credits =
      "Ruvel: grid-based, physically oriented hydrological model\n"
      "water balance of river basins on a raster, with routing through rivers, lakes and reservoirs\n" +
      std::string(75, '-');
  diag << credits.c_str() << "[end-entry]";
  std::cout.flush();
}

// Every OpenMP thread of every process reports itself.
void report_openmp_threads(int rank) {
  int thread_count = 0;
#pragma omp parallel default(none) shared(rank, thread_count)
  {
    std::printf("This is OpenMP thread %d\n", omp_get_thread_num());
#pragma omp barrier
    if (omp_get_thread_num() == 0) {
      thread_count = omp_get_num_threads();
      std::printf("*** There are %d OpenMP threads total for MPI process %d\n", thread_count, rank);
    }
  }
  std::fflush(nullptr);
  std::cout.flush();
}

void write_usage(DiagStream& diag, bool topmodel) {
  if (topmodel) {
    diag << "FATAL: \nusage: ruvelvc[o]<32|64> <1st cntrl-file> [<2nd cntrl-file> ... [n-th cntrl-file]] "
            "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]]\n"
         << "[end-entry]";
    return;
  }
  diag << "FATAL: \nusage: ruvelvz[o]<32|64>|ruvelmpi64 <1-st cntrl-file> [<2-nd cntrl-file> ... "
          "[n-th cntrl-file]] [-diagfile:<diagnostics_file> "
          "[-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]] [-dumpmode [-closeAfterDump|-repairAfterDump]]\n"
       << "[end-entry]";
  diag << "INFO: \n-dumpmode: if soil moisture or soil temperatures or hydraulic head (all in Richards "
          "approach only) leave the expected range, a dumpfile is written containing the actual "
          "internal registers (can be used for debugging) "
       << "\n-closeAfterDump: Ruvel stops the program execution immediately (usefull to prevent the "
          "hard disk from being filled up with dumpfiles)"
       << "\n-repairAfterDump: let Ruvel try to repair the unexpected results, e.g. a soil temperature "
          "that is higher or lower than that of both neighboring soil layers will be set to the "
          "maxumum/minimum of the neighboring layers etc. Although the error is repaired it may well "
          "happen that the hard disk is flooded with other dump files."
       << "[end-entry]";
}

}  // namespace

std::string version_text(bool topmodel) {
  std::string text = std::string(topmodel ? "Topmodel" : "Richards") + " " + ruvel_version::kNumber +
                     ", last change: " + ruvel_version::kLastChangeDate + ", " +
                     ruvel_version::kLastChangeTime + " compiled at " + ruvel_version::build_date() +
                     ", " + ruvel_version::build_time();
  return remove_dollars(text);
}

int program_main(int argc, char** argv) {
  const BuildVariant& variant = build_variant();
  if (variant.mpi) {
    comm::init(&argc, &argv);
    comm::barrier();
  }
  const int rank = comm::rank();
  const int size = comm::size();
  const CommandLine options = parse_command_line(argc, argv, variant.topmodel);

  std::unique_ptr<DiagStream> diag;
  try {
    diag = std::make_unique<DiagStream>(options.diag_file, options.diag_level);
  } catch (int code) {
    comm::abort(code);
  }

  int exit_code = 0;
  try {
    write_banner(*diag, variant);
    if (variant.mpi) {
      if (rank == 0) {
        *diag << "\n this is the MPI-Version of Ruvel, here is instance " << 1 << " of " << size
              << "[end-entry]";
      } else {
        std::printf("\n this is the MPI-Version of Ruvel, here is instance %d of %d\n", rank + 1, size);
      }
      report_openmp_threads(rank);
    }
    if (argc < 2) {
      write_usage(*diag, variant.topmodel);
      throw kUsageError;
    }

    // The handler only sets a flag, so it is safe to have it armed before the
    // first run is built and between runs.
    install_ctrl_c_handler();
    for (int index : options.control_files) {
      auto app = std::make_unique<ModellApplication>();
      app->init(diag.get(), argc, argv, index);
      exit_code = 0;
      exit_code = app->run();
      app->ClearMemory();
      app.reset();
    }
    if (!variant.topmodel) {
      *diag << "exitcode " << exit_code << "[end-entry]";
      *diag << "o.k.\n\nthe end." << "[end-entry]";
    }
  } catch (int code) {
    if (variant.topmodel) {
      *diag << "FATAL: Execption " << code << " caught at top level!" << "[end-entry]";
    } else {
      *diag << "FATAL: Exception " << code << " caught at top level!" << "[end-entry]";
    }
    *diag << "FATAL: Program aborted with exit code " << code << "[end-entry]";
    diag.reset();
    if (variant.mpi) comm::abort(code);
    std::fflush(nullptr);
    return code;
  }
  if (variant.mpi) comm::finalize();
  diag.reset();
  return exit_code;
}
