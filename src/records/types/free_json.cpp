/*
 * Wraps an arbitrary JSON value in a shared pointer to const, so that any JSON can be a record
 * field, read and written without a field table.
 */
#include "types/free_json.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace zorv::types {

FreeJson::FreeJson() : v_(std::make_shared<const nlohmann::json>()) {}

FreeJson::FreeJson(nlohmann::json v) : v_(std::make_shared<const nlohmann::json>(std::move(v))) {}

// Two objects sharing one value compare equal by pointer, which spares the walk through the whole
// tree.
bool operator==(const FreeJson& a, const FreeJson& b) {
  return a.v_ == b.v_ || zorv::json::json_equal(*a.v_, *b.v_);
}

}  // namespace zorv::types

namespace zorv::json {

void Describe<types::FreeJson>::read_json(Reader& r, types::FreeJson& out) {
  nlohmann::json v;
  r.read_any(v);
  out = types::FreeJson(std::move(v));
}

void Describe<types::FreeJson>::write_json(Writer& w, const types::FreeJson& v) {
  w.write_any(v.value());
}

}  // namespace zorv::json
