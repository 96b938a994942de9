// Runs a piece of code in a child process whose address space may grow by a
// bounded amount, for tests that a reader refuses a header that claims far
// more data than its file holds before allocating for it.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

// What happened in the child: the int code it threw, 0 when it returned,
// kOutOfMemory when an allocation failed, kOtherEnd for any other ending
// (another exception, a signal).
struct limited_run {
  static constexpr int kOutOfMemory = 250;
  static constexpr int kOtherEnd = 251;
  int code = kOtherEnd;
};

// Address space the process maps now (VmSize), in bytes; 0 when unknown.
inline std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

// Runs f in a forked child that may map at most extra_bytes more than it
// does at the fork (a few hundred MB: far below what a wrong header would
// claim, far above what reading a small file needs).
inline limited_run run_with_memory_limit(const std::function<void()>& f,
                                         std::size_t extra_bytes = std::size_t{256} << 20) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{mapped_bytes() + extra_bytes, mapped_bytes() + extra_bytes};
    setrlimit(RLIMIT_AS, &limit);
    int code = 0;
    try {
      f();
    } catch (int thrown) {
      code = thrown;
    } catch (const std::bad_alloc&) {
      code = limited_run::kOutOfMemory;
    } catch (...) {
      code = limited_run::kOtherEnd;
    }
    std::_Exit(code);
  }
  limited_run result;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

// run_with_memory_limit that also hands back the text report() gives in the
// child once f has ended, however it ended (for example the console of the
// diagnostics stream f wrote to).
inline limited_run run_with_memory_limit(const std::function<void()>& f,
                                         const std::function<std::string()>& report,
                                         std::string& reported,
                                         std::size_t extra_bytes = std::size_t{256} << 20) {
  std::FILE* text = std::tmpfile();
  const limited_run run = run_with_memory_limit(
      [&] {
        struct hand_back {
          const std::function<std::string()>& report;
          std::FILE* text;
          ~hand_back() {
            if (text == nullptr) return;
            const std::string t = report();
            std::fwrite(t.data(), 1, t.size(), text);
            std::fflush(text);
          }
        } on_end{report, text};
        f();
      },
      extra_bytes);
  reported.clear();
  if (text != nullptr) {
    std::rewind(text);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, text)) > 0;) reported.append(buffer, n);
    std::fclose(text);
  }
  return run;
}
