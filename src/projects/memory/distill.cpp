// The distillation of one exchange and of a project's history, the reading of a distillation
// reply, the texts of the learning calls and the rows built from corrections and page images.
#include "memory/distill.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#include "chat/general_history.hpp"
#include "chat/message.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/brain_ops.hpp"
#include "memory/consolidation.hpp"
#include "memory/distill_lock.hpp"
#include "memory/engine.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "memory/memory_text.hpp"
#include "memory/reconcile.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/chat_history.hpp"

namespace zorv::memory {

namespace {

using DistillJson = nlohmann::json;

constexpr std::string_view kCodeFence = "```";
// Applied to the agent's and the user's content separately, so one long side does not use up the
// room of the other.
constexpr std::size_t kCorrectionChars = 240;

// The reply without white space at either end and without a surrounding code fence.
std::string_view unfenced_reply(std::string_view reply) {
  std::string_view t = text::trim(reply);
  // The longer opening is tested first because it also begins with the plain fence: removing only
  // three characters from "```json [..]" would leave "json" in front of the array.
  if (t.size() > 6 && t.substr(0, 7) == "```json") {
    t.remove_prefix(7);
  } else if (t.size() >= 3 && t.substr(0, 3) == kCodeFence) {
    t.remove_prefix(3);
  } else {
    return t;
  }
  t = text::trim(t);
  // Looked for only once an opening fence was removed. A reply that opens a fence and never closes
  // it still gives its body.
  if (t.size() > 2 && t.substr(t.size() - 3) == kCodeFence) {
    t.remove_suffix(3);
    t = text::trim(t);
  }
  return t;
}

// Adds in std::size_t and clamps to the counter's maximum. Where std::size_t has 64 bits,
// 4294967290 plus 10 gives 4294967295 instead of wrapping round to 4.
std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  const std::size_t sum = static_cast<std::size_t>(a) + b;
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// A stop, an origin change or an AI connection change: every later step of the same run fails
// the same way.
bool ends_the_run(const AppError& e) {
  // These errors are told apart by their exact text, so whatever raises them must use the same
  // constants. With a different text the error would count as the failure of one pair, and the
  // history run would go on to the next.
  if (const auto* s = std::get_if<app_error::Stream>(&e.variant()))
    return s->text == kLearningStopped || s->text == kLearningOriginChanged;
  if (const auto* c = std::get_if<app_error::Config>(&e.variant()))
    return c->text == kLearningConnectionChanged;
  return false;
}

}  // namespace

std::string learning_exchange_text(std::string_view user_message, std::string_view assistant_reply) {
  std::string out = "User: ";
  out += user_message;
  out += "\n\nAssistant: ";
  out += assistant_reply;
  return out;
}

std::string learning_message_text(std::string_view exchange) {
  std::string out = "Exchange to analyze:\n\n";
  out += exchange;
  out += "\n\nReturn the JSON array.";
  return out;
}

std::string conflict_system_text(std::string_view old_text, std::string_view new_text,
                                 std::string_view context) {
  // The number is the position in `fills` below; the two lists have to change together.
  constexpr std::pair<std::string_view, int> kHoles[] = {{"{old}", 0}, {"{new}", 1}, {"{context}", 2}};
  const std::string_view fills[] = {old_text, new_text, context};
  std::string out;
  out.reserve(kConflictResolverTemplate.size() + old_text.size() + new_text.size() + context.size());
  // `rest` only moves through the template, and filled-in text goes straight to `out` without
  // being looked at again. An old text of "{new}" therefore appears literally as "{new}" in the
  // result.
  std::string_view rest = kConflictResolverTemplate;
  while (!rest.empty()) {
    bool filled = false;
    if (rest.front() == '{') {
      for (const auto& [hole, index] : kHoles) {
        if (rest.starts_with(hole)) {
          out += fills[index];
          rest.remove_prefix(hole.size());
          filled = true;
          break;
        }
      }
    }
    // Reached for ordinary characters and also for a brace that opens no placeholder, such as the
    // one that starts the JSON object in the template; it is copied as it is.
    if (!filled) {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::vector<types::MemoryItem> MemoryEngine::parse_distilled(std::string_view reply,
                                                             std::string_view entity_id,
                                                             std::string_view project_id) {
  std::vector<types::MemoryItem> items;
  const DistillJson doc = zorv::json::parse_outside_or_discarded(unfenced_reply(reply));
  // A reply that does not give an array ends as an empty list, the same result as "nothing
  // durable", so the caller sees no error for it.
  if (!doc.is_array()) return items;
  // Taken once, so that all items of one reply carry the same creation time.
  const std::string now = timefmt::now_rfc3339();
  for (const DistillJson& element : doc) {
    // A malformed element is skipped by itself and the others are kept: from [3, {"text":"a"},
    // {"kind":"tone"}] one item remains, "a" with the default kind.
    if (!element.is_object()) continue;
    const auto text_it = element.find("text");
    if (text_it == element.end() || !text_it->is_string()) continue;
    const std::string& text = text_it->get_ref<const std::string&>();
    if (text.empty()) continue;
    // Stays empty when the kind is absent or not a string; the item then gets kDefaultMemoryKind
    // below instead of being dropped.
    std::optional<std::string> kind;
    if (const auto k = element.find("kind"); k != element.end() && k->is_string())
      kind = normalize_kind(k->get_ref<const std::string&>());
    items.push_back(types::MemoryItem{ids::uuid_v4(), std::string(entity_id),
                                      std::string(project_id),
                                      kind ? std::move(*kind) : std::string(kDefaultMemoryKind), text,
                                      std::nullopt, now});
  }
  return items;
}

std::string correction_source(std::string_view project_id, std::string_view item_id) {
  std::string out = "correction:";
  out += project_id;
  out += ':';
  out += item_id;
  return out;
}

types::MemoryItem correction_row(std::string_view entity_id, std::string_view project_id,
                                 const BoardCorrection& correction, std::string_view now) {
  // The key is built from the project and the board item, not from the corrected text, so a second
  // correction of the same item finds the row of the first.
  std::string source = correction_source(project_id, correction.item_id);
  // A later correction of the same board item replaces the earlier one.
  (void)rewrite_feed_without_source(entity_id, source);
  // Publishes the withdrawal with no replacement row. The new row is only returned here, and it
  // reaches the feed when the caller absorbs it.
  brain_ops()->op_outcome_flip(entity_id, source, std::nullopt);
  std::string text = "The user corrected agent-written board content — the agent wrote \"";
  text += text::truncate_chars_with_ellipsis(correction.agent_content, kCorrectionChars);
  text += "\", the user changed it to \"";
  text += text::truncate_chars_with_ellipsis(correction.user_content, kCorrectionChars);
  text += "\". Prefer the user's version.";
  return types::MemoryItem{ids::uuid_v4(),      std::string(entity_id), std::string(project_id),
                           "correction",        std::move(text),        std::move(source),
                           std::string(now)};
}

std::set<std::string> document_page_set(const std::vector<std::size_t>& page_numbers) {
  std::set<std::string> out;
  for (const std::size_t page : page_numbers) out.insert(std::to_string(page));
  return out;
}

// Runs one exchange through the model and into the entity's memory, then lets consolidation count
// the new items. The first failing step ends it with that step's error. The returned items are not
// read again after consolidation, which may already have folded some of them in the feed.
std::expected<std::vector<types::MemoryItem>, AppError> MemoryEngine::distill_turn_with_context(
    const LearningContext& context, std::string_view credential, std::string_view entity_id,
    std::string_view project_id, std::string_view user_text, std::string_view assistant_text,
    bool talent) const {
  std::vector<types::MemoryItem> items;
  {
    auto held = acquire_distill_lock_guarded(context, entity_id);
    if (!held) return std::unexpected(std::move(held.error()));
    // Lives until the end of this block, so the model call, the parsing and the absorbing of one
    // entity happen under one hold of its lock.
    DistillHolder holder = std::move(*held);
    // The wait for the lock can be long, and the context may have stopped or changed meanwhile;
    // checking again here avoids a model call for a run that is over.
    if (auto ok = context.check_current(); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<DistillJson> messages;
    // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
    // this is one message with the keys "role" and "content".
    messages.push_back(DistillJson{
        {"role", "user"},
        {"content", learning_message_text(learning_exchange_text(user_text, assistant_text))}});
    auto reply = learning_chat(std::move(messages), context, credential, kLearningDistillPurpose,
                               talent ? kTalentDistillPrompt : kClientDistillPrompt, 0);
    if (!reply) return std::unexpected(std::move(reply.error()));
    {
      // The model call may outlast the account it began under. This asks whether the generation
      // still accepts writes before anything is absorbed; `write` ends with its block and is not
      // held during absorb_items.
      auto write = account_boundary::begin_write(context.account_generation);
      if (!write) return std::unexpected(std::move(write.error()));
    }
    items = parse_distilled(reply->content, entity_id, project_id);
    if (auto ok = absorb_items(credential, entity_id, items, context); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // Consolidation takes the entity's lock itself, as a guarded step of the context.
  if (auto ok = maybe_consolidate_feed(context, entity_id, items.size(), context.account_generation);
      !ok)
    return std::unexpected(std::move(ok.error()));
  return items;
}

std::expected<void, AppError> MemoryEngine::ingest_corrections(
    std::string_view credential, std::string_view client_id, std::string_view project_id,
    const std::vector<BoardCorrection>& corrections, const LearningContext& context) const {
  // Rows written for a context that moved on would land in another account's or project's brain.
  if (!context.check_current()) return std::unexpected(learning_stopped_error());
  // Taken before the rows are built, because correction_row already changes the feed. The
  // withdrawal of the old rows and the absorbing of the new ones then share one hold of the lock.
  auto held = acquire_distill_lock_guarded(context, client_id);
  if (!held) return std::unexpected(std::move(held.error()));
  const DistillHolder holder = std::move(*held);
  // Checked a second time because the context can end while this thread waits for the lock. Both
  // checks answer with learning_stopped_error, whatever error the check itself gave.
  if (!context.check_current()) return std::unexpected(learning_stopped_error());
  const std::string now = timefmt::now_rfc3339();
  std::vector<types::MemoryItem> rows;
  rows.reserve(corrections.size());
  for (const BoardCorrection& correction : corrections)
    rows.push_back(correction_row(client_id, project_id, correction, now));
  return absorb_items(credential, client_id, rows, context);
}

std::expected<IngestSummary, AppError> MemoryEngine::distill_history_for_account_generation(
    std::string_view credential, std::string_view client_id, std::string_view project_id,
    std::uint64_t account_generation) const {
  auto context = LearningContext::compatibility(std::string(credential), std::string(project_id),
                                                account_generation);
  if (!context) return std::unexpected(std::move(context.error()));

  std::vector<chat::Message> history;
  {
    // Held while the history is loaded, so the messages are read under the account generation the
    // caller named; released before the model calls start.
    auto write = account_boundary::begin_write(account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    // The chat store's thread "general" once start-up installed it; the legacy file before.
    auto general = chat::load_general_history(project_id);
    auto loaded =
        general ? std::move(*general) : workspace::load_chat_history<chat::Message>(project_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    history = std::move(*loaded);
  }

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Pairs a user message with the assistant message right after it and steps over everything else.
  // The roles user, user, assistant, assistant give one pair, (1, 2). Writing the bound as i + 1
  // keeps an empty history from wrapping round, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < history.size();) {
    if (history[i].role == "user" && history[i + 1].role == "assistant") {
      pairs.emplace_back(i, i + 1);
      i += 2;
    } else {
      ++i;
    }
  }
  // One model call per pair while the command waits: the newest pairs only.
  if (pairs.size() > kMaxIngestPairs)
    pairs.erase(pairs.begin(), pairs.end() - static_cast<std::ptrdiff_t>(kMaxIngestPairs));

  IngestSummary summary;
  // Counts the pairs chosen for this run before any is processed, so pairs that fail later are
  // included.
  summary.chats_ingested = saturating_add(0, pairs.size());
  for (const auto& [user, assistant] : pairs) {
    auto items = distill_turn_with_context(*context, credential, client_id, project_id,
                                           history[user].content, history[assistant].content, false);
    if (!items) {
      // An error that would repeat for each later pair ends the loop, and the counts so far are
      // returned as a success. Any other error costs only its own pair.
      if (ends_the_run(items.error())) return summary;
      continue;
    }
    summary.items_added = saturating_add(summary.items_added, items->size());
    if (items->empty()) continue;
    // Opened anew for each pair, since a model call lies between two of them, and held while the
    // facts are written. Unlike a failed distillation, a failure here or in reconcile_profile ends
    // the ingest with an error, and the summary is lost.
    auto write = account_boundary::begin_write(account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    // Absorbing left the project's inferred items out of the facts; the ingest is the user's
    // request to learn from the project, so here they count.
    auto facts = reconcile_profile(client_id, *items, ProjectInferred::Fold);
    if (!facts) return std::unexpected(std::move(facts.error()));
    summary.facts_updated = saturating_add(summary.facts_updated, *facts);
  }
  return summary;
}

}  // namespace zorv::memory
