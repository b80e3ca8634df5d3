#include "sync/field_stamps.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "registry/neighbours.hpp"

namespace zorv::sync::field_stamps {

namespace {

using Json = nlohmann::json;

void stamps_check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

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
  const Json doc = Json::parse(bytes.str(), nullptr, false);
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
  Json stamped = payload;
  stamp_outgoing(store, entity_type, entity_id, stamped, timefmt::rfc3339(clock().now_utc()));
  save_unlocked(store);
  registry::local_mutation_revision().fetch_add(1);
  payload = std::move(stamped);
}

}  // namespace zorv::sync::field_stamps
