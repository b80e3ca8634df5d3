/*
 * Implements the ModelClient interface by forwarding its calls to the free functions of the llm
 * layer, adding no retries or error handling of its own.
 */
#include "orchestrator/model_client.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "llm/client.hpp"

namespace zorv::orchestrator {

namespace {

// Holds nothing but the shared client, and both calls are const; callers see this type only as a
// ModelClient.
class LlmModelClient final : public ModelClient {
 public:
  explicit LlmModelClient(std::shared_ptr<const llm::LlmClient> client)
      : client_(std::move(client)) {}

  std::expected<llm::StreamResult, AppError> stream_with_tools(
      std::string_view key, std::string_view model, std::string_view system,
      const std::vector<nlohmann::json>& messages, const std::vector<llm::ToolDef>& tools,
      const llm::StreamOptions& options, float temperature, llm::Provider provider) const override {
    // The client is dereferenced unchecked here and in chat(), so the pointer given to
    // llm_model_client must not be null.
    return llm::stream_chat_with_tool_deltas(*client_, key, model, system, messages,
                                             tools, options, temperature, provider);
  }

  std::expected<llm::StreamResult, AppError> chat(std::string_view key, std::string_view model,
                                                  std::string_view system,
                                                  std::vector<nlohmann::json> messages,
                                                  float temperature, llm::Provider provider,
                                                  const CancelToken& token) const override {
    // The messages were taken by value, so they are handed on without another copy.
    return llm::chat(*client_, key, model, system, std::move(messages), temperature, provider,
                     token);
  }

 private:
  std::shared_ptr<const llm::LlmClient> client_;
};

}  // namespace

// The returned object shares ownership of the client and keeps it alive.
std::shared_ptr<const ModelClient> llm_model_client(std::shared_ptr<const llm::LlmClient> client) {
  return std::make_shared<LlmModelClient>(std::move(client));
}

}  // namespace zorv::orchestrator
