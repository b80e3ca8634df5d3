/*
 * Tracks when each field of a synced entity last changed, so that two sides can merge field by
 * field instead of whole record by whole record. Outgoing payloads are compared with the stored
 * stamps and get a "_stamps" member; incoming ones are merged by it, the later time winning. The
 * stamps live in one JSON file, read and rewritten whole. Functions ending in _unlocked take no
 * lock themselves; the others that use the file take the journals' store lock and run the
 * journal's recovery before loading. Chat metadata and its stamps are committed together through a
 * journal file.
 */
#include "sync/field_stamps.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "store/fsutil.hpp"

namespace zorv::sync::field_stamps {

namespace {

using Json = nlohmann::json;

// Turns a failed status into a thrown AppError, the way failures are reported throughout these
// functions.
void stamps_check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// Strict on purpose of the format: one stamp with a missing or mistyped member makes the whole
// store fail to load. Additional members are ignored.
FieldStamp read_stamp(const Json& v) {
  if (!v.is_object()) throw AppError::json("invalid field stamp: expected an object");
  auto at = v.find("at");
  auto text = v.find("v");
  auto local = v.find("local");
  if (at == v.end()) throw AppError::json("missing field `at`");
  if (text == v.end()) throw AppError::json("missing field `v`");
  if (local == v.end()) throw AppError::json("missing field `local`");
  if (!at->is_string() || !text->is_string() || !local->is_boolean()) {
    throw AppError::json("invalid field stamp: wrong member type");
  }
  return FieldStamp{at->get<std::string>(), text->get<std::string>(), local->get<bool>()};
}

std::string stamp_value_text(const Json& v) { return json::dump_compact(v); }

}  // namespace

std::filesystem::path store_path() { return fsutil::data_root() / "activity" / "field-stamps.json"; }

// A missing file is an empty store only if no backups exist. With backups it is an error, since
// the next save would otherwise replace lost stamps with a nearly empty store. A document without
// "entities" also loads as empty.
StampStore load_unlocked() {
  const std::filesystem::path path = store_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) throw AppError::from_error_code(ec);
    if (!fsutil::newest_backups(path).empty()) {
      throw AppError::io(IoKind::InvalidData,
                         path.string() + " is missing while older safety evidence exists");
    }
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AppError::io(IoKind::Other, "cannot open " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw AppError::io(IoKind::Other, "cannot read " + path.string());
  const Json doc = zorv::json::parse_outside_or_discarded(bytes.str());
  if (doc.is_discarded()) throw AppError::json(path.string() + ": invalid JSON");
  if (!doc.is_object()) throw AppError::json("invalid field-stamp store: expected an object");
  StampStore store;
  auto entities = doc.find("entities");
  if (entities == doc.end()) return store;
  if (!entities->is_object()) throw AppError::json("invalid field-stamp store: entities");
  for (const auto& [key, fields] : entities->items()) {
    if (!fields.is_object()) throw AppError::json("invalid field-stamp store: field map");
    FieldMap& map = store.entities[key];
    for (const auto& [name, stamp] : fields.items()) map[name] = read_stamp(stamp);
  }
  return store;
}

void save_unlocked(const StampStore& store) {
  Json entities = Json::object();
  for (const auto& [key, fields] : store.entities) {
    Json map = Json::object();
    for (const auto& [name, s] : fields) map[name] = {{"at", s.at}, {"v", s.v}, {"local", s.local}};
    entities[key] = std::move(map);
  }
  const Json doc = {{"entities", std::move(entities)}};
  stamps_check(fsutil::write_atomic(store_path(), json::dump_compact(doc)));
}

// A field whose value equals the stored one keeps its old time; a new or changed one gets `now`.
// With title "A" stored at T1, a payload of title "A" and pinned true sent at T2 gets title T1 and
// pinned T2. A payload that is not an object is left alone.
void stamp_outgoing(StampStore& store, std::string_view entity_type, std::string_view entity_id,
                    Json& payload, std::string_view now) {
  if (!payload.is_object()) return;
  std::string key(entity_type);
  key += ':';
  key += entity_id;
  FieldMap& fields = store.entities[key];
  Json stamps = Json::object();
  std::vector<std::pair<std::string, FieldStamp>> updates;
  for (const auto& [name, value] : payload.items()) {  // ascending key order
    if (name == "_stamps") continue;
    std::string text = stamp_value_text(value);
    auto found = fields.find(name);
    if (found != fields.end() && found->second.v == text) {
      stamps[name] = found->second.at;
      continue;
    }
    // The last member, local, is true only when an earlier stamp existed and its value differed; a
    // field seen for the first time gets false.
    updates.emplace_back(name, FieldStamp{std::string(now), std::move(text), found != fields.end()});
    stamps[name] = std::string(now);
  }
  for (auto& [name, stamp] : updates) fields[name] = std::move(stamp);
  payload["_stamps"] = std::move(stamps);
}

void try_stamp_outgoing_global(std::string_view entity_type, std::string_view entity_id,
                               Json& payload) {
  const std::shared_ptr<registry::StampJournals> journals = registry::neighbours().stamps;
  auto lock = journals->lock_store();
  journals->recover_registry_commit_unlocked();
  StampStore store = load_unlocked();
  // Stamped on a copy, so that a failure to save throws with the caller's payload unchanged and no
  // stamps sent that the store does not hold.
  Json stamped = payload;
  stamp_outgoing(store, entity_type, entity_id, stamped, timefmt::rfc3339(clock().now_utc()));
  save_unlocked(store);
  registry::local_mutation_revision().fetch_add(1);
  payload = std::move(stamped);
}

}  // namespace zorv::sync::field_stamps

namespace zorv::sync::field_stamps {

namespace {

using StampJson = nlohmann::json;

// Earlier (<0), equal (0) or later (>0): instants when both texts parse, else the bytes.
int compare_stamp_times(std::string_view a, std::string_view b) {
  // Parsing makes different offsets comparable: 10:00Z and 11:00+01:00 on the same day are equal,
  // though their bytes differ.
  const auto ta = timefmt::parse_rfc3339(a);
  const auto tb = timefmt::parse_rfc3339(b);
  if (ta && tb) return *ta < *tb ? -1 : (*tb < *ta ? 1 : 0);
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string entity_key_of(std::string_view entity_type, std::string_view entity_id) {
  std::string key(entity_type);
  key += ':';
  key += entity_id;
  return key;
}

// An absent entity becomes null and one without fields becomes {}, so the comparisons in
// commit_metadata_and_stamps can tell them apart.
StampJson field_map_value(const FieldMap* fields) {
  if (!fields) return StampJson(nullptr);
  StampJson map = StampJson::object();
  for (const auto& [name, s] : *fields) map[name] = {{"at", s.at}, {"v", s.v}, {"local", s.local}};
  return map;
}

StampJson store_value(const StampStore& store) {
  StampJson entities = StampJson::object();
  for (const auto& [key, fields] : store.entities) entities[key] = field_map_value(&fields);
  return StampJson{{"entities", std::move(entities)}};
}

const FieldMap* find_fields(const StampStore& store, const std::string& key) {
  auto it = store.entities.find(key);
  return it == store.entities.end() ? nullptr : &it->second;
}

}  // namespace

// The lock ends with this call, so the result is a snapshot that may go stale.
// commit_metadata_and_stamps checks for that when the snapshot is passed to it as `base`.
StampStore try_load_global() {
  const std::shared_ptr<registry::StampJournals> journals = registry::neighbours().stamps;
  auto lock = journals->lock_store();
  journals->recover_registry_commit_unlocked();
  return load_unlocked();
}

// Changes `store` in memory only; saving is up to the caller. An incoming value that is not an
// object replaces the local one whole and leaves the stamps untouched.
StampMerge merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const StampJson* local,
                          const StampJson& incoming, std::string_view now) {
  StampMerge out;
  if (!incoming.is_object()) {
    out.merged = incoming;
    out.changed = true;
    return out;
  }
  std::map<std::string, std::string, std::less<>> incoming_stamps;
  if (auto stamps = incoming.find("_stamps"); stamps != incoming.end() && stamps->is_object()) {
    for (const auto& [name, at] : stamps->items()) {
      if (at.is_string()) incoming_stamps[name] = at.get<std::string>();
    }
  }
  FieldMap& fields = store.entities[entity_key_of(entity_type, entity_id)];
  auto stamp_for = [&](const std::string& name) -> const std::string* {
    auto it = incoming_stamps.find(name);
    return it == incoming_stamps.end() ? nullptr : &it->second;
  };

  // With no local object there is nothing to compare, so each incoming field is taken, with its
  // own time or else `now`, even where an older stamp is still stored.
  if (!local || !local->is_object()) {
    out.merged = StampJson::object();
    for (const auto& [name, value] : incoming.items()) {  // ascending byte order
      if (name == "_stamps") continue;
      const std::string* t = stamp_for(name);
      fields[name] = FieldStamp{t ? *t : std::string(now), json::dump_compact(value), false};
      out.merged[name] = value;
    }
    out.changed = true;
    return out;
  }

  // Starting from the local object keeps fields that the incoming one lacks: absence is not a
  // deletion.
  out.merged = *local;
  for (const auto& [name, value] : incoming.items()) {
    if (name == "_stamps") continue;
    const auto held = out.merged.find(name);
    const bool has_local = held != out.merged.end();
    auto stored = fields.find(name);
    const std::string* t = stamp_for(name);
    // Times decide only when both sides have one; otherwise the incoming value is taken.
    if (t && stored != fields.end()) {
      const int order = compare_stamp_times(*t, stored->second.at);
      if (order < 0) continue;
      // On equal times the greater compact JSON text wins, so both sides settle on the same value:
      // between "A" and "B" each ends with "B", whichever it held. A field missing locally
      // compares as empty text and so loses.
      if (order == 0 &&
          json::dump_compact(value) < (has_local ? json::dump_compact(*held) : std::string())) {
        continue;
      }
    }
    if (!has_local || !json::json_equal(*held, value)) {
      out.changed = true;
      // Must run before the stamp is overwritten below, which clears local. It reports fields
      // where a locally made change gave way to a different incoming value.
      if (stored != fields.end() && stored->second.local &&
          std::find(out.superseded.begin(), out.superseded.end(), name) == out.superseded.end()) {
        out.superseded.push_back(name);
      }
    }
    fields[name] = FieldStamp{t ? *t : std::string(now), json::dump_compact(value), false};
    out.merged[name] = value;
  }
  return out;
}

std::filesystem::path registry_commit_path() {
  return fsutil::data_root() / "activity" / "registry-stamp-commit.json";
}

// Accepts a relative path of at least three safe segments ending in .threads.json, and throws for
// others: a/.threads.json has two parts and is refused.
std::filesystem::path chat_metadata_path(const std::filesystem::path& relative) {
  bool plain = relative.is_relative() && relative.filename() == ".threads.json";
  std::size_t parts = 0;
  for (const std::filesystem::path& part : relative) {
    ++parts;
    plain = plain && fsutil::safe_segment(part.native()).has_value();
  }
  if (!plain || parts < 3) {
    throw AppError::config("invalid chat metadata target in field-stamp commit");
  }
  return fsutil::data_root() / relative;
}

// `base` is the store as the caller first read it and `next` the same store after merging. Only
// their differences are applied to the current store, then written to the journal with the
// target's new bytes.
void commit_metadata_and_stamps(const std::filesystem::path& target, std::string_view bytes,
                                const StampStore& base, const StampStore& next) {
  const std::filesystem::path root = fsutil::data_root();
  if (!fsutil::is_within(target, root) || fsutil::same_path(target, root)) {
    throw AppError::config("chat metadata target is outside the account root");
  }
  const std::filesystem::path relative = target.lexically_relative(root);
  (void)chat_metadata_path(relative);

  const std::shared_ptr<registry::StampJournals> journals = registry::neighbours().stamps;
  auto lock = journals->lock_store();
  journals->recover_registry_commit_unlocked();
  StampStore store = load_unlocked();
  std::set<std::string> keys;
  for (const auto& [key, fields] : base.entities) keys.insert(key);
  for (const auto& [key, fields] : next.entities) keys.insert(key);
  for (const std::string& key : keys) {
    const FieldMap* before = find_fields(base, key);
    const FieldMap* after = find_fields(next, key);
    const StampJson before_value = field_map_value(before);
    // Skipping entities the caller did not change keeps what others wrote to them since `base` was
    // read.
    if (json::json_equal(before_value, field_map_value(after))) continue;
    // An entity the caller did change must still be as in `base`. If base has T1, next T2 and the
    // store now T3, this throws before anything is written, rather than losing T3.
    if (!json::json_equal(field_map_value(find_fields(store, key)), before_value)) {
      throw AppError::config("sync field stamps changed during apply for " + key +
                             "; retry the pull");
    }
    if (after) {
      store.entities[key] = *after;
    } else {
      store.entities.erase(key);
    }
  }

  const std::filesystem::path journal = registry_commit_path();
  std::error_code ec;
  std::filesystem::create_directories(journal.parent_path(), ec);
  if (ec) throw AppError::from_error_code(ec);
  stamps_check(fsutil::sync_parent_directory(journal.parent_path()));
  // An array of numbers can carry bytes that are not valid UTF-8, which a JSON string cannot. The
  // unsigned cast keeps byte 0xC3 as 195 where a signed char would give -61.
  StampJson data = StampJson::array();
  for (const char c : bytes) data.push_back(static_cast<unsigned char>(c));
  // Member order is fixed: "target" (its "kind" first), then "stamps".
  const std::string text = "{\"target\":{\"kind\":\"ChatMetadata\",\"path\":" +
                           json::dump_compact(StampJson(relative.generic_string())) +
                           ",\"data\":" + json::dump_compact(data) +
                           "},\"stamps\":" + json::dump_compact(store_value(store)) + "}";
  // The journal holds both the file's bytes and the full store, so neither half depends on this
  // process surviving past this write. The recovery call that follows runs under the same lock,
  // before another holder can read the old stamps.
  stamps_check(fsutil::write_atomic(journal, text));
  journals->recover_registry_commit_unlocked();
}

}  // namespace zorv::sync::field_stamps
