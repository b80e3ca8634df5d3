/*
 * Records where a paid render was started and, once it ends after the turn stopped waiting, leaves
 * a message about it in the chat thread it came from. from_turn builds the origin and
 * attach_origin puts it into the call's arguments. persist_detached_look_terminal later takes an
 * origin with the result, has detached_look_receipt word the message, posts it under the id from
 * terminal_message_id and then emits the event. The steps run in a fixed order: account check,
 * redaction, post, event, and a failure in one of the first or third steps ends the work there.
 */
#include "agent/detached_look.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/turn_memory_hooks.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/tool_result.hpp"
#include "store/account_boundary.hpp"

namespace zorv::agent::detached_look {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kLookIdPartMax = 32;
// 23 characters, a hyphen and 8 hex digits make 32, so a shortened id part is no longer than
// kLookIdPartMax.
constexpr std::size_t kLookIdPrefixChars = 23;

// A blank string counts as missing, so callers never receive an empty value.
std::optional<std::string> trimmed_string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view v = text::trim(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool is_look_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// 32-bit FNV-1a over the UTF-16 code units of the text.
std::uint32_t fnv1a_utf16(std::string_view s) {
  // Each UTF-16 unit is mixed in whole, not byte by byte, and the multiplication is meant to wrap
  // at 32 bits. For ASCII text the result equals the usual bytewise FNV-1a. Changing either step
  // would change the message ids derived from it.
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::uint32_t unit) {
    h ^= unit;
    h *= 16777619u;
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    // Code points above 0xFFFF are split into a surrogate pair: for U+1F600, v is 0xF600, which
    // gives the units 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      mix(0xD800 + (v >> 10));
      mix(0xDC00 + (v & 0x3FF));
    } else {
      mix(static_cast<std::uint32_t>(cp));
    }
  }
  return h;
}

std::shared_ptr<spdlog::logger> look_logger() { return log::logger("zorv_lib::orchestrator"); }

}  // namespace

std::optional<DetachedLookOrigin> DetachedLookOrigin::from_turn(const nlohmann::json& fields,
                                                                std::string_view request_id,
                                                                std::string_view tool_call_id) {
  if (!fields.is_object()) return std::nullopt;
  auto org = trimmed_string_member(fields, "org_id");
  auto context = trimmed_string_member(fields, "workspace_id");
  auto thread = trimmed_string_member(fields, "thread_id");
  auto response = trimmed_string_member(fields, "response_id");
  // These four are required because the receipt cannot be addressed or given its id without them.
  // The request id and tool call id are not checked and may be empty.
  if (!org || !context || !thread || !response) return std::nullopt;
  return DetachedLookOrigin{.org_id = std::move(*org),
                            .context_id = std::move(*context),
                            .thread_id = std::move(*thread),
                            .response_id = std::move(*response),
                            .request_id = std::string(request_id),
                            .tool_call_id = std::string(tool_call_id)};
}

// Depends only on the response id and the tool call id, so calling it again for the same render
// gives the same message id.
std::string DetachedLookOrigin::terminal_message_id() const {
  std::string safe;
  for (char c : tool_call_id)
    if (is_look_id_char(c)) safe.push_back(c);
  std::string part;
  // The id is used unchanged only if filtering removed nothing and it is short enough. Otherwise
  // the hash of the full, unfiltered id is added, which tells apart ids that share a prefix or
  // differ only in dropped characters. For example, "call 1" becomes "call1-" plus 8 hex digits,
  // and an empty id becomes "tool-811c9dc5".
  if (!safe.empty() && safe == tool_call_id && tool_call_id.size() <= kLookIdPartMax) {
    part = tool_call_id;
  } else {
    part = safe.empty() ? std::string("tool") : safe.substr(0, kLookIdPrefixChars);
    // Eight hex digits and the terminating null.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", fnv1a_utf16(tool_call_id));
    part += '-';
    part += hex;
  }
  return response_id + "-look-" + part + "-terminal";
}

nlohmann::json DetachedLookOrigin::to_json() const {
  return Json{{"orgId", org_id},         {"contextId", context_id}, {"threadId", thread_id},
              {"responseId", response_id}, {"requestId", request_id}, {"toolCallId", tool_call_id}};
}

void attach_origin(nlohmann::json& arguments, const std::optional<DetachedLookOrigin>& origin) {
  if (!arguments.is_object()) return;
  // Erased even when there is no origin to put in its place, so a value that was already in the
  // arguments cannot pass for one recorded by the turn.
  arguments.erase(std::string(kOriginArgKey));
  if (origin) arguments[std::string(kOriginArgKey)] = origin->to_json();
}

Receipt detached_look_receipt(std::string_view display_text, bool is_error) {
  // A result flagged as an error is never read for saved outputs, even if its text lists some; it
  // gets the no-output wording below.
  if (!is_error) {
    const Json value = json::parse_value_or_discarded(display_text);
    if (value.is_object()) {
      auto saved = value.find("saved");
      if (saved != value.end() && saved->is_array()) {
        std::vector<std::string> outputs;
        for (const auto& item : *saved) {
          if (!item.is_string()) continue;
          std::string out = item.get<std::string>();
          // The names go into a one-line chat sentence, so characters that would break the line or
          // open a code span become spaces.
          for (char& c : out)
            if (c == '\n' || c == '\r' || c == '`') c = ' ';
          // Trimming serves only this test; a name that is kept retains its outer spaces.
          if (text::trim(out).empty()) continue;
          outputs.push_back(std::move(out));
        }
        if (!outputs.empty()) {
          std::string joined;
          for (const auto& o : outputs) {
            if (!joined.empty()) joined += ", ";
            joined += o;
          }
          auto status = value.find("status");
          const bool partial =
              status != value.end() && status->is_string() && *status == "partial";
          // The count covers only the names kept above: one gives "Saved 1 output", two give
          // "Saved 2 outputs" with the names separated by a comma.
          std::string text = "The paid Look render finished after you stopped waiting. Saved " +
                             std::to_string(outputs.size()) + " output" +
                             (outputs.size() == 1 ? "" : "s") + " to Project Assets: " + joined +
                             ".";
          if (partial) text += " The run ended early; do not retry the listed outputs.";
          return Receipt{std::move(text), true};
        }
      }
    }
  }
  // Reached for errors, for text that is not a JSON object and for a "saved" list with no usable
  // name. The flag stays false, so the post does not count as evidence of delivery.
  return Receipt{
      "The paid Look render finished after you stopped waiting, but it did not report a saved "
      "output. " + orchestrator::summarize_text(display_text, kSummaryChars),
      false};
}

void persist_detached_look_terminal(DetachedLookOrigin origin, std::string_view result,
                                    bool is_error, const std::optional<std::string>& model,
                                    std::uint64_t account_generation) {
  // `write` stays in scope until the function returns, so both the post and the event happen while
  // it is held.
  auto write = account_boundary::begin_write(account_generation);
  if (!write) {
    look_logger()->warn("discarded detached Look receipt {} because its account changed",
                        origin.request_id);
    return;
  }
  // Secrets are redacted before the receipt is built, because the receipt may quote saved names or
  // the beginning of the result and is then stored in the thread.
  const std::string display =
      orchestrator::redact_secrets(orchestrator::unwrap_tool_result_for_display(result));
  Receipt receipt = detached_look_receipt(display, is_error);
  ReceiptPost post{.project_id = origin.context_id,
                   .thread_id = origin.thread_id,
                   .role = "assistant",
                   .content = std::move(receipt.text),
                   .model = model,
                   .id = origin.terminal_message_id()};
  auto hooks = turn_memory_hooks();
  // Starts out as an error, so a missing post hook takes the same logged path as a failed post.
  std::expected<nlohmann::json, AppError> stored =
      std::unexpected(AppError::config(kThreadStoreNotInstalled));
  // Exceptions from the hook become the error value, which leaves a single failure check below.
  try {
    if (hooks->post_message_inner)
      stored = hooks->post_message_inner(post, origin.org_id, receipt.delivery_evidence);
  } catch (const AppError& e) {
    stored = std::unexpected(e);
  } catch (const std::exception& e) {
    stored = std::unexpected(AppError::config(e.what()));
  }
  // Returning here means the event is emitted only for a receipt that was stored.
  if (!stored) {
    look_logger()->warn("could not persist detached Look receipt {}: {}", origin.request_id,
                        stored.error().message());
    return;  // the write guard ends here too
  }
  // The event carries the JSON the post returned, moved out of `stored`, along with the ids of the
  // origin and the account generation.
  Json payload{{"orgId", origin.org_id},         {"accountGeneration", account_generation},
               {"contextId", origin.context_id}, {"threadId", origin.thread_id},
               {"requestId", origin.request_id}, {"toolCallId", origin.tool_call_id},
               {"message", std::move(*stored)}};
  try {
    if (hooks->emit_event) (void)hooks->emit_event(kTerminalEvent, payload);
  } catch (...) {  // a failed emission changes nothing for the stored receipt
  }
}

}  // namespace zorv::agent::detached_look
