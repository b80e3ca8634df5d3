/*
 * Runs a node server as a child process and waits until its loopback port takes connections. The
 * constructor checks for node and the scripts, opens a temporary log, forks, then polls the port;
 * a step that fails sets failure_ and returns, so the object still exists and its destructor still
 * cleans up. The destructor kills and reaps the child, then deletes the log.
 */
#include "support/mcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/fake_http.hpp"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tests/peers of the source tree, found from this program's place in the build tree.
fs::path peers_dir() {
  std::error_code ec;
  // Climbs from the program's folder: for /src/build/tests/t it tries /src/build/tests,
  // /src/build, then /src. With no match the result is relative to the current directory.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "tests" / "peers" / "package.json")) return dir / "tests" / "peers";
    // The parent of "/" is "/" itself, so without this the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return fs::path("tests") / "peers";
}

std::string node_program() {
  const auto node = zorv::process::find_program("node");
  return node ? node->string() : std::string();
}

bool accepts(std::uint16_t port) {
  const int fd = loopback_connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string node_path() { return node_program(); }

std::string peer_file(const std::string& relative) {
  const auto file = peers_dir() / relative;
  return fs::exists(file) ? fs::absolute(file).string() : std::string();
}

std::string npm_peer_script(const std::string& package) {
  const auto script = peers_dir() / "node_modules" / package / "dist" / "index.js";
  return fs::exists(script) ? fs::absolute(script).string() : std::string();
}

const char* mcp_peer_name(McpPeerKind kind) {
  switch (kind) {
    case McpPeerKind::Everything: return "server-everything";
    case McpPeerKind::SdkJson: return "sdk-json";
    case McpPeerKind::CloudTools: return "comfy-cloud-tools";
  }
  return "";
}

McpPeer::McpPeer(McpPeerKind kind, std::vector<std::string> env) : port_(free_loopback_port()) {
  const std::string node = node_program();
  if (node.empty()) {
    failure_ = "node is not installed: run scripts/setup";
    return;
  }
  const fs::path peers = peers_dir();
  const fs::path script =
      kind == McpPeerKind::Everything
          ? peers / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"
          : peers / (kind == McpPeerKind::CloudTools ? "comfy_cloud_peer.mjs" : "mcp_json_server.mjs");
  // The SDK folder is required for every kind, as is the kind's own script.
  if (!fs::exists(script) || !fs::exists(peers / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    failure_ = script.string() + " or the MCP SDK is missing: run scripts/setup";
    return;
  }
  char log_template[] = "/tmp/zorv-mcp-peer-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) {
    failure_ = "no log file for the peer";
    return;
  }
  log_path_ = log_template;

  std::vector<std::string> args = {node, script.string()};
  if (kind == McpPeerKind::Everything) args.emplace_back("streamableHttp");
  // The child gets only the caller's entries, PORT and PATH; nothing else is inherited from the
  // test process.
  env.push_back("PORT=" + std::to_string(port_));
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  // These arrays point into the strings of args and env, so neither vector may change from here
  // until execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = peers.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // _exit skips the exit handlers and stream buffers copied from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid_ < 0) {
    failure_ = "fork failed";
    return;
  }
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    if (accepts(port_)) return;
    int status = 0;
    // Without WNOHANG this would block until the peer exits; here it only notices an early death.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal a pid that may since belong
      // to another process.
      pid_ = -1;
      failure_ = std::string(mcp_peer_name(kind)) + " exited:\n" + read_file(log_path_);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  failure_ = std::string(mcp_peer_name(kind)) + " did not listen within 30 s:\n" + read_file(log_path_);
}

McpPeer::~McpPeer() {
  // Also guards against kill(-1), which would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

std::string McpPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

}  // namespace zorv::test
