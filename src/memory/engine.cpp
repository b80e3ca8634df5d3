/*
 * Distils a project's chat history into an entity's feed and profile, and keeps the engine's
 * replaceable model pointers. A run loads the history under an account write, pairs messages into
 * exchanges, and takes each one through prompt, model call, parsing and absorption before starting
 * the next. The distillation lock is held only while absorbing, so slow model calls do not block
 * other holders. The model pointers share one mutex and are copied out under it, so no model call
 * runs with that mutex held.
 */
#include "memory/engine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "chat/general_history.hpp"
#include "chat/message.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/absorption.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/chat_history.hpp"

namespace zorv::memory {

namespace {

namespace fs = std::filesystem;

// The key names in this prompt and the next are the ones parse_answer looks up; renaming one here
// without changing the parser would silently drop that part of the answers.
constexpr std::string_view kClientPrompt =
    "You keep the long-term memory of a creative studio about one of its clients. From the "
    "exchange below, extract only durable facts about the client's preferences, brand, audience, "
    "constraints and ways of working; skip anything specific to this one request. Answer with one "
    "JSON object: {\"memories\": [{\"kind\": \"preference\" | \"fact\" | \"constraint\", "
    "\"text\": \"...\"}], \"facts\": [{\"key\": \"snake_case_name\", \"value\": ...}]}. Answer "
    "{\"memories\": [], \"facts\": []} when there is nothing durable.";

constexpr std::string_view kTalentPrompt =
    "You keep the long-term memory of a creative studio about one of the talent it books "
    "(models, photographers, stylists, creators). From the exchange below, extract only durable "
    "facts about the talent: skills, looks, rates, availability habits, preferences and how they "
    "like to work; skip anything specific to this one request. Answer with one JSON object: "
    "{\"memories\": [{\"kind\": \"skill\" | \"preference\" | \"fact\", \"text\": \"...\"}], "
    "\"facts\": [{\"key\": \"snake_case_name\", \"value\": ...}]}. Answer "
    "{\"memories\": [], \"facts\": []} when there is nothing durable.";

// The profile source of facts this engine learns (its confidence label is "inferred").
constexpr std::string_view kFactSource = "learning";

// Takes the place of a null model, so model_ can be called without a null test. Its AppError lands
// in the per-exchange catch of the distillation loop.
class UnavailableModel final : public LanguageModel {
 public:
  std::string complete(std::string_view, std::string_view, std::string_view) override {
    throw AppError::config("The language model client is not available.");
  }
};

// Borrows two neighbouring messages of the loaded history; that vector must stay alive and
// unchanged while exchanges are in use.
struct Exchange {
  const chat::Message* user;
  const chat::Message* assistant;
};

struct Learned {
  struct Item {
    std::string kind;
    std::string text;
  };
  struct Fact {
    std::string key;
    nlohmann::json value;
  };
  std::vector<Item> items;
  std::vector<Fact> facts;
};

std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  // The sum is formed in size_t and then clamped. With a 64-bit size_t, 4294967290 + 10 gives
  // 4294967300, which is returned as 4294967295 instead of wrapping to 4.
  const std::size_t sum = static_cast<std::size_t>(a) + b;
  return static_cast<std::uint32_t>(std::min<std::size_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The answer's JSON object: the whole reply, or the outermost braces within it (models wrap
// JSON in prose or code fences). Nothing when no object parses.
std::optional<Learned> parse_answer(std::string_view reply) {
  nlohmann::json doc = zorv::json::parse_outside_or_discarded(reply);
  if (!doc.is_object()) {
    // For the reply 'Sure: {"facts": []} Done.' the braces are at 6 and 18, so 13 characters are
    // parsed again. Two separate objects with prose between them are taken as one span, which does
    // not parse, and the answer is nothing.
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    // The order test covers text such as "} {", where the last closing brace precedes the first
    // opening one and the length below would wrap.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return std::nullopt;
    doc = zorv::json::parse_outside_or_discarded(reply.substr(open, close - open + 1));
    if (!doc.is_object()) return std::nullopt;
  }
  Learned out;
  // The two lists are read independently: one that is missing or not an array stays empty without
  // spoiling the other, and a malformed element is skipped alone.
  if (auto m = doc.find("memories"); m != doc.end() && m->is_array()) {
    for (const nlohmann::json& e : *m) {
      if (!e.is_object()) continue;
      auto t = e.find("text");
      if (t == e.end() || !t->is_string()) continue;
      std::string text(text::trim(t->get_ref<const std::string&>()));
      if (text.empty()) continue;
      auto k = e.find("kind");
      // The kind is kept as the model wrote it; only a missing or non-string one becomes "fact".
      std::string kind = k != e.end() && k->is_string() ? k->get<std::string>() : "fact";
      out.items.push_back({std::move(kind), std::move(text)});
    }
  }
  if (auto f = doc.find("facts"); f != doc.end() && f->is_array()) {
    for (const nlohmann::json& e : *f) {
      if (!e.is_object()) continue;
      auto key = e.find("key");
      auto value = e.find("value");
      // The value may be of any JSON type, including null; only its absence drops the fact.
      if (key == e.end() || !key->is_string() || value == e.end()) continue;
      std::string k(text::trim(key->get_ref<const std::string&>()));
      if (k.empty()) continue;
      out.facts.push_back({std::move(k), *value});
    }
  }
  return out;
}

std::string exchange_prompt(std::string_view instructions, const Exchange& ex) {
  std::string prompt(instructions);
  prompt += "\n\nUser:\n";
  prompt += ex.user->content;
  prompt += "\n\nAssistant:\n";
  prompt += ex.assistant->content;
  return prompt;
}

struct Absorbed {
  std::size_t items = 0;
  std::size_t facts = 0;
};

// Writes what one exchange taught, under the distillation lock and an account write for the
// generation, in that order: the items through the feed store (each append under the disk
// barrier), then the facts under the brain files' lock.
Absorbed absorb(const Learned& learned, std::string_view entity_id, std::string_view project_id,
                std::uint64_t generation) {
  // Declared before the account write, so on return or throw the write ends first and the lock is
  // released last.
  DistillHolder holder = distill_lock(entity_id)->acquire();
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  auto dir = client_dir(entity_id);
  if (!dir) throw std::move(dir.error());
  std::error_code ec;
  // Tested under the distillation lock, which a deletion of the entity also holds, so the folder
  // cannot be deleted that way between this test and the writes. With the error code overload, a
  // file system error also ends in the 404 instead of another exception type.
  if (!fs::is_directory(*dir, ec)) {
    throw AppError::client(404, "Memory of " + std::string(entity_id) + " not found");
  }
  Absorbed out;
  const std::string now = timefmt::now_rfc3339();

  if (!learned.items.empty()) {
    std::vector<types::MemoryItem> items;
    for (const Learned::Item& item : learned.items)
      items.push_back(types::MemoryItem{ids::uuid_v4(), std::string(entity_id),
                                        std::string(project_id), item.kind, item.text,
                                        std::nullopt, now});
    // The count comes from the append itself, not from the number of items handed to it.
    out.items = append_new_memory_items(entity_id, items);
  }

  if (!learned.facts.empty()) {
    // The lock spans load, change and save; releasing it in between would let another holder's
    // update be overwritten by this older copy. The shared pointer is declared before the guard,
    // so the mutex outlives it.
    const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
    std::lock_guard held(*files);
    auto profile = load_profile(entity_id);
    if (!profile) throw std::move(profile.error());
    for (const Learned::Fact& fact : learned.facts) {
      // Keys are compared exactly. A key that appears twice in one answer is added the first time
      // and found here the second time, so its second value goes through push_value.
      auto it = std::find_if(profile->facts.begin(), profile->facts.end(),
                             [&](const types::ProfileFact& f) { return f.key == fact.key; });
      if (it == profile->facts.end()) {
        profile->facts.push_back(types::ProfileFact::create(fact.key, fact.value,
                                                            std::string(kFactSource), false, now));
        ++out.facts;
      } else if (!it->pinned && it->push_value(fact.value, kFactSource, now)) {
        // A pinned fact is the team's word; what a model infers never replaces it.
        ++out.facts;
      }
    }
    // An unchanged profile is not rewritten. If the save fails, the items appended above stay in
    // the feed.
    if (out.facts > 0) {
      if (auto saved = save_profile(entity_id, *profile); !saved) throw std::move(saved.error());
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<LanguageModel> unavailable_language_model() {
  return std::make_shared<UnavailableModel>();
}

MemoryEngine::MemoryEngine(std::shared_ptr<LanguageModel> model)
    : model_(model ? std::move(model) : unavailable_language_model()) {}

void MemoryEngine::set_language_model(std::shared_ptr<LanguageModel> model) {
  std::lock_guard lock(mu_);
  model_ = model ? std::move(model) : unavailable_language_model();
}

void MemoryEngine::set_llm_client(std::shared_ptr<const llm::LlmClient> client) {
  std::lock_guard lock(mu_);
  llm_client_ = std::move(client);
}

std::shared_ptr<const llm::LlmClient> MemoryEngine::llm_client() const {
  std::lock_guard lock(mu_);
  return llm_client_;
}

// Hands out a shared copy, so a replaced model lives on until the run using it ends.
std::shared_ptr<LanguageModel> MemoryEngine::model() const {
  std::lock_guard lock(mu_);
  return model_;
}

IngestSummary MemoryEngine::distill_history_for_account_generation(std::string_view api_key,
                                                                   std::string_view entity_id,
                                                                   std::string_view project_id,
                                                                   std::uint64_t expected_generation) {
  // Both ids are checked before either is used to reach stored data.
  if (auto ok = fsutil::safe_segment(entity_id); !ok) throw std::move(ok.error());
  if (auto ok = fsutil::safe_segment(project_id); !ok) throw std::move(ok.error());

  std::vector<chat::Message> history;
  {
    // This write ends with the block, before the first model call, so the run does not hold it
    // while waiting for replies.
    auto write = account_boundary::begin_write(expected_generation);
    if (!write) throw std::move(write.error());
    // The chat store's thread "general" once start-up installed it; the legacy file before.
    auto general = chat::load_general_history(project_id);
    // The legacy file is read only when the chat store gives no answer at all; an error from the
    // store is thrown below rather than hidden by the older history.
    auto loaded =
        general ? std::move(*general) : workspace::load_chat_history<chat::Message>(project_id);
    if (!loaded) throw std::move(loaded.error());
    history = std::move(*loaded);
  }

  std::vector<Exchange> exchanges;
  // Writing i + 1 < size() keeps an empty history from wrapping the unsigned size. For the roles
  // user, user, assistant, user the only pair is messages 1 and 2: the first user message has no
  // reply right after it, and the last has no successor.
  for (std::size_t i = 0; i + 1 < history.size(); ++i) {
    if (history[i].role == "user" && history[i + 1].role == "assistant") {
      exchanges.push_back({&history[i], &history[i + 1]});
      // Steps over the assistant message just paired.
      ++i;
    }
  }

  const bool talent = entity_is_talent(entity_id);
  const std::string_view instructions = talent ? kTalentPrompt : kClientPrompt;
  const std::shared_ptr<LanguageModel> llm = model();

  IngestSummary summary;
  // Counts the exchanges found, including those skipped below.
  summary.chats_ingested = saturating_add(0, exchanges.size());
  for (const Exchange& ex : exchanges) {
    std::optional<Learned> learned;
    // Only asking and parsing are inside the try. An AppError from absorb ends the whole run, and
    // what earlier exchanges wrote stays.
    try {
      learned = parse_answer(llm->complete(api_key, kDistillFeature, exchange_prompt(instructions, ex)));
    } catch (const AppError& e) {
      log::logger("memory")->debug("distilling an exchange of {} skipped: {}", project_id, e.what());
      continue;
    }
    // Leaves before absorb, so an answer with nothing to store takes no lock and opens no account
    // write.
    if (!learned || (learned->items.empty() && learned->facts.empty())) continue;
    const Absorbed absorbed = absorb(*learned, entity_id, project_id, expected_generation);
    summary.items_added = saturating_add(summary.items_added, absorbed.items);
    summary.facts_updated = saturating_add(summary.facts_updated, absorbed.facts);
  }
  return summary;
}

}  // namespace zorv::memory
