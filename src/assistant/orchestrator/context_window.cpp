/*
 * Builds the message list for a turn and keeps it within the model's window as the turn's rounds
 * add to it. At set-up the stored history is filtered, cut to a budget and joined with notes about
 * the gap and the new user message. During the rounds, old tool results are shortened first, and
 * whole messages are dropped only if the estimate is still too high; a summary, when there is one,
 * and a state card are then appended. No state is kept between calls here: the working list is
 * edited in place, and the hook context and summary settings come from the caller.
 */
#include "orchestrator/context_window.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/message.hpp"
#include "chat/retry.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/provider.hpp"
#include "orchestrator/attachments.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/round_guidance.hpp"
#include "orchestrator/tool_result.hpp"
#include "tasks/guidance.hpp"

namespace zorv::orchestrator {

namespace {

using Json = nlohmann::json;

// Counts bytes, not characters, so text outside ASCII uses up the budget faster. A message of 500
// bytes with two images costs 500 + 2 × 1,000 = 2,500.
std::uint64_t history_cost(const chat::Message& m) {
  return m.content.size() + kImageCharge * m.images.size();
}

void append_guidance(std::vector<Json>& messages, std::string_view kind, std::string_view text) {
  auto [call, result] = tasks::guidance_pair(kind, text);
  messages.push_back(std::move(call));
  messages.push_back(std::move(result));
}

Json history_message(const chat::Message& m, const std::optional<std::string>& scope_id) {
  if (m.role == "user" && !m.images.empty())
    return history_message_with_attachments(m, scope_id);
  return Json{{"role", m.role}, {"content", m.content}};
}

// The first `limit` characters of the text with its white-space runs collapsed to one space and
// its ends trimmed, reading no further than needed.
std::string collapsed_preview(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < limit) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(text, pos);
    if (text::is_white_space(cp)) {
      // White space is only remembered here and written once another visible character follows.
      // Leading white space is therefore lost, since `chars` is still 0, and so is a run that ends
      // the text.
      pending_space = chars > 0;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++chars == limit) break;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

}  // namespace

std::string elision_note_text(std::size_t elided) {
  return "[Context note: " + std::to_string(elided) +
         " older turns of this conversation were elided to fit the context budget. If something "
         "from them matters, ask the user to restate it.]";
}

std::string history_summary_text(std::size_t elided, std::string_view summary) {
  return "[Summary of the " + std::to_string(elided) + " elided turns: " + std::string(summary) +
         "]";
}

std::string working_summary_text(std::string_view summary) {
  return "[Summary of the dropped working context: " + std::string(summary) + "]";
}

// The pointers refer to elements of `history`, so its storage must stay in place while the result
// or a budget made from it is in use.
std::vector<const chat::Message*> Orchestrator::select_history(
    std::span<const chat::Message> history) {
  std::vector<const chat::Message*> out;
  out.reserve(history.size());
  for (const chat::Message& m : history) {
    if ((m.role == "user" || m.role == "assistant") && m.failed != true) out.push_back(&m);
  }
  return out;
}

// The head is kept whatever it costs. With a head of 15,000, 45,000 is left for the tail; if the
// newest messages cost 30,000, 10,000 and 8,000, the first two fit and the third exceeds the
// remaining 5,000.
HistoryBudget Orchestrator::budget_history(std::span<const chat::Message* const> messages) {
  HistoryBudget out;
  const std::size_t head = std::min(kHistoryHeadMessages, messages.size());
  out.head.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
  std::uint64_t spent = 0;
  for (const chat::Message* m : out.head) spent += history_cost(*m);
  // The values are unsigned, so a head at or over the budget must give 0 here; a plain subtraction
  // would wrap to a huge allowance.
  std::uint64_t remaining = spent >= kHistoryBudgetChars ? 0 : kHistoryBudgetChars - spent;
  for (std::size_t i = messages.size(); i > head; --i) {
    const std::uint64_t cost = history_cost(*messages[i - 1]);
    // Stops at the first message that does not fit instead of trying older, smaller ones. That
    // keeps the tail contiguous, so the elided messages form one gap directly after the head,
    // which the summary's span relies on.
    if (cost > remaining) break;
    out.tail.push_back(messages[i - 1]);
    remaining -= cost;
  }
  std::reverse(out.tail.begin(), out.tail.end());
  out.elided = messages.size() - out.head.size() - out.tail.size();
  return out;
}

std::expected<std::vector<nlohmann::json>, AppError> Orchestrator::build_messages_inner(
    std::span<const chat::Message> history, std::string_view message,
    std::span<const std::string> attachments, const hooks::TurnHookContext* hook_context,
    const std::optional<std::string>& summary, const std::optional<std::string>& scope_id) {
  const auto selected = select_history(history);
  const HistoryBudget budget = budget_history(selected);
  std::vector<Json> out;
  // The extra five are the elision pair, the summary pair and the new user message.
  out.reserve(budget.head.size() + budget.tail.size() + 5);
  for (const chat::Message* m : budget.head) out.push_back(history_message(*m, scope_id));
  // The notes sit between head and tail, where the messages are missing. A summary passed in
  // without any elision is ignored.
  if (budget.elided > 0) {
    append_guidance(out, "elision", elision_note_text(budget.elided));
    if (summary) append_guidance(out, "summary", history_summary_text(budget.elided, *summary));
    const std::string suffix = std::to_string(budget.elided) + ":" +
                               std::to_string(budget.head.size()) + ":" +
                               std::to_string(budget.tail.size());
    fire_compaction_notice(hook_context, "budget-elision", suffix,
                           Json{{"elided", budget.elided},
                                {"kept_head", budget.head.size()},
                                {"kept_tail", budget.tail.size()},
                                {"summary_present", summary.has_value()}});
  }
  for (const chat::Message* m : budget.tail) out.push_back(history_message(*m, scope_id));
  if (attachments.empty()) {
    out.push_back(Json{{"role", "user"}, {"content", std::string(message)}});
  } else {
    auto parts = new_message_with_attachments(message, attachments, scope_id);
    // Attachments are the only source of failure here. The whole list is then discarded, though a
    // notice about elided history has already been fired.
    if (!parts) return std::unexpected(std::move(parts.error()));
    out.push_back(std::move(*parts));
  }
  return out;
}

std::expected<std::vector<nlohmann::json>, AppError> Orchestrator::build_messages_compacted(
    std::span<const chat::Message> history, std::string_view message,
    std::span<const std::string> attachments, const hooks::TurnHookContext* hook_context,
    const std::optional<std::string>& scope_id, const SummaryCall& call) const {
  const auto selected = select_history(history);
  const HistoryBudget budget = budget_history(selected);
  std::optional<std::string> summary;
  if (budget.elided > 0) {
    // Selection and budget are computed here only to find the gap; build_messages_inner repeats
    // both on the same history and reaches the same cut. With 2 head messages and 12 elided, the
    // span covers selected[2] to selected[13]. Without a summary, the list still gets its elision
    // note.
    const auto first = selected.begin() + static_cast<std::ptrdiff_t>(budget.head.size());
    const std::span<const chat::Message* const> span(first, budget.elided);
    summary = summarize_dropped_span(render_history_span(span), call.api_key, call.summary_key,
                                     "history", budget.elided, call.account_generation,
                                     call.provider, call.cancel);
  }
  return build_messages_inner(history, message, attachments, hook_context, summary, scope_id);
}

// A rough figure that leaves out roles, tool names and JSON punctuation. A 1,000-byte prompt, a
// 600-byte message and one image part give 2,600 / 4 = 650.
std::uint64_t estimate_prompt_tokens(std::string_view system,
                                     const std::vector<nlohmann::json>& messages) {
  std::uint64_t bytes = system.size();
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    if (const auto c = m.find("content"); c != m.end()) {
      if (c->is_string()) {
        bytes += c->get_ref<const std::string&>().size();
      } else if (c->is_array()) {
        for (const Json& part : *c) {
          if (!part.is_object()) continue;
          const auto type = part.find("type");
          if (type != part.end() && type->is_string() &&
              type->get_ref<const std::string&>() == "image_url") {
            bytes += kImageCharge;
            continue;
          }
          const auto t = part.find("text");
          if (t != part.end() && t->is_string()) bytes += t->get_ref<const std::string&>().size();
        }
      }
    }
    if (const auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array()) {
      for (const Json& call : *calls) {
        // A call that is not an object yields end(), so the next line's check rejects it before
        // anything is dereferenced.
        const auto f = call.is_object() ? call.find("function") : call.end();
        if (f == call.end() || !f->is_object()) continue;
        const auto args = f->find("arguments");
        if (args != f->end() && args->is_string())
          bytes += args->get_ref<const std::string&>().size();
      }
    }
  }
  return bytes / kBytesPerToken;
}

// Twenty results of 12,000 bytes total 240,000, an excess of 40,000, and the oldest 12 are
// eligible. With short call ids each placeholder saves over 11,000 bytes, so the fourth one covers
// the excess and the loop stops.
std::size_t collapse_old_tool_results(std::vector<nlohmann::json>& messages) {
  auto is_tool = [](const Json& m) {
    if (!m.is_object()) return false;
    const auto r = m.find("role");
    // Compared as text: comparing the value with "tool" would build a value of it every time,
    // once per message every round.
    return r != m.end() && r->is_string() && r->get_ref<const std::string&>() == "tool";
  };
  std::uint64_t total = 0;
  // These pointers stay valid because only message contents change below; adding or removing
  // messages in this function would break them.
  std::vector<Json*> candidates;
  for (Json& m : messages) {
    if (!is_tool(m)) continue;
    const auto c = m.find("content");
    if (c == m.end() || !c->is_string()) continue;
    const auto size = c->get_ref<const std::string&>().size();
    // The protected newest results count towards the total as well, so it can stay above the
    // threshold after every eligible result is collapsed.
    total += size;
    if (size > 0) candidates.push_back(&m);
  }
  if (total <= kCollapseThresholdBytes) return 0;
  const std::size_t eligible =
      candidates.size() > kUncollapsedToolResults ? candidates.size() - kUncollapsedToolResults
                                                  : 0;
  std::uint64_t excess = total - kCollapseThresholdBytes;
  std::size_t collapsed = 0;
  for (std::size_t i = 0; i < eligible; ++i) {
    Json& m = *candidates[i];
    std::string& content = m["content"].get_ref<std::string&>();
    // Placeholders from earlier rounds are still in the list; without this check they would be
    // wrapped in a second placeholder and counted again.
    if (content.starts_with(kCollapsedPrefix)) continue;
    std::string id;
    if (const auto t = m.find("tool_call_id"); t != m.end() && t->is_string()) id = t->get<std::string>();
    const std::string preview = collapsed_preview(content, kCollapsePreviewChars);
    std::string replaced = fmt::format("{} (call {}): {}…]", kCollapsedPrefix, id, preview);
    const std::uint64_t old_size = content.size();
    content = std::move(replaced);
    ++collapsed;
    // The placeholder can be longer than a short result. Such a case saves 0, which keeps the
    // unsigned subtraction from wrapping.
    const std::uint64_t saved = old_size > content.size() ? old_size - content.size() : 0;
    if (saved >= excess) break;
    excess -= saved;
  }
  return collapsed;
}

std::uint64_t context_token_budget(std::string_view model) {
  // Widened to 64 bits and multiplied before dividing, so little is lost to rounding: a window of
  // 128,000 gives 102,400.
  return static_cast<std::uint64_t>(llm::model_context_window(model)) * 4 / 5;
}

std::vector<nlohmann::json> drop_to_budget(std::vector<nlohmann::json>& messages,
                                           std::string_view system, std::uint64_t budget) {
  std::vector<Json> dropped;
  while (estimate_prompt_tokens(system, messages) > budget) {
    // Thirty messages aim for 20, then 13, then 8, with the estimate taken again before each step.
    // The loop also ends when no shorter list comes back, so the result can still be over budget.
    const std::size_t keep = std::max(messages.size() * 2 / 3, kShrinkKeepAtLeast);
    auto shorter = retry::shrink_working_messages(messages, keep);
    if (!shorter) break;
    // The cut is measured from the list that came back, not from `keep`, as the two may differ.
    // Taking the dropped messages from the front assumes that the shorter list is the unchanged
    // end of the old one.
    const std::size_t cut = messages.size() - shorter->size();
    dropped.insert(dropped.end(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(cut)));
    messages = std::move(*shorter);
  }
  return dropped;
}

std::string prepend_pending_guidance(const hooks::TurnHookContext& context, std::string result) {
  const auto texts = context.take_guidance();
  if (texts.empty()) return result;
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out.push_back('\n');
    out += wrap_tool_result(kHookGuidanceServer, t);
  }
  out += "\n\n";
  out += result;
  return out;
}

void fire_compaction_notice(const hooks::TurnHookContext* context, std::string_view kind,
                            std::string_view id_suffix, const nlohmann::json& fields) {
  Json payload = fields.is_object() ? fields : Json::object();
  // Set after the caller's fields are copied, so `kind` and `compaction_id` replace any fields of
  // the same name.
  payload["kind"] = std::string(kind);
  // With a context the id is built from its parts, so the same turn key, kind and suffix give the
  // same id again; a collapse in round 3 ends in ":working-set-collapse:3".
  if (context) {
    payload["compaction_id"] =
        context->turn_key() + ":" + std::string(kind) + ":" + std::string(id_suffix);
    hooks::fire_for(*context, hooks::HookEvent::SessionCompacted, payload);
  } else {
    payload["compaction_id"] = ids::uuid_v4();
    hooks::fire_inner(nullptr, hooks::HookEvent::SessionCompacted, payload);
  }
}

// Collapsing runs first because it lowers the estimate that drop_to_budget checks and can spare
// whole messages. Each step has its own kind of notice, so both can fire in one round under
// different ids.
void Orchestrator::fit_working_messages(std::vector<nlohmann::json>& working,
                                        const RoundFit& fit) const {
  const std::string round = std::to_string(fit.round);
  if (const std::size_t collapsed = collapse_old_tool_results(working); collapsed > 0) {
    fire_compaction_notice(fit.hook_context, "working-set-collapse", round,
                           Json{{"collapsed", collapsed}, {"summary_present", false}});
  }
  const auto dropped = drop_to_budget(working, fit.system, context_token_budget(fit.model));
  if (!dropped.empty()) restore_dropped_context(working, dropped, "proactive-budget", round, fit);
}

// Expects `working` to have lost the dropped messages already, and appends its notes at the end,
// after the newest messages. The state card is added even when no summary could be had.
void Orchestrator::restore_dropped_context(std::vector<nlohmann::json>& working,
                                           std::span<const nlohmann::json> dropped,
                                           std::string_view kind, std::string_view id_suffix,
                                           const RoundFit& fit) const {
  auto summary = summarize_dropped_span(render_working_span(dropped), fit.summary.api_key,
                                        fit.summary.summary_key, "shrink", dropped.size(),
                                        fit.summary.account_generation, fit.summary.provider,
                                        fit.summary.cancel);
  if (summary) append_guidance(working, "summary", working_summary_text(*summary));
  append_guidance(working, "state", state_card_text(fit.user_request, dropped.size(), fit.round));
  // Fired after the appends, so `kept` includes the notes: 8 remaining messages with a summary
  // pair and a state pair are reported as 12.
  fire_compaction_notice(fit.hook_context, kind, id_suffix,
                         Json{{"dropped", dropped.size()},
                              {"kept", working.size()},
                              {"summary_present", summary.has_value()}});
}

}  // namespace zorv::orchestrator
