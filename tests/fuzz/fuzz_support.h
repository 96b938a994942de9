// What every fuzz harness shares: a directory of its own, the input written
// to a file there, and a diagnostics stream that keeps its console output in
// memory and starts afresh for every input (so that the file does not grow
// over a run of millions of inputs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace fuzz {

inline TempDir& directory() {
  static TempDir dir;
  return dir;
}

// The input as the file `name` in the harness's directory; returns its path.
inline std::string write_input(const std::uint8_t* data, std::size_t size,
                               const std::string& name = "input.txt") {
  const std::string path = directory().file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

struct quiet_log {
  std::ostringstream console, errors;
  std::unique_ptr<DiagStream> stream;
  quiet_log() {
    DiagStream::Environment e;
    e.console = &console;
    e.errors = &errors;
    stream = std::make_unique<DiagStream>(directory().file("diag.xml"), DiagStream::kFatal, e);
  }
  DiagStream& operator*() { return *stream; }
};

}  // namespace fuzz
