#include "platform/child_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace zorv::process {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> records_log() { return log::logger("platform"); }

std::mutex g_dir_mu;
fs::path g_dir;  // guarded by g_dir_mu

// Writes `bytes` to "<dir>/.<name>.tmp" and renames it to "<dir>/<name>", so that the folder only
// ever holds whole records. False with errno set when it fails (the temporary is removed).
bool write_record(const fs::path& dir, const std::string& name, std::string_view bytes) {
  const fs::path temp = dir / ("." + name + ".tmp");
  const fs::path file = dir / name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
  const int err = errno;
  ::unlink(temp.c_str());
  errno = err;
  return false;
}

template <class T> std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// /proc/<pid>/<leaf> opened for reading, or -1.
int open_proc(std::string_view pid, std::string_view leaf) {
  std::string path = "/proc/";
  path += pid;
  path += '/';
  path += leaf;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The text of /proc/<pid>/stat, read with one system call (a process that ends meanwhile is a
// failed read, never an exception); empty when there is no such process.
std::string proc_stat(std::string_view pid) {
  const int fd = open_proc(pid, "stat");
  if (fd < 0) return {};
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// What an open descriptor reads to its end (or to a read error); the descriptor is closed.
std::string read_and_close(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

constexpr std::string_view kPending = "pending";

struct Parsed {
  int pgid = 0;  // 0: the spawn never reported its group
  std::uint64_t start = 0;
  std::string run_id;
  std::string tag;  // empty in records of earlier versions
};

// "<pgid> <start time>" or "pending", then lines of the run id, the program and the tag, read
// with plain calls (one read for a record of a few dozen bytes).
std::optional<Parsed> parse_record(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::string bytes = read_and_close(fd);
  std::string_view text(bytes);
  // getline's reading: a line ends at '\n' or at the end; a missing line reads as empty when an
  // earlier one ended with '\n' and as absent otherwise.
  const auto next_line = [&text](std::string& out) {
    if (text.empty()) return false;
    const std::size_t nl = text.find('\n');
    out.assign(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return true;
  };
  std::string head, run_id, program, tag;
  if (!next_line(head) || !next_line(run_id)) return std::nullopt;
  if (next_line(program)) next_line(tag);
  if (head == kPending) {
    if (!ids::is_uuid(tag)) return std::nullopt;
    return Parsed{0, 0, std::move(run_id), std::move(tag)};
  }
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const auto pgid = number<int>(std::string_view(head).substr(0, space));
  const auto start = number<std::uint64_t>(std::string_view(head).substr(space + 1));
  if (!pgid || *pgid <= 1 || !start) return std::nullopt;
  if (!ids::is_uuid(tag)) tag.clear();
  return Parsed{*pgid, *start, std::move(run_id), std::move(tag)};
}

// The state letter and process group of a /proc/<pid>/stat text.
std::optional<std::pair<char, int>> state_and_group(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (!(fields >> state >> ppid >> pgrp)) return std::nullopt;
  return std::pair{state, pgrp};
}

// The spawn tag in /proc/<pid>/environ, or empty.
std::string spawn_tag_of(std::string_view pid) {
  const int fd = open_proc(pid, "environ");
  if (fd < 0) return {};
  const std::string env = read_and_close(fd);
  std::string prefix(kSpawnTagVariable);
  prefix += '=';
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (std::string_view(env).substr(at, end - at).starts_with(prefix))
      return env.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return {};
}

// True while some process of the group is alive and not a zombie.
bool group_alive(int pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* d = ::opendir("/proc");
  if (!d) return true;
  bool alive = false;
  while (dirent* e = ::readdir(d)) {
    const auto pid = number<int>(e->d_name);
    if (!pid) continue;
    const auto facts = state_and_group(proc_stat(e->d_name));
    if (facts && facts->second == pgid && facts->first != 'Z' && facts->first != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive;
}

// Kills every process but this one (and those in `done`) whose environment carries one of
// `tags`, with its group when it leads one (never the group of this process). Answers how many;
// their pids go to `done`, the groups to `groups`.
std::uint32_t kill_tagged(const std::unordered_set<std::string>& tags, std::unordered_set<int>& done,
                          std::vector<int>& groups) {
  std::uint32_t killed = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const int self = ::getpid();
  const int own_group = ::getpgrp();
  while (dirent* e = ::readdir(d)) {
    const auto pid = number<int>(e->d_name);
    if (!pid || *pid == self || *pid <= 1 || done.contains(*pid)) continue;
    if (!tags.contains(spawn_tag_of(e->d_name))) continue;
    const auto facts = state_and_group(proc_stat(e->d_name));
    if (!facts || facts->first == 'Z' || facts->first == 'X') continue;
    if (facts->second == *pid && *pid != own_group && ::kill(-*pid, SIGKILL) == 0) groups.push_back(*pid);
    if (::kill(*pid, SIGKILL) == 0) {
      ++killed;
      done.insert(*pid);
    }
  }
  ::closedir(d);
  return killed;
}

// What a pass over the records of one folder left to do: the groups it killed, the tags to look
// for.
struct Pending {
  std::vector<int> killed;
  std::unordered_set<std::string> tags;
};

// True while `pid` runs (a zombie has ended).
bool process_running(int pid) {
  const auto facts = state_and_group(proc_stat(std::to_string(pid)));
  return facts && facts->first != 'Z' && facts->first != 'X';
}

// Kills what carries the pending tags; with `wait`, waits up to a second for every killed group
// and process to end.
void kill_tagged_and_wait(RecordedGroupSweep& out, Pending& pending, bool wait = true) {
  // Again until a pass finds nobody: a process in the middle of an exec shows no environment,
  // and one may have forked while the first pass ran.
  std::unordered_set<int> tagged;
  for (int pass = 0; !pending.tags.empty() && pass < 5; ++pass) {
    const std::uint32_t found = kill_tagged(pending.tags, tagged, pending.killed);
    out.tagged += found;
    if (found == 0 && pass > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!wait) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int pgid : pending.killed) {
    while (group_alive(pgid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int pid : tagged) {
    while (process_running(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void log_start_up_kills(const RecordedGroupSweep& out) {
  if (out.killed > 0 || out.tagged > 0)
    records_log()->warn("start-up killed {} child process groups and {} tagged processes an earlier process left running",
                        out.killed, out.tagged);
}

}  // namespace

void set_child_records_dir(const fs::path& dir) {
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    records_log()->error("cannot create the child records folder {}: {}", dir.string(), os_error_text(errno));
  std::lock_guard lock(g_dir_mu);
  g_dir = dir;
}

fs::path child_records_dir() {
  std::lock_guard lock(g_dir_mu);
  return g_dir;
}

std::optional<std::uint64_t> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = proc_stat(std::to_string(pid));
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields 3 (state) to 22 (starttime).
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return number<std::uint64_t>(field);
}

ChildRecord& ChildRecord::operator=(ChildRecord&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::move(other.file_);
    tag_ = std::move(other.tag_);
    body_ = std::move(other.body_);
    other.file_.clear();
  }
  return *this;
}

std::string ChildRecord::env_entry() const {
  if (file_.empty()) return {};
  return std::string(kSpawnTagVariable) + "=" + tag_;
}

void ChildRecord::started(int pgid) noexcept {
  if (file_.empty() || pgid <= 1) return;
  // A leader that is already gone has been reaped by nobody (it is our child): it is a zombie
  // with its start time, so a missing one means /proc is unreadable.
  const auto start = process_start_time(pgid);
  if (!start) {
    records_log()->error("cannot record the child process group {} in {}: its start time does not read",
                         pgid, file_.string());
    return;
  }
  try {
    const std::string text = std::to_string(pgid) + " " + std::to_string(*start) + "\n" + body_;
    if (!write_record(file_.parent_path(), file_.filename().native(), text))
      records_log()->error("cannot record the child process group {} in {}: {}", pgid, file_.string(),
                           os_error_text(errno));
  } catch (const std::exception&) {
    // Out of memory: the pending record and its tag stay.
  }
}

std::uint32_t ChildRecord::kill_tagged() const noexcept {
  if (file_.empty()) return 0;
  try {
    RecordedGroupSweep out;
    Pending pending;
    pending.tags.insert(tag_);
    kill_tagged_and_wait(out, pending, false);
    return out.tagged;
  } catch (const std::exception&) {
    return 0;  // out of memory: the record stays for the next start
  }
}

void ChildRecord::remove() noexcept {
  if (file_.empty()) return;
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    records_log()->error("cannot remove the child record {}: {}", file_.string(), os_error_text(errno));
  file_.clear();
}

ChildRecord prepare_child_record(std::string_view program, std::string_view run_id) {
  const fs::path dir = child_records_dir();
  if (dir.empty()) return {};
  std::string tag = ids::uuid_v4();
  std::string body;
  for (char c : run_id) body += (c == '\n' || c == '\r') ? ' ' : c;
  body += "\n";
  for (char c : program) body += (c == '\n' || c == '\r') ? ' ' : c;
  body += "\n" + tag + "\n";
  // Formed before the tag moves into the record.
  fs::path file = dir / tag;
  return ChildRecord(std::move(file), std::move(tag), std::move(body));
}

void add_spawn_tag(std::vector<std::string>& env, const ChildRecord& record) {
  if (record.empty()) return;
  const std::string prefix = std::string(kSpawnTagVariable) + "=";
  std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
  env.push_back(record.env_entry());
}

namespace {

constexpr std::string_view kRetiredInfix = "-retired-";

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  return names;
}

void kill_records_in(const fs::path& dir, bool remove, RecordedGroupSweep& out, Pending& pending) {
  for (const std::string& name : entries_of(dir)) {
    const fs::path file = dir / name;
    if (name.starts_with('.')) {
      // A record a killed process was replacing: its earlier form is in the folder too.
    } else if (const auto record = parse_record(file); record && record->pgid == 0) {
      pending.tags.insert(record->tag);
      if (!record->run_id.empty()) out.interrupted_runs.push_back(record->run_id);
    } else if (record && ::kill(-record->pgid, 0) != 0 && errno == ESRCH) {
      // No group of that id any more (the usual case, asked with one call): nothing to end.
      ++out.ended;
      if (!record->run_id.empty()) out.interrupted_runs.push_back(record->run_id);
    } else if (record) {
      const auto now = process_start_time(record->pgid);
      if (now && *now != record->start) {
        ++out.reused;
      } else {
        // A live leader with the recorded start time is ours; with no leader, a group of that
        // id can only be ours still, since a group's id is never handed out while it exists.
        if (::kill(-record->pgid, SIGKILL) == 0) {
          ++out.killed;
          pending.killed.push_back(record->pgid);
          // What left the group still carries the tag.
          if (!record->tag.empty()) pending.tags.insert(record->tag);
        } else {
          ++out.ended;
        }
        if (!record->run_id.empty()) out.interrupted_runs.push_back(record->run_id);
      }
    }
    if (remove && ::unlink(file.c_str()) != 0 && errno != ENOENT)
      records_log()->error("cannot remove the child record {}: {}", file.string(), os_error_text(errno));
  }
}

// The retired records folders beside `dir`.
std::vector<fs::path> retired_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  const std::string prefix = dir.filename().string() + std::string(kRetiredInfix);
  for (const std::string& name : entries_of(dir.parent_path()))
    if (name.starts_with(prefix)) out.push_back(dir.parent_path() / name);
  return out;
}

}  // namespace

RecordedGroupSweep kill_recorded_groups(const fs::path& dir) {
  RecordedGroupSweep out;
  Pending pending;
  kill_records_in(dir, true, out, pending);
  kill_tagged_and_wait(out, pending);
  log_start_up_kills(out);
  return out;
}

RecordedGroupSweep retire_recorded_groups(const fs::path& dir) {
  if (!entries_of(dir).empty()) {
    std::string retired = dir.string() + std::string(kRetiredInfix) + "XXXXXX";
    // A fresh name (mkdtemp) that the rename then replaces: an empty folder may be replaced.
    if (::mkdtemp(retired.data()) == nullptr) {
      records_log()->error("cannot move the child records {} aside: {}", dir.string(), os_error_text(errno));
    } else if (::rename(dir.c_str(), retired.c_str()) != 0) {
      records_log()->error("cannot move the child records {} aside: {}", dir.string(), os_error_text(errno));
      ::rmdir(retired.c_str());
    }
  }
  RecordedGroupSweep out;
  Pending pending;
  // The records folder itself when it could not be moved; retired folders of earlier starts too,
  // whose removal an end of that run may have cut short (a record whose leader's pid was reused
  // since is told apart by its start time).
  kill_records_in(dir, true, out, pending);
  for (const fs::path& retired : retired_folders(dir)) kill_records_in(retired, false, out, pending);
  kill_tagged_and_wait(out, pending);
  log_start_up_kills(out);
  return out;
}

void remove_retired_child_records(const fs::path& dir, const CancelToken& stop) {
  for (const fs::path& retired : retired_folders(dir)) {
    for (const std::string& name : entries_of(retired)) {
      if (stop.is_cancelled()) return;
      const fs::path file = retired / name;
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        records_log()->error("cannot remove the child record {}: {}", file.string(), os_error_text(errno));
    }
    if (::rmdir(retired.c_str()) != 0 && errno != ENOENT)
      records_log()->error("cannot remove the child records folder {}: {}", retired.string(), os_error_text(errno));
  }
}

}  // namespace zorv::process
