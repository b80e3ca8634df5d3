#pragma once
// zorv::change_intents: write-ahead intents of the changes that travel to a workspace through a
// queue of their own (a brain operation's outbox line, a media file's upload intent). A command
// records the intent durably before its local write, writes, then publishes it (the queue line is
// written and the intent removed). An intent left by a crash or by a failed publication is
// published by the next pass (publish_pending, run at start-up and by every sync pass) when its
// change is on disk, and dropped when it is not: a change that a command reported done reaches
// its queue once, and one that never reached the disk never does.
//
// File: activity/change-intents.json under the data root, one compact JSON array of
// ChangeIntent in recorded order (the ids sort in that order), rewritten whole under one lock;
// removed when its last intent goes. A file that does not read fails every prepare and pass
// until it is mended: an intent is never skipped.
//
// One mechanism for every kind: a kind's Publisher, installed at start-up by the area that owns
// the queue, decides whether an intent's change is on disk and queues it. Without a publisher an
// intent waits.
//
// Threads: any thread. An intent is in flight from prepare until its handle publishes,
// withdraws or goes; publish_pending leaves intents in flight alone, and runs one at a time.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zorv::change_intents {

inline constexpr std::string_view kJournalFile = "change-intents.json";

struct ChangeIntent {
  std::string id;            // set by prepare: "<20-digit sequence>-<uuid v4>"
  std::string kind;          // the publisher: "brain_op", "media_upload"
  std::string workspace_id;  // a safe path segment
  std::string entity_id;     // a safe path segment: the client, talent or scope
  nlohmann::json body;       // what the publisher queues
  bool operator==(const ChangeIntent&) const = default;
};

// What became of an intent that a pass looked at.
enum class Outcome {
  Published,  // its line is queued now (or already was): the intent goes
  Dropped,    // its change is not on disk (the write never happened or was replaced): it goes
  Waiting,    // not queued (signed out, or queuing failed): it stays for the next pass
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Right after the command's own write: true once the change is queued, false when it cannot
  // be now (signed out); AppError when queuing failed.
  [[nodiscard]] virtual std::expected<bool, AppError> publish(const ChangeIntent& intent) = 0;
  // Intents of this kind left from earlier, in recorded order: one outcome each, in order. An
  // AppError leaves every one of them waiting.
  [[nodiscard]] virtual std::expected<std::vector<Outcome>, AppError> recover(
      std::span<const ChangeIntent> intents) = 0;
};

// Installs the publisher of `kind` (null removes it).
void install_publisher(std::string_view kind, std::shared_ptr<Publisher> publisher);

// The handle of one recorded intent; empty when nothing was recorded.
class Prepared {
 public:
  Prepared() = default;
  Prepared(Prepared&& other) noexcept;
  Prepared& operator=(Prepared&& other) noexcept;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared();  // withdraw()

  explicit operator bool() const { return intent_.has_value(); }
  const std::optional<ChangeIntent>& intent() const { return intent_; }

  // After the local write: the publisher queues the change and the intent is removed. A failure
  // is logged and the intent stays for the next pass. Answers whether it was queued.
  bool publish() noexcept;
  // After a failed local write (or when the handle goes unpublished): the intent is settled by
  // what the disk shows, as a pass would settle it. A write that failed late (a flush after the
  // bytes were written) may have left the change on disk: it is queued then, so that the team
  // keeps what this machine keeps; otherwise the intent is removed. What cannot be settled now
  // waits for the next pass. Call with no lock held that the publisher takes.
  void withdraw() noexcept;
  // When the local write certainly did not happen (nothing was written): the intent is removed
  // without a look at the disk. A removal that fails leaves it to the next pass.
  void discard() noexcept;
  // When the caller did the intent's work itself (a store's own side files, updated under its
  // lock right after its change): the intent is removed. A removal that fails leaves it to the
  // next pass, which does the work again.
  void finish() noexcept;
  // When that work failed after the change took effect: the intent stays for the next pass
  // (publish_pending), out of flight, with the failure logged. Use it where publish() cannot
  // run, as under a lock that the kind's publisher takes.
  void defer(const AppError& failure) noexcept;

 private:
  friend std::expected<Prepared, AppError> prepare(ChangeIntent intent);
  explicit Prepared(ChangeIntent intent) : intent_(std::move(intent)) {}
  void release() noexcept;
  std::optional<ChangeIntent> intent_;
};

// Records `intent` durably (the journal rewritten atomically) with a fresh id and marks it in
// flight. The workspace and entity ids must be safe segments and the kind not empty; Io
// and Config errors are the command's own: nothing was recorded.
[[nodiscard]] std::expected<Prepared, AppError> prepare(ChangeIntent intent);

// The recorded intents not in flight, in recorded order; AppError when the folder or a file
// cannot be read (an unreadable intent is never skipped).
[[nodiscard]] std::expected<std::vector<ChangeIntent>, AppError> pending();

// Hands every recorded intent not in flight to its kind's publisher and removes the published
// and dropped ones (one rewrite of the journal for all). Answers how many were published; the
// first error after every kind was tried.
[[nodiscard]] std::expected<std::size_t, AppError> publish_pending();
// The same for the intents of one kind only (a store settling what its earlier writes left
// before it writes again); intents of other kinds are left as they are.
[[nodiscard]] std::expected<std::size_t, AppError> publish_pending(std::string_view kind);

std::filesystem::path journal_path_in(const std::filesystem::path& root);

}  // namespace zorv::change_intents
