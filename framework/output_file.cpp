// Opening a file a run writes from its start, a link in its place replaced
// (output_file.h).
#include "framework/output_file.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace output_file {

bool remove_link(const std::string& path) noexcept {
  struct stat status {};
  // Nothing there (or a path that cannot be looked at): the open tells.
  if (::lstat(path.c_str(), &status) != 0) return true;
  const bool link =
      S_ISLNK(status.st_mode) || (!S_ISDIR(status.st_mode) && status.st_nlink > 1);
  if (!link) return true;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::FILE* open(const std::string& path, const char* mode) noexcept {
  if (!remove_link(path)) return nullptr;
  return std::fopen(path.c_str(), mode);
}

}  // namespace output_file
