#pragma once
// The state and steps of one running agent turn, shared by the driver's three files: set-up and
// rounds (turn.cpp), failed calls, switches and the model-call log (attempts.cpp), and the
// ending (turn_ending.cpp). Lives on the turn's task for the length of one run_turn.
//
// Inside the driver a turn that ends with an error throws the AppError, and one that is
// abandoned throws TurnAbandoned; run() turns both into the outcome.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/retry.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "orchestrator/claims.hpp"
#include "orchestrator/context_window.hpp"
#include "orchestrator/run_signals.hpp"
#include "orchestrator/turn.hpp"
#include "usage/model_calls.hpp"

namespace zorv::hooks {
class TurnHookContext;
}

namespace zorv::orchestrator {
class Orchestrator;
class TurnToolLedger;
}  // namespace zorv::orchestrator

namespace zorv::orchestrator::internal {

struct TurnAbandoned {};

// AppError::Stream with the text.
AppError turn_failure(std::string_view text);

class TurnDriver {
 public:
  TurnDriver(const Orchestrator& orchestrator, const TurnInputs& inputs, const TurnSinks& sinks,
             const CancelToken& abandon);
  ~TurnDriver();
  TurnDriver(const TurnDriver&) = delete;
  TurnDriver& operator=(const TurnDriver&) = delete;

  TurnOutcome run();

 private:
  // What a failed call leads to, once its events were sent and any wait served.
  enum class AfterFailure { RetrySameModel, NextModel };

  // ---- turn.cpp
  void set_up();
  std::string compose_turn_system();
  // Rounds of the current model: its final reply, or none when the turn moves to the next one.
  std::optional<llm::StreamResult> run_model_rounds();
  void reset_model_state();
  void check_account() const;
  bool stop_set() const;
  void throw_if_abandoned() const;
  RoundFit round_fit() const;
  std::chrono::nanoseconds since(MonoTime t) const;

  // ---- attempts.cpp
  AfterFailure on_failed_call(const AppError& error, std::uint64_t events);
  // Starts the next model of the chain (the stop check, the counters, the routing notice).
  void start_next_model();
  bool has_next_model() const { return index_ + 1 < chain_.size(); }
  const std::string& current_model() const { return chain_[index_]; }
  void send_switch(const chat::RetryEvent& event, std::string_view ladder_reason);
  void send_same_model_retry(const retry::Retry& step);
  void serve_backoff(std::uint64_t wait_ms);
  void record_call(std::string_view purpose, std::string_view model,
                   usage::ModelCallOutcome outcome, const llm::StreamResult* result) const;
  void notify_routing(const chat::RoutingInfo& routing) const;

  // ---- turn_ending.cpp
  TurnResult finish(llm::StreamResult reply);
  std::optional<std::string> accuracy_pass(const llm::StreamResult& reply,
                                           const std::vector<Claim>& claims);
  void write_usage_line(const llm::StreamResult& reply) const;

  // ---- the turn
  const Orchestrator& orch_;
  const TurnInputs& in_;
  const TurnSinks& sinks_;
  CancelToken abandon_;
  std::shared_ptr<const hooks::TurnHookContext> hook_ctx_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<run_signals::TurnRegistration> registration_;
  std::shared_ptr<TurnToolLedger> ledger_;
  std::string system_;
  llm::Provider provider_ = llm::Provider::OpenRouter;
  std::string routing_reason_;
  std::vector<std::string> chain_;  // primary first
  std::vector<std::string> attachments_;
  std::vector<nlohmann::json> prepared_;
  TurnTools tools_;
  std::string purpose_;
  std::optional<std::string> agent_id_;
  retry::RetryLadder ladder_;
  std::uint32_t no_event_streak_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  // Model calls of the turn that failed and were tried again: the routing note counts these, not
  // tool rounds or the accuracy pass, which are calls that succeeded.
  std::uint32_t failed_calls_ = 0;
  std::string last_error_;
  std::vector<std::string> fallbacks_tried_;
  std::size_t index_ = 0;
  std::vector<ToolOutcome> outcomes_;

  // ---- the current model
  std::vector<nlohmann::json> working_;
  // What the rounds' request bodies have serialised of working_, shared by every model of the turn.
  std::shared_ptr<llm::MessageCache> message_cache_ = std::make_shared<llm::MessageCache>();
  std::uint32_t round_ = 0;
  ToolRoundCounters counters_;
  MonoTime started_{};
  MonoTime progress_{};
  std::uint64_t tokens_in_ = 0;
  std::uint64_t tokens_out_ = 0;
  std::uint64_t latency_ms_ = 0;
  std::optional<std::uint64_t> first_token_ms_;
};

}  // namespace zorv::orchestrator::internal
