#include "app/record_answer.hpp"

#include <nlohmann/json.hpp>

namespace zorv::app {

nlohmann::ordered_json ordered_from_record_text(std::string_view text) {
  return nlohmann::ordered_json::parse(text);
}

}  // namespace zorv::app
