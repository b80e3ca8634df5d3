#include "local_shell/isolation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "first_party_fs/mounts.hpp"
#include "first_party_fs/paths.hpp"
#include "local_shell/deny_rules.hpp"
#include "local_shell/network_keeper.hpp"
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

// The folders where a machine keeps what its running programs share: sockets, locks, scratch
// files. Each is an empty folder of its own in the view.
struct PrivatePlace {
  std::string_view path;
  std::uint64_t bytes;
};
constexpr PrivatePlace kPrivatePlaces[] = {
    {"/tmp", kTmpBytes}, {"/var/tmp", kVarTmpBytes}, {"/run", kRunBytes}, {"/var/run", kRunBytes},
};
// Inside bubblewrap's own /dev, so taken as written.
constexpr PrivatePlace kSharedMemory = {"/dev/shm", kShmBytes};

// The address of slirp4netns's resolver in the namespace it serves.
constexpr std::string_view kStackResolvConf = "nameserver 10.0.2.3\n";

// Entries of one PATH folder looked at for links.
constexpr std::size_t kMaxPathEntries = 4'096;

AppError os_error(const std::string& what, int err) {
  return AppError(app_error::Io{io_kind_from_errno(err), err, what + ": " + os_error_text(err)});
}

AppError too_many_entries() { return AppError::client(403, std::string(kTooManyEntriesMessage)); }

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// Outer folders first, so that a mount inside another is made after it.
void sort_outer_first(std::vector<fs::path>& paths) {
  std::ranges::sort(paths, [](const fs::path& a, const fs::path& b) {
    return std::make_tuple(depth(a), a) < std::make_tuple(depth(b), b);
  });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

bool within_any(const fs::path& p, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& r) { return fsutil::is_within(p, r); });
}

// What the view holds, in the order its mounts are made.
struct ViewPlan {
  std::vector<std::pair<fs::path, std::uint64_t>> empty_folders;  // outer first
  std::optional<fs::path> resolv_conf;                            // where the stack's one goes
  std::vector<fs::path> tool_folders;                             // read-only, outer first
  std::vector<fs::path> tool_files;                               // read-only
  std::vector<std::pair<fs::path, fs::path>> tool_links;          // {path, canonical target}
  std::vector<fs::path> grants;                                   // writable, outer first
  std::vector<fs::path> cover_folders;                            // each an empty read-only folder
  std::vector<fs::path> cover_files;                              // each the empty stand-in
};

// What is to be covered, as found; sorted into canonical covers by settle.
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
void settle(Found found, ViewPlan& plan) {
  const auto sort_unique = [](std::vector<fs::path>& paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  };
  sort_unique(found.folders);
  sort_unique(found.files);
  const auto inside_folder = [&](const fs::path& p, const fs::path* self) {
    for (const fs::path& folder : found.folders)
      if (&folder != self && fsutil::is_within(p, folder)) return true;
    return false;
  };
  for (const fs::path& folder : found.folders)
    if (!inside_folder(folder, &folder)) plan.cover_folders.push_back(folder);
  for (const fs::path& file : found.files)
    if (!inside_folder(file, nullptr)) plan.cover_files.push_back(file);
}

// The PATH folders that lie in the home folder, read-only, with what their links lead to in the
// home folder: a link's whole installation (the folder above the target's "bin" folder, else the
// target's folder), so that a tool linked from ~/.local/bin finds its own libraries beside it.
// A PATH folder written through a link is there as that link. Nothing deny-named and nothing of
// the application's own trees is bound, and never the home folder itself.
std::expected<void, AppError> add_tool_folders(ViewPlan& plan, const fs::path& home, std::string_view path_value,
                                               std::size_t& walked) {
  const auto in_home = [&](const fs::path& p) { return p != home && fsutil::is_within(p, home); };
  const std::vector<fs::path> protected_forms = first_party_fs::protected_root_forms();
  const auto bindable = [&](const fs::path& p) {
    return in_home(p) && !first_party_fs::deny_reason(p) && !first_party_fs::in_protected_forms(p, protected_forms);
  };
  std::vector<fs::path> folders, files;
  std::vector<std::pair<fs::path, fs::path>> links;
  for (std::size_t start = 0; start <= path_value.size();) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const fs::path entry(path_value.substr(start, end - start));
    start = end + 1;
    if (!entry.is_absolute()) continue;
    const fs::path written = entry.lexically_normal();
    std::error_code ec;
    const fs::path canonical = fs::canonical(written, ec);
    if (ec || !fs::is_directory(canonical, ec)) continue;
    if (!in_home(canonical) && !in_home(written)) continue;
    if (written != canonical && in_home(written)) links.emplace_back(written, canonical);
    if (!bindable(canonical)) continue;
    folders.push_back(canonical);

    std::size_t looked = 0;
    for (fs::directory_iterator it(canonical, ec), stop; !ec && it != stop; it.increment(ec)) {
      if (++walked > kMaxWalkedEntries) return std::unexpected(too_many_entries());
      if (++looked > kMaxPathEntries) break;
      if (!it->is_symlink(ec)) continue;
      const fs::path target = fs::canonical(it->path(), ec);
      // A link to a program of the same folder (cargo to rustup) is there with it.
      if (ec || fsutil::is_within(target, canonical) || !bindable(target)) {
        ec.clear();
        continue;
      }
      fs::path unit = target.parent_path();
      if (unit.filename() == "bin") unit = unit.parent_path();
      if (bindable(unit)) folders.push_back(std::move(unit));
      else if (fs::is_regular_file(target, ec)) files.push_back(target);
      ec.clear();
    }
  }
  sort_outer_first(folders);
  for (const fs::path& f : folders)
    if (!within_any(f, plan.tool_folders)) plan.tool_folders.push_back(f);
  for (const fs::path& f : files)
    if (!within_any(f, plan.tool_folders)) plan.tool_files.push_back(f);
  std::ranges::sort(plan.tool_files);
  plan.tool_files.erase(std::unique(plan.tool_files.begin(), plan.tool_files.end()), plan.tool_files.end());
  // A link inside a bound folder or a grant is there already, as the real one.
  std::ranges::sort(links);
  links.erase(std::unique(links.begin(), links.end()), links.end());
  for (auto& link : links) {
    if (!within_any(link.first, plan.tool_folders) && !within_any(link.first, plan.grants))
      plan.tool_links.push_back(std::move(link));
  }
  return {};
}

std::optional<std::string> env_value(const backends::PreparedChildRun& child, std::string_view name) {
  for (const auto& [key, value] : child.env)
    if (key == name) return value;
  return std::nullopt;
}

void set_env(backends::PreparedChildRun& child, std::string_view name, const std::string& value) {
  for (auto& [key, old] : child.env) {
    if (key == name) {
      old = value;
      return;
    }
  }
  child.env.emplace_back(std::string(name), value);
}

// Where name lookup reads its resolver in the view: /etc/resolv.conf followed through its links
// (often into /run, empty in the view, where bubblewrap then makes the file and its folders);
// nothing when it leads to a missing file outside the view's empty folders.
std::optional<fs::path> resolv_conf_target(const std::vector<fs::path>& hidden) {
  fs::path p = "/etc/resolv.conf";
  for (int hops = 0; hops < 16; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return within_any(p, hidden) ? std::optional(p) : std::nullopt;
    if (!fs::is_symlink(st)) return p;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = (next.is_absolute() ? next : p.parent_path() / next).lexically_normal();
  }
  return std::nullopt;
}

// The view for a command whose PATH is `path_value`, found now from what exists.
std::expected<ViewPlan, AppError> view_plan(std::string_view path_value, bool networked) {
  ViewPlan plan;
  std::vector<fs::path> hidden;  // where the view shows nothing of the real machine
  for (const PrivatePlace& place : kPrivatePlaces) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(place.path), ec);
    if (ec || !fs::is_directory(canonical, ec)) continue;
    if (std::ranges::find(hidden, canonical) != hidden.end()) continue;  // /var/run leading to /run
    hidden.push_back(canonical);
    plan.empty_folders.emplace_back(canonical, place.bytes);
  }
  plan.empty_folders.emplace_back(fs::path(kSharedMemory.path), kSharedMemory.bytes);
  hidden.emplace_back("/dev");
  hidden.emplace_back("/proc");

  for (const first_party_fs::LiveMount& live : first_party_fs::live_mounts()) plan.grants.push_back(live.canonical);
  sort_outer_first(plan.grants);

  std::size_t walked = 0;
  std::optional<fs::path> home;
  if (const auto written = first_party_fs::home_folder()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*written, ec);
    if (!ec && fs::is_directory(canonical, ec) && canonical != canonical.root_path()) home = std::move(canonical);
  }
  if (home) {
    plan.empty_folders.emplace_back(*home, kHomeBytes);
    hidden.push_back(*home);
    if (auto added = add_tool_folders(plan, *home, path_value, walked); !added)
      return std::unexpected(std::move(added.error()));
  }
  std::ranges::stable_sort(plan.empty_folders, [](const auto& a, const auto& b) { return depth(a.first) < depth(b.first); });

  if (networked) plan.resolv_conf = resolv_conf_target(hidden);

  // What a command could still see of the covered trees: what lies in a grant or a bound tool
  // folder, or anywhere outside the view's empty folders.
  const auto visible = [&](const fs::path& p) {
    return within_any(p, plan.grants) || within_any(p, plan.tool_folders) ||
           std::ranges::find(plan.tool_files, p) != plan.tool_files.end() || !within_any(p, hidden);
  };
  Found found;
  found.grants = plan.grants;
  for (const fs::path& root : first_party_fs::protected_roots()) add_cover(found, root);
  for (const fs::path& folder : channel::runtime_folders()) add_cover(found, folder);
  if (const auto data = first_party_fs::user_data_folder()) add_cover(found, *data / "keyrings");
  for (const fs::path& root : plan.grants) {
    // A grant inside another is walked with it.
    if (std::ranges::any_of(plan.grants, [&](const fs::path& other) {
          return other != root && fsutil::is_within(root, other);
        }))
      continue;
    if (auto done = walk_grant(root, walked, found); !done) return std::unexpected(std::move(done.error()));
  }
  std::erase_if(found.folders, [&](const fs::path& p) { return !visible(p); });
  std::erase_if(found.files, [&](const fs::path& p) { return !visible(p); });
  settle(std::move(found), plan);
  if (plan.cover_folders.size() + plan.cover_files.size() > kMaxCovers) return std::unexpected(too_many_entries());
  return plan;
}

// The stand-ins of the view, in <data root>/local-shell-view: the empty file that covers each
// file and the stack's resolv.conf, read from outside the view, where no cover hides them. Made
// again when anything else stands at their place.
struct StandIns {
  fs::path folder;
  fs::path empty;
  fs::path resolv_conf;
};

std::expected<void, AppError> ensure_file(const fs::path& file, std::string_view bytes) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size()) {
    if (bytes.empty()) return {};
    std::string have(bytes.size(), '\0');
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && ::read(fd.get(), have.data(), have.size()) == static_cast<ssize_t>(have.size()) &&
        have == bytes)
      return {};
  }
  std::error_code ec;
  fs::remove_all(file, ec);
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(os_error("cannot create " + file.string(), errno));
  if (!bytes.empty() && ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return std::unexpected(os_error("cannot write " + file.string(), errno));
  return {};
}

std::expected<StandIns, AppError> stand_ins() {
  StandIns s;
  s.folder = fsutil::data_root() / "local-shell-view";
  s.empty = s.folder / "empty";
  s.resolv_conf = s.folder / "resolv.conf";
  if (::mkdir(s.folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("cannot create " + s.folder.string(), errno));
  if (auto made = ensure_file(s.empty, ""); !made) return std::unexpected(std::move(made.error()));
  if (auto made = ensure_file(s.resolv_conf, kStackResolvConf); !made) return std::unexpected(std::move(made.error()));
  return s;
}

void add(std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) args.emplace_back(w);
}

// The bubblewrap options of the view, up to and including the working folder.
std::vector<std::string> view_options(const ViewPlan& plan, const StandIns& stand_ins, const fs::path& workdir) {
  std::vector<std::string> args;
  add(args, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid", "--unshare-net"});
  for (const auto& [folder, bytes] : plan.empty_folders)
    add(args, {"--size", std::to_string(bytes), "--tmpfs", folder.native()});
  if (plan.resolv_conf) add(args, {"--ro-bind", stand_ins.resolv_conf.native(), plan.resolv_conf->native()});
  for (const fs::path& folder : plan.tool_folders) add(args, {"--ro-bind", folder.native(), folder.native()});
  for (const fs::path& file : plan.tool_files) add(args, {"--ro-bind", file.native(), file.native()});
  for (const auto& [link, target] : plan.tool_links)
    add(args, {"--dir", link.parent_path().native(), "--symlink", target.native(), link.native()});
  for (const fs::path& grant : plan.grants) add(args, {"--bind", grant.native(), grant.native()});
  for (const fs::path& folder : plan.cover_folders) add(args, {"--tmpfs", folder.native(), "--remount-ro", folder.native()});
  for (const fs::path& file : plan.cover_files) add(args, {"--ro-bind", stand_ins.empty.native(), file.native()});
  if (::geteuid() == 0) {
    for (std::string_view cap : kDroppedCapabilities) add(args, {"--cap-drop", cap});
  }
  add(args, {"--chdir", workdir.native()});
  return args;
}

// A view with one of every kind of mount the views use, so that a bubblewrap that lacks any of
// them fails here. Its binds are of the stand-ins' folder onto itself; the rest lies in its own
// empty /tmp.
ViewPlan probe_plan(const StandIns& stand_ins) {
  ViewPlan plan;
  plan.empty_folders = {{"/tmp", kTmpBytes}, {"/tmp/home", kHomeBytes}, {std::string(kSharedMemory.path), kShmBytes}};
  plan.resolv_conf = "/tmp/resolv.conf";
  plan.tool_folders = {stand_ins.folder};
  plan.tool_files = {stand_ins.empty};
  plan.tool_links = {{"/tmp/home/bin/link", stand_ins.folder}};
  plan.grants = {stand_ins.folder};
  plan.cover_folders = {"/tmp/covered"};
  plan.cover_files = {"/tmp/covered.env"};
  return plan;
}

// One program file as it stands: a replaced or updated program is probed again.
using ProgramStamp = std::tuple<std::string, dev_t, ino_t, std::int64_t, std::int64_t>;

std::optional<ProgramStamp> stamp_of(const fs::path& program) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return ProgramStamp{program.native(), st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// True once `program` with `args` has made the probe's view and run `true` inside it. Only
// successes are remembered, so a system that gains namespaces later is probed again.
bool probe_works(const std::vector<fs::path>& programs, const fs::path& program, std::vector<std::string> args) {
  static std::mutex mu;
  static std::map<std::vector<ProgramStamp>, bool> known;
  std::vector<ProgramStamp> stamps;
  for (const fs::path& p : programs) {
    auto stamp = stamp_of(p);
    if (!stamp) return false;
    stamps.push_back(std::move(*stamp));
  }
  {
    std::lock_guard lock(mu);
    if (known.contains(stamps)) return true;
  }
  auto inner = process::find_program("true");
  args.emplace_back("--");
  args.push_back(inner ? inner->native() : std::string("/bin/true"));
  process::Options opts;
  opts.args = std::move(args);
  opts.inherit_env = false;
  opts.timeout = std::chrono::seconds(10);
  opts.max_capture_bytes = 4096;
  auto ran = process::run(program.native(), opts);
  if (!ran || !ran->ok()) return false;
  std::lock_guard lock(mu);
  known.emplace(std::move(stamps), true);
  return true;
}

}  // namespace

std::expected<backends::PreparedChildRun, AppError> isolate(backends::PreparedChildRun child,
                                                            const fs::path& workdir) {
  const auto refused = [](std::string_view text) { return std::unexpected(AppError::client(403, std::string(text))); };
  auto bwrap = process::find_program("bwrap");
  if (!bwrap) return refused(kNoIsolationMessage);
  const bool networked = needs_network(text::from_utf8_lossy(child.program.native()), child.args);
  auto plan = view_plan(env_value(child, "PATH").value_or(""), networked);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto made = stand_ins();
  if (!made) return std::unexpected(std::move(made.error()));
  const std::vector<std::string> probe = view_options(probe_plan(*made), *made, "/");
  if (!probe_works({*bwrap}, *bwrap, probe)) return refused(kNoIsolationMessage);

  fs::path keeper;
  fs::path slirp;
  if (networked) {
    auto found = process::find_program("slirp4netns");
    keeper = network_keeper_program();
    if (!found || keeper.empty()) return refused(kNoNetworkIsolationMessage);
    slirp = std::move(*found);
    std::vector<std::string> words = {std::string(kNetworkKeeperFlag), slirp.native(), bwrap->native()};
    words.insert(words.end(), probe.begin(), probe.end());
    if (!probe_works({keeper, slirp, *bwrap}, keeper, std::move(words))) return refused(kNoNetworkIsolationMessage);
  }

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
  std::vector<std::string> args;
  if (networked) args = {std::string(kNetworkKeeperFlag), slirp.native(), bwrap->native()};
  const std::vector<std::string> options = view_options(*plan, *made, workdir);
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--");
  args.push_back(program.native());
  for (std::string& arg : child.args) args.push_back(std::move(arg));
  child.args = std::move(args);
  child.program = networked ? std::move(keeper) : std::move(*bwrap);
  for (std::string_view name : {"TMPDIR", "TMP", "TEMP"}) set_env(child, name, "/tmp");
  return child;
}

}  // namespace zorv::local_shell
