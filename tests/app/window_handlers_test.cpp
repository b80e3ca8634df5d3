#include "app/window_handlers.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/invoke.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;

TEST(UrlScheme, ReadAsAParserReadsIt) {
  struct Case {
    const char* url;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {"https://example.com/", "https"},
      {"HTTPS://Example.com/", "https"},
      {"  mailto:someone@example.com ", "mailto"},
      {"asset://localhost/%2Fhome%2Fa.png", "asset"},
      {"ht\ttp://example.com", "http"},
      {"web+app.x-1:thing", "web+app.x-1"},
      {"example.com/path", std::nullopt},
      {"1http://x", std::nullopt},
      {":nothing", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
}

class RecordingOpener : public shell::Opener {
 public:
  void open_url(const std::string& url) override {
    std::lock_guard lk(mu_);
    urls_.push_back(url);
    if (fail_) throw AppError::io(IoKind::NotFound, "no browser");
  }
  void reveal_item(const std::filesystem::path&) override {}
  std::vector<std::string> urls() {
    std::lock_guard lk(mu_);
    return urls_;
  }
  void set_failing() { fail_ = true; }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
  std::atomic<bool> fail_{false};
};

TEST(NewWindowRequest, WebLinksGoToTheBrowserAndNoWindowOpens) {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4, 1000ms}};
  auto opener = std::make_shared<RecordingOpener>();
  shell::Application app(rt, shell::Plugins{opener, nullptr, nullptr, nullptr});
  const auto h = app.handle();

  EXPECT_EQ(on_new_window_request(h, "asset://localhost/a.png"), NewWindowAnswer::Allow);
  for (const char* refused : {"mailto:someone@example.com", "file:///etc/passwd",
                              "javascript:alert(1)", "data:text/html,hi", "http://", "no scheme"})
    EXPECT_EQ(on_new_window_request(h, refused), NewWindowAnswer::Deny) << refused;
  EXPECT_EQ(on_new_window_request(h, "HTTPS://Example.COM/a b?q=1"), NewWindowAnswer::Deny);
  ASSERT_TRUE(eventually([&] { return !opener->urls().empty(); }));
  // The normalised text, and nothing launched for the other requests.
  EXPECT_EQ(opener->urls(), std::vector<std::string>{"https://example.com/a%20b?q=1"});

  opener->set_failing();
  EXPECT_EQ(on_new_window_request(h, "http://example.com/"), NewWindowAnswer::Deny);
  ASSERT_TRUE(eventually([&] { return opener->urls().size() == 2; }));
  rt.shutdown();
  EXPECT_TRUE(app.handle().windows().empty()) << "no window opened";
}

class FakeNativeWindow : public shell::NativeWindow {
 public:
  void apply_traffic_light_inset() override { ++applied; }
  std::atomic<int> applied{0};
};

// The inset's timing, on a fake clock: the runtime's timers stand in for the short sleeping
// threads that post to the main thread.
class InsetTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_clock(clock_);
    rt_.emplace(runtime::RuntimeOptions{2, 4, 1000ms});
    app_.emplace(*rt_);
    window_ = app_->create_window(shell::WindowConfig{});
    loop_.emplace(rt_->loop());
  }
  void TearDown() override {
    loop_.reset();
    rt_->shutdown();
    app_.reset();
    rt_.reset();
    set_clock(previous_);
  }

  shell::NativeWindowSource natives() {
    return [this](const shell::Window&) -> std::shared_ptr<shell::NativeWindow> {
      return has_native_ ? native_ : nullptr;
    };
  }
  // Runs `f` on the loop and waits for it.
  void on_loop(std::function<void()> f) {
    runtime::submit(rt_->loop(), std::move(f)).get();
  }
  // Moves the clock and waits until everything that fell due has run on the loop: a timer due
  // now fires after every earlier one, and its job runs on the loop after theirs.
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    runtime::clock_moved();
    std::promise<void> done;
    rt_->timers().after(0ms, rt_->loop(), [&] { done.set_value(); }).detach();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  int applied() const { return native_->applied.load(); }

  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  std::shared_ptr<Clock> previous_;
  std::optional<runtime::Runtime> rt_;
  std::optional<shell::Application> app_;
  std::shared_ptr<shell::Window> window_;
  std::optional<testutil::LoopThread> loop_;
  std::shared_ptr<FakeNativeWindow> native_ = std::make_shared<FakeNativeWindow>();
  std::atomic<bool> has_native_{true};
};

TEST_F(InsetTimingTest, SetupAppliesAtOnceThenAfter50And300Milliseconds) {
  on_loop([&] { settle_title_bar(app_->handle(), window_, natives()); });
  EXPECT_EQ(applied(), 1);
  advance(49ms);
  EXPECT_EQ(applied(), 1);
  advance(1ms);
  EXPECT_EQ(applied(), 2);
  advance(249ms);
  EXPECT_EQ(applied(), 2);
  advance(1ms);
  EXPECT_EQ(applied(), 3);
  advance(1000ms);
  EXPECT_EQ(applied(), 3);
}

TEST_F(InsetTimingTest, ResizeFocusScaleAndThemeReapplyAtOnceAnd120MillisecondsLater) {
  install_main_window_handler(app_->handle(), window_, natives());
  // Through the window model: a resize reaches the handler on the loop.
  window_->set_size({1400, 900});
  ASSERT_TRUE(eventually([&] { return applied() == 1; }));
  // The handler applies first and then arms its later application, in the same job on the loop:
  // the clock may move only once that job is over.
  on_loop([] {});
  advance(119ms);
  EXPECT_EQ(applied(), 1);
  advance(1ms);
  EXPECT_EQ(applied(), 2);

  using K = shell::WindowEventKind;
  struct Case {
    K kind;
    int at_once;  // applications at once and after 120 ms
  };
  const Case cases[] = {{K::Focused, 1}, {K::ScaleFactorChanged, 1}, {K::ThemeChanged, 1},
                        {K::Moved, 0},   {K::Destroyed, 0}};
  for (const Case& c : cases) {
    const int before = applied();
    on_loop([&] { on_main_window_event(app_->handle(), window_, natives(), {c.kind, {}}); });
    EXPECT_EQ(applied(), before + c.at_once) << static_cast<int>(c.kind);
    advance(120ms);
    EXPECT_EQ(applied(), before + 2 * c.at_once) << static_cast<int>(c.kind);
  }
}

TEST_F(InsetTimingTest, WithoutANativeWindowTheLaterApplicationLooksAgain) {
  has_native_ = false;
  on_loop([&] {
    on_main_window_event(app_->handle(), window_, natives(), {shell::WindowEventKind::Resized, {}});
  });
  EXPECT_EQ(applied(), 0);
  has_native_ = true;
  advance(120ms);
  EXPECT_EQ(applied(), 1);
  // This platform has none at all, and that is not an error.
  on_loop([&] {
    on_main_window_event(app_->handle(), window_, shell::native_windows(),
                         {shell::WindowEventKind::Resized, {}});
    apply_traffic_light_inset(nullptr);
  });
  advance(120ms);
  EXPECT_EQ(applied(), 1);
}

TEST(SecondInstance, BringsTheMainWindowForward) {
  testutil::TempDir root;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4, 1000ms}};
  shell::Application app(rt);
  auto main = app.create_window(shell::WindowConfig{});
  auto other = app.create_window(shell::WindowConfig{"other", {800, 600}, {100, 100}, true});
  main->minimize();
  ASSERT_FALSE(main->is_focused());
  app.set_second_instance_handler(
      [](const shell::AppHandle& h, std::vector<std::string> argv, std::string cwd) {
        on_second_instance(h, argv, cwd);
      });
  ASSERT_EQ(app.start_channel(root.path()), channel::Server::StartResult::Started);
  testutil::LoopThread loop(rt.loop());

  const std::vector<std::string> argv{"zorv", "--anything"};
  ASSERT_EQ(forward_to_running_instance(root.path(), argv, "/"), ForwardResult::Forwarded);
  ASSERT_TRUE(eventually([&] { return main->is_focused(); }));
  EXPECT_FALSE(main->is_minimized());

  // Once the main window is gone, a second start changes nothing and raises nothing.
  main->close();
  other->minimize();
  on_second_instance(app.handle(), argv, "/");
  EXPECT_TRUE(other->is_minimized());
  loop.stop();
}

}  // namespace
}  // namespace zorv::app
