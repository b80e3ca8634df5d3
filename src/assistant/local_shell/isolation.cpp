#include "local_shell/isolation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "first_party_fs/mounts.hpp"
#include "first_party_fs/paths.hpp"
#include "platform/channel.hpp"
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

// The bubblewrap options of the view, up to and including the working folder. `stand_in` is the
// empty file that covers each file (read from outside the view, where no cover hides it).
std::vector<std::string> view_options(const ViewCovers& covers, const fs::path& stand_in,
                                      const fs::path& workdir) {
  std::vector<std::string> args = {"--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc"};
  for (const fs::path& tree : covers.folders) {
    for (const char* option : {"--tmpfs", "--remount-ro"}) {
      args.emplace_back(option);
      args.push_back(tree.native());
    }
  }
  for (const fs::path& file : covers.files) {
    args.emplace_back("--ro-bind");
    args.push_back(stand_in.native());
    args.push_back(file.native());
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

AppError os_error(const std::string& what, int err) {
  return AppError(app_error::Io{io_kind_from_errno(err), err, what + ": " + os_error_text(err)});
}

AppError too_many_entries() { return AppError::client(403, std::string(kTooManyEntriesMessage)); }

// What is to be covered, as found; sorted into canonical covers by add_cover.
struct Found {
  std::vector<fs::path> folders;
  std::vector<fs::path> files;
  std::vector<fs::path> grants;  // canonical
};

enum class Reach { Whole, SpareGrants };

// A found path, covered where it leads: a folder or a regular file. Missing targets need no
// cover; devices, pipes and sockets hold no bytes to hide. With SpareGrants (a deny-named entry
// of a grant, which may be a link to anywhere) a folder that holds a granted folder is left:
// covering it would hide the grant itself. The application's own trees are covered whole.
void add_cover(Found& found, const fs::path& path, Reach reach = Reach::Whole) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) return;
  const fs::file_status st = fs::status(target, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    if (reach == Reach::SpareGrants) {
      for (const fs::path& grant : found.grants)
        if (fsutil::is_within(grant, target)) return;
    }
    found.folders.push_back(std::move(target));
  } else if (fs::is_regular_file(st)) {
    found.files.push_back(std::move(target));
  }
}

bool deny_named(std::string_view name) {
  return first_party_fs::deny_reason(fs::path(std::string(name))).has_value();
}

// Every entry below `root` whose name the deny list names, without following any link and
// without entering a deny-named folder (its cover hides it whole). Folders that cannot be opened
// are passed over: this user cannot read them, nor can the view's programs.
std::expected<void, AppError> walk_grant(const fs::path& root, std::size_t& walked, Found& found) {
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++walked > kMaxWalkedEntries) {
        ::closedir(stream);
        return std::unexpected(too_many_entries());
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (deny_named(name)) {
        add_cover(found, dir / name, Reach::SpareGrants);
      } else if (type == DT_DIR) {
        pending.push_back(dir / name);
      }
    }
    ::closedir(stream);
  }
  return {};
}

// Each path once, none inside a covered folder; folders inside other folders dropped.
ViewCovers settle(Found found) {
  const auto sort_unique = [](std::vector<fs::path>& paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  };
  sort_unique(found.folders);
  sort_unique(found.files);
  ViewCovers covers;
  const auto inside_folder = [&](const fs::path& p, const fs::path* self) {
    for (const fs::path& folder : found.folders)
      if (&folder != self && fsutil::is_within(p, folder)) return true;
    return false;
  };
  for (const fs::path& folder : found.folders)
    if (!inside_folder(folder, &folder)) covers.folders.push_back(folder);
  for (const fs::path& file : found.files)
    if (!inside_folder(file, nullptr)) covers.files.push_back(file);
  return covers;
}

// The empty, regular file that stands in for each covered file. Made again when anything else
// stands at its place.
std::expected<fs::path, AppError> empty_stand_in() {
  const fs::path dir = fsutil::data_root() / "local-shell-view";
  const fs::path file = dir / "empty";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("cannot create " + dir.string(), errno));
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return file;
  std::error_code ec;
  fs::remove_all(file, ec);
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error("cannot create " + file.string(), errno));
  return file;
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
bool view_works(const fs::path& bwrap, const ViewCovers& covers, const fs::path& stand_in) {
  static std::mutex mu;
  static std::map<ProgramStamp, bool> known;
  const auto stamp = stamp_of(bwrap);
  if (!stamp) return false;
  {
    std::lock_guard lock(mu);
    if (known.contains(*stamp)) return true;
  }
  process::Options opts;
  opts.args = view_options(covers, stand_in, "/");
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

std::expected<ViewCovers, AppError> view_covers() {
  Found found;
  for (const first_party_fs::LiveMount& live : first_party_fs::live_mounts())
    found.grants.push_back(live.canonical);
  for (const fs::path& root : first_party_fs::protected_roots()) add_cover(found, root);
  for (const fs::path& folder : channel::runtime_folders()) add_cover(found, folder);
  if (const auto home = first_party_fs::home_folder()) {
    for (const char* name : {".ssh", ".aws", ".gnupg"}) add_cover(found, *home / name);
    add_cover(found, *home / "Library" / "Keychains");
    std::error_code ec;
    for (fs::directory_iterator it(*home, ec), end; !ec && it != end; it.increment(ec)) {
      if (deny_named(it->path().filename().native())) add_cover(found, it->path(), Reach::SpareGrants);
    }
  }
  if (const auto data = first_party_fs::user_data_folder()) add_cover(found, *data / "keyrings");
  std::size_t walked = 0;
  for (const fs::path& root : std::vector<fs::path>(found.grants)) {
    // A grant inside another is walked with it.
    if (std::ranges::any_of(found.grants, [&](const fs::path& other) {
          return other != root && fsutil::is_within(root, other);
        }))
      continue;
    if (auto done = walk_grant(root, walked, found); !done) return std::unexpected(std::move(done.error()));
  }
  ViewCovers covers = settle(std::move(found));
  if (covers.folders.size() + covers.files.size() > kMaxCovers) return std::unexpected(too_many_entries());
  return covers;
}

std::expected<backends::PreparedChildRun, AppError> isolate(backends::PreparedChildRun child,
                                                            const fs::path& workdir) {
  const auto refused = [] { return std::unexpected(AppError::client(403, std::string(kNoIsolationMessage))); };
  auto bwrap = process::find_program("bwrap");
  if (!bwrap) return refused();
  auto covers = view_covers();
  if (!covers) return std::unexpected(std::move(covers.error()));
  auto stand_in = empty_stand_in();
  if (!stand_in) return std::unexpected(std::move(stand_in.error()));
  if (!view_works(*bwrap, *covers, *stand_in)) return refused();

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
  std::vector<std::string> args = view_options(*covers, *stand_in, workdir);
  args.emplace_back("--");
  args.push_back(program.native());
  for (std::string& arg : child.args) args.push_back(std::move(arg));
  child.args = std::move(args);
  child.program = std::move(*bwrap);
  return child;
}

}  // namespace zorv::local_shell
