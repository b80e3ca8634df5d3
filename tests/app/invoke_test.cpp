/*
 * Exercises the client that sends a command to a running instance over its local channel. Most
 * tests start a real application on a temporary root, with its loop on a second thread, and
 * compare the JSON text, events and exit status that come back. Others put a scripted socket peer
 * at the same endpoint to send lines a real instance would not, or leave the root without an
 * instance. The channel has to be listening before a client call, since a root without one is
 * reported as having no instance.
 */
#include "app/invoke.hpp"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "platform/channel.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "support/deep_json.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Status = InvokeResult::Status;

// A running instance on a temporary data root with a small stand-in dispatcher.
class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_command_handler([this](shell::Call call) {
      // The reference points into the call, so a branch that moves the call to a worker must fetch
      // the responder again there.
      const auto& r = call.responder();
      if (call.name() == "echo") {
        r.resolve(call.args());
      } else if (call.name() == "ordered") {
        // The keys are deliberately out of alphabetical order, so any step that sorted them would
        // show in the answer.
        nlohmann::ordered_json o;
        o["zeta"] = 1;
        o["alpha"] = {{"b", 2}, {"a", 3}};
        r.resolve(o);
      } else if (call.name() == "as_written") {
        // Compact text that a value read and written again would not give back byte for byte.
        r.resolve_json_text(R"({"z":1e2,"a":"\u00e9"})");
      } else if (call.name() == "fail") {
        r.reject(AppError::config("nope").to_json());
      } else if (call.name() == "chatty") {
        // Events while the command runs, then the answer from a worker thread.
        rt_.workers().spawn([this, call = std::move(call)]() mutable {
          // Both events and the answer come from one worker in this order, so the events are sent
          // before the answer ends the call.
          app_.handle().emit("chat-stream", Json{{"delta", "a"}});
          app_.handle().emit("chat-stream", Json{{"delta", "b"}});
          call.responder().resolve("done");
        });
      } else if (call.name() == "pick_file") {
        // The responder is captured by copy because the dialog may answer after this handler has
        // returned and the call is gone.
        app_.handle().dialogs()->show(shell::DialogRequest{}, *call.dialogs(),
                                      [r](shell::DialogAnswer a) {
                                        r.resolve(a ? Json(a->front()) : Json(nullptr));
                                      });
      } else {
        r.reject_text("Command " + call.name() + " not found");
      }
    });
    app_.set_second_instance_handler(
        [this](const shell::AppHandle&, std::vector<std::string> argv, std::string cwd) {
          // The handler runs away from the test's thread, which reads these fields, hence the
          // lock.
          std::lock_guard lk(mu_);
          forwarded_argv_ = std::move(argv);
          forwarded_cwd_ = std::move(cwd);
        });
    ASSERT_EQ(app_.start_channel(root_.path()), channel::Server::StartResult::Started);
    loop_ = std::make_unique<testutil::LoopThread>(rt_.loop());
  }
  // The loop thread must go first: mu_ and the forwarded fields are declared after loop_ and would
  // be destroyed before it, while the handler could still use them.
  void TearDown() override { loop_.reset(); }

  testutil::TempDir root_;
  // Declared before app_, which holds on to it and so must be destroyed first.
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4, 1000ms}};
  shell::Application app_{rt_};
  std::unique_ptr<testutil::LoopThread> loop_;
  std::mutex mu_;
  std::vector<std::string> forwarded_argv_;
  std::string forwarded_cwd_;
};

TEST_F(InvokeTest, AnswerRejectionAndKeyOrderComeBackAsCompactJson) {
  auto ok = invoke(root_.path(), "echo", R"({ "projectId" : "p1", "n" : [1, 2] })", false);
  EXPECT_EQ(ok.status, Status::Answered);
  // Spaces are dropped and the keys come back sorted because echo passes the arguments through a
  // plain JSON value, which orders its keys.
  EXPECT_EQ(ok.json, R"({"n":[1,2],"projectId":"p1"})");

  auto ordered = invoke(root_.path(), "ordered", "{}", false);
  EXPECT_EQ(ordered.json, R"({"zeta":1,"alpha":{"b":2,"a":3}})");

  auto rejected = invoke(root_.path(), "fail", "{}", false);
  EXPECT_EQ(rejected.status, Status::Rejected);
  EXPECT_EQ(Json::parse(rejected.json), AppError::config("nope").to_json());

  auto missing = invoke(root_.path(), "nothing_cmd", "{}", false);
  EXPECT_EQ(missing.status, Status::Rejected);
  // A rejection made from plain text arrives as a JSON string, quotes included.
  EXPECT_EQ(missing.json, R"("Command nothing_cmd not found")");

  // Arguments that the channel refuses come back as a rejection too.
  auto bad_args = invoke(root_.path(), "echo", "[1]", false);
  EXPECT_EQ(bad_args.status, Status::Rejected);

  // Text that is not JSON at all throws, whereas the valid but unsuitable array above is answered
  // with a rejection.
  EXPECT_THROW(invoke(root_.path(), "echo", "{not json", false), AppError);
}

TEST_F(InvokeTest, TheAnswerIsHandedOnAsTheInstanceWroteIt) {
  // As the same command prints in process: the text, not a value read from it and written again.
  auto r = invoke(root_.path(), "as_written", "{}", false);
  EXPECT_EQ(r.status, Status::Answered);
  // Parsing and dumping this would sort "a" before "z", write 1e2 as 100.0 and turn the escape
  // into the letter itself.
  EXPECT_EQ(r.json, R"({"z":1e2,"a":"\u00e9"})");
}

TEST_F(InvokeTest, EventsAreWrittenAsLinesUntilTheAnswerArrives) {
  FILE* events = ::tmpfile();
  ASSERT_NE(events, nullptr);
  InvokeRequest req;
  req.name = "chatty";
  req.print_events = true;
  auto r = invoke(root_.path(), req, events);
  EXPECT_EQ(r.status, Status::Answered);
  EXPECT_EQ(r.json, R"("done")");
  // The stream was written to its end, and switching from writing to reading needs a repositioning
  // anyway.
  std::rewind(events);
  char buf[4096] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, events);
  std::fclose(events);
  EXPECT_EQ(std::string(buf, n),
            "{\"event\":\"chat-stream\",\"payload\":{\"delta\":\"a\"}}\n"
            "{\"event\":\"chat-stream\",\"payload\":{\"delta\":\"b\"}}\n");
}

TEST_F(InvokeTest, DialogPathsGoWithTheCommand) {
  InvokeRequest req;
  req.name = "pick_file";
  req.dialog = std::vector<std::string>{"/data/in.json"};
  EXPECT_EQ(invoke(root_.path(), req).json, R"("/data/in.json")");
  // Without a path the dialog counts as cancelled, which the handler turns into null.
  req.dialog.reset();
  EXPECT_EQ(invoke(root_.path(), req).json, "null") << "no scripted path: cancelled";
}

TEST_F(InvokeTest, CliPrintsTheAnswerOrTheReasonWithItsStatus) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
  };
  // Status 0 is an answer, 1 a rejection whose reason also goes to standard output, and 2 a usage
  // error that prints nothing there: no command, a word too many, an unknown option, or --dialog
  // without its path. A command without arguments is sent {}.
  const Case cases[] = {
      {{"echo", R"({"a":1})"}, 0, "{\"a\":1}\n"},
      {{"--events", "echo"}, 0, "{}\n"},
      {{"fail"}, 1, AppError::config("nope").to_json().dump() + "\n"},
      {{"--dialog", "/x", "pick_file"}, 0, "\"/x\"\n"},
      {{}, 2, ""},
      {{"echo", "{}", "extra"}, 2, ""},
      {{"--bogus", "echo"}, 2, ""},
      {{"echo", "--dialog"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    InvokeRequest req;
    ::testing::internal::CaptureStdout();
    auto status = invoke_cli(root_.path(), c.words, req);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(InvokeTest, ForwardReturnsOnceTheInstanceHasTheArguments) {
  std::vector<std::string> argv{"zorv", "zorv://open/x"};
  EXPECT_EQ(forward_to_running_instance(root_.path(), argv, "/home/me"), ForwardResult::Forwarded);
  // The call can return before the handler has stored the arguments, so the test polls for them
  // under the lock.
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lk(mu_);
    return !forwarded_argv_.empty();
  }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(forwarded_argv_, argv);
  EXPECT_EQ(forwarded_cwd_, "/home/me");
}

// A channel peer of the test at the data root's endpoint: it takes the request line, writes
// `lines` back, and holds the connection until the client lets go of it (or a minute passes,
// after which the client would see the connection end instead of its own error).
class FakeChannelPeer {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once
  // without waiting for the thread. A leftover socket file is removed first, or bind would fail.
  FakeChannelPeer(const std::filesystem::path& root, std::vector<std::string> lines)
      : endpoint_(channel::endpoint_for(root)) {
    ::mkdir(endpoint_.dir.c_str(), 0700);
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint_.socket.c_str());
    ::unlink(endpoint_.socket.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0)
      throw std::runtime_error("the fake channel peer cannot listen");
    // Started last, so a throw above leaves no thread to join.
    serving_ = std::thread([this, lines = std::move(lines)] { serve(lines); });
  }
  // Waits until serve has finished, which is when the client closes its end or a one-minute poll
  // runs out.
  ~FakeChannelPeer() {
    serving_.join();
    ::unlink(endpoint_.socket.c_str());
  }
  FakeChannelPeer(const FakeChannelPeer&) = delete;
  FakeChannelPeer& operator=(const FakeChannelPeer&) = delete;

 private:
  void serve(const std::vector<std::string>& lines) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 60'000) != 1) return;
    const Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    char c = 0;
    // Reads up to the newline and discards the request; the scripted lines are the same whatever
    // was asked.
    while (::read(conn.get(), &c, 1) == 1 && c != '\n') {
    }
    for (const std::string& line : lines) {
      const std::string out = line + "\n";
      // send may take only part of a line, so the rest is sent in further rounds. A client that
      // has already hung up gives an error here instead of a signal that would kill the test.
      for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(conn.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
    // Closing now could make the client report a lost connection. A read of 0 bytes means the
    // client has closed, and ends the wait.
    pollfd p{conn.get(), POLLIN, 0};
    while (::poll(&p, 1, 60'000) == 1 && ::read(conn.get(), &c, 1) == 1) {
    }
  }

  channel::Endpoint endpoint_;
  Fd listener_;
  std::thread serving_;
};

// Every line the instance writes is read: one that does not read as a JSON object (nested past
// the reader's limit, not JSON, not an object) ends the call with status 1 and the reason, also
// when it stands before the answer; the client never waits on for a line after it.
TEST(InvokeAgainstAPeer, ALineThatDoesNotReadEndsTheCallWithStatusOne) {
  const std::string limit = "recursion limit exceeded at line 1 column ";
  // The enclosing object adds one level to the 999 arrays, which makes 1,000.
  const std::string deep_answer = R"({"id":1,"ok":)" + test::nested_arrays(999) + "}";
  const std::string deep_event = R"({"event":"chat-stream","payload":)" +
                                 test::nested_mixed(999) + "}";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string reason;
  };
  // In the last case a good answer follows the unreadable event; the call must fail all the same.
  const Case cases[] = {
      {"a 1,000-deep answer", {deep_answer}, limit},
      {"a line that is no JSON", {"zorv is listening"}, "expected value at line 1 column 1"},
      {"an array", {"[1,2]"}, "invalid type: sequence, expected a map"},
      {"a deep event before the answer", {deep_event, R"({"id":1,"ok":true})"}, limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    FakeChannelPeer peer(root.path(), c.lines);
    std::vector<std::string> words{"list_orgs"};
    InvokeRequest req;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto status = invoke_cli(root.path(), words, req);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    // Only the start is compared, because the recursion message goes on with a column number.
    EXPECT_TRUE(err.starts_with("zorv invoke: json: the answer could not be read: " + c.reason))
        << err.substr(0, 300);
  }
}

TEST(InvokeWithoutInstance, AsksForAnInProcessRun) {
  testutil::TempDir root;
  EXPECT_EQ(invoke(root.path(), "list_orgs", "{}", false).status, Status::NoInstance);
  std::vector<std::string> words{"--events", "list_orgs", R"({"x":1})"};
  InvokeRequest req;
  // No status means the caller should run the command itself, so the request must already hold the
  // parsed name, arguments and event flag.
  EXPECT_EQ(invoke_cli(root.path(), words, req), std::nullopt);
  EXPECT_EQ(req.name, "list_orgs");
  EXPECT_EQ(req.args_json, R"({"x":1})");
  EXPECT_TRUE(req.print_events);
  EXPECT_EQ(forward_to_running_instance(root.path(), words, "/"), ForwardResult::NoInstance);
}

}  // namespace
}  // namespace zorv::app
