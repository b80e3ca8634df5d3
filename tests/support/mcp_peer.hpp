#pragma once
// The real MCP servers of tests/peers (installed by scripts/setup), each started by node as a
// child process on a free loopback port and killed with the object:
// - Everything: @modelcontextprotocol/server-everything over streamable HTTP (event-stream
//   replies, session ids); it binds every interface, the tests reach it on 127.0.0.1 only.
// - SdkJson: the SDK's own server in JSON-reply mode (tests/peers/mcp_json_server.mjs), on
//   127.0.0.1, without sessions.
// Both offer "echo" and "get-sum".
// - CloudTools: the SDK's server with sessions and event-stream replies
//   (tests/peers/comfy_cloud_peer.mjs), offering the render tools "submit_workflow",
//   "get_job_status" and "get_output"; the output links to the IMAGE_URL of its environment.
// A peer that cannot start says why in failure(): tests fail on it, they do not skip.

#include <string>
#include <vector>
#include <sys/types.h>

#include <cstdint>

namespace zorv::test {

enum class McpPeerKind { Everything, SdkJson, CloudTools };

// node's absolute path from PATH ("" when it is not installed).
std::string node_path();
// The main script of an npm peer under tests/peers/node_modules, for example
// "@modelcontextprotocol/server-filesystem" (dist/index.js); "" when it is not installed.
std::string npm_peer_script(const std::string& package);
// A file of tests/peers by its path there, absolute ("" when it is not there).
std::string peer_file(const std::string& relative);

const char* mcp_peer_name(McpPeerKind kind);

class McpPeer {
 public:
  // `env`: more "NAME=value" entries for the peer's environment.
  explicit McpPeer(McpPeerKind kind, std::vector<std::string> env = {});
  ~McpPeer();
  McpPeer(const McpPeer&) = delete;
  McpPeer& operator=(const McpPeer&) = delete;

  // Empty once the peer accepts connections; otherwise the reason and the peer's output.
  const std::string& failure() const { return failure_; }
  // http://127.0.0.1:<port>/mcp
  std::string url() const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string log_path_;
  std::string failure_;
};

}  // namespace zorv::test
