/*
 * Builds the synthetic assistant call and its tool answer, giving both the id that ties them
 * together. The note is serialized to text first and then wrapped as a tool result, so the tool
 * message's content is a wrapped text and not a nested object.
 */
#include "tasks/guidance.hpp"

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "types/tool_envelope.hpp"

namespace zorv::tasks {

namespace {
std::atomic<std::uint64_t> g_guidance_counter{0};
}  // namespace

std::uint64_t guidance_nonce() { return g_guidance_counter.fetch_add(1); }

std::pair<nlohmann::json, nlohmann::json> guidance_pair(std::string_view hook,
                                                        std::string_view text) {
  using Json = nlohmann::json;
  // The nonce is drawn once and reused for both messages; hook "summary" with the counter at 3
  // gives "zorv_guidance_summary_3".
  const std::string id =
      "zorv_guidance_" + std::string(hook) + "_" + std::to_string(guidance_nonce());
  // The payload's member order is fixed (hook, server, text): an ordered object keeps it.
  nlohmann::ordered_json payload;
  payload["hook"] = std::string(hook);
  payload["server"] = std::string(kGuidanceServer);
  payload["text"] = std::string(text);
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default strict handler would
  // throw; an indent of -1 keeps the text on one line.
  const std::string payload_text =
      payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  Json call = Json::object();
  call["id"] = id;
  call["type"] = "function";
  call["function"] = Json{{"name", std::string(kGuidanceTool)}, {"arguments", "{}"}};
  Json assistant = Json::object();
  assistant["role"] = "assistant";
  assistant["content"] = nullptr;
  assistant["tool_calls"] = Json::array({std::move(call)});

  Json tool = Json::object();
  tool["role"] = "tool";
  tool["tool_call_id"] = id;
  tool["content"] = types::wrap_tool_result(kGuidanceServer, payload_text);
  tool["is_error"] = false;
  return {std::move(assistant), std::move(tool)};
}

}  // namespace zorv::tasks
