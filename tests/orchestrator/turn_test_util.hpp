#pragma once
// Shared pieces of the turn-engine tests: a recorder of hook firings and small builders of
// chat history and model-facing messages.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/message.hpp"
#include "core/clock.hpp"
#include "hooks/fire.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "support/fake_http.hpp"

namespace zorv::orchestrator::turn_test {

struct Firing {
  std::optional<std::string> turn_key;  // none: fired without a turn context
  hooks::HookEvent event;
  nlohmann::json payload;
};

// Records every firing while it lives (and fires nothing else).
class FiringRecorder {
 public:
  FiringRecorder() {
    previous_ = hooks::set_hook_firer(
        [this](const hooks::TurnHookContext* ctx, hooks::HookEvent event, const nlohmann::json& p) {
          std::lock_guard lock(mutex_);
          firings_.push_back(
              Firing{ctx ? std::optional<std::string>(ctx->turn_key()) : std::nullopt, event, p});
        });
  }
  ~FiringRecorder() { hooks::set_hook_firer(std::move(previous_)); }
  FiringRecorder(const FiringRecorder&) = delete;
  FiringRecorder& operator=(const FiringRecorder&) = delete;

  std::vector<Firing> firings() const {
    std::lock_guard lock(mutex_);
    return firings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Firing> firings_;
  hooks::HookFirer previous_;
};

inline chat::Message history_message(std::string role, std::string content,
                                     std::vector<std::string> images = {},
                                     std::optional<bool> failed = std::nullopt) {
  chat::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.images = std::move(images);
  m.failed = failed;
  return m;
}

inline nlohmann::json user_msg(std::string content) {
  return {{"role", "user"}, {"content", std::move(content)}};
}
inline nlohmann::json assistant_msg(std::string content) {
  return {{"role", "assistant"}, {"content", std::move(content)}};
}
inline nlohmann::json tool_msg(std::string id, std::string content) {
  return {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(content)}};
}

// One server-sent-event reply in the OpenAI style carrying `content`.
inline std::string sse_reply(std::string_view content) {
  const nlohmann::json delta = {
      {"choices", nlohmann::json::array({{{"delta", {{"content", std::string(content)}}}}})}};
  return "data: " + delta.dump() + "\n\ndata: [DONE]\n\n";
}

// A private data root, every provider's address on one loopback fake, and a fake clock.
class TurnModelTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases;
    for (llm::Provider p : llm::kProviders) bases[p] = srv.url("/" + std::string(p.name()));
    llm::set_default_bases(bases);
    previous_clock_ = set_clock(fake_);
  }
  void TearDown() override {
    set_clock(previous_clock_);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  // Answers every model call with `content`.
  void reply_with(std::string content) {
    srv.set_fallback([content](const zorv::test::RecordedRequest&) {
      zorv::test::FakeResponse r = zorv::test::FakeResponse::text(200, sse_reply(content));
      r.content_type = "text/event-stream";
      return r;
    });
  }
  std::size_t model_calls() const { return srv.requests().size(); }

  zorv::test::FakeHttpServer srv;
  std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));

 private:
  std::shared_ptr<Clock> previous_clock_;
};

}  // namespace zorv::orchestrator::turn_test
