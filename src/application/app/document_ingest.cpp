/*
 * Turns an entity's documents into stored memory items on a background task. spawn_document_ingest
 * fixes the account generation and user and queues run_document_ingest, which lists the documents,
 * fetches one key for all of them and takes them in turn. For each,
 * ingest_document_for_account_generation reads the text, asks the model, stores the items and
 * answers a count, while the run records the mark or the failure. The two share the distillation
 * lock through a holder, so it stays taken from before the model call until the mark is written.
 * No account write stays open between these stages; each opens its own.
 */
#include "app/document_ingest.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "memory/brain_ops.hpp"
#include "memory/distill_lock.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/engine.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/reconcile.hpp"
#include "memory/revisions.hpp"
#include "pdf_ingest/pdf_ingest.hpp"
#include "platform/shell.hpp"
#include "platform/task_set.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using IngestJson = nlohmann::json;
using Payload = nlohmann::ordered_json;

// Counts UTF-8 characters by skipping continuation bytes, the ones of the form 10xxxxxx. A dash
// stored as E2 80 94 adds one, not three.
constexpr std::size_t char_count_of(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
// The client prompt has 1271 bytes and three dashes of three bytes each, so 1271 - 6 = 1265
// characters; the talent prompt has four, so 1357 - 8 = 1349. An edit to a prompt has to update
// both this count and the byte count beside the prompt.
static_assert(char_count_of(kClientIngestPrompt) == 1265);
static_assert(char_count_of(kTalentIngestPrompt) == 1349);

// Built on first use, so spawning, shutdown and the test helpers all reach the same set.
runtime::TaskSet& ingest_task_set() {
  static runtime::TaskSet set("doc-ingest", 8, std::string(memory::kMemoryLogTarget));
  return set;
}

std::shared_ptr<spdlog::logger> memory_log() { return log::logger(memory::kMemoryLogTarget); }

// An account write opened and closed again at once: the run's generation is still current.
std::expected<void, AppError> still_current(std::uint64_t generation) {
  // The write closes when this function returns, so the answer holds for that moment only. Code
  // that goes on to store something must still open its own write.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  return {};
}

// A null name marks an event about the run as a whole rather than about one document. The ordered
// JSON type keeps the members in the order written here.
Payload doc_ingest_payload(std::string_view entity_id, std::optional<std::string_view> name,
                           std::uint32_t done, std::uint32_t total, std::uint64_t generation,
                           std::string_view user_id) {
  return Payload{{"clientId", entity_id},
                 {"name", name ? Payload(*name) : Payload(nullptr)},
                 {"done", done},
                 {"total", total},
                 {"accountGeneration", generation},
                 {"accountUserId", user_id}};
}

// Emitting is best effort: a failure of the shell never ends the run.
void send(const shell::AppHandle* app, std::string_view event, const Payload& payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (const std::exception& e) {
    memory_log()->debug("{} not sent: {}", event, e.what());
  }
}

// The active provider's key; none when it is blank or cannot be had, so that no request ever
// carries an empty credential.
std::optional<std::string> usable_key() {
  // Trimming serves only the blank test; the key is returned as it was read. An exception from the
  // lookup counts as having no key.
  try {
    std::string key = llm::active_key();
    if (text::trim(key).empty()) return std::nullopt;
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Page numbers as decimal text, each once, in text order.
std::string page_list(const std::vector<pdf_ingest::PageImage>& images) {
  // The set orders text, not numbers: images from pages 2, 10 and 10 give "10, 2".
  std::set<std::string> pages;
  for (const pdf_ingest::PageImage& image : images) pages.insert(std::to_string(image.page));
  std::string out;
  for (const std::string& page : pages) {
    if (!out.empty()) out += ", ";
    out += page;
  }
  return out;
}

std::string user_text(std::string_view name, std::string_view role, std::string_view kept,
                      const std::vector<pdf_ingest::PageImage>& images) {
  std::string out = "Document \"";
  out += name;
  out += "\" uploaded to the ";
  out += role;
  out += "'s brain:\n\n";
  out += kept;
  out += "\n\n";
  // The sentence about attached artwork appears only when there are images. The caller passes the
  // same list to request_message, so the pages named here match the images attached there.
  if (!images.empty()) {
    out += "The artwork from image-heavy page(s) ";
    out += page_list(images);
    out += " is attached below \xE2\x80\x94 read it as part of the document (colour, typography, "
           "mood, product, people, layout).\n\n";
  }
  out += "Return the JSON array.";
  return out;
}

IngestJson request_message(std::string text, const std::vector<pdf_ingest::PageImage>& images) {
  // The text part comes first and the images follow in list order, each carried inline as a base64
  // data URL, so the request needs no separate upload.
  IngestJson parts = IngestJson::array();
  parts.push_back(IngestJson{{"type", "text"}, {"text", std::move(text)}});
  for (const pdf_ingest::PageImage& image : images) {
    std::string url = "data:" + image.mime + ";base64," + hash::base64_encode(image.bytes);
    parts.push_back(
        IngestJson{{"type", "image_url"}, {"image_url", IngestJson{{"url", std::move(url)}}}});
  }
  return IngestJson{{"role", "user"}, {"content", std::move(parts)}};
}

bool marked_ingested(std::string_view entity_id, std::string_view name) {
  // Reads the ingest record anew on each call, which is how a mark made by another run becomes
  // visible after the lock wait.
  return clients::load_doc_ingest(entity_id).contains(std::string(name));
}

// The organisation of the client with the id, else of the talent with it; none when the
// registry cannot be read or neither has one.
std::optional<std::string> owning_org(std::string_view entity_id) {
  try {
    // Clients are searched before talents. A matching client whose organisation is unset or empty
    // does not end the search, so a talent with the same id can still supply one.
    const types::Registry registry = registry::load_registry();
    for (const types::Client& client : registry.clients)
      if (client.id == entity_id && client.org_id && !client.org_id->empty()) return *client.org_id;
    for (const types::Talent& talent : registry.talents)
      if (talent.id == entity_id && talent.org_id && !talent.org_id->empty()) return *talent.org_id;
  } catch (const std::exception& e) {
    memory_log()->debug("registry not read for {}: {}", entity_id, e.what());
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, AppError> emit_doc_ingest(const shell::AppHandle* app,
                                              std::string_view entity_id,
                                              std::optional<std::string_view> name,
                                              std::uint32_t done, std::uint32_t total,
                                              std::uint64_t generation, std::string_view user_id) {
  // The write stays open until the function returns, so the event is sent under the same write
  // that confirmed the generation.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  send(app, kDocIngestEvent, doc_ingest_payload(entity_id, name, done, total, generation, user_id));
  return {};
}

std::expected<std::optional<std::uint32_t>, AppError> ingest_document_for_account_generation(
    const memory::MemoryEngine& engine, std::string_view key, std::string_view entity_id,
    std::string_view name, memory::EntityKind kind, std::uint64_t generation,
    const CancelToken& cancel, memory::DistillHolder* keep) {
  std::string text;
  std::optional<std::string> pdf_bytes;
  {
    // Text and PDF bytes are copied into locals under one short write, so the later lock wait and
    // model call need nothing more from the document store.
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    std::optional<std::string> read = clients::document_text(entity_id, name);
    if (!read) return std::optional<std::uint32_t>(0);
    text = std::move(*read);
    // The name is lowercased for the test only, so "Deck.PDF" counts as a PDF too.
    if (text::to_ascii_lowercase(name).ends_with(".pdf"))
      pdf_bytes = clients::document_bytes(entity_id, name);
  }
  if (text.empty()) return std::optional<std::uint32_t>(0);
  // The limit counts characters while resize counts bytes, so the length of the cut text is used.
  // 24000 three-byte characters would keep 72000 bytes, and no character is split at the end.
  text.resize(text::cut_to_chars(text, kIngestTextChars).size());

  memory::DistillHolder held = memory::distill_lock(entity_id)->acquire_until(cancel);
  // A holder without the lock means the wait was cancelled. This return comes before the handover
  // exists, so the caller's holder is left untouched.
  if (!held.holds()) return std::unexpected(AppError::network("request cancelled"));
  // Hands the lock over on every way out when the caller asked to keep it.
  struct Handover {
    memory::DistillHolder& held;
    memory::DistillHolder* keep;
    ~Handover() {
      // The handover is declared after the held lock and so is destroyed before it, which moves
      // the lock out before its own destructor could release it. Without a caller's holder, the
      // lock is released on return.
      if (keep) *keep = std::move(held);
    }
  } handover{held, keep};

  // A run that overlapped this one may have read the document while this one waited.
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    // The empty optional differs from a count of 0: the caller neither marks the document again
    // nor adds to its total.
    if (marked_ingested(entity_id, name)) return std::optional<std::uint32_t>();
  }

  // Every kind other than Talent takes the client wording and prompt.
  const bool talent = kind == memory::EntityKind::Talent;
  const std::vector<pdf_ingest::PageImage> images =
      pdf_bytes ? pdf_ingest::extract_pdf_vision(*pdf_bytes) : std::vector<pdf_ingest::PageImage>{};
  std::vector<IngestJson> messages;
  messages.push_back(request_message(user_text(name, talent ? "talent" : "client", text, images), images));
  const std::string_view system = talent ? kTalentIngestPrompt : kClientIngestPrompt;
  // The images decide the model, not the file type: a PDF from which none were extracted goes to
  // the text model.
  const std::string_view wanted = images.empty() ? kIngestTextModel : kIngestVisionModel;

  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::unexpected(std::move(settings.error()));
  const llm::Provider provider = llm::Provider::from_str(settings->ai_provider);
  // The shared pointer keeps the client alive through the chat and the embeddings below.
  const std::shared_ptr<const llm::LlmClient> client = engine.llm_client();
  if (!client) return std::unexpected(AppError::config("no model client"));
  auto reply = llm::chat(*client, key, llm::clamp_model(provider, wanted), system,
                         std::move(messages), kIngestTemperature, provider, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The account may have changed while the model was answering. Checking here drops a stale reply
  // before it is parsed.
  if (auto ok = still_current(generation); !ok) return std::unexpected(std::move(ok.error()));

  std::vector<types::MemoryItem> items =
      memory::MemoryEngine::parse_distilled(reply->content, entity_id, "");
  // Each item gets the document as its source, for example "doc:brief.pdf", in place of the chat
  // id that an item from a conversation would carry.
  const std::string source = "doc:" + std::string(name);
  for (types::MemoryItem& item : items) item.source_chat_id = source;
  // Returning before the snapshots means a document that yields nothing creates no revisions.
  if (items.empty()) return std::optional<std::uint32_t>(0);

  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    // Both stores are captured before the first append, so the revisions show the memory without
    // any of this document's items. A failed snapshot is logged and does not stop the storing.
    for (const memory::MemoryStore store : {memory::kFeedStore, memory::kProfileStore}) {
      auto snap = memory::snapshot_before_write(entity_id, store, kIngestSnapshotReason);
      if (!snap)
        memory_log()->warn("memory revision snapshot failed for {}: {}", entity_id, snap.error().what());
    }
  }

  for (const types::MemoryItem& item : items) {
    {
      // The write covers the append and its sync operation and closes before the embedding
      // request. The operation is recorded only when the append succeeded.
      auto write = account_boundary::begin_write(generation);
      if (!write) return std::unexpected(std::move(write.error()));
      if (memory::append_memory_item_silent(entity_id, item))
        memory::brain_ops()->op_memory_add(entity_id, item);
    }
    // An item whose append failed still gets its vector: it is counted all the same.
    (void)vectordb::add_entry_for_account_generation(*client, key, entity_id, item.id, item.text,
                                                     item.kind, generation,
                                                     memory::signal_of(item.kind, item.text.size()),
                                                     cancel);
    // The result of the vector call is dropped, so a changed account is looked for here. Items
    // already appended are not taken back.
    if (auto ok = still_current(generation); !ok) return std::unexpected(std::move(ok.error()));
  }

  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    // The profile is reconciled once with the whole list, after all items are in. A failure here
    // is only logged, and the document still counts as learned.
    if (auto folded = memory::reconcile_profile(entity_id, items); !folded)
      memory_log()->debug("profile not reconciled for {}: {}", entity_id, folded.error().what());
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(items.size()));
}

void run_document_ingest(const shell::AppHandle* app, std::string_view entity_id,
                         std::string_view user_id, std::uint64_t generation,
                         const CancelToken& cancel) {
  const auto log = memory_log();
  std::vector<std::string> names;
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    // Classification runs before the listing and under the same write, so the list is taken from
    // the state it leaves.
    clients::classify_documents(entity_id);
    names = clients::uningested_documents(entity_id);
  }
  const auto total = static_cast<std::uint32_t>(names.size());
  // Even an empty run sends one event, 0 of 0 with no name, so a listener sees it end.
  if (total == 0) {
    (void)emit_doc_ingest(app, entity_id, std::nullopt, 0, 0, generation, user_id);
    return;
  }

  std::optional<std::string> key;
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    key = usable_key();
  }
  if (!key) {
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    // Without a key every listed document gets the failure note, and the event reports 0 done of
    // the total. It goes through send directly because this block already holds a write, while
    // emit_doc_ingest would open another.
    for (const std::string& name : names) clients::note_doc_failure(entity_id, name, "no_api_key");
    send(app, kDocIngestEvent, doc_ingest_payload(entity_id, std::nullopt, 0, total, generation, user_id));
    return;
  }

  const memory::MemoryEngine engine;
  memory::EntityKind kind = memory::EntityKind::Client;
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    kind = memory::entity_kind_of(entity_id);
  }

  std::uint32_t stored = 0;
  for (std::uint32_t i = 0; i < total; ++i) {
    const std::string& name = names[i];
    // The count sent is of documents finished before this one: three documents give 0, 1 and 2 of
    // 3, then the closing event gives 3 of 3.
    if (!emit_doc_ingest(app, entity_id, name, i, total, generation, user_id)) return;
    // Declared before the outcome and the write, so it is destroyed last: the lock is released
    // only after the mark is stored and the write has closed. Moving it below them would change
    // that order.
    memory::DistillHolder held;
    auto outcome = ingest_document_for_account_generation(engine, *key, entity_id, name, kind,
                                                          generation, cancel, &held);
    // A shutdown ends the run with the document as it was.
    if (!outcome && cancel.is_cancelled()) return;
    // Opened before the outcome is looked at, so a failure caused by an account change ends the
    // run here instead of being noted against the document.
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    if (!outcome) {
      log->warn("document ingest failed for {}: {}", name, outcome.error().what());
      // One failed document does not end the run; the loop goes on to the next.
      clients::note_doc_failure(entity_id, name, "ingest_error");
    } else if (*outcome) {
      // The test above asks whether a count exists, not whether it is above zero, so a document
      // that gave 0 items is marked too.
      if (auto marked = clients::mark_document_ingested(entity_id, name, **outcome); !marked)
        log->debug("document {} not marked: {}", name, marked.error().what());
      stored += **outcome;
    }
  }

  if (!emit_doc_ingest(app, entity_id, std::nullopt, total, total, generation, user_id)) return;
  // The closing event has already gone out. A run that stored nothing adds no activity entry and
  // announces no change to the brand.
  if (stored == 0) return;
  auto write = account_boundary::begin_write(generation);
  if (!write) return;
  // An entity without an organisation gets no activity entry, but the event below is still sent.
  if (const std::optional<std::string> org = owning_org(entity_id))
    registry::append_activity(*org, "brain.updated", "brain", entity_id, kIngestActivitySummary);
  send(app, kBrandAnalyzedEvent,
       Payload{{"clientId", entity_id}, {"accountGeneration", generation}, {"accountUserId", user_id}});
}

void spawn_document_ingest(const shell::AppHandle* app, std::string_view entity_id) {
  // Taken once and carried through the whole run, so a later account change makes the run's writes
  // fail instead of moving it to the new account.
  const std::uint64_t generation = account_boundary::generation();
  std::string user_id;
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    user_id = identity::local_account_owner_in(fsutil::data_root()).value_or("");
  }
  // The handle, entity id and user id are owned by the task, because the caller's pointer and view
  // may be gone by the time it runs.
  std::optional<shell::AppHandle> handle;
  if (app) handle = *app;
  (void)ingest_task_set().spawn([handle = std::move(handle), entity = std::string(entity_id),
                                 user = std::move(user_id), generation](const CancelToken& token) {
    run_document_ingest(handle ? &*handle : nullptr, entity, user, generation, token);
  });
}

void shutdown_ingest_tasks() { ingest_task_set().shutdown(); }

void wait_ingest_tasks_for_testing() { ingest_task_set().wait_idle(); }

void reopen_ingest_tasks_for_testing() { ingest_task_set().reopen(); }

}  // namespace zorv::app
