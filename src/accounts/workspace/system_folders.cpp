#include "workspace/system_folders.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "store/fsutil.hpp"

namespace zorv::workspace {

namespace fs = std::filesystem;

namespace {

// The mount table is the kernel's text; a line this long is no line of it.
constexpr std::size_t kMaxMountLine = 64 * 1024;

// The type name the mount table gives the file system of device `dev`, or empty. A line reads
// "id parent major:minor root mount-point options [optional fields] - type source super-options".
std::string mounted_type(dev_t dev) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return {};
  const std::string wanted = fmt::format("{}:{}", major(dev), minor(dev));
  std::string line;
  while (std::getline(table, line)) {
    if (line.size() > kMaxMountLine) return {};
    std::size_t at = 0;
    std::string_view fields(line);
    // The third field is the device.
    for (int i = 0; i < 2 && at != std::string_view::npos; ++i) {
      at = fields.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    const std::size_t end = fields.find(' ', at);
    if (end == std::string_view::npos || fields.substr(at, end - at) != wanted) continue;
    const std::size_t separator = fields.find(" - ", end);
    if (separator == std::string_view::npos) continue;
    const std::size_t type_at = separator + 3;
    const std::size_t type_end = fields.find(' ', type_at);
    return std::string(fields.substr(type_at, type_end == std::string_view::npos ? std::string_view::npos
                                                                               : type_end - type_at));
  }
  return {};
}

}  // namespace

bool on_kernel_file_system(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return false;
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    case TMPFS_MAGIC: {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && mounted_type(st.st_dev) == "devtmpfs";
    }
    default:
      return false;
  }
}

bool is_system_folder(const fs::path& path) {
  for (const std::string_view runtime : {std::string_view("/run"), std::string_view("/run/user")}) {
    std::error_code ec;
    const fs::path folder(runtime);
    const fs::path canonical = fs::canonical(folder, ec);
    if (fsutil::same_path(path, ec ? folder : canonical)) return true;
  }
  const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  return fd && on_kernel_file_system(fd.get());
}

}  // namespace zorv::workspace
