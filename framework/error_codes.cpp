// The end of a FATAL entry: the end marker, then the thrown code; the cause
// of a failed output file.
#include "framework/error_codes.h"

#include <cstring>
#include <filesystem>

void end_fatal_entry(DiagStream& log, int code) {
  log << DiagStream::kEndEntry;
  throw code;
}

void log_output_file_reason(DiagStream& log, const std::string& path, int error_number) {
  log << "FATAL: " << path << " cannot be written: "
      << (error_number != 0 ? std::strerror(error_number) : "unknown reason");
  // A missing folder is the usual cause; name it.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    log << " (the folder " << folder.string() << " does not exist)";
  }
  log << DiagStream::kEndEntry;
}
