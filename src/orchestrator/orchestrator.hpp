#pragma once
// The managed agent state shared by every command that talks to a language model: the
// process's one language-model client. Made once at start, handed to handlers through the
// dispatcher's "@orchestrator" parameter; thread-safe (the client is).

#include <memory>
#include <string_view>

namespace zorv::llm {
class LlmClient;
}

namespace zorv::orchestrator {

class Orchestrator {
 public:
  // A client with the default options.
  Orchestrator();
  explicit Orchestrator(std::shared_ptr<const llm::LlmClient> client);

  const llm::LlmClient& llm() const noexcept { return *llm_; }

  // Heavy work: the message (lower-cased) names a direction, strategy or engineering phrase, or
  // has at least 40 words (runs of non-white-space characters).
  static bool is_heavy_direction(std::string_view message);
  const std::shared_ptr<const llm::LlmClient>& llm_shared() const noexcept { return llm_; }

 private:
  std::shared_ptr<const llm::LlmClient> llm_;
};

}  // namespace zorv::orchestrator
