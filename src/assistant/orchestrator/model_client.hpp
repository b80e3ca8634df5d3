#pragma once
// zorv::orchestrator model client: the one narrow interface through which the orchestrator's
// model calls go, the streamed call with tools of an agent turn's rounds and accuracy pass, and
// the plain call of the summariser. In the product it is the process's LlmClient (the hosted
// proxy choice stays inside that client); tests install scripted replies.
// Implementations are immutable after construction and callable from any thread; calls block
// the calling thread.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"

namespace zorv::llm {
class LlmClient;
}

namespace zorv::orchestrator {

class ModelClient {
 public:
  virtual ~ModelClient() = default;

  // One streamed completion with tools (llm::stream_chat_with_tool_deltas): `options` carries
  // the chunk callback, the partial-reply file, the stop flag, the tool-input callback, the
  // event counter and the token whose end (the caller's time-out or abandonment) ends the
  // transfer.
  virtual std::expected<llm::StreamResult, AppError> stream_with_tools(
      std::string_view key, std::string_view model, std::string_view system,
      const std::vector<nlohmann::json>& messages, const std::vector<llm::ToolDef>& tools,
      const llm::StreamOptions& options, float temperature, llm::Provider provider) const = 0;

  // One completion without tools or callbacks (llm::chat).
  virtual std::expected<llm::StreamResult, AppError> chat(std::string_view key,
                                                          std::string_view model,
                                                          std::string_view system,
                                                          std::vector<nlohmann::json> messages,
                                                          float temperature,
                                                          llm::Provider provider,
                                                          const CancelToken& token) const = 0;
};

// The product's model client: every call goes through `client`, which it keeps alive.
std::shared_ptr<const ModelClient> llm_model_client(std::shared_ptr<const llm::LlmClient> client);

}  // namespace zorv::orchestrator
