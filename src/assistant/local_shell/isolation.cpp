#include "local_shell/isolation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/text.hpp"
#include "first_party_fs/paths.hpp"
#include "platform/process.hpp"
#include "store/fsutil.hpp"

namespace zorv::local_shell {

namespace fs = std::filesystem;

namespace {

// Capabilities a root caller keeps otherwise and that undo the view: unmounting a cover or
// entering another namespace (SYS_ADMIN), opening files by handle past every mount
// (DAC_READ_SEARCH), reading other processes (SYS_PTRACE), raw devices and new device nodes.
constexpr std::string_view kDroppedCapabilities[] = {
    "CAP_SYS_ADMIN", "CAP_DAC_READ_SEARCH", "CAP_SYS_PTRACE", "CAP_SYS_RAWIO",
    "CAP_MKNOD",     "CAP_SYS_MODULE",      "CAP_SYS_CHROOT",
};

// The bubblewrap options of the view, up to and including the working folder.
std::vector<std::string> view_options(const std::vector<fs::path>& trees, const fs::path& workdir) {
  std::vector<std::string> args = {"--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc"};
  for (const fs::path& tree : trees) {
    for (const char* option : {"--tmpfs", "--remount-ro"}) {
      args.emplace_back(option);
      args.push_back(tree.native());
    }
  }
  if (::geteuid() == 0) {
    for (std::string_view cap : kDroppedCapabilities) {
      args.emplace_back("--cap-drop");
      args.emplace_back(cap);
    }
  }
  args.emplace_back("--chdir");
  args.push_back(workdir.native());
  return args;
}

// One bubblewrap file as it stands: a replaced or updated program is probed again.
using ProgramStamp = std::tuple<std::string, dev_t, ino_t, std::int64_t, std::int64_t>;

std::optional<ProgramStamp> stamp_of(const fs::path& program) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return ProgramStamp{program.native(), st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// True once the program has made the whole view and run a program inside it. Only successes are
// remembered, so a system that gains namespaces later is probed again.
bool view_works(const fs::path& bwrap, const std::vector<fs::path>& trees) {
  static std::mutex mu;
  static std::map<ProgramStamp, bool> known;
  const auto stamp = stamp_of(bwrap);
  if (!stamp) return false;
  {
    std::lock_guard lock(mu);
    if (known.contains(*stamp)) return true;
  }
  process::Options opts;
  opts.args = view_options(trees, "/");
  opts.args.emplace_back("--");
  opts.args.push_back(bwrap.native());
  opts.args.emplace_back("--version");
  opts.inherit_env = false;
  opts.timeout = std::chrono::seconds(10);
  opts.max_capture_bytes = 4096;
  auto ran = process::run(bwrap.native(), opts);
  if (!ran || !ran->ok()) return false;
  std::lock_guard lock(mu);
  known.emplace(*stamp, true);
  return true;
}

}  // namespace

std::vector<fs::path> covered_trees() {
  std::vector<fs::path> found;
  for (const fs::path& root : first_party_fs::protected_roots()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec || !fs::is_directory(canonical, ec)) continue;
    found.push_back(std::move(canonical));
  }
  std::vector<fs::path> trees;
  for (const fs::path& tree : found) {
    bool inside_other = false;
    for (const fs::path& other : found) {
      if (other != tree && fsutil::is_within(tree, other)) inside_other = true;
    }
    bool seen = false;
    for (const fs::path& kept : trees) seen = seen || kept == tree;
    if (!inside_other && !seen) trees.push_back(tree);
  }
  return trees;
}

std::expected<backends::PreparedChildRun, AppError> isolate(backends::PreparedChildRun child,
                                                            const fs::path& workdir) {
  const auto refused = [] { return std::unexpected(AppError::client(403, std::string(kNoIsolationMessage))); };
  auto bwrap = process::find_program("bwrap");
  if (!bwrap) return refused();
  const std::vector<fs::path> trees = covered_trees();
  if (!view_works(*bwrap, trees)) return refused();

  fs::path program = child.program;
  if (!program.is_absolute()) {
    auto found = program.native().find('/') == std::string::npos
                     ? process::find_program(program.native())
                     : std::expected<fs::path, AppError>(fs::absolute(program));
    if (!found) {
      return std::unexpected(AppError::config("Failed to launch " + child.label + " at " +
                                              text::from_utf8_lossy(program.native()) + ": " +
                                              os_error_text(ENOENT)));
    }
    program = std::move(*found);
  }
  std::vector<std::string> args = view_options(trees, workdir);
  args.emplace_back("--");
  args.push_back(program.native());
  for (std::string& arg : child.args) args.push_back(std::move(arg));
  child.args = std::move(args);
  child.program = std::move(*bwrap);
  return child;
}

}  // namespace zorv::local_shell
