#pragma once
// zorv::types::FreeJson: a free JSON value held inside a record (any JSON, kept as read), so that
// record headers need not pull in the full JSON library.
//
// The value is immutable and shared between copies: copying a record that holds one is cheap and
// never lets one copy change another. Equality follows json::json_equal (same kinds and content,
// 1 and 1.0 differ, object key order ignored). Reading keeps any JSON value, null included, so a
// field that treats null as absent wraps it in std::optional. Safe to read from several threads.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::types {

class FreeJson {
 public:
  FreeJson();  // null
  explicit FreeJson(nlohmann::json v);
  const nlohmann::json& value() const { return *v_; }
  friend bool operator==(const FreeJson& a, const FreeJson& b);

 private:
  std::shared_ptr<const nlohmann::json> v_;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::FreeJson> {
  static void read_json(Reader& r, zorv::types::FreeJson& out);
  static void write_json(Writer& w, const zorv::types::FreeJson& v);
};
