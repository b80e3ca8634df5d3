/*
 * Loads, merges and saves the messages of a thread, kept as raw JSON so that members unknown to
 * this code survive. Messages with an id are matched by it, and message_version_cmp decides which
 * copy is newer. Saving is a merge, not a replacement: a stored message that the caller left out
 * stays unless its id is named as removed or is already tombstoned. save_thread adds the lock and
 * the delete journal around save_thread_unlocked, which expects the lock to be held.
 */
#include "chat_sync/transcripts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "chat_sync/internal/store_files.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/side_files.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

// Both the choice and the order of these keys shape the digest, so changing either can change
// which of two tied copies wins. Members outside the list, such as reasoning, do not affect it.
constexpr std::array<std::string_view, 9> kHashedKeys = {
    "id", "role", "content", "images", "model", "timestamp", "author_id", "author_name",
    "revision"};
// Taken from the caller's copy even when the stored message is the newer one and replaces it.
constexpr std::array<std::string_view, 7> kRunTimeKeys = {
    "reasoning", "tool_calls", "routing", "plan", "tokens_in", "tokens_out", "latency_ms"};
// Filled in the other direction: when the caller's copy is kept but lacks one of these, the stored
// value is carried over.
constexpr std::array<std::string_view, 4> kAuthorKeys = {"author_id", "author_name",
                                                         "tool_outcomes", "failed"};

// The view points into the string held by m, so it must not be used after m is changed or
// destroyed. A non-object, a missing key and a value of another type all give an empty view.
std::string_view string_member(const Json& m, std::string_view key) {
  if (!m.is_object()) return {};
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool has_non_null(const Json& m, std::string_view key) {
  const auto it = m.find(key);
  return it != m.end() && !it->is_null();
}

// Compares the timestamps as text. A message without one compares as empty and comes first, and
// the stable sort keeps messages with equal timestamps in their present order.
void sort_by_timestamp(Messages& list) {
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return timestamp_of(a) < timestamp_of(b);
  });
}

// The length goes in first, as eight bytes with the lowest first, so that neighbouring parts
// cannot run together: "ab" then "c" hashes differently from "a" then "bc". A part of 300 bytes
// starts with 2c 01 and six zero bytes.
void update_length_prefixed(hash::Sha256& h, std::string_view part) {
  std::array<std::uint8_t, 8> len{};
  std::uint64_t n = part.size();
  for (auto& b : len) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  h.update(hash::ByteSpan(len.data(), len.size()));
  h.update(part);
}

}  // namespace

std::string_view id_of(const Json& message) { return string_member(message, "id"); }

// Anything but a non-negative integer counts as revision 0: a missing member, -1, 2.5 or the
// string "3".
std::uint64_t revision_of(const Json& message) {
  if (!message.is_object()) return 0;
  const auto it = message.find("revision");
  if (it == message.end()) return 0;
  // Parsed non-negative integers are unsigned; values built in memory may be signed.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string_view timestamp_of(const Json& message) {
  return string_member(message, "timestamp");
}

std::string_view revision_id_of(const Json& message) {
  return string_member(message, "revision_id");
}

// Drops top-level members that are null or an empty array, so that leaving a member out and
// sending it empty compare alike. An empty string stays, as do nulls deeper down: {"images": [],
// "plan": null, "content": ""} becomes {"content": ""}. A timestamp that cannot be converted is
// kept as written.
Json normalize_message(const Json& message) {
  if (!message.is_object()) return message;
  Json out = Json::object();
  for (auto it = message.begin(); it != message.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null() || (v.is_array() && v.empty())) continue;
    out.emplace(it.key(), v);
  }
  if (const auto ts = out.find("timestamp"); ts != out.end() && ts->is_string()) {
    if (auto utc = timefmt::to_utc_millis_z(ts->get_ref<const std::string&>())) *ts = std::move(*utc);
  }
  return out;
}

hash::Digest256 message_payload_hash(const Json& message) {
  const Json normal = normalize_message(message);
  static const Json null_value;
  hash::Sha256 h;
  // A key absent after normalizing is hashed as null instead of being skipped, so each value keeps
  // its fixed place in the digest.
  for (std::string_view key : kHashedKeys) {
    const Json* v = &null_value;
    if (normal.is_object()) {
      if (const auto it = normal.find(key); it != normal.end()) v = &*it;
    }
    update_length_prefixed(h, json::dump_compact(*v));
  }
  return h.finish();
}

// Orders two copies by revision, then by revision_id as text, then by digest. Revision 3 beats
// revision 2 whatever the content. The digest settles a tie the same way whichever copy comes
// first, so two stores holding the same pair pick the same winner. Equal can still mean that
// members outside the digest differ.
std::strong_ordering message_version_cmp(const Json& a, const Json& b) {
  if (auto c = revision_of(a) <=> revision_of(b); c != 0) return c;
  if (auto c = revision_id_of(a).compare(revision_id_of(b)); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // Equal values hash alike: skip the two digests for the common case of an unchanged copy.
  if (json::json_equal(a, b)) return std::strong_ordering::equal;
  const auto ha = message_payload_hash(a);
  const auto hb = message_payload_hash(b);
  const int c = std::memcmp(ha.data(), hb.data(), ha.size());
  if (c < 0) return std::strong_ordering::greater;  // the smaller hash wins
  if (c > 0) return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

std::string pending_payload_hash(const chat::ChatThread& thread) {
  return hash::sha256_hex(json::dump_compact(chat::thread_value(thread)));
}

std::string pending_payload_hash(const chat::ChatMessageWire& message) {
  return hash::sha256_hex(json::dump_compact(chat::message_value(message)));
}

// Returns whether the list changed. A copy that is older or equal is dropped and the stored one
// stays; a message without an id cannot be matched and is always appended.
bool merge_message(Messages& list, Json incoming) {
  const std::string_view id = id_of(incoming);
  if (!id.empty()) {
    for (Json& stored : list) {
      if (id_of(stored) != id) continue;
      if (message_version_cmp(incoming, stored) != std::strong_ordering::greater) return false;
      // The id is a view into incoming, so it must not be read once incoming has been moved.
      stored = std::move(incoming);
      sort_by_timestamp(list);
      return true;
    }
  }
  list.push_back(std::move(incoming));
  sort_by_timestamp(list);
  return true;
}

Messages load_raw(const fs::path& path) { return internal::load_json_array(path); }

// Normalizes each message on the way out, so the file holds the normal form whatever form the
// caller used.
void save_raw(const fs::path& path, const Messages& messages) {
  internal::make_dirs(path.parent_path());
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(messages.size());
  for (const Json& m : messages) array.push_back(normalize_message(m));
  internal::check(fsutil::save_with_backup(path, json::dump_pretty(array)));
}

Messages load_thread(std::string_view context_id, std::string_view thread_id) {
  const fs::path folder = context_dir(context_id);
  ChatStoreLock lock;
  migrate_legacy_unlocked(lock, folder, context_id);
  if (load_thread_tombstones(folder).contains(std::string(thread_id))) return {};
  const IdSet tombstoned = load_tombstones(folder, thread_id);
  Messages list = load_raw(thread_path(folder, thread_id));
  if (!tombstoned.empty()) {
    // The file can still hold a message that is already tombstoned, because
    // delete_message_unlocked writes the tombstone first. Messages without an id cannot be
    // tombstoned and pass.
    std::erase_if(list, [&](const Json& m) {
      const std::string_view id = id_of(m);
      return !id.empty() && tombstoned.contains(std::string(id));
    });
  }
  return list;
}

void save_thread(std::string_view context_id, std::string_view thread_id, Messages messages,
                 const std::vector<std::string>& removed_ids) {
  const fs::path folder = context_dir(context_id);
  std::optional<Journalled<PendingChatDeleteTransaction>> journal;
  finish_owed_side_files();
  {
    ChatStoreLock lock;
    migrate_legacy_unlocked(lock, folder, context_id);
    // Holds views into messages, so it has to be used before messages is moved into the save
    // below.
    std::unordered_set<std::string_view> incoming;
    for (const Json& m : messages) {
      if (const auto id = id_of(m); !id.empty()) incoming.insert(id);
    }
    std::vector<PendingChatDelete> deletes;
    for (const std::string& id : removed_ids) {
      // An id that the caller both removes and sends counts as kept, the same choice
      // save_thread_unlocked makes; the journal would otherwise delete a message that was just
      // saved.
      if (id.empty() || incoming.contains(id)) continue;
      deletes.push_back(pending_message_delete(thread_id, id));
    }
    // Puts equal ids side by side, since unique drops only adjacent repeats.
    std::stable_sort(deletes.begin(), deletes.end(),
                     [](const auto& a, const auto& b) { return a.entity_id < b.entity_id; });
    deletes.erase(std::unique(deletes.begin(), deletes.end(),
                              [](const auto& a, const auto& b) { return a.entity_id == b.entity_id; }),
                  deletes.end());
    journal = journal_delete_transaction(context_id, deletes, /*after_save=*/true);
    try {
      (void)save_thread_unlocked(lock, folder, thread_id, std::move(messages), removed_ids);
    } catch (...) {
      // The save did not happen: its deletes must not happen later through the journal.
      if (journal) cancel_pending_journal(journal->path);
      throw;
    }
  }
  if (journal) flush_committed_transaction(*journal);
  touch_workspace_stamp(folder);
}

// The unnamed lock argument makes the caller show that it holds the lock. The result is the
// removed ids that took effect, sorted and without repeats, leaving out those also present in
// messages.
std::vector<std::string> save_thread_unlocked(const ChatStoreLock&, const fs::path& folder,
                                              std::string_view thread_id, Messages messages,
                                              const std::vector<std::string>& removed_ids) {
  if (load_thread_tombstones(folder).contains(std::string(thread_id))) {
    // Writing into a deleted thread is refused, but an empty save is let through as a no-op, which
    // clear_all_threads needs for a transcript whose thread is already tombstoned.
    if (!messages.empty())
      throw AppError::config("chat thread " + std::string(thread_id) + " was deleted");
    return {};
  }
  const fs::path transcript = thread_path(folder, thread_id);

  std::unordered_set<std::string> incoming_ids;
  for (const Json& m : messages) {
    if (const auto id = id_of(m); !id.empty()) incoming_ids.emplace(id);
  }
  std::vector<std::string> applied;
  for (const std::string& id : removed_ids) {
    if (!id.empty() && !incoming_ids.contains(id)) applied.push_back(id);
  }
  // Sorted first so that repeats are neighbours: m2, m1, m2 becomes m1, m2.
  std::sort(applied.begin(), applied.end());
  applied.erase(std::unique(applied.begin(), applied.end()), applied.end());

  IdSet tombstoned = load_tombstones(folder, thread_id);
  bool grew = false;
  // The insert stands left of the || on purpose: the other way round, the first new id would stop
  // the rest from being inserted.
  for (const std::string& id : applied) grew = tombstoned.insert(id).second || grew;

  const auto is_tombstoned = [&](const Json& m) {
    const std::string_view id = id_of(m);
    return !id.empty() && tombstoned.contains(std::string(id));
  };
  // A caller with an old copy of the thread may still send messages deleted since; dropping them
  // here keeps them deleted.
  std::erase_if(messages, is_tombstoned);
  Messages stored = load_raw(transcript);
  std::erase_if(stored, is_tombstoned);

  // The keys are views into stored, so stored must stay untouched until the lookups are done. If
  // an id occurs twice, the first copy is the one compared.
  std::unordered_map<std::string_view, std::size_t> stored_by_id;
  stored_by_id.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (const auto id = id_of(stored[i]); !id.empty()) stored_by_id.try_emplace(id, i);
  }
  for (Json& m : messages) {
    const std::string_view id = id_of(m);
    if (id.empty()) continue;
    const auto found = stored_by_id.find(id);
    if (found == stored_by_id.end()) continue;
    const Json& old = stored[found->second];
    // With stored revision 5 and incoming revision 4, the stored message wins and takes over just
    // the run-time members that the incoming one has set.
    if (message_version_cmp(m, old) == std::strong_ordering::less) {
      // Copied, not moved, because the later pass over stored still reads this entry's id.
      Json kept = old;
      if (m.is_object() && kept.is_object()) {
        for (std::string_view key : kRunTimeKeys) {
          if (has_non_null(m, key)) kept[std::string(key)] = m[std::string(key)];
        }
      }
      m = std::move(kept);
    } else if (m.is_object() && old.is_object()) {
      for (std::string_view key : kAuthorKeys) {
        if (!has_non_null(m, key) && has_non_null(old, key))
          m[std::string(key)] = old[std::string(key)];
      }
    }
  }

  // Built again after the filtering, as incoming_ids may name messages that were dropped as
  // tombstoned.
  std::unordered_set<std::string> present;
  for (const Json& m : messages) {
    if (const auto id = id_of(m); !id.empty()) present.emplace(id);
  }
  const std::unordered_set<std::string> removed(removed_ids.begin(), removed_ids.end());
  // Id-less messages are compared in the normal form the file holds: a caller's copy with a
  // timestamp written otherwise is the same message, not a new one at every save.
  std::vector<Json> idless;
  for (const Json& m : messages) {
    if (id_of(m).empty()) idless.push_back(normalize_message(m));
  }
  Messages appended;
  for (Json& s : stored) {
    const std::string_view id = id_of(s);
    if (!id.empty()) {
      // Already covered by the caller's list, where the version choice above has been applied.
      if (present.contains(std::string(id)) || removed.contains(std::string(id))) continue;
      appended.push_back(std::move(s));
      continue;
    }
    Json normal = normalize_message(s);
    bool duplicate = false;
    for (const Json& other : idless) duplicate = duplicate || json::json_equal(other, normal);
    if (duplicate) continue;
    // Added to the comparison list as well, so that two equal id-less messages in the file shrink
    // to one.
    idless.push_back(std::move(normal));
    appended.push_back(std::move(s));
  }
  messages.reserve(messages.size() + appended.size());
  for (Json& s : appended) messages.push_back(std::move(s));
  sort_by_timestamp(messages);
  // The transcript is the change; the tombstones of what it removed and the row follow it.
  change_intents::Prepared owed =
      record_side_files(folder, thread_id, grew ? applied : std::vector<std::string>{});
  try {
    save_raw(transcript, messages);
  } catch (...) {
    // The transcript was not changed, so the side-file work recorded for it must not be carried
    // out.
    owed.discard();
    throw;
  }
  settle_side_files(owed, [&] {
    // Saves the full set, not just the new ids, because save_tombstones replaces the list file.
    if (grew) save_tombstones(folder, thread_id, tombstoned);
    restamp_thread_from_list(folder, thread_id, messages);
  });
  return applied;
}

// A message that does not convert to chat::Message is left out instead of failing the load.
std::vector<chat::Message> load_general_messages(std::string_view context_id) {
  std::vector<chat::Message> out;
  for (const Json& m : load_thread(context_id, kGeneralThread)) {
    auto read = json::from_value<chat::Message>(m);
    if (read) out.push_back(std::move(*read));
  }
  return out;
}

void save_general_messages(std::string_view context_id,
                           const std::vector<chat::Message>& messages) {
  Messages values;
  values.reserve(messages.size());
  for (const chat::Message& m : messages) values.push_back(json::to_value(m));
  // No ids are named as removed, so messages missing from the list stay in the file. This also
  // keeps those that load_general_messages left out when a caller loads, edits and saves.
  save_thread(context_id, kGeneralThread, std::move(values), {});
}

}  // namespace zorv::chat_sync
