#pragma once
// npm's @dwmkerr/mock-llm (installed by scripts/setup into tests/peers) as a real
// OpenAI-compatible server on 127.0.0.1 for one test: its entry script, the node program, and
// the peer process, started in a folder (its rule file "mock-llm.yaml" there, or its built-in
// rules) and stopped with the object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.hpp"
#include "support/node_script.hpp"

namespace zorv::test {

// The peer's entry script under the source tree's tests/peers.
inline std::filesystem::path mock_llm_main() {
  return peers_file(std::filesystem::path("node_modules") / "@dwmkerr" / "mock-llm" / "dist" / "main.js");
}

inline std::optional<std::filesystem::path> node_program() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / "node").c_str(), X_OK) == 0) return std::filesystem::path(dir) / "node";
  }
  return std::nullopt;
}

// mock-llm on 127.0.0.1 (it binds every interface unless HOST says otherwise), started in an
// empty folder so that it runs its built-in rules (or one holding "mock-llm.yaml"); stopped with
// the object.
class MockLlm {
 public:
  MockLlm(const std::filesystem::path& node, const std::filesystem::path& main, const std::filesystem::path& folder) {
    // The port is chosen free and handed to the peer, which binds it later: another process can
    // take it in between. The peer then fails with EADDRINUSE, yet still prints its "server
    // running" line (the listen callback also runs on the error), while some other test's server
    // answers there. A peer counts as started once it holds the listening socket of its port and
    // has logged a request of its own; else it is stopped and started again on another port.
    // Nothing is sent before the socket is known to be the peer's: a request sent to a port that
    // another server holds is recorded by that server as one of its test's requests.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      stop();
      start(node, main, folder);
    }
  }
  ~MockLlm() { stop(); }
  bool ready() const { return ready_; }
  const std::string& output() const { return output_; }
  // How many requests of `method_path` ("POST /v1/chat/completions") the peer has taken so far:
  // it prints that line as each request arrives, before it answers, so a request whose answer
  // has come back is counted.
  std::size_t requests_seen(std::string_view method_path) {
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (stdout_ < 0 || ::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      const auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = std::string(method_path) + "\n";
    std::size_t count = 0;
    for (auto at = output_.find(line); at != std::string::npos; at = output_.find(line, at + 1))
      if (at == 0 || output_[at - 1] == '\n') ++count;
    return count;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

 private:
  void start(const std::filesystem::path& node, const std::filesystem::path& main, const std::filesystem::path& folder) {
    port_ = free_loopback_port();
    std::vector<std::string> env_text = {"HOST=127.0.0.1", "PORT=" + std::to_string(port_)};
    if (const char* p = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + p);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string node_text = node.string(), main_text = main.string();
    char* argv[] = {node_text.data(), main_text.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process killed outright takes the peer with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(126);
      ::dup2(out[1], 1);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
    const auto read_until = [&](const std::string& text, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end && output_.find(text) == std::string::npos) {
        pollfd p{stdout_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        auto n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) break;
        output_.append(buf, static_cast<std::size_t>(n));
      }
      return output_.find(text) != std::string::npos;
    };
    if (!read_until("server running on 127.0.0.1:" + std::to_string(port_), std::chrono::seconds(30))) return;
    if (!listens_on(pid_, port_)) return;
    // A request that only this peer logs: its path names the peer's process.
    const std::string probe = "/zorv-mock-llm-probe-" + std::to_string(pid_);
    const int fd = loopback_connect(port_);
    if (fd < 0) return;
    const std::string request = "GET " + probe + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ready_ = sent && read_until("GET " + probe + "\n", std::chrono::seconds(10));
    ::close(fd);
  }
  // Whether process `pid` holds a socket listening on 127.0.0.1:`port`: an inode that its network
  // namespace's TCP table lists in the listening state at that address, among its descriptors.
  static bool listens_on(pid_t pid, std::uint16_t port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::vector<std::string> sockets;
    std::ifstream table(proc + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (address == local && state == "0A") sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
      if (!link_ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
    }
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool ready_ = false;
  std::string output_;
};

}  // namespace zorv::test
