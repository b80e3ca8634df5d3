/*
 * Answers one tool request by picking a result, either an error object or the tool's own answer,
 * and writing it to a file named after the request id. The refusals form one chain, so a tool runs
 * once the id, the server and the tool have each passed. Refused requests take the same path to
 * the file as answered ones; a request without a string id gets no file, since there is nothing to
 * name one after.
 */
#include "watchers/inbox_calls.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "orchestrator/tool_rules.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "tools/dispatch.hpp"
#include "watchers/watchers.hpp"

namespace zorv::watchers {

namespace {

using Json = nlohmann::json;

std::string text_or_empty(const Json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_plain_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool plain_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (char c : id)
    if (!is_plain_id_char(c)) return false;
  return true;
}

// "job-1" stays "job-1"; "../job" has dots and a slash, so its digest names the file and no path
// part from the request reaches the outbox path.
std::string safe_request_id(std::string_view id) {
  return plain_request_id(id) ? std::string(id) : hash::sha256_hex(id);
}

Json inbox_error_result(std::string_view message) {
  return Json{{"content", Json::array({Json{{"text", std::string(message)}, {"type", "text"}}})},
              {"isError", true}};
}

bool process_mcp_call(const Json& request, const CancelToken& cancel) {
  const auto log = log::logger(kLogTarget);
  const bool is_object = request.is_object();
  const auto id_it = is_object ? request.find("id") : request.end();
  if (!is_object || id_it == request.end() || !id_it->is_string()) {
    log->warn("inbox: mcp-call without an id; dropping");
    // True tells the inbox thread to delete the file: with no id, a retry could not be answered
    // either.
    return true;
  }
  const std::string& id = id_it->get_ref<const std::string&>();
  const std::string safe_id = safe_request_id(id);

  const std::string server = text_or_empty(request, "server");
  const std::string tool = text_or_empty(request, "tool");
  // Absent arguments reach the tool as null. The request is const, so they are copied here and the
  // copy is moved into the call.
  const auto args_it = request.find("arguments");
  Json arguments = args_it == request.end() ? Json(nullptr) : *args_it;

  Json result;
  if (!plain_request_id(id)) {
    result = inbox_error_result(kRequestIdRefusal);
  } else if (!first_party_mcp::is_builtin(server)) {
    result = inbox_error_result("\"" + server + "\" is not a built-in Zorv MCP server");
  } else if (orchestrator::is_local_process_tool(server, tool)) {
    // Any program on the machine can write here; a local process needs the user's own request.
    result = inbox_error_result(orchestrator::kLocalTasksText);
  } else {
    auto called = first_party_mcp::call_tool_at_with_design_context(
        server, tool, std::move(arguments), account_boundary::generation(), std::nullopt, cancel);
    result = called ? std::move(*called)
                    : inbox_error_result("mcp-call dispatch failed: " + called.error().message());
  }

  // Json keeps its keys sorted, which is also the order of the four keys of the file.
  const Json file{{"id", safe_id}, {"result", std::move(result)}, {"server", server}, {"tool", tool}};
  const auto path = fsutil::data_root() / kInboxDirName / "outbox" / (safe_id + ".json");
  // With the replace handler, invalid UTF-8 in a tool's result becomes U+FFFD; the default handler
  // would throw and no answer would be written.
  if (auto written = fsutil::write_atomic(path, file.dump(2, ' ', false, Json::error_handler_t::replace)); !written) {
    log->warn("inbox: mcp-call result write failed: {}", written.error().message());
    return false;
  }
  return true;
}

}  // namespace zorv::watchers
