#include "platform/child_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace zorv::process {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> records_log() { return log::logger("platform"); }

std::mutex g_dir_mu;
fs::path g_dir;  // guarded by g_dir_mu

bool write_whole_file(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(file.c_str());
      errno = err;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

template <class T> std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of /proc/<pid>/stat, read with one system call (a process that ends meanwhile is a
// failed read, never an exception); empty when there is no such process.
std::string proc_stat(std::string_view pid) {
  std::string path = "/proc/";
  path += pid;
  path += "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Parsed {
  int pgid = 0;
  std::uint64_t start = 0;
  std::string run_id;
};

// "<pgid> <start time>\n<run id>\n<program>\n"
std::optional<Parsed> parse_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head, run_id;
  if (!std::getline(in, head) || !std::getline(in, run_id)) return std::nullopt;
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const auto pgid = number<int>(std::string_view(head).substr(0, space));
  const auto start = number<std::uint64_t>(std::string_view(head).substr(space + 1));
  if (!pgid || *pgid <= 1 || !start) return std::nullopt;
  return Parsed{*pgid, *start, std::move(run_id)};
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
    const std::string stat = proc_stat(e->d_name);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive;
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
    other.file_.clear();
  }
  return *this;
}

void ChildRecord::remove() noexcept {
  if (file_.empty()) return;
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    records_log()->error("cannot remove the child record {}: {}", file_.string(), os_error_text(errno));
  file_.clear();
}

ChildRecord record_child_group(int pgid, std::string_view program, std::string_view run_id) {
  const fs::path dir = child_records_dir();
  if (dir.empty() || pgid <= 1) return {};
  const auto start = process_start_time(pgid);
  if (!start) return {};  // already gone and reaped by nobody else: nothing to kill later
  const fs::path file = dir / (std::to_string(pgid) + "-" + std::to_string(*start));
  std::string text = std::to_string(pgid) + " " + std::to_string(*start) + "\n";
  for (char c : run_id) text += (c == '\n' || c == '\r') ? ' ' : c;
  text += "\n";
  text += program;
  text += "\n";
  if (!write_whole_file(file, text)) {
    records_log()->error("cannot record the child process group {} ({}) in {}: {}", pgid, program,
                         dir.string(), os_error_text(errno));
    return {};
  }
  return ChildRecord(file);
}

RecordedGroupSweep kill_recorded_groups(const fs::path& dir) {
  RecordedGroupSweep out;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::vector<int> killed;
  for (const std::string& name : names) {
    const fs::path file = dir / name;
    if (const auto record = parse_record(file)) {
      const auto now = process_start_time(record->pgid);
      if (now && *now != record->start) {
        ++out.reused;
      } else {
        // A live leader with the recorded start time is ours; with no leader, a group of that
        // id can only be ours still, since a group's id is never handed out while it exists.
        if (::kill(-record->pgid, SIGKILL) == 0) {
          ++out.killed;
          killed.push_back(record->pgid);
        } else {
          ++out.ended;
        }
        if (!record->run_id.empty()) out.interrupted_runs.push_back(record->run_id);
      }
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      records_log()->error("cannot remove the child record {}: {}", file.string(), os_error_text(errno));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int pgid : killed) {
    while (group_alive(pgid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out.killed > 0)
    records_log()->warn("start-up killed {} child process groups an earlier process left running", out.killed);
  return out;
}

}  // namespace zorv::process
