#include "sync/wire.hpp"

namespace zorv::sync {

std::expected<PushResponse, json::JsonError> read_push_response(
    std::span<const std::uint8_t> body) {
  return json::from_bytes<PushResponse>(body);
}

nlohmann::json push_body(std::string_view workspace_id, std::span<const OutboxChange> changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const OutboxChange& change : changes) {
    nlohmann::json one = json::to_value(change);
    // to_value writes an absent payload as null already; a payload that holds null is the same.
    if (!one.contains("payload")) one["payload"] = nullptr;
    list.push_back(std::move(one));
  }
  nlohmann::json body = nlohmann::json::object();
  body["workspace_id"] = workspace_id;
  body["changes"] = std::move(list);
  return body;
}

}  // namespace zorv::sync
