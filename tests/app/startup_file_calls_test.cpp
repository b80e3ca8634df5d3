// The file-system calls of a start: `zorv invoke list_orgs` run in process (the start-up
// recoveries, then the command) on data roots of 10 and of 1,000 projects makes as many opens,
// stats and directory reads on both, give or take a few, beyond the data repairs' fixed look into
// each scope folder: nothing else before the answer visits every project folder.
//
// The calls are counted from outside, by the kernel: a seccomp filter installed in the child
// before it starts the program stops it at each of the listed system calls, and this process
// (its tracer) counts them. Calls made inside the C library (opendir's open, readdir's
// getdents64) are counted too, which an interposed library would miss.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "chat_sync/transcripts.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

extern char** environ;

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// What opens a file, reads a folder or looks at an entry.
const std::vector<long>& file_calls() {
  static const std::vector<long> calls = {
#ifdef __NR_open
      __NR_open,
#endif
#ifdef __NR_stat
      __NR_stat,
#endif
#ifdef __NR_lstat
      __NR_lstat,
#endif
#ifdef __NR_access
      __NR_access,
#endif
#ifdef __NR_readlink
      __NR_readlink,
#endif
#ifdef __NR_getdents
      __NR_getdents,
#endif
      __NR_openat,     __NR_newfstatat, __NR_statx,      __NR_getdents64,
      __NR_readlinkat, __NR_faccessat,
#ifdef __NR_faccessat2
      __NR_faccessat2,
#endif
#ifdef __NR_openat2
      __NR_openat2,
#endif
  };
  return calls;
}

// A filter that hands the listed calls to the tracer and lets everything else through.
std::vector<sock_filter> tracing_filter() {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (long nr : file_calls()) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

struct Traced {
  std::uint64_t file_calls = 0;
  int status = -1;
};

// Exit statuses of a child that could not be traced (no ptrace or seccomp in this sandbox).
constexpr int kUntraceable = 120;
constexpr int kNoFilter = 122;

// Runs `program args` on the data root `root` (leak checking off: the sanitizer's leak check
// traces the process itself, which a traced process cannot allow) and counts its file calls,
// in every thread and child process.
Traced count_file_calls(const fs::path& program, const std::vector<std::string>& args,
                        const fs::path& root) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("ZORV_DATA_ROOT=") || v.starts_with("ASAN_OPTIONS=")) continue;
    env_text.emplace_back(v);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan + std::string(":") : "") +
                     "detect_leaks=0");
  env_text.push_back("ZORV_DATA_ROOT=" + root.string());
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  for (std::string& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  std::vector<sock_filter> filter = tracing_filter();
  const sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};

  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) ::_exit(119);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kUntraceable);
    ::raise(SIGSTOP);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(kNoFilter);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) ::_exit(kNoFilter);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(123);
  }
  Traced out;
  if (child < 0) return out;
  int st = 0;
  if (::waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return out;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
               PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  for (;;) {
    const pid_t t = ::waitpid(-1, &st, __WALL);
    if (t < 0) {
      if (errno == EINTR) continue;
      break;  // no traced task is left
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (t == child) out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    const int event = st >> 16;
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) ++out.file_calls;
    // Events of the tracer's own, and the stop every new thread or process starts with.
    if (sig == SIGTRAP && event != 0) sig = 0;
    if (sig == SIGSTOP) sig = 0;
    ::ptrace(PTRACE_CONT, t, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  return out;
}

// A data root of `projects` projects as the stores write them: one made by the project store
// (with a chat thread and two images), its folder copied for the others.
void write_root(const fs::path& root, int projects) {
  const char* previous = std::getenv("ZORV_DATA_ROOT");
  const std::string restore = previous ? previous : "";
  ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
  fs::create_directories(root);
  types::Registry seed;
  seed.orgs.push_back(types::Org{"o1", "Studio", "2026-01-01T00:00:00Z", {}});
  registry::save_registry_unchecked(seed);
  const types::Project model = registry::create_project_inner("Campaign 0", "o1", false);
  const fs::path model_dir = registry::project_dir_path(model.id);
  chat_sync::save_thread(model.id, "general",
                         {nlohmann::json{{"id", "m0"},
                                         {"role", "user"},
                                         {"content", "a brief"},
                                         {"timestamp", "2026-01-01T00:00:00.000Z"}}},
                         {});
  for (const char* name : {"shot-1.jpg", "shot-2.jpg"})
    std::ofstream(model_dir / "images" / name, std::ios::binary) << "jpeg";
  types::Registry r = registry::load_registry();
  for (int i = 1; i < projects; ++i) {
    types::Project p = model;
    p.id = model.id + "-" + std::to_string(i);
    p.title = "Campaign " + std::to_string(i);
    const fs::path dir = registry::project_dir_path(p.id);
    fs::copy(model_dir, dir, fs::copy_options::recursive);
    std::ofstream(dir / "project.json", std::ios::binary | std::ios::trunc) << json::to_pretty(p);
    r.projects.push_back(std::move(p));
  }
  registry::save_registry_unchecked(r);
  if (previous)
    ::setenv("ZORV_DATA_ROOT", restore.c_str(), 1);
  else
    ::unsetenv("ZORV_DATA_ROOT");
}

class StartupFileCallsTest : public test::TempRootTest {};

TEST_F(StartupFileCallsTest, AStartMakesAsManyFileCallsOnAThousandProjectsAsOnTen) {
  const std::optional<fs::path> zorv = test::zorv_binary();
  if (!zorv) GTEST_SKIP() << "the zorv executable is not built beside the tests";
  // Calls that may differ between two starts whatever the root: a log file, a lock retried.
  constexpr std::uint64_t kSlack = 40;
  std::vector<std::uint64_t> counts;
  for (const int projects : {10, 1000}) {
    SCOPED_TRACE(std::to_string(projects) + " projects");
    const fs::path data = root() / std::to_string(projects);
    write_root(data, projects);
    // The first start of this build on a root repairs every folder once; the second is what
    // every later start costs.
    Traced run;
    for (int start = 0; start < 2; ++start) {
      run = count_file_calls(*zorv, {"invoke", "list_orgs"}, data);
      if (run.status == kUntraceable || run.status == kNoFilter)
        GTEST_SKIP() << "this sandbox does not let a test trace its child";
      ASSERT_EQ(run.status, 0);
    }
    counts.push_back(run.file_calls);
  }
  RecordProperty("file_calls_10_projects", std::to_string(counts[0]));
  RecordProperty("file_calls_1000_projects", std::to_string(counts[1]));
  // The data repairs of every start look into every scope folder: the default-thread fold lists
  // its "chats" folder (an open and two reads of the listing) and the janitor lists the folder
  // itself for history backups (the same three) and looks at its draft (one stat): 7 calls each.
  // Anything else that visits every project folder still fails here.
  constexpr std::uint64_t kRepairsWalkPerScope = 7;
  EXPECT_LE(counts[1], counts[0] + kSlack + 990 * kRepairsWalkPerScope)
      << "10 projects: " << counts[0] << " calls, 1,000 projects: " << counts[1];
  // The counter counts: a start does open, stat and list files.
  EXPECT_GT(counts[0], 50u);
}

}  // namespace
}  // namespace zorv::app
