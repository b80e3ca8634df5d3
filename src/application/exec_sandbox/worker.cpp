/*
 * Runs one script job in an engine kept in a shared library, and wraps that run as a process that
 * talks over standard input and output. worker_stdio reads the whole job, parses it and hands it
 * to eval_job, which gets the module's entry point from engine_entry and passes it the callback
 * table, the hooks and an Outcome to fill. The address-space cap goes in through the context_ready
 * hook, so it is measured with the engine's own reservations already made. The entry point and the
 * table are function-local statics, built on first use and then kept.
 */
#include "exec_sandbox/worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "exec_sandbox/internal/engine_module.hpp"
#include "json/json.hpp"
#include "platform/shared_library.hpp"
#include "tools/registry_search.hpp"

namespace zorv::exec_sandbox {

namespace {

// Room the script's data may take beyond the address space the engine has reserved at start.
constexpr std::uint64_t kAddressSpaceHeadroom = 1ull << 30;

// The first number in statm is the total virtual size in pages. If it cannot be read the result is
// 0, which cap_address_space takes as unknown and sets no cap.
std::uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The script cannot take more than the headroom: past it the engine reports "out of memory".
void cap_address_space() {
  const std::uint64_t current = address_space_bytes();
  if (current == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  const std::uint64_t cap = current + kAddressSpaceHeadroom;
  // A soft limit may not exceed the hard one, so in that case the process keeps the limit it has.
  if (limit.rlim_max != RLIM_INFINITY && cap > limit.rlim_max) return;
  limit.rlim_cur = cap;
  ::setrlimit(RLIMIT_AS, &limit);
}

// One write may take just part of the bytes, so the loop drops the accepted prefix and goes on
// with the rest; an interrupted call is repeated.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int refuse(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  return 2;
}

// The engine module beside the running program, opened on the first job; nullptr, with the
// reason in `failure`, when it cannot be.
internal::EvalJobEntry engine_entry(std::string& failure) {
  // The initializer runs once, even with several threads calling, so a failed load is remembered
  // too: later calls get the same reason without another try.
  static const auto loaded = [] {
    std::pair<internal::EvalJobEntry, std::string> r{nullptr, {}};
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string path = (exe.parent_path() / internal::kEngineModule).string();
    void* entry = nullptr;
    const platform::LibrarySymbol symbols[] = {{internal::kEvalJobEntry, &entry}};
    if (std::optional<std::string> why = platform::load_library(path.c_str(), symbols)) {
      r.second = std::move(*why);
      return r;
    }
    r.first = reinterpret_cast<internal::EvalJobEntry>(entry);
    return r;
  }();
  failure = loaded.second;
  return loaded.first;
}

// host_slot hands out a reference, so the module and the program work on the same slot.
const internal::EngineLinks& engine_links() {
  static const internal::EngineLinks links{
      .dump_compact = [](const nlohmann::json& v) { return json::dump_compact(v); },
      .parse_outside = [](std::string_view text) { return json::parse_outside(text); },
      .json_error_message = [](const json::JsonError& e) { return e.message(); },
      .trim = [](std::string_view s) { return text::trim(s); },
      .truncate_chars_with_ellipsis =
          [](std::string_view s, std::size_t max_chars, text::CutEnd end) {
            return text::truncate_chars_with_ellipsis(s, max_chars, end);
          },
      .registry_artifact_by_id =
          [](std::string_view id) { return first_party_mcp::registry_artifact_by_id(id); },
      .host_slot = []() -> internal::HostSlot& { return internal::host_slot(); },
  };
  return links;
}

}  // namespace

Outcome eval_job(const Job& job, const EvalHooks& hooks) {
  std::string failure;
  const internal::EvalJobEntry entry = engine_entry(failure);
  if (!entry) return ScriptError{"sandbox setup failed: " + failure};
  Outcome out;
  entry(&engine_links(), &job, &hooks, &out);
  return out;
}

int worker_stdio() {
  std::string input;
  char buf[1 << 16];
  while (input.size() < kJobReadCap) {
    const std::size_t want = std::min(sizeof buf, kJobReadCap - input.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("exec-sandbox worker: could not read the job from stdin");
    }
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (input.size() > kMaxJobBytes) return refuse("exec-sandbox worker: job over the 32MB cap");
  auto job = read_job(input);
  if (!job) return refuse("exec-sandbox worker: malformed job: " + job.error().message());
  // clear alone would keep the capacity; shrink_to_fit asks for the job text's buffer back before
  // the engine starts and the cap is measured.
  input.clear();
  input.shrink_to_fit();
  const Outcome outcome = eval_job(*job, EvalHooks{.context_ready = cap_address_space});
  write_all(STDOUT_FILENO, result_line(outcome));
  return 0;
}

}  // namespace zorv::exec_sandbox
