/*
 * Assembles the JSON request for the hosted proxy, converting each message to the OpenAI form
 * after images have been gated for the model.
 */
#include "llm/hosted_body.hpp"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "llm/images.hpp"

namespace zorv::llm {

using Json = nlohmann::json;

Json build_hosted_chat_body(std::string_view model, std::string_view system,
                            const std::vector<Json>& messages, float temperature,
                            const std::vector<ToolDef>& tools, bool stream) {
  // An empty result means the messages can be used as they are, without a copy. `gated` must
  // outlive `conversation`, which may refer into it.
  const std::optional<std::vector<Json>> gated = gate_images_for_model(model, messages);
  const std::vector<Json>& conversation = gated ? *gated : messages;
  Json list = Json::array();
  if (!text::trim(system).empty())
    list.push_back(Json{{"role", "system"}, {"content", std::string(system)}});
  for (const Json& m : conversation) list.push_back(to_openai_message(m));

  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = std::move(list);
  // JSON has no NaN or infinity. Widening shows the float's real value: 0.7f goes out as about
  // 0.69999999.
  if (std::isfinite(temperature)) body["temperature"] = static_cast<double>(temperature);
  else body["temperature"] = nullptr;
  body["stream"] = stream;
  body["max_tokens"] = kHostedMaxTokens;
  if (!tools.empty()) body["tools"] = openai_tools_json(tools);
  return body;
}

}  // namespace zorv::llm
