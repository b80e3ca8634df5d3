#include "research/monid_persist.hpp"

namespace zorv::research::monid_persist {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json body_json(const MonidCapture& capture, std::string_view idempotency_key,
                                 const std::optional<std::string>& workspace) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["platform"] = text_or_null(capture.platform);
  body["provider"] = capture.provider;
  body["endpoint"] = capture.endpoint;
  body["handle"] = text_or_null(capture.handle);
  body["args"] = capture.args;
  body["args_hash"] = capture.args_hash;
  body["response"] = capture.response;
  body["http_ok"] = capture.http_ok;
  body["run_id"] = text_or_null(capture.run_id);
  body["zorv_client_id"] = text_or_null(capture.zorv_client_id);
  body["idempotency_key"] = std::string(idempotency_key);
  body["workspace_id"] = text_or_null(workspace);
  return body;
}

}  // namespace zorv::research::monid_persist
