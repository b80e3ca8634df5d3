#pragma once
// The fixed catalogue of chat models compiled into the program: thirty rows of model id,
// display name and provider, in the order model routing falls back through them.
// Pure functions over constant data; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::chat {

struct ModelRow {
  std::string id;        // "provider/model"
  std::string name;      // display name
  std::string provider;  // the part of the id before the slash
  bool operator==(const ModelRow&) const = default;
};

// A fresh list of all 30 rows in table order; the caller owns it.
std::vector<ModelRow> models();

// The row whose id equals `id` byte for byte (callers strip a ":online" suffix first).
std::optional<ModelRow> find_model(std::string_view id);

}  // namespace zorv::chat
