/*
 * Merges a context's one-file history into its general thread, then renames the old file as the
 * final step. Up to that rename a failure leaves the old file in place, and a repeated run
 * computes the same ids and so merges onto the same messages. Tombstones are read first and
 * applied to both sides, so a deleted message does not come back. The caller passes in its chat
 * store lock, since transcript, thread row and old file change together.
 */
#include "chat_sync/legacy_migration.hpp"

#include <array>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "chat_sync/internal/store_files.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/hash.hpp"
#include "workspace/chat_history.hpp"

namespace zorv::chat_sync {

namespace {

// Feeds the length as eight bytes, lowest first, and then the text: a part of 300 bytes starts
// with 0x2c, 0x01 and six zeros. Without the length, "ab" + "c" and "a" + "bc" would hash alike.
void legacy_hash_part(hash::Sha256& h, std::string_view part) {
  std::array<std::uint8_t, 8> len{};
  std::uint64_t n = part.size();
  for (auto& b : len) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  h.update(hash::ByteSpan(len.data(), len.size()));
  h.update(part);
}

// The view points into the message's own string, so it must not outlive that message.
std::string_view legacy_text(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return {};
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

// The position tells apart two messages with equal role, time and text. Changing the tag, the
// parts or their order would give new ids, and a repeated migration would then add second copies.
std::string legacy_message_id(std::string_view context_id, std::size_t position,
                              std::string_view role, std::string_view timestamp,
                              std::string_view content) {
  hash::Sha256 h;
  legacy_hash_part(h, "zorv-chat-legacy-v1");
  legacy_hash_part(h, context_id);
  legacy_hash_part(h, std::to_string(position));
  legacy_hash_part(h, role);
  legacy_hash_part(h, timestamp);
  legacy_hash_part(h, content);
  return "legacy-" + h.finish_hex();
}

bool migrate_legacy_unlocked(const ChatStoreLock&, const fs::path& folder,
                             std::string_view context_id) {
  const fs::path legacy = workspace::chat_history_file_in(folder);
  // Flushes call this each time, so a folder without the old file leaves here before any
  // transcript is read.
  if (!internal::is_file(legacy)) return false;
  std::vector<nlohmann::json> history =
      internal::value_or_throw(workspace::load_chat_history_values_at(folder))
          .value_or(std::vector<nlohmann::json>{});

  const fs::path general = thread_path(folder, kGeneralThread);
  const IdSet tombstoned = load_tombstones(folder, kGeneralThread);
  const auto is_tombstoned = [&](std::string_view id) {
    return !id.empty() && tombstoned.contains(std::string(id));
  };
  Messages current = load_raw(general);
  bool changed =
      std::erase_if(current, [&](const nlohmann::json& m) { return is_tombstoned(id_of(m)); }) > 0;

  // The index counts every entry, including those that already have an id, so it depends only on
  // the place in the file.
  for (std::size_t i = 0; i < history.size(); ++i) {
    nlohmann::json& m = history[i];
    if (id_of(m).empty() && m.is_object()) {
      m["id"] = legacy_message_id(context_id, i, legacy_text(m, "role"),
                                  legacy_text(m, "timestamp"), legacy_text(m, "content"));
    }
    if (is_tombstoned(id_of(m))) continue;
    // The merge stands on the left of the || so that it runs for each message; the other way
    // round, the first change would skip all later merges.
    changed = merge_message(current, std::move(m)) || changed;
  }

  ensure_thread_at(folder, context_id, kGeneralThread);
  // An empty history changes nothing, but the thread still gets its transcript file if it has
  // none.
  if (changed || !internal::is_file(general)) save_raw(general, current);
  // Also after an unchanged transcript: a stop before the row's refresh left it behind. The row
  // is written only when it differs.
  restamp_thread_from_list(folder, kGeneralThread, current);
  internal::check(fsutil::rename_durable(legacy, folder / "chat-history.json.bak"));
  return true;
}

}  // namespace zorv::chat_sync
