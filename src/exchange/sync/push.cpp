/*
 * Moves a workspace's queued changes from its outbox files to the sync server and stores the
 * server's acknowledgements as receipts. drain_outbox first publishes pending store intents, then
 * under the workspace's drain lock stages a segment, reads it, hands it to push_segment and
 * removes it, until no segment is left. push_segment cuts the changes into batches and lets the
 * PushOutcome of push_batch decide whether to advance, narrow the batch or stop. Each file step
 * opens its own account write for the configured generation, and that write ends before a request
 * is sent. The installed intent slots and the map of drain locks are process-wide, each behind its
 * own mutex.
 */
#include "sync/push.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "net/http_text.hpp"
#include "store/account_boundary.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/doc_intent.hpp"
#include "sync/inbox.hpp"
#include "sync/receipts.hpp"
#include "sync/registry_intent.hpp"
#include "sync/session.hpp"
#include "sync/wire.hpp"

namespace zorv::sync {

namespace fs = std::filesystem;

namespace {

const auto& push_log() {
  static const auto l = log::logger("zorv_lib::sync");
  return l;
}

// Keeps the slots next to the mutex that guards them; read or replace `slots` only while holding
// `mu`.
struct IntentSlotsHolder {
  std::mutex mu;
  StoreIntentSlots slots;
};

// A function-local static is built on first use, so slots can be installed even during the static
// initialisation of another source file.
IntentSlotsHolder& intent_slots() {
  static IntentSlotsHolder holder;
  return holder;
}

// Copies the chosen slot under the lock and calls the copy after releasing it. The mutex is not
// recursive, so a slot that itself calls store_intent_slots would deadlock if the lock were still
// held.
std::size_t run_intent_slot(std::function<std::size_t(std::uint64_t)> StoreIntentSlots::*member,
                            std::uint64_t generation) {
  std::function<std::size_t(std::uint64_t)> slot;
  {
    std::lock_guard lock(intent_slots().mu);
    slot = intent_slots().slots.*member;
  }
  // Calling an empty std::function would throw std::bad_function_call, which the AppError handler
  // in publish_pending_intents does not catch.
  return slot ? slot(generation) : 0;
}

// An empty piece also counts as blank, because the search finds nothing in it; the end of a file
// that closes with a newline relies on this.
bool blank_piece(std::string_view piece) {
  return piece.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

// Accepted means the receipts are stored too, not just that the server answered. Rejectable blames
// some change in the batch, so sending fewer at a time can find it. Failed ends the drain.
enum class PushOutcome : std::uint8_t { Accepted, Rejectable, Failed };

// `error` is set for Rejectable and Failed, and push_segment dereferences it there without a
// check, so a new return path with either outcome must fill it.
struct PushResult {
  PushOutcome outcome = PushOutcome::Accepted;
  std::optional<AppError> error;
};

PushResult failed(AppError error) { return {PushOutcome::Failed, std::move(error)}; }

// The pause of a refusal, under its own account write. The refusal of that write replaces
// the push's error: the workspace was not paused.
std::optional<AppError> pause_under_write(std::uint64_t generation, std::string_view workspace_id,
                                          std::string_view reason) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::move(write.error());
  pause_workspace_because(workspace_id, reason);
  return std::nullopt;
}

// Compares replies with sent changes by position, so the caller must first make sure that both
// lists have the same length.
bool acknowledgement_matches(std::string_view workspace_id, std::span<const OutboxChange> batch,
                             const PushResponse& reply) {
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RemoteChange& ack = reply.applied[i];
    const OutboxChange& sent = batch[i];
    if (ack.workspace_id != workspace_id || ack.entity_type != sent.entity_type ||
        ack.entity_id != sent.entity_id || ack.op != sent.op)
      return false;
    // Sequences start at 1, rise strictly and stay within the cursor; gaps are allowed. With
    // cursor 12, the sequences 9, 11, 12 pass, while 9, 9 fails on the repeat and 9, 13 fails on
    // the cursor. persist_ack also refuses sequences that do not increase.
    if (ack.seq <= previous || ack.seq > reply.cursor) return false;
    previous = ack.seq;
  }
  return true;
}

PushResult push_batch(const SyncConfig& config, const http::Client& client,
                      std::string_view workspace_id, std::span<const OutboxChange> batch) {
  // The user is read before the request and kept, so the receipts are filed under the user who was
  // current when the batch went out. The inner block ends the account write before the network
  // wait.
  std::string user_id;
  {
    auto write = account_boundary::begin_write(config.account_generation);
    if (!write) return failed(std::move(write.error()));
    user_id = identity::current_user().id;
  }

  http::Request request;
  request.method = "POST";
  request.url = config.base_url + "/push";
  request.headers.push_back({"Authorization", "Bearer " + config.token, true});
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = json::dump_compact(push_body(workspace_id, batch));

  auto response = client.send(std::move(request));
  if (!response) return failed(AppError::config(fmt::format("sync push: {}", response.error().text)));

  const int status = response->status();
  if (status < 200 || status > 299) {
    const std::string_view phrase = http::reason_phrase(status);
    // A status without a phrase gets the shorter text, which avoids a trailing space.
    AppError error = AppError::config(phrase.empty()
                                          ? fmt::format("sync push HTTP {}", status)
                                          : fmt::format("sync push HTTP {} {}", status, phrase));
    const std::optional<ForbiddenReason> refusal =
        forbidden(static_cast<std::uint16_t>(status), response->headers());
    // Without a recognised refusal reason the drain ends but the workspace is not paused.
    if (!refusal) return failed(std::move(error));
    // Only a change-scope refusal can be cured by leaving a change out. The other two concern the
    // whole workspace, so they pause it and end the drain.
    switch (*refusal) {
      case ForbiddenReason::ChangeScope:
        return {PushOutcome::Rejectable, std::move(error)};
      case ForbiddenReason::Membership:
        if (auto refused = pause_under_write(config.account_generation, workspace_id,
                                             kNotAMemberReason))
          return failed(std::move(*refused));
        return failed(std::move(error));
      case ForbiddenReason::Unspecified:
        if (auto refused = pause_under_write(config.account_generation, workspace_id,
                                             kWritesRefusedReason))
          return failed(std::move(*refused));
        return failed(std::move(error));
    }
  }

  // The server has already answered with success here, yet any failure below still counts as
  // Failed: push_segment writes the batch back and the next drain sends it again.
  std::vector<std::uint8_t> body;
  if (auto read = response->read_all_into(body, kMaxPushReplyBytes); !read)
    return failed(AppError::config(fmt::format("sync push receipt decode: {}", read.error().text)));
  auto reply = read_push_response(body);
  if (!reply)
    return failed(AppError::config(fmt::format("sync push receipt decode: {}", reply.error().message())));
  // This must come before acknowledgement_matches, which indexes the reply by the batch's
  // positions.
  if (reply->applied.size() != batch.size())
    return failed(AppError::config("Incomplete sync push acknowledgment"));
  if (!acknowledgement_matches(workspace_id, batch, *reply))
    return failed(AppError::config("Invalid sync push acknowledgment"));

  // The workspace id is dropped because it has just been checked. The strings are moved out, so
  // `reply->applied` must not be read after the loop.
  std::vector<sync_receipts::Ack> acks;
  acks.reserve(reply->applied.size());
  for (RemoteChange& ack : reply->applied)
    acks.push_back({ack.seq, std::move(ack.entity_type), std::move(ack.entity_id), std::move(ack.op)});
  auto write = account_boundary::begin_write(config.account_generation);
  if (!write) return failed(std::move(write.error()));
  // Receipts are stored before Accepted is returned, so push_segment never moves past a batch
  // whose acknowledgement was not written.
  if (auto stored = sync_receipts::persist_ack(config.base_url, user_id, workspace_id, acks); !stored)
    return failed(std::move(stored.error()));
  return {};
}

// A drain begins here: every store's intents reach the outbox before anything is staged.
std::expected<void, AppError> publish_pending_intents(std::uint64_t generation) {
  // The publishers report failure by throwing AppError, which is turned into a returned error
  // here; other exception types pass through.
  try {
    (void)sync_registry_intent::reconcile_pending_at(generation);
    (void)sync_doc_intent::reconcile_pending_if_any_at(generation);
    // Brain operations and uploads recorded before their writes: a failure waits for the next
    // pass without holding back the push.
    if (auto published = change_intents::publish_pending(); !published)
      log::logger("zorv_lib::sync")->warn("change intents wait for the next pass: {}", published.error().message());
    (void)run_intent_slot(&StoreIntentSlots::planner, generation);
    (void)run_intent_slot(&StoreIntentSlots::explore, generation);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  return {};
}

// Pushes the segment's changes; answers once every change is settled, or with the error that
// ended the drain (after a failed batch, the changes not yet sent are written back to the
// segment first, so the next drain sends them again).
std::expected<void, AppError> push_segment(const SyncConfig& config, const http::Client& client,
                                           std::string_view workspace_id, const fs::path& segment,
                                           const std::vector<OutboxChange>& changes) {
  // Everything before `next` is settled, either acknowledged or set aside. With 450 changes and no
  // refusal the batches are 0-199, 200-399 and 400-449.
  std::size_t next = 0;
  std::size_t batch_size = kPushBatchSize;
  while (next < changes.size()) {
    const std::size_t end = std::min(changes.size(), next + batch_size);
    const std::span<const OutboxChange> batch(changes.data() + next, end - next);
    PushResult result = push_batch(config, client, workspace_id, batch);
    switch (result.outcome) {
      case PushOutcome::Accepted:
        next = end;
        break;
      case PushOutcome::Rejectable:
        // Say change 5 of batch 0-199 is out of scope. The batch is refused and the size drops to
        // 1, changes 0 to 4 are accepted singly, then 5 is refused alone and set aside. The next
        // batch is 6-205. Accepted batches leave the size alone, so it stays 1 until a refusal is
        // pinned down or the segment ends.
        if (batch_size > 1) {
          push_log()->info("isolating a rejected change in workspace {} ({} queued, {})",
                           workspace_id, batch.size(), result.error->message());
          batch_size = 1;
          break;
        }
        // At size 1 the refusal can only concern changes[next]; next + 1 is its place in
        // `changes`, counted from 1.
        if (auto rejected = reject_change(config.account_generation, workspace_id, segment,
                                          next + 1, changes[next], *result.error);
            !rejected)
          return rejected;
        ++next;
        batch_size = kPushBatchSize;
        break;
      case PushOutcome::Failed:
        // `next` still points at the start of the failed batch, so that batch is written back as
        // well: if the second of 450 changes' batches fails, 250 lines remain. An error from the
        // rewrite takes precedence over the push's error.
        if (auto requeued = requeue_unsent(config.account_generation, segment, changes, next);
            !requeued)
          return requeued;
        return std::unexpected(std::move(*result.error));
    }
  }
  return {};
}

}  // namespace

// A drain that has already copied a slot may still call the old one after this returns, so
// whatever a slot captures must outlive such a call.
StoreIntentSlots set_store_intent_slots(StoreIntentSlots slots) {
  std::lock_guard lock(intent_slots().mu);
  return std::exchange(intent_slots().slots, std::move(slots));
}

StoreIntentSlots store_intent_slots() {
  std::lock_guard lock(intent_slots().mu);
  return intent_slots().slots;
}

http::ClientOptions sync_client_options() {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(20);
  options.cross_origin_redirects = false;
  return options;
}

// Entries are never erased and each mutex has its own heap allocation, so the reference stays
// valid after map_mutex is released. map_mutex covers only the lookup; waiting for one workspace's
// drain does not block the others.
std::mutex& outbox_drain_serializer(std::string_view workspace_id) {
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(map_mutex);
  auto it = locks.find(workspace_id);
  if (it == locks.end())
    it = locks.emplace(std::string(workspace_id), std::make_unique<std::mutex>()).first;
  return *it->second;
}

std::optional<std::string> validate_queued_outbox_change(std::string_view workspace_id,
                                                         const OutboxChange& change) {
  // Checked first, so a row of another workspace gets the reason that names both ids.
  if (change.workspace_id != workspace_id)
    return fmt::format("queued row belongs to workspace {}, not {}", change.workspace_id,
                       workspace_id);
  if (tenant_consistent(workspace_id, change.entity_type, change.entity_id, change.op,
                        change.payload))
    return std::nullopt;
  return fmt::format("invalid tenant envelope for queued {} {} {}", change.entity_type,
                     change.entity_id, change.op);
}

std::expected<std::vector<OutboxChange>, AppError> read_outbox_segment(
    std::string_view workspace_id, const fs::path& segment) {
  auto bytes = fsutil::read_file_bytes(segment);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // `all` and each `piece` are views into `bytes`, which must stay alive and unchanged through the
  // loop.
  const std::string_view all(*bytes);
  std::vector<OutboxChange> changes;
  std::uint64_t line = 0;
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t cut = all.find('\n', start);
    const std::size_t stop = cut == std::string_view::npos ? all.size() : cut;
    const std::string_view piece = all.substr(start, stop - start);
    // Counted before the blank check, so a quarantined line carries its real position in the file.
    ++line;
    start = stop + 1;
    if (blank_piece(piece)) {
      if (cut == std::string_view::npos) break;
      continue;
    }
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                            piece.size());
    auto change = read_outbox_change(raw);
    std::optional<std::string> refusal;
    if (!change)
      refusal = change.error().message();
    else
      refusal = validate_queued_outbox_change(workspace_id, *change);
    if (refusal) {
      // The segment is later removed or rewritten without this line, so the line must be safely
      // set aside first; if that fails, the read stops and the file stays as it was.
      if (auto set_aside = quarantine_outbox_line(workspace_id, segment, line, piece, *refusal);
          !set_aside)
        return std::unexpected(std::move(set_aside.error()));
    } else {
      changes.push_back(std::move(*change));
    }
    if (cut == std::string_view::npos) break;
  }
  return changes;
}

std::expected<void, AppError> requeue_unsent(std::uint64_t generation, const fs::path& segment,
                                             std::span<const OutboxChange> changes,
                                             std::size_t next) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // The text is built in full before the file is replaced. Lines quarantined while reading are not
  // in `changes` and so do not return.
  std::string text;
  for (std::size_t i = next; i < changes.size(); ++i) {
    text += outbox_line(changes[i]);
    text += '\n';
  }
  // write_atomic flushes the folder after its rename.
  return fsutil::write_atomic(segment, text);
}

std::expected<void, AppError> drain_outbox(const SyncConfig& config, const http::Client& client,
                                           std::string_view workspace_id) {
  if (auto published = publish_pending_intents(config.account_generation); !published)
    return published;

  // Held until the function returns, requests included, so a second drain of this workspace waits
  // for the whole run. Publishing intents happens before it and is not serialised by it.
  std::lock_guard serial(outbox_drain_serializer(workspace_id));
  auto live = outbox_path(workspace_id);
  if (!live) return std::unexpected(std::move(live.error()));
  auto sending = sending_path(workspace_id);
  if (!sending) return std::unexpected(std::move(sending.error()));

  for (;;) {
    fs::path segment;
    std::vector<OutboxChange> changes;
    {
      // One account write covers staging and reading, and ends with this block, before
      // push_segment goes to the network.
      auto write = account_boundary::begin_write(config.account_generation);
      if (!write) return std::unexpected(std::move(write.error()));
      auto staged = fsutil::stage_oldest_jsonl_segment(*live, *sending);
      if (!staged) return std::unexpected(std::move(staged.error()));
      // The only successful way out: nothing is left to stage.
      if (!*staged) return {};
      segment = std::move(**staged);
      auto read = read_outbox_segment(workspace_id, segment);
      if (!read) return std::unexpected(std::move(read.error()));
      // Nothing readable remains, so the segment is finished under the write already held. No push
      // took place, so the workspace's pause is left as it is.
      if (read->empty()) {
        if (auto finished = fsutil::finish_jsonl_segment(segment, *sending); !finished)
          return finished;
        continue;
      }
      changes = std::move(*read);
    }

    if (auto pushed = push_segment(config, client, workspace_id, segment, changes); !pushed)
      return pushed;

    // The earlier write ended before the push, so a new one is needed. The pause is cleared only
    // once the segment is finished; changes set aside by reject_change count as settled and do not
    // prevent that.
    auto write = account_boundary::begin_write(config.account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    if (auto finished = fsutil::finish_jsonl_segment(segment, *sending); !finished)
      return finished;
    (void)resume_workspace(workspace_id);
  }
}

}  // namespace zorv::sync
