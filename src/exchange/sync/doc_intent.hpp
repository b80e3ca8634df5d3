#pragma once
// Project document intents: the write-ahead record that carries a local save of a project's
// board, comments or shot lists to its workspace's outbox as one "upsert" of the whole document.
// A save records an intent naming the SHA-256 of the new bytes ("<project>/.sync-intent-<kind>.json"),
// writes the document, queues it and removes the intent; an intent whose document is on disk but
// that was never queued (signed out, a failed append, a crash) waits for a recovery pass.
//
// An intent is committed when the kind's document exists and its bytes hash to `disk_sha256`;
// the others belong to a save that never happened or was overwritten since, and are dropped
// whenever the file is rewritten. A file holds at most two intents: the committed one of an
// earlier unpublished save and the one of the save in progress.
//
// Failures are thrown AppError: Config with a fixed text for a refusal (kinds, bad records, a
// payload that no longer matches its document, an owner that changed), Io for files, Json for
// text that does not parse. Nothing here mends an intent file that fails to read: every save of
// that document and every recovery pass fails alike until it is repaired or removed by hand.
//
// Threads: any thread. The module keeps no lock and no state of its own: every read-modify-write
// of an intent file runs under the write lock of its document, held by the caller (the board,
// comments and shot-list stores). Lock order: registry ownership lock, then one document write
// lock, then the field-stamp lock (taken by the registry read inside); persist never takes the
// ownership lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::sync_doc_intent {

struct Intent {
  std::string org_id;       // the owning workspace when the intent was written
  std::string project_id;   // the project whose folder holds the intent file
  std::string kind;         // "board", "comments" or "shotlists"
  std::string disk_sha256;  // lower-case hex SHA-256 of the document bytes as saved
  nlohmann::json payload;   // those bytes parsed as one JSON value
};

}  // namespace zorv::sync_doc_intent

template <> struct zorv::json::Describe<zorv::sync_doc_intent::Intent> {
  using T = zorv::sync_doc_intent::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("org_id", &T::org_id), field("project_id", &T::project_id), field("kind", &T::kind),
      field("disk_sha256", &T::disk_sha256), field("payload", &T::payload));
};

namespace zorv::sync_doc_intent {

inline constexpr std::string_view kBoard = "board";
inline constexpr std::string_view kComments = "comments";
inline constexpr std::string_view kShotlists = "shotlists";

struct Paths {
  std::filesystem::path document;  // <project folder>/board.json, comments.json, shotlists.json
  std::filesystem::path intents;   // <project folder>/.sync-intent-<kind>.json
};

// The kind's document and intent file in the project's folder (workspace::project_dir_path and
// its refusal of an unsafe id). Config "invalid project document intent kind" for any kind but
// the three.
Paths paths(std::string_view project_id, std::string_view kind);

// The last intent committed against the document as it is now (none, or one). Refuses a file
// of more than two intents, or one naming another project or kind, an unsafe org_id or a
// disk_sha256 not 64 characters long (Config "invalid project document intent"); a committed
// intent whose payload is not the document's JSON fails with "project document intent payload
// mismatch". A missing intent file or document commits nothing.
std::vector<Intent> committed_intents(std::string_view project_id, std::string_view kind);

// True while a committed intent of the document waits; Config "project document intent owner
// changed" when it belongs to another workspace than `workspace_id`.
bool has_pending(std::string_view workspace_id, std::string_view kind, std::string_view project_id);

// Stores `intents` as the kind's intent file (one compact JSON array, written atomically); an
// empty list removes the file and flushes the project folder.
void write_intents(std::string_view project_id, std::string_view kind,
                   const std::vector<Intent>& intents);

// The caller holds the document's write lock (inside an account write). For a project of a
// workspace: notes a local mutation, records the intent of `bytes` (they must parse as JSON:
// else nothing is written), writes the document with save_with_backup and publishes it. For a
// project without a workspace, or one the registry lacks while sync is not configured, only the
// document is written. A registry miss while signed in fails with its 404 and writes nothing.
// After the document is written a publication failure is still the result; the committed
// intent waits for a recovery pass. The intent's payload and the outbox line are written from
// `bytes` as their sorted compact text, and a waiting intent is carried over from its own text,
// without a tree of either; what that cannot give byte for byte goes through persist_general.
void persist(std::string_view project_id, std::string_view kind, std::string_view bytes);

// persist with every value built as a tree: the general form, which persist takes wherever the
// texts alone cannot give the same files and lines (a top-level array, a key with an escape, an
// intent file it does not read as it writes them). The same results; for comparing the two.
void persist_general(std::string_view project_id, std::string_view kind, std::string_view bytes);
// How many saves persist has made from the texts alone since the process started (the others
// went through persist_general); for tests.
std::uint64_t text_saves();

// The caller holds the document's write lock. Queues the committed intent's payload ("upsert",
// "Updated <kind>") to its workspace and removes the intent file; answers 1 when queued. When
// sync takes nothing (not configured) the committed intent is kept alone and the answer is 0;
// with nothing committed the file is removed and the answer is 0. Refuses a project that lost or
// changed its workspace (Config "project document intent owner changed").
std::size_t reconcile_locked(std::string_view project_id, std::string_view kind);

// The recovery pass: under an account write for `generation` and the registry ownership lock,
// each project in registry order has its board, comments and shot lists reconciled through
// their stores (each under its own write lock). A failing document is logged as a warning
// naming the project, the kind and the intent file, and the pass goes on; the first failure is
// thrown at the end, else the number of changes queued is the answer.
std::size_t reconcile_pending_at(std::uint64_t generation);

// reconcile_pending_at when an intent may wait, else 0 with nothing read. Every intent file
// this process writes goes through write_intents (or persist, which uses it), so after a pass
// that succeeded for a data root and account generation nothing can wait there until an intent
// is written again: the first call for a data root and generation runs the pass (intents left
// by a crash or another process are found then), later ones only after an intent file was
// written since the last successful pass began. A failed pass is run again at the next call.
std::size_t reconcile_pending_if_any_at(std::uint64_t generation);

}  // namespace zorv::sync_doc_intent
