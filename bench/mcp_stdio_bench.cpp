// Tool calls to a stdio MCP server (npm's server-everything, "dist/index.js stdio", from
// tests/peers; run scripts/setup first), all in the same run:
// - BM_PooledEchoWarm: mcp_custom::call_tool_at_epoch of "echo" through the pool, child reused;
// - BM_DirectPipesEcho: the same request line written and its reply read on the pipes of a
//   second instance of the same server, nothing else;
// - BM_PooledEchoCold: a new epoch each time: start, handshake, listing (the restart notice),
//   then the call.
// Targets: PooledEchoWarm / DirectPipesEcho at most 1.15; PooledEchoWarm / PooledEchoCold at
// most 0.02. Run: build/release/mcp_stdio_bench

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "mcp_custom/entry_points.hpp"
#include "mcp_custom/stdio.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::mcp_client::ResolvedTransport;

// Yields an empty string when no node is found, so the failure shows up later, in the benchmarks
// that try to use the server.
std::string node_program() {
  const auto node = zorv::process::find_program("node");
  return node ? node->string() : std::string();
}

std::string everything_script() {
  // Walks up from the folder of the running binary, so the current directory does not matter: from
  // /repo/build/release it tries that folder, then /repo/build, then /repo.
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    const auto script = dir / "tests" / "peers" / "node_modules" / "@modelcontextprotocol" /
                        "server-everything" / "dist" / "index.js";
    if (fs::exists(script)) return script.string();
    // The parent of "/" is "/" again, so dir never becomes empty on an absolute path; without this
    // break a missing script would loop forever.
    if (dir == dir.root_path()) break;
  }
  return {};
}

ResolvedTransport everything() {
  return ResolvedTransport{
      ResolvedTransport::Stdio{node_program(), {everything_script(), "stdio"}, {}}};
}

const zorv::types::FreeJson& echo_arguments() {
  // Built once and shared by the pooled and direct calls, so both send the same payload and its
  // construction is not repeated in the timed loops.
  static const zorv::types::FreeJson args(Json{{"message", "hello from the bench"}});
  return args;
}

// False for an error and also for an answer holding another alternative, such as the restart
// notice; the cold benchmark tells these two apart by testing the expected itself.
bool completed(const std::expected<zorv::mcp_client::CallToolAnswer, zorv::AppError>& a) {
  return a && std::holds_alternative<zorv::types::FreeJson>(*a);
}

void BM_PooledEchoWarm(benchmark::State& state) {
  const auto transport = everything();
  // One epoch serves the first call and the whole loop; reserving one per iteration, as the cold
  // run does, would time a server start each time.
  const auto epoch = zorv::mcp_custom::reserve_pool_epoch();
  // The first call starts the child and answers the restart notice.
  (void)zorv::mcp_custom::call_tool_at_epoch("warm", transport, std::nullopt, epoch, "echo",
                                             echo_arguments());
  for (auto _ : state) {
    auto answer = zorv::mcp_custom::call_tool_at_epoch("warm", transport, std::nullopt, epoch,
                                                       "echo", echo_arguments());
    if (!completed(answer)) {
      state.SkipWithError("the pooled call failed");
      // SkipWithError only marks the run as failed; leaving the loop is up to the caller.
      break;
    }
  }
}

// A server instance of our own, spoken to without the pool.
class DirectServer {
 public:
  // Starts the child and completes the handshake, so that echo() times only calls. ok_ stays false
  // if the spawn fails or the output ends before the initialize reply.
  DirectServer() {
    const auto t = everything();
    auto child = zorv::process::spawn_piped(t.stdio()->command, t.stdio()->args,
                                            zorv::mcp_custom::stdio::child_environment({}));
    if (!child) return;
    child_ = std::move(*child);
    const Json init = {{"id", next_id_},
                       {"jsonrpc", "2.0"},
                       {"method", "initialize"},
                       {"params",
                        {{"capabilities", Json::object()},
                         {"clientInfo", {{"name", "zorv"}, {"version", "1.0.0"}}},
                         {"protocolVersion", "2025-06-18"}}}};
    ok_ = exchange(init.dump() + "\n", next_id_++);
    // A notification carries no id and gets no reply, so it is written without waiting; the next
    // exchange reads on from whatever follows.
    write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  ~DirectServer() {
    // The guard matters because a negative argument makes kill address a process group: with pid 0
    // it would hit the bench's own. waitpid then reaps the child, so no zombie remains.
    if (child_.pid > 0) {
      ::kill(-child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

  bool echo() {
    const Json call = {{"id", next_id_},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"arguments", echo_arguments().value()}, {"name", "echo"}}}};
    // The id was already copied into the request, so the post-increment passes that same id to
    // match and leaves the next one ready: initialize uses 1, the first echo 2.
    return exchange(call.dump() + "\n", next_id_++);
  }

 private:
  void write_all(std::string_view line) {
    while (!line.empty()) {
      const long n = zorv::process::write_without_sigpipe(child_.stdin_write.get(), line.data(),
                                                          line.size());
      if (n > 0) {
        // A pipe may take only part of the line; the rest goes out on the next turn.
        line.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      pollfd p{child_.stdin_write.get(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }

  // Sends one line, then reads until a reply with the same id arrives. Only one request is
  // outstanding at a time, so lines with other ids can be dropped.
  bool exchange(const std::string& line, std::uint64_t id) {
    write_all(line);
    for (;;) {
      // The buffer is searched before reading, because one read may have brought several lines;
      // reading first could wait for output that has already arrived.
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const auto value = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        // Parsing without exceptions turns a malformed line into a discarded value, which is not
        // an object. That test must come first, since value() throws on non-objects; a missing id
        // reads as null and does not match.
        if (value.is_object() && value.value("id", Json()) == id) return true;
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_read.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // End of file: the server closed its output, so the reply cannot come.
      if (n == 0) return false;
      pollfd p{child_.stdout_read.get(), POLLIN, 0};
      ::poll(&p, 1, 30000);
    }
  }

  zorv::process::PipedChild child_;
  // Bytes read but not yet consumed, possibly ending in a partial line; kept between exchanges.
  std::string buffer_;
  std::uint64_t next_id_ = 1;
  bool ok_ = false;
};

void BM_DirectPipesEcho(benchmark::State& state) {
  // Built before the loop, so process start and handshake stay out of the figure.
  DirectServer server;
  if (!server.ok()) {
    state.SkipWithError("server-everything did not start: run scripts/setup");
    return;
  }
  for (auto _ : state) {
    if (!server.echo()) {
      state.SkipWithError("the direct exchange failed");
      break;
    }
  }
}

void BM_PooledEchoCold(benchmark::State& state) {
  const auto transport = everything();
  for (auto _ : state) {
    // Killing the children and reserving the epoch are preparation; only the two calls after
    // ResumeTiming are measured.
    state.PauseTiming();
    (void)zorv::mcp_custom::stdio::invalidate_and_kill_all("MCP configuration change");
    const auto epoch = zorv::mcp_custom::reserve_pool_epoch();
    state.ResumeTiming();
    auto first = zorv::mcp_custom::call_tool_at_epoch("cold", transport, std::nullopt, epoch,
                                                      "echo", echo_arguments());
    auto second = zorv::mcp_custom::call_tool_at_epoch("cold", transport, std::nullopt, epoch,
                                                       "echo", echo_arguments());
    // The first call must succeed without completing, and the second must complete; anything else
    // means the iteration did not time a cold start.
    if (!first || completed(first) || !completed(second)) {
      state.SkipWithError("the cold call did not restart, then complete");
      break;
    }
  }
}

// Real time is used because much of the work happens in the server process, which this process's
// CPU time would miss.
BENCHMARK(BM_PooledEchoWarm)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectPipesEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
// Reported in milliseconds, the others in microseconds, so convert before taking the ratio: 200 us
// over 20 ms is 0.01.
BENCHMARK(BM_PooledEchoCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
