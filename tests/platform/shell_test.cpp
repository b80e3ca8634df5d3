/*
 * Drives an Application from the outside and checks what callers can see: window state, events,
 * answers to commands, and the status its loop ends with. Most tests build the Application on the
 * fixture's runtime. Some queue work first and then call run() on the test's own thread; the emit
 * and second-start tests put the loop on a LoopThread and talk to it through channel clients, so
 * their results pass between threads under a mutex. Commands go in through deliver() and come back
 * through a Responder. The later tests swap PATH for a folder of scripts to see which arguments a
 * started program receives.
 */
#include "platform/shell.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/test_util.hpp"
#include "support/log_capture.hpp"

namespace zorv::shell {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testutil::eventually;

// Upper limit for a single read_line call, so an event that never arrives ends the read instead of
// hanging the test run.
constexpr auto kWait = std::chrono::milliseconds(5000);

// Collects what listeners receive. In the tests with a LoopThread the listeners add on the loop
// thread while the test reads from its own, hence the mutex.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  // Answers a copy made under the lock, so a comparison never looks at a vector that a listener is
  // still growing.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// An answer delivered in-process.
struct Answer {
  std::mutex mu;
  std::optional<std::pair<bool, std::string>> got;
  // The callback keeps a pointer to this Answer, so the Answer must outlive the responder and
  // every call that holds it. The flag is true for a resolved call, and the text is the answer as
  // JSON.
  Responder responder(std::string name = "test") {
    return Responder(
        [this](bool ok, std::string t) {
          std::lock_guard lk(mu);
          got.emplace(ok, std::move(t));
        },
        std::move(name));
  }
  std::pair<bool, std::string> get() {
    std::lock_guard lk(mu);
    return got.value_or(std::pair<bool, std::string>{false, "<none>"});
  }
};

// GoogleTest builds a new fixture for each test, so no loop state carries over. An Application
// made in a test body is destroyed before rt_, which it refers to.
class ShellTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4, 1000ms}};
};

TEST_F(ShellTest, ClosingTheLastWindowEndsTheLoopWithZeroAfterItsDestroyedEvent) {
  Application app(rt_);
  auto main = app.create_window(WindowConfig{});
  auto extra = app.create_window(WindowConfig{.label = "preview"});
  // A default WindowConfig carries the label "main", which the first window already holds, so this
  // second one must throw.
  EXPECT_THROW(app.create_window(WindowConfig{}), AppError) << "labels are unique";
  std::vector<std::string> seen;
  main->on_window_event([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Destroyed) seen.push_back("main destroyed");
  });
  // Posted before run(), so both closes happen inside the running loop. The second close is a task
  // of its own: it can only run if the loop survived the first close, and "after first close" in
  // the list proves that it did.
  rt_.loop().post([&] {
    extra->close();
    // Still running: another window is open.
    rt_.loop().post([&] {
      seen.push_back("after first close");
      main->close();
    });
  });
  Application::RunOutcome out = app.run();
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(out.restart);
  EXPECT_EQ(seen, (std::vector<std::string>{"after first close", "main destroyed"}));
  EXPECT_TRUE(main->is_closed());
  // A closed window also leaves the lookup by label, even though the test still holds its pointer.
  EXPECT_EQ(app.handle().get_window("main"), nullptr);
}

TEST_F(ShellTest, ExitAndRestartRequestsEndTheLoop) {
  {
    Application app(rt_);
    // The request comes before the loop starts and must be kept: run() then returns at once with
    // status 3 instead of waiting for a window to close.
    app.handle().exit(3);
    EXPECT_EQ(app.run().status, 3);
  }
  // The loop of rt_ has already ended with an exit, so the restart half gets a runtime of its own.
  runtime::Runtime rt2(runtime::RuntimeOptions{2, 4, 1000ms});
  Application app(rt2);
  app.handle().restart();
  auto out = app.run();
  // A restart is told apart from a plain exit by the flag alone; the status stays 0.
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.restart);
}

TEST_F(ShellTest, WindowModelKeepsItsMinimumAndReportsChangesOnTheLoop) {
  Application app(rt_);
  auto w = app.create_window(WindowConfig{});
  EXPECT_EQ(w->size(), (Size{1280, 800}));
  EXPECT_TRUE(w->is_focused());
  // Needs no lock: the handler runs inside app.run(), which is called on this same thread.
  std::vector<std::string> events;
  std::atomic<bool> off_loop{false};
  w->on_window_event([&](const WindowEvent& e) {
    if (!rt_.loop().in_loop_thread()) off_loop = true;
    if (e.kind == WindowEventKind::Resized)
      events.push_back("resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height));
    if (e.kind == WindowEventKind::Focused) events.push_back(e.focused ? "focus" : "blur");
  });
  // The width of 500 is raised to the minimum of 760 while the height of 900 is kept. The new size
  // can be read back at once, and the event carries the corrected size, not the requested one.
  w->set_size({500, 900});
  EXPECT_EQ(w->size(), (Size{760, 900})) << "never below the minimum width";
  w->set_size({760, 900});  // no change, no event
  // Minimizing takes the focus away, which gives the first "blur". Getting the focus back gives
  // one "focus", and hiding the focused window gives the second "blur".
  w->minimize();
  EXPECT_TRUE(w->is_minimized());
  EXPECT_FALSE(w->is_focused());
  w->unminimize();
  w->set_focus();
  w->hide();
  EXPECT_FALSE(w->is_visible());
  // The exit is requested after the changes, and the events they caused must still be delivered
  // before run() returns.
  app.handle().exit(0);
  app.run();
  EXPECT_FALSE(off_loop);
  EXPECT_EQ(events, (std::vector<std::string>{"resized 760x900", "blur", "focus", "blur"}));
}

TEST_F(ShellTest, EmitReachesEveryWindowAndClientInOneOrderFromAnyThread) {
  testutil::TempDir root;
  Application app(rt_);
  ASSERT_EQ(app.start_channel(root.path()), channel::Server::StartResult::Started);
  testutil::LoopThread loop(rt_.loop());
  auto w1 = app.create_window(WindowConfig{});
  auto w2 = app.create_window(WindowConfig{.label = "second"});
  Recorder r1, r2;
  // An empty event name listens to everything. Name and payload are joined without a separator, as
  // in `tick{"n":0,"t":0}`, the same form read_all builds from the clients' lines, so the lists
  // can be compared directly.
  w1->listen("", [&](std::string_view e, std::string_view p) { r1.add(std::string(e) + std::string(p)); });
  w2->listen("tick", [&](std::string_view e, std::string_view p) { r2.add(std::string(e) + std::string(p)); });
  // A listener that emits while handling an event: its event comes after, to everyone.
  w1->listen("tick", [h = app.handle()](std::string_view, std::string_view p) {
    // The compared text has "n" before "t" because nlohmann::json sorts object keys, although the
    // emitters write "t" first. It matches only the first event of thread 0, so exactly one echo
    // is sent.
    if (p == R"({"n":0,"t":0})") h.emit("echo", Json("from listener"));
  });
  auto a = channel::Client::connect(root.path());
  auto b = channel::Client::connect(root.path());
  ASSERT_TRUE(a && b);
  // A round trip on each connection shows that the server has taken it in.
  for (auto* c : {&*a, &*b}) {
    c->send_line(R"({"id":1,"cmd":"ping"})");
    ASSERT_TRUE(c->read_line(kWait).has_value());
  }

  constexpr int kPerThread = 100;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 2; ++t)
    emitters.emplace_back([&, t, h = app.handle()] {
      // Both threads emit at the same time, so how their events interleave differs from run to
      // run. The test checks only that every receiver sees the same interleaving.
      for (int n = 0; n < kPerThread; ++n) h.emit("tick", Json{{"t", t}, {"n", n}});
    });
  for (auto& e : emitters) e.join();

  auto read_all = [&](channel::Client& c) {
    std::vector<std::string> out;
    // Two threads with 100 events each and the single echo make 201 lines.
    for (int i = 0; i < 2 * kPerThread + 1; ++i) {
      Json j = Json::parse(*c.read_line(kWait));
      out.push_back(j["event"].get<std::string>() + j["payload"].dump());
    }
    return out;
  };
  auto ca = read_all(*a);
  auto cb = read_all(*b);
  // Taken only after both clients have read all 201 lines. Nothing waits for the windows, so their
  // listeners must have run by the time the clients hold the last event.
  auto in_window = r1.get();
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ca, in_window);
  // The second window listens to "tick" only.
  std::vector<std::string> ticks;
  for (auto& s : in_window)
    if (s.starts_with("tick")) ticks.push_back(s);
  EXPECT_EQ(r2.get(), ticks);
  // Each thread's events keep their order; the listener's echo follows the event it answered.
  int next[2] = {0, 0};
  for (std::size_t i = 0; i < ca.size(); ++i) {
    if (ca[i].starts_with("echo")) {
      ASSERT_GT(i, 0u);
      // The echo must come directly after its cause: not even a tick of the other thread may stand
      // between them.
      EXPECT_EQ(ca[i - 1], R"(tick{"n":0,"t":0})");
      continue;
    }
    // Drops the four letters of "tick", leaving the payload as JSON.
    Json p = Json::parse(ca[i].substr(4));
    EXPECT_EQ(p["n"], next[p["t"].get<int>()]++);
  }
}

TEST_F(ShellTest, PluginCallsGoToThePluginsAndOtherNamesToTheCommandHandler) {
  Application app(rt_);
  auto w = app.create_window(WindowConfig{});
  std::vector<std::string> handled;
  // Records each name that gets past the plug-ins. Resolving with nullptr gives the answer text
  // "null".
  app.set_command_handler([&](Call call) {
    handled.push_back(call.name());
    call.responder().resolve(nullptr);
  });
  // The cases run in order on one Application and build on each other: set_size asks for 100x1000,
  // and the state case after it reads 760x1000. An empty answer means that only the ok flag is
  // compared.
  struct Case {
    const char* name;
    Json args;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"plugin:window|set_size", {{"width", 100}, {"height", 1000}}, true, "null"},
      {"plugin:window|state", Json::object(), true,
       R"({"focused":true,"height":1000,"label":"main","minimized":false,"visible":true,"width":760})"},
      {"plugin:window|state", {{"label", "nope"}}, false, R"("window not found: nope")"},
      {"plugin:clipboard|write_text", {{"text", "copied"}}, true, "null"},
      {"plugin:clipboard|write_text", Json::object(), false, ""},
      {"plugin:deep-link|get_current", Json::object(), true, "null"},
      {"plugin:dialog|open", Json::object(), true, "null"},
      {"plugin:unknown|op", Json::object(), false, R"("Command plugin:unknown|op not found")"},
      {"list_orgs", Json::object(), true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer ans;
    // No loop is running here, so each of these commands has to be answered within deliver()
    // itself.
    app.deliver(Call(c.name, c.args, ans.responder(c.name)));
    auto [ok, text] = ans.get();
    EXPECT_EQ(ok, c.ok) << text;
    if (!c.answer.empty()) {
      EXPECT_EQ(text, c.answer);
    }
  }
  // The second write_text had no text and failed, so the clipboard must still hold what the first
  // one wrote.
  EXPECT_EQ(app.handle().clipboard()->read_text(), "copied");
  // The unknown plug-in name was refused without being offered to the handler; only the name
  // without the "plugin:" prefix got there.
  EXPECT_EQ(handled, (std::vector<std::string>{"list_orgs"}));

  Answer closed;
  // The close is answered before the loop has started. The later run() must still notice that no
  // window is left and return.
  app.deliver(Call("plugin:window|close", Json::object(), closed.responder()));
  EXPECT_TRUE(closed.get().first);
  EXPECT_EQ(app.run().status, 0) << "closing the only window ended the loop";
}

// "plugin:event|emit" hands the front end's payload to the back end's listeners of that event,
// in registration order; a listener that throws is logged and the next one still runs; the back
// end's own emit never reaches them; unlisten stops a listener, also from inside a delivery.
TEST_F(ShellTest, FrontEndEventsReachTheBackEndsListenersInRegistrationOrder) {
  Application app(rt_);
  const AppHandle h = app.handle();
  Recorder seen;
  // Declared ahead of its listener because the lambda needs the id that listen() returns only
  // after the lambda has been made.
  std::uint64_t second = 0;
  const std::uint64_t first = h.listen("zorv://status", [&](std::string_view p) { seen.add("1 " + std::string(p)); });
  second = h.listen("zorv://status", [&](std::string_view p) {
    seen.add("2 " + std::string(p));
    if (p == R"("stop two")") h.unlisten(second);
  });
  // Stands third and records nothing. Listener 4 comes after it, so its entry shows that delivery
  // went on past the exception.
  h.listen("zorv://status", [](std::string_view p) {
    if (p == R"("throw")") throw std::runtime_error("listener broke");
  });
  h.listen("zorv://status", [&](std::string_view p) { seen.add("4 " + std::string(p)); });
  h.listen("zorv://other", [&](std::string_view p) { seen.add("other " + std::string(p)); });
  // 0 is what listen() answers on a handle without an application, so a real registration must
  // never get it.
  EXPECT_NE(first, 0U);
  EXPECT_NE(first, second);

  test::LogCapture log("shell", spdlog::level::trace);
  // Order matters here as well: "and is gone" expects the listener that removed itself in the case
  // before. An empty answer on a failing case means that only the start of the error text is
  // checked.
  struct Case {
    const char* label;
    Json args;
    bool ok;
    std::string answer;
    std::vector<std::string> seen;  // what the listeners got, in order
  };
  const std::string bad = "invalid args for command plugin:event|emit: ";
  const std::vector<Case> cases = {
      {"payload as compact text, keys sorted",
       {{"event", "zorv://status"}, {"payload", {{"status", "delivered"}, {"requestId", "r 1"}}}},
       true, "null",
       {R"(1 {"requestId":"r 1","status":"delivered"})", R"(2 {"requestId":"r 1","status":"delivered"})",
        R"(4 {"requestId":"r 1","status":"delivered"})"}},
      {"no payload is null", {{"event", "zorv://other"}}, true, "null", {"other null"}},
      {"a throwing listener is skipped", {{"event", "zorv://status"}, {"payload", "throw"}}, true, "null",
       {R"(1 "throw")", R"(2 "throw")", R"(4 "throw")"}},
      {"nobody listens", {{"event", "zorv://nobody"}, {"payload", 1}}, true, "null", {}},
      {"names match exactly", {{"event", "zorv://Status"}, {"payload", 1}}, true, "null", {}},
      {"missing event", {{"payload", 1}}, false, "", {}},
      {"event not a string", {{"event", 7}}, false, "", {}},
      {"blank event", {{"event", " \t"}}, false, "\"" + bad + "event must not be blank\"", {}},
      {"arguments not an object", Json::array({"zorv://status"}), false, "", {}},
      {"a listener unlistens itself", {{"event", "zorv://status"}, {"payload", "stop two"}}, true, "null",
       {R"(1 "stop two")", R"(2 "stop two")", R"(4 "stop two")"}},
      {"and is gone", {{"event", "zorv://status"}, {"payload", 2}}, true, "null", {"1 2", "4 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared without the lock, since listeners are called on this thread during deliver().
    seen.lines.clear();
    Answer ans;
    app.deliver(Call("plugin:event|emit", c.args, ans.responder("plugin:event|emit")));
    auto [ok, text] = ans.get();
    EXPECT_EQ(ok, c.ok) << text;
    if (!c.answer.empty()) {
      EXPECT_EQ(text, c.answer);
    } else if (!c.ok) {
      // The answer is a JSON string, so its text starts with a quotation mark before the fixed
      // part of the message.
      EXPECT_TRUE(text.starts_with("\"" + bad)) << text;
    }
    EXPECT_EQ(seen.get(), c.seen);
  }
  EXPECT_NE(log.text().find("[error] front-end listener of zorv://status failed: listener broke"),
            std::string::npos)
      << log.text();

  // The back end's own events go to windows and clients only.
  seen.lines.clear();
  h.emit("zorv://status", Json("from the back end"));
  h.unlisten(first);
  h.unlisten(first);  // twice: nothing
  Answer ans;
  app.deliver(Call("plugin:event|emit", Json{{"event", "zorv://status"}, {"payload", 3}}, ans.responder()));
  // Listener 1 was just removed, 2 removed itself earlier and 3 does not record, so only 4
  // reports. The back end's own payload must not show up either.
  EXPECT_EQ(seen.get(), std::vector<std::string>{"4 3"});

  // A default-constructed handle belongs to no application: listen() registers nothing and answers
  // 0, and passing that 0 to unlisten() must be harmless.
  AppHandle none;
  EXPECT_EQ(none.listen("zorv://status", [](std::string_view) {}), 0U);
  none.unlisten(0);
}

// The same command name that a handler resolves in the test above is refused by name when no
// handler has been set.
TEST_F(ShellTest, WithoutACommandHandlerEveryCommandIsNotFound) {
  Application app(rt_);
  Answer ans;
  app.deliver(Call("list_orgs", Json::object(), ans.responder()));
  EXPECT_EQ(ans.get(), (std::pair<bool, std::string>{false, R"("Command list_orgs not found")"}));
}

TEST(HeadlessDialogs, AnswerFromTheScriptOrCancel) {
  using V = std::vector<std::string>;
  // A script is a list of answers, one for each dialog shown; an answer is a list of paths, or
  // nullopt for cancel. Kinds that pick one path keep the first of several, and an empty list
  // counts as a cancel.
  struct Case {
    const char* name;
    DialogKind kind;
    std::vector<DialogAnswer> script;
    DialogAnswer expected;
  };
  const Case cases[] = {
      {"single path", DialogKind::OpenFile, {V{"/a.json"}}, V{"/a.json"}},
      {"one of several", DialogKind::SaveFile, {V{"/a.txt", "/b.txt"}}, V{"/a.txt"}},
      {"several", DialogKind::OpenFiles, {V{"/a.png", "/b.png"}}, V{"/a.png", "/b.png"}},
      {"cancelled", DialogKind::PickFolder, {std::nullopt}, std::nullopt},
      {"empty list", DialogKind::OpenFiles, {V{}}, std::nullopt},
      {"no script", DialogKind::OpenFile, {}, std::nullopt},
  };
  HeadlessDialogs dialogs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogScript script(c.script);
    // Two layers of optional: the outer one tells whether the callback ran at all, the inner one
    // whether the user picked something. It is read right after show(), so the callback must run
    // before show() returns.
    std::optional<DialogAnswer> got;
    dialogs.show(DialogRequest{c.kind, "Title", {}, ""}, script, [&](DialogAnswer a) { got = a; });
    ASSERT_TRUE(got.has_value()) << "done was not called";
    EXPECT_EQ(*got, c.expected);
    // A second dialog of the same call finds the script used up.
    std::optional<DialogAnswer> again;
    dialogs.show(DialogRequest{c.kind, "Title", {}, ""}, script, [&](DialogAnswer a) { again = a; });
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(ShellTest, OnlyOpenFileAnswersAreRememberedAsPicks) {
  // The picks are kept outside any Application, so picks from earlier tests in the same process
  // have to be cleared first.
  forget_picked_files();
  testutil::TempDir dir;
  // canonical() needs an existing file, so the file is written first. Resolving the path keeps the
  // comparisons right when the temporary folder is itself reached through a link.
  const auto file = [&](const char* name) {
    std::ofstream(dir.path() / name) << "x";
    return std::filesystem::canonical(dir.path() / name);
  };
  const auto one = file("one.png"), two = file("two.png"), three = file("three.png"),
             saved = file("saved.png");
  std::filesystem::create_symlink(three, dir.path() / "link.png");
  Application app(rt_);
  // One call for each form of the open dialog: a single file, several files with a link among
  // them, and a folder. Only the first two may leave a pick behind.
  const struct {
    Json args;
    std::string answer;
  } calls[] = {
      {Json::object(), one.string()},
      {{{"multiple", true}}, (dir.path() / "link.png").string()},
      {{{"directory", true}}, dir.path().string()},
  };
  for (const auto& c : calls) {
    Answer ans;
    app.deliver(Call("plugin:dialog|open", c.args, ans.responder(),
                     std::make_shared<DialogScript>(
                         std::vector<DialogAnswer>{std::vector<std::string>{c.answer}})));
    EXPECT_TRUE(ans.get().first);
  }
  Answer save;
  app.deliver(Call("plugin:dialog|save", Json::object(), save.responder(),
                   std::make_shared<DialogScript>(
                       std::vector<DialogAnswer>{std::vector<std::string>{saved.string()}})));
  EXPECT_TRUE(save.get().first);

  EXPECT_TRUE(is_picked_file(one));
  EXPECT_TRUE(is_picked_file(three)) << "a picked link is kept as its target";
  // The lookup does not resolve links, so a caller has to ask with the path the link leads to.
  EXPECT_FALSE(is_picked_file(dir.path() / "link.png"));
  EXPECT_FALSE(is_picked_file(two));
  EXPECT_FALSE(is_picked_file(saved));
  EXPECT_FALSE(is_picked_file(std::filesystem::canonical(dir.path())));
  forget_picked_files();
  EXPECT_FALSE(is_picked_file(one));
}

// Puts fake desktop programs first on PATH; each writes its arguments, one per line, to a file.
class FakeProgramsTest : public ::testing::Test {
 protected:
  // PATH becomes bin_ alone, so a program that was not installed by the test is missing even on a
  // machine that has the real one.
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // The script writes to a .tmp file and then renames it, so args_of never reads half a list. It
  // calls /bin/mv by its full path because PATH holds nothing but the fake programs.
  void install(const std::string& name) {
    auto prog = bin_.path() / name;
    std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                        << (out_.path() / (name + ".tmp")).string() << "\n/bin/mv "
                        << (out_.path() / (name + ".tmp")).string() << " "
                        << (out_.path() / name).string() << "\n";
    ::chmod(prog.c_str(), 0755);
  }
  // Polls because the program may still be at work when the call that started it returns. If the
  // file never appears the answer is nullopt, which equals no expected list.
  std::optional<std::vector<std::string>> args_of(const std::string& name) {
    auto file = out_.path() / name;
    if (!eventually([&] { return std::filesystem::exists(file); })) return std::nullopt;
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  testutil::TempDir bin_, out_;
  std::string old_path_;
};

TEST_F(FakeProgramsTest, OpenerPassesTheUrlAsOneArgumentWithoutAShell) {
  install("xdg-open");
  auto opener = make_xdg_opener();
  // Contains characters a shell would act on: `&`, `$(...)` and `;`. The program must receive
  // exactly one argument, identical to this text.
  const std::string url = "https://example.com/a?b=1&c=$(touch pwned);x";
  opener->open_url(url);
  EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{url}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(FakeProgramsTest, OpenerRefusesOptionsAndSaysWhenXdgOpenIsMissing) {
  auto opener = make_xdg_opener();
  try {
    opener->open_url("https://example.com");
    FAIL() << "no error without xdg-open";
  } catch (const AppError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::NotFound);
    EXPECT_NE(e.message().find("xdg-open is not installed"), std::string::npos);
  }
  // With the program in place, a missing xdg-open can no longer be the cause of the errors below.
  // "--help" would reach it as an option, and an empty text names nothing to open.
  install("xdg-open");
  EXPECT_THROW(opener->open_url("--help"), AppError);
  EXPECT_THROW(opener->open_url(""), AppError);
}

TEST_F(FakeProgramsTest, NotifierUsesNotifySendWhenPresentAndLogsOtherwise) {
  auto notifier = make_desktop_notifier();
  EXPECT_NO_THROW(notifier->notify({"Nothing", "to run"}));
  // The notifier already exists at this point, so it has to look for notify-send on each call and
  // not just once when it is made.
  install("notify-send");
  notifier->notify({"-t title", "body; rm -rf x"});
  // The "--" ends the options, so a title that starts with a dash is still taken as a title.
  EXPECT_EQ(args_of("notify-send"), (std::vector<std::string>{"--", "-t title", "body; rm -rf x"}));
}

TEST_F(ShellTest, SecondStartHandsOverItsArgumentsAndDeepLinks) {
  testutil::TempDir root;
  Application app(rt_);
  std::mutex mu;
  std::vector<std::string> got_argv;
  std::string got_cwd;
  std::atomic<bool> on_loop{false};
  app.set_second_instance_handler([&](const AppHandle& h, std::vector<std::string> argv, std::string cwd) {
    on_loop = rt_.loop().in_loop_thread();
    if (auto w = h.get_window("main")) {
      w->unminimize();
      w->set_focus();
    }
    // Locked last, after the window was restored: once the test sees a non-empty got_argv, the
    // window checks further down hold too.
    std::lock_guard lk(mu);
    got_argv = std::move(argv);
    got_cwd = std::move(cwd);
  });
  ASSERT_EQ(app.start_channel(root.path()), channel::Server::StartResult::Started);
  auto w = app.create_window(WindowConfig{});
  w->minimize();
  Recorder links;
  w->listen(std::string(kDeepLinkEvent), [&](std::string_view, std::string_view p) { links.add(std::string(p)); });
  testutil::LoopThread loop(rt_.loop());

  auto c = channel::Client::connect(root.path());
  ASSERT_TRUE(c);
  // Only the second argument counts as a deep link: the scheme matches in any letter case and the
  // link keeps its spelling. The https address and the option are handed over as plain arguments.
  c->send_line(R"({"forward":{"argv":["/usr/bin/zorv","ZORV://open/p1","--x","https://a"],"cwd":"/w"}})");
  c->shutdown_write();
  // The server closes once it has the message; events may come before that.
  while (auto line = c->read_line(kWait)) EXPECT_TRUE(Json::parse(*line).contains("event")) << *line;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !got_argv.empty();
  }));
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(got_argv, (std::vector<std::string>{"/usr/bin/zorv", "ZORV://open/p1", "--x", "https://a"}));
  EXPECT_EQ(got_cwd, "/w");
  EXPECT_FALSE(w->is_minimized());
  EXPECT_TRUE(w->is_focused());
  EXPECT_EQ(links.get(), (std::vector<std::string>{R"(["ZORV://open/p1"])"}));
  auto dl = app.handle().deep_links();
  EXPECT_EQ(dl->current(), (std::vector<std::string>{"ZORV://open/p1"}));
  // take_received() empties the list, so the second call finds nothing, while current() just
  // reads.
  EXPECT_EQ(dl->take_received(), (std::vector<std::string>{"ZORV://open/p1"}));
  EXPECT_TRUE(dl->take_received().empty());
}

TEST_F(ShellTest, ManagedStateAndHandlesThatOutliveTheApplication) {
  struct Orchestrator {
    int n = 5;
  };
  // Declared outside the block so that it is still there after the Application has been destroyed.
  AppHandle handle;
  {
    Application app(rt_);
    app.manage(std::make_shared<Orchestrator>());
    handle = app.handle();
    ASSERT_TRUE(handle.state<Orchestrator>());
    EXPECT_EQ(handle.state<Orchestrator>()->n, 5);
    // State is looked up by its type; a type that was never managed gives a null pointer instead
    // of an error.
    EXPECT_EQ(handle.state<int>(), nullptr);
  }
  EXPECT_FALSE(handle.valid());
  handle.emit("x", Json(1));  // does nothing
  EXPECT_EQ(handle.get_window("main"), nullptr);
  EXPECT_EQ(handle.state<Orchestrator>(), nullptr);
  // The false tells the caller that the function was not accepted, as there is no loop left to run
  // it.
  EXPECT_FALSE(handle.run_on_main_thread([] {}));
}

}  // namespace
}  // namespace zorv::shell
