#pragma once
// The RunPod tests' set-up: a scripted fake of the serverless API over TLS in place of the
// built-in API base, beside the Comfy Cloud fakes and the image server of CloudTest, with every
// HTTP log line captured at trace level so that no test lets the key through.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "comfy/download.hpp"
#include "comfy/runpod_render.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"

namespace zorv::comfy::runpod_test {

inline constexpr const char* kRunPodKey = "rp-Key-51c0de";
inline constexpr const char* kEndpoint = "ep-1";

inline const std::string& runpod_png() {
  static const std::string bytes = *testing::make_image(testing::FixtureFormat::Png, {});
  return bytes;
}

inline test::FakeResponse runpod_answer(const nlohmann::json& body, int status = 200) {
  test::FakeResponse r = test::FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

// One request to the fake API and the clock when it arrived.
struct Seen {
  test::RecordedRequest request;
  MonoTime at;
};

// A fake clock that moves only while a render waits: once a request has been answered, nothing
// has followed for a moment and something waits on the clock, one `step` at a time, so each
// request after a wait goes out exactly when the wait ends, and neither a request still in flight
// nor its own time limit sees the clock move (a slow answer on a loaded machine moved it before).
class StepWhenIdle {
 public:
  explicit StepWhenIdle(std::chrono::nanoseconds step) : step_(step) {
    previous_ = set_clock(fake_);
    thread_ = std::thread([this] { run(); });
  }
  ~StepWhenIdle() {
    stop_ = true;
    thread_.join();
    set_clock(previous_);
  }
  StepWhenIdle(const StepWhenIdle&) = delete;
  StepWhenIdle& operator=(const StepWhenIdle&) = delete;

  // Each request that reaches a fake, when it arrives.
  void note() {
    std::lock_guard lk(mu_);
    ++arrivals_;
    last_arrival_ = std::chrono::steady_clock::now();
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    std::size_t stepped_at = 0;
    auto last_step = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(1ms);
      const auto now = std::chrono::steady_clock::now();
      std::size_t arrivals = 0;
      {
        std::lock_guard lk(mu_);
        if (arrivals_ == 0 || now - last_arrival_ < 20ms) continue;
        arrivals = arrivals_;
      }
      if (clock_waits_active() == 0) continue;
      // One step per answered request; another only when the render has not moved on for long
      // (it had not begun to wait when the step came).
      if (arrivals == stepped_at && now - last_step < 300ms) continue;
      fake_->advance(step_);
      clock_moved();
      stepped_at = arrivals;
      last_step = now;
    }
  }

  const std::chrono::nanoseconds step_;
  std::shared_ptr<FakeClock> fake_ =
      std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  std::shared_ptr<Clock> previous_;
  std::mutex mu_;
  std::size_t arrivals_ = 0;
  std::chrono::steady_clock::time_point last_arrival_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RunPodTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    use_runpod(runpod_.url(""));
    images_.set_fallback([](const test::RecordedRequest& r) {
      if (r.path.starts_with("/img/")) return test::FakeResponse::text(200, runpod_png());
      if (r.path == "/page.html") {
        test::FakeResponse page =
            test::FakeResponse::text(200, "<html><body>Sign in</body></html>");
        page.content_type = "text/html";
        return page;
      }
      if (r.path == "/huge.png") {
        std::string body = runpod_png();
        body.resize(kMaxOutputBytes + 1, '\0');
        return test::FakeResponse::text(200, std::move(body));
      }
      return test::FakeResponse::text(404, "Not Found");
    });
    mcp_.on_request([this](const test::RecordedRequest&) { clock_.note(); });
    runpod_.set_fallback([this](const test::RecordedRequest& r) {
      std::lock_guard lk(mu_);
      seen_.push_back({r, clock().now_mono()});
      clock_.note();
      if (script_.empty()) return runpod_answer({{"status", "IN_QUEUE"}});
      test::FakeResponse next = std::move(script_.front());
      script_.pop_front();
      return next;
    });
  }
  void TearDown() override {
    EXPECT_EQ(log_.text().find(kRunPodKey), std::string::npos);
    CloudTest::TearDown();
  }

  void use_runpod(const std::string& base, bool product_download_policy = false) {
    Endpoints e = endpoints_at(mcp_.url());
    e.runpod_base = base;
    if (product_download_policy) e.download_policy.reset();
    set_endpoints_for_testing(e);
  }
  // Answers after the scripted ones are {"status":"IN_QUEUE"}.
  void script(test::FakeResponse r) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(r));
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string image(int n) const { return images_.url("/img/" + std::to_string(n) + ".png"); }

  StepWhenIdle clock_{kRunPodPollInterval};
  test::FakeHttpServer runpod_{cloud_test::certificate()};
  std::mutex mu_;
  std::deque<test::FakeResponse> script_;
  std::vector<Seen> seen_;
  test::LogCapture log_{"zorv_lib::http", spdlog::level::trace};
};

}  // namespace zorv::comfy::runpod_test
