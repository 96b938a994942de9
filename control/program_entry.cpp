#include "control/program_entry.h"

#include <omp.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "control/command_line.h"
#include "control/model_run.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/region_exceptions.h"
#include "framework/signals.h"
#include "framework/storage_content_file.h"
#include "framework/version.h"

namespace {


std::string remove_dollars(std::string s) {
  std::erase(s, '$');
  return s;
}

void write_banner(DiagStream& diag, const BuildVariant& variant) {
  diag << std::string(76, '-').c_str() << DiagStream::kEndEntry;
  diag << (variant.mpi ? "Ruvel-QOZ (MPI) " : "Ruvel-QOZ (OpenMP) ") << DiagStream::kEndEntry;
  diag << "64-bit Version on Linux " << DiagStream::kEndEntry;
  diag << "Version: " << version_text(variant.topmodel) << DiagStream::kEndEntry;
  const std::string credits =
      "Ruvel: grid-based, physically oriented hydrological model\n"
      "water balance of river basins on a raster, with routing through rivers, lakes and reservoirs\n" +
      std::string(75, '-');
  diag << credits.c_str() << DiagStream::kEndEntry;
  std::cout.flush();
}

// Writes text to standard output in one write, after anything buffered
// before it, so that the lines of different processes and threads that
// share one console never split each other.
void write_console_line(const std::string& text) {
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Every OpenMP thread of every process reports itself, one line each.
void report_openmp_threads(int rank) {
  std::cout.flush();
  int thread_count = 0;
  region_exceptions errors;
#pragma omp parallel default(none) shared(rank, thread_count, errors)
  {
    errors.run([&] {
      write_console_line("This is OpenMP thread " + std::to_string(omp_get_thread_num()) + "\n");
    });
#pragma omp barrier
    if (omp_get_thread_num() == 0) {
      errors.run([&] {
        thread_count = omp_get_num_threads();
        write_console_line("*** There are " + std::to_string(thread_count) +
                           " OpenMP threads total for MPI process " + std::to_string(rank) + "\n");
      });
    }
  }
  errors.rethrow();
}

void write_usage(DiagStream& diag, bool topmodel) {
  if (topmodel) {
    diag << "FATAL: \nusage: ruvelvc[o]<32|64> <1st cntrl-file> [<2nd cntrl-file> ... [n-th cntrl-file]] "
            "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]]\n"
         << DiagStream::kEndEntry;
    return;
  }
  diag << "FATAL: \nusage: ruvelvz[o]<32|64>|ruvelmpi64 <1-st cntrl-file> [<2-nd cntrl-file> ... "
          "[n-th cntrl-file]] [-diagfile:<diagnostics_file> "
          "[-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]] [-dumpmode [-closeAfterDump|-repairAfterDump]]\n"
       << DiagStream::kEndEntry;
  diag << "INFO: \n-dumpmode: if soil moisture or soil temperatures or hydraulic head (all in Richards "
          "approach only) leave the expected range, a dumpfile is written containing the actual "
          "internal registers (can be used for debugging) "
       << "\n-closeAfterDump: Ruvel stops the program execution immediately (usefull to prevent the "
          "hard disk from being filled up with dumpfiles)"
       << "\n-repairAfterDump: let Ruvel try to repair the unexpected results, e.g. a soil temperature "
          "that is higher or lower than that of both neighboring soil layers will be set to the "
          "maxumum/minimum of the neighboring layers etc. Although the error is repaired it may well "
          "happen that the hard disk is flooded with other dump files."
       << DiagStream::kEndEntry;
}

// The end of a run stopped by the error code: its entries, the note in place
// of the end state, the count of warnings; returns the exit status (an MPI
// process ends every process).
int end_with_error(const BuildVariant& variant, std::unique_ptr<DiagStream>& diag, int code) {
  if (variant.topmodel) {
    *diag << "FATAL: Execption " << code << " caught at top level!" << DiagStream::kEndEntry;
  } else {
    *diag << "FATAL: Exception " << code << " caught at top level!" << DiagStream::kEndEntry;
  }
  *diag << "FATAL: Program aborted with exit code " << code << DiagStream::kEndEntry;
  // No end state that a warm start would take is left: the storage
  // content file becomes a note of the error, except the one this run
  // read its start state from while its end state was not begun (a run
  // cancelled without saving leaves the folder as it is).
  if (code != err::kStop) storage_content::refuse_end_state(code);
  diag->write_warning_count();
  diag.reset();
  if (variant.mpi) comm::abort(code);
  std::fflush(nullptr);
  return comm::exit_status(code);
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
      const std::string instance = "\n this is the MPI-Version of Ruvel, here is instance " +
                                   std::to_string(rank + 1) + " of " + std::to_string(size);
      // Process 0 writes its diagnostics entries in pieces; the barriers keep
      // the other processes' lines out of them, each of which is one write.
      if (rank == 0) *diag << instance << DiagStream::kEndEntry;
      comm::barrier();
      if (rank != 0) write_console_line(instance + "\n");
      report_openmp_threads(rank);
      comm::barrier();
    }
    if (argc < 2) {
      write_usage(*diag, variant.topmodel);
      throw err::kUsage;
    }

    // The handlers were installed when the program started (a Ctrl-C or
    // SIGTERM during the set-up is acted on at the first step); they only
    // set flags, so they stay armed between runs.
    install_stop_handlers();
    for (int index : options.control_files) {
      auto app = std::make_unique<model_run>();
      app->init(diag.get(), argc, argv, index);
      exit_code = 0;
      exit_code = app->run();
      app->ClearMemory();
      app.reset();
      // A process told to terminate runs no further control file; all
      // processes agreed on the end of the run, so they stop together.
      const bool terminated =
          comm::allreduce_max(static_cast<std::int32_t>(termination_requested() ? 1 : 0)) != 0;
      // Every process has come through its end: the end state is whole.
      storage_content::end_state_complete();
      if (terminated) {
        exit_code = model_run::kFinishing;
        break;
      }
    }
    if (!variant.topmodel) {
      *diag << "exitcode " << exit_code << DiagStream::kEndEntry;
      *diag << "o.k.\n\nthe end." << DiagStream::kEndEntry;
    }
  } catch (int code) {
    return end_with_error(variant, diag, code);
  } catch (const std::exception& e) {
    // Not an error code (an allocation failure between the runs or around
    // them): a fatal error with kOtherException. The runs' own handlers
    // have written the tables' rows of every completed step.
    *diag << "FATAL: Exception caught at top level: " << e.what() << DiagStream::kEndEntry;
    return end_with_error(variant, diag, err::kOtherException);
  } catch (...) {
    *diag << "FATAL: Exception caught at top level: unknown exception" << DiagStream::kEndEntry;
    return end_with_error(variant, diag, err::kOtherException);
  }
  // The diagnostics file is complete before any process leaves MPI: a
  // launcher may end the other processes as soon as one of them returns
  // (with 99, say), and process 0 must not lose its closing lines then.
  diag->write_warning_count();
  diag.reset();
  std::fflush(nullptr);
  if (variant.mpi) {
    comm::barrier();
    comm::finalize();
  }
  return comm::exit_status(exit_code);
}
