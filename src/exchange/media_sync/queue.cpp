/*
 * Keeps upload intents as one JSON object per line in a queue file and a sending file per
 * workspace, and merges unfinished and newly queued intents back into one queue. Reading goes line
 * by line and can set unreadable lines aside as evidence files; writing replaces a whole journal
 * at once. Around the journals stand a check that an intent's scope owner is still the recorded
 * one, and a cancellable lock per workspace that lets one uploader run at a time. The JSON mapping
 * at the end serves both the line writer and the line reader.
 */
#include "media_sync/queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "media_sync/context.hpp"
#include "media_sync/spool.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::media_sync {

namespace {

auto queue_log() { return log::logger("media_sync::queue"); }

// An empty line counts as blank too, since all_of holds for an empty range.
bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  });
}

// File names are raw bytes on this platform, while the evidence record is JSON text, hence the
// lossy conversion to UTF-8.
std::string file_name_text(const fs::path& path) {
  return text::from_utf8_lossy(path.filename().native());
}

Status quarantine_line(const QuarantineTarget& target, const fs::path& journal,
                       std::uint64_t line_no, std::string_view raw, const json::JsonError& error) {
  auto dir = upload_quarantine_dir(target.data_root, target.workspace_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = make_private_dir(*dir); !made) return made;
  const std::string journal_name = file_name_text(journal);
  // The evidence name depends on journal name, line number and raw bytes alone, so reading the
  // same journal again leads to the same file.
  const fs::path evidence =
      *dir / (journal_evidence_digest(journal_name, line_no, raw) + std::string(kJournalEvidenceSuffix));
  struct stat st;
  // Evidence already kept for this line is left untouched, which preserves its first
  // quarantined_at. lstat makes a symbolic link of that name count as present as well.
  if (::lstat(evidence.c_str(), &st) == 0) return {};
  // The raw line goes in as base64 because it may hold bytes that are not valid text in JSON.
  QuarantinedMediaJournalLine record{
      .workspace_id = target.workspace_id,
      .journal = journal_name,
      .line = line_no,
      .error = error.message(),
      .raw_base64 = hash::base64_encode(raw),
      .quarantined_at = timefmt::now_rfc3339(),
  };
  if (auto written = fsutil::write_atomic(evidence, json::to_pretty(record)); !written) {
    return written;
  }
  return fsutil::sync_parent_directory(*dir);
}

}  // namespace

bool PendingMediaCompletion::operator==(const PendingMediaCompletion& o) const {
  return entity_id == o.entity_id && summary == o.summary && json::json_equal(op, o.op);
}

// A function-local static is created once, on first use and safely across threads, so the whole
// process shares this one mutex for the journals of every workspace.
std::mutex& upload_queue_mutex() {
  static std::mutex mu;
  return mu;
}

std::expected<std::pair<fs::path, fs::path>, AppError> upload_queue_paths(
    const fs::path& data_root, std::string_view workspace_id) {
  // The id becomes part of a file name, so it has to pass as a single path segment before it is
  // joined.
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(ok.error());
  const fs::path activity = data_root / "activity";
  const std::string id(workspace_id);
  // Both journals lie in the same directory, which lets requeue_uploads turn one into the other by
  // a rename.
  return std::pair{activity / (id + std::string(kQueueSuffix)),
                   activity / (id + std::string(kSendingSuffix))};
}

std::string journal_evidence_digest(std::string_view journal_name, std::uint64_t line,
                                    std::string_view raw) {
  hash::Sha256 h;
  h.update(journal_name);
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(line & 0xFF);
    line >>= 8;
  }
  h.update(hash::ByteSpan(be.data(), be.size()));
  h.update(raw);
  return h.finish_hex();
}

std::expected<ReadUploads, AppError> read_uploads_inner(
    const fs::path& path, const std::optional<QuarantineTarget>& target) {
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  ReadUploads out;
  // rest and line are views into bytes, which therefore has to outlive the loop.
  std::string_view rest = *bytes;
  std::uint64_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Counted before the blank check, so the number in the evidence is the line's real position in
    // the journal.
    ++line_no;
    if (is_blank_line(line)) continue;
    auto parsed = json::from_text<PendingMediaUpload>(line);
    if (parsed) {
      out.uploads.push_back(std::move(*parsed));
      continue;
    }
    out.had_unreadable_line = true;
    if (!target) {
      queue_log()->error("malformed media upload intent: {}", parsed.error().message());
      continue;
    }
    // If the evidence cannot be stored, the whole read fails. A caller that rewrites the journal
    // from the parsed intents would otherwise lose the line.
    if (auto kept = quarantine_line(*target, path, line_no, line, parsed.error()); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  return out;
}

// Without a quarantine target, unreadable lines are logged and left out, and the caller is not
// told that there were some.
std::expected<std::vector<PendingMediaUpload>, AppError> read_uploads(const fs::path& path) {
  auto read = read_uploads_inner(path, std::nullopt);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->uploads);
}

// The reader splits at newlines, so an intent has to stay on one line. JSON writes a newline
// inside a string as an escape, and the compact form adds none between fields.
std::string upload_line(const PendingMediaUpload& upload) { return json::to_compact(upload); }

// Runs the written form through the reader's own parser, so an intent that could not be recovered
// is refused while the caller can still react.
Status check_line_readable(const PendingMediaUpload& upload) {
  auto back = json::from_text<PendingMediaUpload>(upload_line(upload));
  if (back) return {};
  return std::unexpected(AppError::config("media upload intent would not read back from its queue (" +
                                          back.error().text + ")"));
}

// Reads the journal, adds a line and replaces the file, without taking a lock itself. Two calls at
// once on one path could lose a line, so callers must keep them apart.
Status append_upload(const fs::path& path, const PendingMediaUpload& upload) {
  if (auto readable = check_line_readable(upload); !readable) return readable;
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  std::string buf;
  if (auto current = fsutil::read_file_bytes(path)) {
    buf = std::move(*current);
  } else if (current.error().io_kind() != IoKind::NotFound) {
    return std::unexpected(std::move(current.error()));
  }
  // Without this newline the new intent would run into an unfinished last line and both would be
  // unreadable.
  if (!buf.empty() && buf.back() != '\n') buf += '\n';
  buf += upload_line(upload);
  buf += '\n';
  return fsutil::write_atomic(path, buf);
}

// An empty list is valid and leaves an empty file, not a missing one.
Status write_uploads_atomic(const fs::path& path, const std::vector<PendingMediaUpload>& uploads) {
  std::string buf;
  for (const auto& u : uploads) {
    buf += upload_line(u);
    buf += '\n';
  }
  return fsutil::write_atomic(path, buf);
}

// Folds the newer journal into the staged one, with payload_file as the key. Staged intents keep
// their place and unknown ones follow in the order they were queued.
Status append_newer_uploads(const fs::path& newer, const fs::path& staged,
                            const std::optional<QuarantineTarget>& target) {
  struct stat st;
  if (::stat(newer.c_str(), &st) != 0) return {};
  // With a target, unreadable lines of both journals are in quarantine before the rewrite below,
  // which keeps parsed intents only.
  auto staged_read = read_uploads_inner(staged, target);
  if (!staged_read) return std::unexpected(std::move(staged_read.error()));
  auto newer_read = read_uploads_inner(newer, target);
  if (!newer_read) return std::unexpected(std::move(newer_read.error()));
  std::vector<PendingMediaUpload>& list = staged_read->uploads;
  for (PendingMediaUpload& n : newer_read->uploads) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& s) { return s.payload_file == n.payload_file; });
    if (it == list.end()) {
      list.push_back(std::move(n));
      continue;
    }
    PendingMediaUpload& s = *it;
    // Compares what defines the intent. The uploaded media id and completion_done are left out on
    // purpose, since they record progress and are merged below.
    const bool same = s.workspace_id == n.workspace_id && s.media_name == n.media_name &&
                      s.scope == n.scope && s.scope_owner_created_at == n.scope_owner_created_at &&
                      workspace_phases_compatible(s, n) && s.completion == n.completion;
    if (!same) {
      queue_log()->error("quarantined conflicting media upload intent for one spool payload");
      continue;
    }
    // A staged intent still waiting for its binding takes over the identity the newer one has, and
    // stops being pending.
    if (s.workspace_binding_pending && n.workspace_identity) {
      s.workspace_identity = n.workspace_identity;
      s.workspace_binding_pending = false;
    }
    if (!s.uploaded_media_id) {
      s.uploaded_media_id = n.uploaded_media_id;
    } else if (n.uploaded_media_id && *n.uploaded_media_id != *s.uploaded_media_id) {
      queue_log()->error("quarantined conflicting uploaded phase for one media spool payload");
    }
    // Once either side has finished the completion, the merged intent stays finished, so that step
    // is not repeated.
    s.completion_done = s.completion_done || n.completion_done;
  }
  if (auto written = write_uploads_atomic(staged, list); !written) return written;
  // Removed only after the merged list is written. A crash in between leaves both files, and a
  // repeated merge finds the same payload_file values and adds no duplicates.
  return fsutil::remove_file_durable(newer);
}

Status requeue_uploads(std::uint64_t expected_generation, const QuarantineTarget& target,
                       const fs::path& queue_path, const fs::path& sending_path,
                       const std::vector<PendingMediaUpload>& uploads,
                       std::size_t first_unfinished) {
  // The queue mutex is taken before the account write. Code that needs both must use the same
  // order to avoid a deadlock.
  std::lock_guard queue_lock(upload_queue_mutex());
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // Clamped so that an index past the end gives an empty tail. With uploads A, B, C and index 1
  // the tail is B, C; if D was queued meanwhile, the new queue is B, C, D.
  const std::size_t from = std::min(first_unfinished, uploads.size());
  const std::vector<PendingMediaUpload> tail(uploads.begin() + static_cast<std::ptrdiff_t>(from),
                                             uploads.end());
  if (auto written = write_uploads_atomic(sending_path, tail); !written) return written;
  if (auto merged = append_newer_uploads(queue_path, sending_path, target); !merged) return merged;
  // The rename comes last, when the sending file holds both the tail and the newer intents, so it
  // can take the queue's place whole.
  return fsutil::rename_durable(sending_path, queue_path);
}

std::optional<std::string> queued_upload_intent(std::string_view payload_file) {
  if (!payload_file.ends_with(kPayloadSuffix)) return std::nullopt;
  // The suffix check above makes this subtraction safe. The text is parsed and formatted again, so
  // different accepted spellings of one UUID give the same intent id.
  auto bytes = workspace_binding::parse_uuid(
      payload_file.substr(0, payload_file.size() - kPayloadSuffix.size()));
  if (!bytes) return std::nullopt;
  return workspace_binding::format_uuid(*bytes);
}

std::expected<std::optional<std::string>, AppError> queued_scope_owner_created_at(
    std::string_view scope, std::string_view workspace_id) {
  const std::string_view s = text::trim(scope);
  std::shared_ptr<const types::Registry> reg;
  // The registry loader reports failure by throwing, and this turns it into the returned error.
  // The shared pointer keeps the rows alive during the lookups.
  try {
    reg = registry::load_registry_shared();
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  auto in_workspace = [&](const auto& row) { return row.org_id && *row.org_id == workspace_id; };
  if (s == workspace_id) {
    for (const auto& org : reg->orgs) {
      if (org.id == s) return std::optional<std::string>(org.created_at);
    }
    // An owner that is not found is an empty value, not an error; queued_scope_is_current reads it
    // as no longer current.
    return std::optional<std::string>();
  }
  auto first = [&](const auto& rows, std::string_view id) -> std::optional<std::string> {
    for (const auto& row : rows) {
      if (row.id == id && in_workspace(row)) return row.created_at;
    }
    return std::nullopt;
  };
  // Both prefixes are seven characters long: "client:abc" looks up the client "abc". A scope with
  // neither prefix is taken as a project id, and rows of another workspace do not match.
  if (s.size() >= 7 && s.starts_with("client:")) return first(reg->clients, s.substr(7));
  if (s.size() >= 7 && s.starts_with("talent:")) return first(reg->talents, s.substr(7));
  return first(reg->projects, s);
}

std::expected<bool, AppError> queued_scope_is_current(const PendingMediaUpload& upload,
                                                      std::string_view workspace_id) {
  // An intent without scope has no owner that could change. One with a scope but no recorded
  // creation time cannot be checked and counts as outdated.
  if (!upload.scope) return true;
  if (!upload.scope_owner_created_at) return false;
  auto owner = queued_scope_owner_created_at(*upload.scope, workspace_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // Comparing creation times tells an owner apart from a later one that was created under the same
  // id.
  return owner->has_value() && **owner == *upload.scope_owner_created_at;
}

bool UploadSerializer::lock(const CancelToken& cancel) {
  // Registered before mu_ is taken: for a token that has already ended the callback runs at once
  // on this thread.
  CancelRegistration wake = cancel.on_cancel([this] {
    // The callback takes mu_ so that its wake-up cannot fall between a waiter's test of the
    // condition and its going to sleep.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || cancel.is_cancelled(); });
  // Cancellation gives false only while another holder remains. If the lock is free it is taken
  // even with a cancelled token, which lock_upload_serializer handles.
  if (held_) return false;
  held_ = true;
  return true;
}

bool UploadSerializer::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void UploadSerializer::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // All waiters are woken because a single wake-up could go to one that is giving up. Those that
  // find the lock taken again go back to waiting.
  cv_.notify_all();
}

// Calls with the same workspace id share one serializer. Entries are never erased, so a later
// caller cannot get a second lock while the first is in use.
std::shared_ptr<UploadSerializer> upload_serializer(std::string_view workspace_id) {
  static std::mutex map_mu;
  static std::map<std::string, std::shared_ptr<UploadSerializer>, std::less<>> map;
  std::lock_guard lk(map_mu);
  auto it = map.find(workspace_id);
  if (it == map.end()) it = map.emplace(std::string(workspace_id), std::make_shared<UploadSerializer>()).first;
  return it->second;
}

std::optional<UploadSerializerGuard> lock_upload_serializer(
    std::shared_ptr<UploadSerializer> serializer, const CancelToken& cancel) {
  if (!serializer->lock(cancel)) return std::nullopt;
  // Covers a token cancelled just as the lock was won: it is given back, and the caller gets no
  // guard.
  if (cancel.is_cancelled()) {
    serializer->unlock();
    return std::nullopt;
  }
  return UploadSerializerGuard(std::move(serializer));
}

}  // namespace zorv::media_sync

namespace zorv::json {

namespace {

struct BrainDocBody {
  std::string entity_id;
  nlohmann::json op;
  std::string summary;
};

// These texts are stored in the journals as the value of "kind", so renaming one would make queued
// lines unreadable.
constexpr std::string_view kCompletionKinds[] = {"brain_doc"};

// Fields marked Default may be missing from a line, while workspace_id, payload_file and
// media_name are required. The OmitWhen rules keep unset binding fields out of the written line.
struct PendingMediaUploadTable {
  using T = media_sync::PendingMediaUpload;
  static constexpr std::string_view name = "PendingMediaUpload";
  static constexpr auto fields = ::zorv::json::field_table(
      field("workspace_id", &T::workspace_id), field("payload_file", &T::payload_file),
      field("payload_sha256", &T::payload_sha256, Default()),
      field("media_name", &T::media_name), field("scope", &T::scope, Default()),
      field("scope_owner_created_at", &T::scope_owner_created_at, Default()),
      field("workspace_binding_pending", &T::workspace_binding_pending, Default(),
            OmitWhen([](bool v) { return !v; })),
      field("workspace_binding_origin", &T::workspace_binding_origin, Default(),
            OmitWhenAbsent()),
      field("workspace_identity", &T::workspace_identity, Default(), OmitWhenAbsent()),
      field("uploaded_media_id", &T::uploaded_media_id, Default()),
      field("completion", &T::completion, Default()),
      field("completion_done", &T::completion_done, Default()));
};

}  // namespace

// This specialisation has to stand before the functions below, which use it implicitly to read and
// write the body.
template <> struct Describe<BrainDocBody> {
  static constexpr std::string_view name = "BrainDoc";
  static constexpr auto fields = ::zorv::json::field_table(
      field("entity_id", &BrainDocBody::entity_id), field("op", &BrainDocBody::op),
      field("summary", &BrainDocBody::summary));
};

void Describe<media_sync::PendingMediaCompletion>::read_json(
    Reader& r, media_sync::PendingMediaCompletion& out) {
  Tagged t = read_tagged(r, "kind", kCompletionKinds, "internally tagged enum PendingMediaCompletion");
  BrainDocBody body;
  read_buffered(t.content, body);
  out.entity_id = std::move(body.entity_id);
  out.op = std::move(body.op);
  out.summary = std::move(body.summary);
}

void Describe<media_sync::PendingMediaCompletion>::write_json(
    Writer& w, const media_sync::PendingMediaCompletion& v) {
  w.begin_object();
  w.key("kind");
  w.write_string(kCompletionKinds[0]);
  // The body's fields go into the same object as the tag, giving
  // {"kind":"brain_doc","entity_id":...}, the flat form that read_tagged takes apart again.
  write_fields(w, BrainDocBody{v.entity_id, v.op, v.summary});
  w.end_object();
}

void Describe<media_sync::PendingMediaUpload>::read_json(Reader& r,
                                                         media_sync::PendingMediaUpload& out) {
  read_table<PendingMediaUploadTable>(r, out);
}

void Describe<media_sync::PendingMediaUpload>::write_json(
    Writer& w, const media_sync::PendingMediaUpload& v) {
  write_table<PendingMediaUploadTable>(w, v);
}

}  // namespace zorv::json
