// Outside input against the running application, through its command channel: hostile message
// lines, deep and wide values, over-long names and ids, a process out of descriptors, and the
// activity lines and export that the running application writes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/executable_fixture.hpp"
#include "app/invoke.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

class OutsideInputTest : public test::ExecutableTest {
 protected:
  channel::Client connect() {
    auto c = channel::Client::connect(root_);
    if (!c) throw std::runtime_error("no running instance");
    return std::move(*c);
  }
  // Sends one line and reads the next answer (events are skipped).
  static Json ask(channel::Client& c, std::string_view line) {
    c.send_line(line);
    for (;;) {
      auto answer = c.read_line(60s);
      if (!answer) throw std::runtime_error("the instance closed the connection");
      Json j = Json::parse(*answer);
      if (!j.contains("event")) return j;
    }
  }
  InvokeResult call(const std::string& name, const Json& args,
                    std::optional<std::vector<std::string>> dialog = std::nullopt) {
    InvokeRequest r;
    r.name = name;
    r.args_json = args.dump();
    r.dialog = std::move(dialog);
    return invoke(root_, r);
  }
  Json orgs() {
    const InvokeResult r = call("list_orgs", Json::object());
    EXPECT_EQ(r.status, InvokeResult::Status::Answered) << r.json;
    return Json::parse(r.json);
  }
};

TEST_F(OutsideInputTest, DeepValuesAreRefusedByEveryReaderAndTheInstanceStaysUp) {
  start_instance();
  channel::Client c = connect();
  // Deep enough to overflow any recursive conversion; refused by the envelope's reader before
  // any command sees it, whichever command it is for.
  const std::string deep = nested_arrays(50'000);
  std::size_t commands = 0;
  for (const CommandSpec& spec : command_table()) {
    for (const ParamSpec& p : spec.params()) {
      if (p.kind != ParamKind::Json && p.kind != ParamKind::Record && p.kind != ParamKind::List)
        continue;
      ++commands;
      const std::string line = R"({"id":1,"cmd":")" + std::string(spec.name) + R"(","args":{")" +
                               std::string(p.key) + R"(":)" + deep + "}}";
      const Json a = ask(c, line);
      SCOPED_TRACE(spec.name);
      EXPECT_TRUE(a["id"].is_null());
      EXPECT_NE(a["err"].get<std::string>().find("recursion limit exceeded"), std::string::npos)
          << a["err"];
      break;
    }
  }
  EXPECT_GT(commands, 40u);

  // `zorv invoke` reads its argument text with the same reader.
  const auto r = zorv({"invoke", "upsert_planned_cmd", R"({"orgId":"o","post":)" + deep + "}"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("recursion limit exceeded"), std::string::npos) << r.err;

  // Just within the limit, and wide: stored, and the planner file stays small.
  const Json org = Json::parse(call("create_org", {{"name", "Studio"}}).json);
  const std::string org_id = org["id"];
  const std::string near = R"({"id":2,"cmd":"upsert_planned_cmd","args":{"orgId":")" + org_id +
                           R"(","post":{"id":"","date":"d","project_id":"","platform":"x","extra":)" + nested_arrays(120, "1") +
                           R"(,"wide":[)" + [] {
                             std::string s = "0";
                             for (int i = 0; i < 100'000; ++i) s += ",0";
                             return s;
                           }() + "]}}}";
  const Json stored = ask(c, near);
  ASSERT_TRUE(stored.contains("ok")) << stored.dump().substr(0, 400);
  std::uintmax_t planner_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file() && e.path().string().find("planner") != std::string::npos)
      planner_bytes += e.file_size();
  EXPECT_GT(planner_bytes, 0u);
  EXPECT_LT(planner_bytes, 4u << 20);

  EXPECT_FALSE(orgs().empty()) << "the instance still serves";
}

TEST_F(OutsideInputTest, TheEnvelopeIsReadStrictly) {
  start_instance();
  const Json before = orgs();  // start-up makes the first organisation
  channel::Client c = connect();
  using namespace std::string_literals;
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      // A NUL byte inside the line: the second command after it must not be lost silently.
      {R"({"id":1,"cmd":"list_orgs"})"s + '\0' + R"({"id":2,"cmd":"create_org","args":{"name":"Hidden"}})",
       "not JSON"},
      {"\xEF\xBB\xBF" R"({"id":3,"cmd":"create_org","args":{"name":"Bom"}})", "not JSON"},
      {R"({"id":4,"cmd":"list_orgs","cmd":"create_org","args":{"name":"Twice"}})",
       "duplicate field `cmd`"},
      {R"({"id":5,"id":6,"cmd":"create_org","args":{"name":"Ids"}})", "duplicate field `id`"},
      {R"({"id":7,"cmd":"create_org","args":{"name":"A"},"args":{"name":"B"}})",
       "duplicate field `args`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    const Json a = ask(c, k.line);
    EXPECT_TRUE(a["id"].is_null()) << a;
    ASSERT_TRUE(a["err"].is_string()) << a;
    EXPECT_NE(a["err"].get<std::string>().find(k.error), std::string::npos) << a["err"];
  }
  EXPECT_EQ(orgs(), before) << "none of the refused lines created anything";
}

TEST_F(OutsideInputTest, OverlongNamesTitlesAndIdsAreRefusedBeforeAnythingIsWritten) {
  start_instance();
  const Json before = orgs();  // start-up makes the first organisation
  const std::string huge(2u << 20, 'n');
  const struct {
    std::string cmd;
    Json args;
    std::string message;
  } cases[] = {
      {"create_org", {{"name", huge}}, "name is too long: at most 1024 characters"},
      {"create_org", {{"name", std::string(1025, 'n')}}, "name is too long: at most 1024 characters"},
      {"join_org_cmd", {{"id", std::string(129, 'i')}, {"name", "N"}}, "id is too long: at most 128 bytes"},
      {"create_project", {{"title", std::string(1025, 't')}}, "title is too long: at most 1024 characters"},
      {"create_project", {{"title", "T"}, {"orgId", std::string(129, 'o')}}, "orgId is too long: at most 128 bytes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd + " " + k.message);
    const InvokeResult r = call(k.cmd, k.args);
    ASSERT_EQ(r.status, InvokeResult::Status::Rejected) << r.json.substr(0, 300);
    const Json err = Json::parse(r.json);
    EXPECT_EQ(err["kind"], "client");
    EXPECT_EQ(err["message"], "request rejected (400): " + k.message);
  }
  EXPECT_EQ(orgs(), before);
  EXPECT_EQ(Json::parse(call("list_projects", Json::object()).json), Json::array());
  EXPECT_FALSE(fs::exists(root_ / "projects") && !fs::is_empty(root_ / "projects"));

  // At the limit: counted in characters for names, not bytes.
  std::string wide_name;
  for (int i = 0; i < 1024; ++i) wide_name += "\xC3\xA9";  // é
  const InvokeResult named = call("create_org", {{"name", wide_name}});
  ASSERT_EQ(named.status, InvokeResult::Status::Answered) << named.json.substr(0, 300);
  const InvokeResult joined = call("join_org_cmd", {{"id", std::string(128, 'i')}, {"name", "N"}});
  ASSERT_EQ(joined.status, InvokeResult::Status::Answered) << joined.json;
  EXPECT_EQ(orgs().size(), before.size() + 2);
}

// A raw connection to the instance's socket, not yet read from.
int raw_connection(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(OutsideInputTest, OutOfDescriptorsTheChannelShedsWaitingClientsAndRecovers) {
  auto prlimit = process::find_program("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit is not installed";
  start_instance({prlimit->string(), "--nofile=96:96"});
  const fs::path socket = channel::endpoint_for(root_).socket;

  // Far more connections than the instance has descriptors for.
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const int fd = raw_connection(socket);
    if (fd >= 0) fds.push_back(fd);
  }
  ASSERT_GT(fds.size(), 150u);
  const std::string request = R"({"id":1,"cmd":"request_notification_permission_cmd"})" "\n";
  for (int fd : fds) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

  // Every connection comes to an end one way or the other: an answer, or closed at once because
  // the instance could not take it. None is left waiting.
  std::size_t answered = 0;
  std::size_t shed = 0;
  std::vector<bool> done(fds.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered + shed < fds.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> pfds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      pfds.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(pfds.data(), pfds.size(), 500) <= 0) continue;
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      if (!pfds[k].revents) continue;
      char buf[4096];
      const ssize_t n = ::recv(pfds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      done[which[k]] = true;
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("\"ok\":null") !=
                       std::string_view::npos)
        ++answered;
      else
        ++shed;
    }
  }
  EXPECT_EQ(answered + shed, fds.size()) << "connections left waiting";
  EXPECT_GT(answered, 0u);
  EXPECT_GT(shed, 0u);

  // Once the clients go, the instance serves new ones.
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(testutil::eventually(
      [&] {
        try {
          return invoke(root_, "list_orgs", "{}", false).status == InvokeResult::Status::Answered;
        } catch (const AppError&) {
          return false;
        }
      },
      30s));
}

TEST_F(OutsideInputTest, TheRunningApplicationWritesTheActivityLogAndExportsIt) {
  start_instance();
  const Json org = Json::parse(call("create_org", {{"name", "Studio"}}).json);
  const std::string org_id = org["id"];
  ASSERT_EQ(call("rename_org", {{"id", org_id}, {"name", "Atelier"}}).status,
            InvokeResult::Status::Answered);
  const InvokeResult post =
      call("upsert_planned_cmd", {{"orgId", org_id}, {"post", {{"id", ""}, {"date", "d"}, {"project_id", ""}, {"platform", "instagram"}}}});
  ASSERT_EQ(post.status, InvokeResult::Status::Answered) << post.json;

  std::vector<Json> lines;
  {
    std::ifstream in(root_ / "activity" / (org_id + ".jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  }
  std::vector<std::string> summaries;
  for (const Json& l : lines) {
    const std::string id = l["id"];
    EXPECT_TRUE(id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos)
        << l;
    summaries.push_back(l["summary"]);
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"Created workspace Studio",
                                                 "Renamed workspace to Atelier",
                                                 "Scheduled a instagram post"}));

  // The export asks the shell's save dialog, answered here as a headless client scripts it.
  const fs::path target = tmp_.path() / "activity.csv";
  const InvokeResult exported =
      call("export_activity_cmd", {{"orgId", org_id}, {"format", "csv"}, {"workspaceName", "A"}},
           std::vector<std::string>{target.string()});
  ASSERT_EQ(exported.status, InvokeResult::Status::Answered) << exported.json;
  EXPECT_EQ(Json::parse(exported.json), target.string());
  const std::string csv = zorv::test::slurp(target);
  EXPECT_TRUE(csv.starts_with("time,actor,action,target_type,target_id,summary")) << csv;
  EXPECT_NE(csv.find("Scheduled a instagram post"), std::string::npos) << csv;
  // Without an answer the dialog is cancelled and nothing is written.
  const InvokeResult cancelled =
      call("export_activity_cmd", {{"orgId", org_id}, {"format", "csv"}, {"workspaceName", "A"}});
  EXPECT_EQ(cancelled.json, "\"\"");
}

}  // namespace
}  // namespace zorv::app
