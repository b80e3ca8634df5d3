#pragma once
// A record as a command result: its JSON form with the keys in the record's own order.

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace zorv::app {

template <class T>
nlohmann::ordered_json record_answer(const T& value) {
  return nlohmann::ordered_json::parse(zorv::json::to_compact(value));
}

}  // namespace zorv::app
