/*
 * Lists the saved JSON artifacts of a project, newest first. list_directions walks the folder,
 * read_artifact_bytes fetches each candidate within a size limit, and the JSON reader turns the
 * bytes into a DirectionArtifact. A file that cannot be read or parsed is left out, while a
 * failure of the folder walk itself is thrown, so a caller does not take a partial list for a full
 * one.
 */
#include "directions/directions_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "workspace/paths.hpp"

namespace zorv::directions_store {

namespace {

namespace fs = std::filesystem;

// Closes the descriptor on every return path. Copying is disabled because two owners would close
// the same number twice; a negative value from a failed open is allowed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bytes of a regular file of at most kMaxArtifactBytes; none for anything else. Opening
// without blocking keeps a FIFO from stalling the listing.
std::optional<std::string> read_artifact_bytes(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor instead of the path, so type and size belong to the very file that
  // is read below.
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) {
      log::logger("directions")->warn("direction listing passes over {}: not a regular file",
                                      path.string());
    }
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArtifactBytes) {
    log::logger("directions")->warn("direction listing passes over {}: {} bytes is over {}",
                                    path.string(), st.st_size, kMaxArtifactBytes);
    return std::nullopt;
  }
  std::string out;
  // One byte beyond the limit makes growth visible: a file of exactly 1048576 bytes passes, while
  // reaching 1048577 means it grew after fstat.
  out.resize(kMaxArtifactBytes + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxArtifactBytes) return std::nullopt;  // grew while read
  out.resize(got);
  return out;
}

}  // namespace

fs::path directions_dir(std::string_view project_id) {
  return workspace::project_dir_path(project_id) / "directions";
}

std::vector<DirectionArtifact> list_directions(std::string_view project_id) {
  const fs::path dir = directions_dir(project_id);
  std::vector<DirectionArtifact> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw AppError::from_error_code(ec);
  }
  // A failed increment sets ec and turns the iterator into the end, so the loop may finish without
  // reaching the break; hence the check of ec after it.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::optional<std::string> bytes = read_artifact_bytes(path);
    if (!bytes) continue;
    auto look = json::from_text<DirectionArtifact>(*bytes);
    if (!look) continue;
    out.push_back(std::move(*look));
  }
  if (ec) throw AppError::from_error_code(ec);
  // Text order matches time order as long as the timestamps share one format: "2025-02-01" sorts
  // ahead of "2025-01-31". Equal ones keep the order of the folder walk, which is unspecified.
  std::stable_sort(out.begin(), out.end(), [](const DirectionArtifact& a, const DirectionArtifact& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

}  // namespace zorv::directions_store
