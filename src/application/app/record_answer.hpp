#pragma once
// A record as a command result: its JSON form with the keys in the record's own order.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"

namespace zorv::app {

// The value of compact JSON text written by the record layer, keys in their written order.
nlohmann::ordered_json ordered_from_record_text(std::string_view text);

template <class T>
nlohmann::ordered_json record_answer(const T& value) {
  return ordered_from_record_text(zorv::json::to_compact(value));
}

// A record as a command's whole answer: the record layer's text, sent as it is (for records that
// run to megabytes, such as a board).
template <class T>
Answer record_text_answer(const T& value) {
  return Answer::json_text(zorv::json::to_compact(value));
}

}  // namespace zorv::app
