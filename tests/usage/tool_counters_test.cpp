// The MCP tool call counters.
#include "usage/tool_counters.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "store/fsutil.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

// Counts tool calls in a JSON file keyed by server and tool, reading back with mcp_call_counts()
// after record_mcp_call(). The tests separate three states of the file: missing counts as empty,
// malformed counts as empty but is kept in quarantine, and unreadable is an error that leaves it
// alone.
class ToolCountersTest : public test::UsageTest {
 protected:
  fs::path file() { return root() / kMcpToolCallsFile; }
};

TEST_F(ToolCountersTest, CountsPerServerAndTool) {
  EXPECT_TRUE(mcp_call_counts()->empty());
  ASSERT_TRUE(record_mcp_call("zorv-design", "list_files"));
  EXPECT_EQ(read_text(file()), "{\n  \"zorv-design.list_files\": 1\n}");
  ASSERT_TRUE(record_mcp_call("zorv-design", "list_files"));
  ASSERT_TRUE(record_mcp_call("other", "list_files"));
  // The key is a plain join with a dot, and dots inside the names are not escaped.
  ASSERT_TRUE(record_mcp_call("a.b", "c.d"));
  EXPECT_EQ(*mcp_call_counts(),
            (CallCounts{{"zorv-design.list_files", 2}, {"other.list_files", 1}, {"a.b.c.d", 1}}));
}

TEST_F(ToolCountersTest, MalformedFileIsQuarantinedBeforeItIsReplaced) {
  // The first three are valid JSON but not a map of whole, non-negative counts; the last is cut
  // short.
  for (std::string_view bad : {"[1,2]", R"({"a.b":-1})", R"({"a.b":1.5})", "{"}) {
    SCOPED_TRACE(bad);
    // Cleared each time, so that a copy kept for an earlier case cannot satisfy the search below.
    fs::remove_all(root() / ".quarantine");
    write_text(file(), bad);
    EXPECT_TRUE(mcp_call_counts()->empty());
    ASSERT_TRUE(record_mcp_call("s", "t"));
    EXPECT_EQ(*mcp_call_counts(), (CallCounts{{"s.t", 1}}));
    bool kept = false;
    for (const auto& e : fs::recursive_directory_iterator(root() / ".quarantine")) {
      if (e.is_regular_file() && read_text(e.path()) == bad) kept = true;
    }
    EXPECT_TRUE(kept);
  }
}

// A counter file that exists but cannot be read must not be replaced by a map of one count.
TEST_F(ToolCountersTest, UnreadableFileIsNotReset) {
  // A bound socket has a path on disk, but open() fails on it. Unlike permission bits, this also
  // holds when the tests run as root.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strcpy() does not check the length. Strictly less leaves room for the final zero byte.
  ASSERT_LT(file().native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, file().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(mcp_call_counts());
  EXPECT_FALSE(record_mcp_call("s", "t"));
  EXPECT_TRUE(fs::is_socket(file()));
  ::close(fd);
}

TEST_F(ToolCountersTest, ConcurrentCountsAreExact) {
  constexpr int kThreads = 6, kCalls = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Six threads share two keys, three on each, so updates collide on the same count. Results
      // are ignored because a lost call shows in the total of 240.
      for (int i = 0; i < kCalls; ++i) (void)record_mcp_call("s", "tool" + std::to_string(t % 2));
    });
  }
  for (auto& t : threads) t.join();
  auto counts = mcp_call_counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["s.tool0"] + (*counts)["s.tool1"], std::uint64_t{kThreads * kCalls});
}

}  // namespace
}  // namespace zorv::usage
