// A library preloaded into a program run (LD_PRELOAD) that kills the
// process with SIGKILL, or makes a rename fail, at a chosen rename, for the
// end-to-end tests of what a kill (a scheduler's time limit, the
// out-of-memory killer) or a failing file system leaves in the folders of a
// run.
//
//   RUVEL_KILL_AT_RENAME  "<name> <n>": the n-th rename (from 1) whose new
//                         file name (the last part of the path) begins with
//                         <name> kills the process before it renames
//                         anything
//   RUVEL_FAIL_AT_RENAME  "<name> <n>": that rename fails with EIO instead,
//                         renaming nothing
//   RUVEL_RENAME_RANK     "<k>": only the process of that rank in an MPI
//                         run acts (OMPI_COMM_WORLD_RANK, PMI_RANK); unset,
//                         every process does
//
// Every other rename goes through unchanged. Each process of an MPI run
// counts its own renames.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using rename_fn = int (*)(const char*, const char*);

rename_fn real_rename() {
  static rename_fn fn = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
  return fn;
}

struct target {
  std::string name;
  long at = 0;
  bool kill = true;
};

// Whether this process is the one RUVEL_RENAME_RANK names (every process
// when it is not set).
bool chosen_rank() {
  const char* wanted = std::getenv("RUVEL_RENAME_RANK");
  if (wanted == nullptr || *wanted == '\0') return true;
  for (const char* variable : {"OMPI_COMM_WORLD_RANK", "PMI_RANK"}) {
    if (const char* rank = std::getenv(variable)) return std::strcmp(rank, wanted) == 0;
  }
  return std::strcmp(wanted, "0") == 0;
}

const target& wanted() {
  static const target t = [] {
    target out;
    const char* v = std::getenv("RUVEL_KILL_AT_RENAME");
    if (v == nullptr) {
      v = std::getenv("RUVEL_FAIL_AT_RENAME");
      out.kill = false;
    }
    if (v == nullptr || !chosen_rank()) return out;
    const std::string text(v);
    const std::size_t blank = text.rfind(' ');
    if (blank == std::string::npos) return out;
    out.name = text.substr(0, blank);
    out.at = std::strtol(text.c_str() + blank + 1, nullptr, 10);
    return out;
  }();
  return t;
}

std::atomic<long> g_seen{0};

bool names_target(const char* path, const std::string& name) {
  const char* slash = std::strrchr(path, '/');
  const char* file = slash != nullptr ? slash + 1 : path;
  return std::strncmp(file, name.c_str(), name.size()) == 0;
}

}  // namespace

extern "C" int rename(const char* old_path, const char* new_path) {
  const target& t = wanted();
  if (!t.name.empty() && t.at > 0 && names_target(new_path, t.name) && ++g_seen == t.at) {
    if (!t.kill) {
      std::fprintf(stderr, "killing rename: EIO at rename %ld to %s\n", t.at, new_path);
      std::fflush(stderr);
      errno = EIO;
      return -1;
    }
    std::fprintf(stderr, "killing rename: SIGKILL at rename %ld to %s\n", t.at, new_path);
    std::fflush(stderr);
    ::raise(SIGKILL);
  }
  return real_rename()(old_path, new_path);
}
