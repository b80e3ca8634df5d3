/*
 * Keeps, for each combination of server, user and workspace, a JSON record of the acknowledged
 * sync sequences and the newest acknowledgement per entity. The three parts are hashed into a
 * digest that names the file and is stored inside it, so a read can check that the record belongs
 * to its scope. Reads go through Scope to load_file, which refuses an inconsistent record
 * outright. Writes go through persist_ack, which loads, merges and rewrites the whole record under
 * one process-wide mutex, then raises a revision counter.
 */
#include "sync/receipts.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "sync/session.hpp"

namespace zorv::sync_receipts {

namespace fs = std::filesystem;

// Gives the free functions here write access to the two containers of Receipts, whose own methods
// below only read them.
struct ReceiptsAccess {
  static std::vector<std::int64_t>& sequences(Receipts& r) { return r.sequences_; }
  static auto& latest(Receipts& r) { return r.latest_; }
  static const auto& latest(const Receipts& r) { return r.latest_; }
};

namespace {

// Starts at 0 in each process and rises once per write attempt in persist_ack, so it tells that
// receipts may have changed, not how many were added.
std::atomic<std::uint64_t> g_revision{0};

AppError invalid(std::string text) { return AppError::io(IoKind::InvalidData, std::move(text)); }

bool holds_control_character(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_control(text::next_code_point(s, pos))) return true;
  return false;
}

bool usable_text(std::string_view s) {
  return !text::trim(s).empty() && !holds_control_character(s);
}

// Builds Receipts from the file, or returns empty ones when the file does not exist. Any other
// read failure is passed on, so an unreadable record is not mistaken for a fresh scope and then
// overwritten by persist_ack.
std::expected<Receipts, AppError> load_file(const fs::path& path, std::string_view digest) {
  Receipts out;
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().io_kind() == IoKind::NotFound) return out;
    return std::unexpected(std::move(bytes.error()));
  }
  auto record = json::from_text<Record>(*bytes);
  if (!record) return std::unexpected(record.error().to_app_error());

  if (record->version != 1 || record->scope_sha256 != digest)
    return std::unexpected(invalid("invalid sync receipt record"));
  // Starting from 0 makes the list strictly ascending and positive: 3, 5, 9 passes, while 3, 3 or
  // 5, 4 is refused. The binary searches here and in persist_ack depend on that order.
  std::int64_t previous = 0;
  for (const std::int64_t seq : record->sequences) {
    if (seq < 1 || seq <= previous) return std::unexpected(invalid("invalid sync receipt record"));
    previous = seq;
  }
  const auto& sequences = record->sequences;
  std::vector<std::int64_t> seen;
  seen.reserve(record->latest.size());
  auto& latest = ReceiptsAccess::latest(out);
  for (Ack& ack : record->latest) {
    if (auto ok = validate_ack(ack); !ok) return std::unexpected(std::move(ok.error()));
    // An entity's newest sequence must be in the list, and no two entities may claim the same one.
    if (!std::binary_search(sequences.begin(), sequences.end(), ack.seq) ||
        std::find(seen.begin(), seen.end(), ack.seq) != seen.end())
      return std::unexpected(invalid("inconsistent sync receipt sequence"));
    seen.push_back(ack.seq);
    auto& of_type = latest[ack.entity_type];
    if (of_type.contains(ack.entity_id))
      return std::unexpected(invalid("duplicate sync receipt entity"));
    // The key is copied first because the whole ack, its entity_id included, is moved into the
    // map.
    std::string id = ack.entity_id;
    of_type.emplace(std::move(id), std::move(ack));
  }
  // The first sequence persist_ack records also creates a latest entry, so one part empty without
  // the other means a partial record.
  if (sequences.empty() != record->latest.empty())
    return std::unexpected(invalid("incomplete sync receipt record"));
  ReceiptsAccess::sequences(out) = std::move(record->sequences);
  return out;
}

}  // namespace

// Returns a copy, which stays valid after these Receipts are gone.
std::optional<Ack> Receipts::latest(std::string_view entity_type,
                                    std::string_view entity_id) const {
  const auto type = latest_.find(entity_type);
  if (type == latest_.end()) return std::nullopt;
  const auto id = type->second.find(entity_id);
  if (id == type->second.end()) return std::nullopt;
  return id->second;
}

bool Receipts::contains(std::int64_t seq) const {
  return std::binary_search(sequences_.begin(), sequences_.end(), seq);
}

// The list is ascending, so its last element is the maximum.
std::optional<std::int64_t> Receipts::highest() const {
  if (sequences_.empty()) return std::nullopt;
  return sequences_.back();
}

std::expected<ScopePath, AppError> scope_path(std::string_view server, std::string_view user_id,
                                              std::string_view workspace_id) {
  for (const std::string_view part : {server, user_id, workspace_id}) {
    // Invalid UTF-8 could not be written as the JSON text the digest is taken over.
    if (!usable_text(part) || !text::is_valid_utf8(part))
      return std::unexpected(AppError::io(IoKind::InvalidInput, "invalid sync receipt scope"));
  }
  // The server is not checked as a path segment; it reaches the file name only through the digest.
  if (auto ok = fsutil::safe_segment(user_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = fsutil::safe_segment(workspace_id); !ok)
    return std::unexpected(std::move(ok.error()));
  auto dir = sync::sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Hashing a JSON array keeps the borders between the parts: "ab", "c" and "a", "bc" give
  // different texts, where plain joining would give the same one.
  const nlohmann::json triple = nlohmann::json::array(
      {std::string(server), std::string(user_id), std::string(workspace_id)});
  std::string digest = hash::sha256_hex(json::dump_compact(triple));
  fs::path path = *dir / (digest + std::string(kReceiptsSuffix));
  return ScopePath{std::move(digest), std::move(path)};
}

std::expected<Scope, AppError> Scope::create(std::string_view server, std::string_view user_id,
                                             std::string_view workspace_id) {
  auto where = scope_path(server, user_id, workspace_id);
  if (!where) return std::unexpected(std::move(where.error()));
  Scope scope;
  scope.digest_ = std::move(where->digest);
  scope.path_ = std::move(where->path);
  scope.workspace_id_ = std::string(workspace_id);
  return scope;
}

// The workspace is passed again so that a Scope kept across a workspace switch fails instead of
// answering for the old workspace.
std::expected<Receipts, AppError> Scope::load(std::string_view workspace_id) const {
  if (workspace_id != workspace_id_)
    return std::unexpected(invalid("sync receipt workspace changed"));
  return load_file(path_, digest_);
}

std::expected<Receipts, AppError> load(std::string_view server, std::string_view user_id,
                                       std::string_view workspace_id) {
  auto scope = Scope::create(server, user_id, workspace_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return scope->load(workspace_id);
}

std::expected<void, AppError> validate_ack(const Ack& ack) {
  if (ack.seq < 1 || (ack.op != "upsert" && ack.op != "delete") ||
      !usable_text(ack.entity_type) || !usable_text(ack.entity_id))
    return std::unexpected(invalid("invalid sync acknowledgement"));
  return {};
}

// Not recursive: a thread that already holds it must not call persist_ack, which locks it itself.
std::mutex& mutation_lock() {
  static std::mutex mu;
  return mu;
}

// Adds a batch as a whole: the changes are made on a loaded copy, so a bad or conflicting ack
// returns before anything is written. The batch must be in strictly ascending sequence order.
std::expected<void, AppError> persist_ack(std::string_view server, std::string_view user_id,
                                          std::string_view workspace_id,
                                          std::span<const Ack> acks) {
  for (const Ack& ack : acks)
    if (auto ok = validate_ack(ack); !ok) return ok;
  for (std::size_t i = 1; i < acks.size(); ++i)
    if (acks[i].seq <= acks[i - 1].seq)
      return std::unexpected(invalid("sync acknowledgement sequences must increase"));

  // Held from load to write; otherwise two callers could start from the same record and the later
  // write would drop the other's sequences.
  std::lock_guard lock(mutation_lock());
  auto scope = Scope::create(server, user_id, workspace_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto current = scope->load(workspace_id);
  if (!current) return std::unexpected(std::move(current.error()));

  std::vector<std::int64_t>& sequences = ReceiptsAccess::sequences(*current);
  auto& latest = ReceiptsAccess::latest(*current);
  // The list's own sequences are ascending, so the new ones are too: one merge at the end keeps
  // a large file's set sorted without re-sorting it.
  std::vector<std::int64_t> added;
  for (const Ack& ack : acks) {
    auto& of_type = latest[ack.entity_type];
    const auto existing = of_type.find(ack.entity_id);
    // A known sequence is a replay and is skipped if it fits the record. With 9 already listed, an
    // entity whose latest is 5 cannot have been the one that received 9, so that is a conflict, as
    // is 9 with a different op. An entity whose latest is 12 passes, since its older op is no
    // longer kept.
    if (std::binary_search(sequences.begin(), sequences.end(), ack.seq)) {
      if (existing == of_type.end() || existing->second.seq < ack.seq ||
          (existing->second.seq == ack.seq && existing->second.op != ack.op))
        return std::unexpected(invalid("conflicting sync acknowledgement sequence"));
      continue;
    }
    // A late ack, such as 7 after 9, leaves the entity's latest entry alone but its sequence is
    // still recorded below.
    if (existing == of_type.end())
      of_type.emplace(ack.entity_id, ack);
    else if (existing->second.seq < ack.seq)
      existing->second = ack;
    added.push_back(ack.seq);
  }
  // An empty batch writes nothing, yet comes after the load, so a damaged record is still
  // reported.
  if (acks.empty()) return {};

  const std::size_t old_size = sequences.size();
  // With 3, 5, 9 stored and 4, 7 added, the vector is 3, 5, 9, 4, 7 until the merge joins the two
  // sorted runs into 3, 4, 5, 7, 9.
  sequences.insert(sequences.end(), added.begin(), added.end());
  std::inplace_merge(sequences.begin(), sequences.begin() + static_cast<std::ptrdiff_t>(old_size),
                     sequences.end());

  Record record;
  record.scope_sha256 = scope->digest();
  record.sequences = std::move(sequences);
  for (auto& [type, ids] : latest)
    for (auto& [id, ack] : ids) record.latest.push_back(std::move(ack));
  // write_atomic flushes the folder after its rename. A failure of that last flush leaves the
  // new file in place, so the revision rises whatever the write answers.
  auto written = fsutil::write_atomic(scope->path(), json::to_compact(record));
  g_revision.fetch_add(1, std::memory_order_acq_rel);
  return written;
}

std::uint64_t receipts_revision() { return g_revision.load(std::memory_order_acquire); }

}  // namespace zorv::sync_receipts
