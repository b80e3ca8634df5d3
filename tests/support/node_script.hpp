#pragma once
// A Node.js script run as a loopback test peer, with Debian's node modules (node-ws) on its
// NODE_PATH: the script listens on 127.0.0.1, writes "port N" and a line break to its standard
// output, and exits when its standard input ends. The object ends the process when it goes
// (its input closed, then SIGKILL after a second).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace zorv::test {

// `relative` under the source tree's tests/peers, found from this test program's own place in
// the build tree (the build may sit anywhere below the source tree).
inline std::filesystem::path peers_file(const std::filesystem::path& relative) {
  std::error_code ec;
  for (std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
       !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "tests" / "peers" / "package.json"))
      return dir / "tests" / "peers" / relative;
    if (dir == dir.root_path()) break;
  }
  return std::filesystem::path("tests") / "peers" / relative;
}

class NodeScriptPeer {
 public:
  explicit NodeScriptPeer(const std::string& script) {
    using namespace std::chrono_literals;
    std::string node_path = "/usr/share/nodejs";  // where Debian's node-ws lives
    if (const char* extra = std::getenv("NODE_PATH"); extra && *extra)
      node_path += std::string(":") + extra;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      problem_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("NODE_PATH", node_path.c_str(), 1);
      ::execlp("node", "node", "-e", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    const auto limit = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < limit && line.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.starts_with("port "))
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    else
      problem_ = "node with the ws package is not available (NODE_PATH=" + node_path + ")";
  }
  ~NodeScriptPeer() {
    using namespace std::chrono_literals;
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(20ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  NodeScriptPeer(const NodeScriptPeer&) = delete;
  NodeScriptPeer& operator=(const NodeScriptPeer&) = delete;

  // Empty when the script is listening.
  const std::string& problem() const { return problem_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::uint16_t port_ = 0;
  std::string problem_;
};

}  // namespace zorv::test
