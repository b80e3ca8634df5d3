#pragma once
// The managed agent state shared by every command that talks to a language model: the
// process's one language-model client. Made once at start, handed to handlers through the
// dispatcher's "@orchestrator" parameter; thread-safe (the client is).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::llm {
class LlmClient;
}
namespace zorv::types {
struct InstalledSkill;
}

namespace zorv::orchestrator {

class ToolLayer;
std::shared_ptr<const ToolLayer> default_tool_layer();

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

  // ---- system prompt (system_prompt.cpp) ----
 public:
  // Stage 2 of a turn's system prompt: the base (see master_prompt::turn_base_prompt), two line
  // breaks, the installed-skills block (skills the tool layer lets shape the prompt, enabled,
  // with a non-blank prompt; titles and bodies escaped) followed by the research block, or the
  // research block alone; then the emoji rule, the role line, the language line and the identity
  // block. Never fails; reads nothing but the tool layer's attestation.
  std::string compose_system(std::string_view base, std::span<const types::InstalledSkill> skills,
                             const std::optional<std::string>& role_or_title,
                             const std::optional<std::string>& preferred_language) const;
  const ToolLayer& tool_layer() const noexcept { return *tool_layer_; }
  // Replaces the tool layer; only while no turn uses this orchestrator (start-up, test set-up).
  void set_tool_layer(std::shared_ptr<const ToolLayer> layer) { tool_layer_ = std::move(layer); }

 private:
  std::shared_ptr<const ToolLayer> tool_layer_ = default_tool_layer();
  // ---- end system prompt ----
};

}  // namespace zorv::orchestrator
