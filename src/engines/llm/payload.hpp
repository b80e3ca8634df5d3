#pragma once
// The JSON body of one streamed chat request, in the Anthropic Messages style (provider
// Anthropic) or the OpenAI chat-completions style (the nine others), and its pieces: messages
// in the OpenAI style, tool shapes, reasoning blocks. Pure functions; any thread.
//
// Bodies are nlohmann::json objects, so their keys serialise in ascending order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/provider.hpp"
#include "types/free_json.hpp"

namespace zorv::llm {

// One tool offered to the model.
struct ToolDef {
  std::string name;
  std::string description;
  types::FreeJson input_schema;  // normally a JSON Schema object
};

// One reasoning block of a reply, replayed unchanged with the assistant message it belongs to.
struct ThinkingBlock {
  enum class Kind { Thinking, Redacted };
  Kind kind = Kind::Thinking;
  std::string thinking;   // Thinking
  std::string signature;  // Thinking
  std::string data;       // Redacted
};

// {"type":"thinking","thinking","signature"} or {"type":"redacted_thinking","data"}.
nlohmann::json thinking_block_json(const ThinkingBlock& block);
nlohmann::json thinking_blocks_json(const std::vector<ThinkingBlock>& blocks);

nlohmann::json to_openai_message(const nlohmann::json& message);
std::vector<nlohmann::json> openai_tools_json(const std::vector<ToolDef>& tools);
std::vector<nlohmann::json> anthropic_tools_json(const std::vector<ToolDef>& tools);

// One OpenAI-style message converted for the Anthropic Messages API into `out`: true when it is
// a tool result's block, which goes with the results beside it in one user message.
bool to_anthropic_message(const nlohmann::json& message, nlohmann::json& out);
// The OpenAI-style message list converted for the Anthropic Messages API.
std::vector<nlohmann::json> to_anthropic_messages(const std::vector<nlohmann::json>& messages);

// The whole request body. `model` is the vendor-prefixed id the caller routes; the body
// carries the provider's own id. Image parts are gated for the model first.
nlohmann::json build_chat_payload_full(Provider provider, std::string_view model,
                                       std::string_view system, float temperature,
                                       const std::vector<nlohmann::json>& messages,
                                       const std::vector<ToolDef>& tools,
                                       const std::optional<std::string>& effort);

struct MessageCacheAccess;

// The serialised messages of one conversation, kept from one request body to the next: a turn
// resends its whole history every round, and only the messages added or changed since the last
// body are converted and serialised again. Holds a copy of each message it serialised, until
// it is destroyed or a later body no longer has the message. Any thread; the bodies built with
// one cache are built one at a time.
class MessageCache {
 public:
  MessageCache();
  ~MessageCache();
  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

 private:
  friend struct MessageCacheAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of build_chat_payload_full(...).dump(), byte for byte. With a cache (may be null)
// the messages serialised for an earlier body of the same conversation are reused. Throws as
// dump() does on text that is not UTF-8.
std::string chat_body_text(Provider provider, std::string_view model, std::string_view system,
                           float temperature, const std::vector<nlohmann::json>& messages,
                           const std::vector<ToolDef>& tools,
                           const std::optional<std::string>& effort, MessageCache* cache);

}  // namespace zorv::llm
