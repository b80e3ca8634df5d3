#pragma once
// zorv::registry project list text: the answer of the project list command as compact JSON.
//
// Threads: any thread; blocks on reading the registry.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::registry {

// json::to_compact of list_projects(org_id), written card by card straight from the registry
// without holding the card list (one card's memory serves them all). The cards or text kept for
// the same registry parse and data root are used when there; the text is kept from the second
// request of a listing on.
std::string list_projects_text(std::optional<std::string_view> org_id);

}  // namespace zorv::registry
