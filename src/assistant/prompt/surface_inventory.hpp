#pragma once
// zorv::prompt surface inventory: the live, short inventory of a project's surfaces (board,
// looks, shot lists, assets, explore catalog, inspiration vault, planner) that a turn inside a
// project appends to its system prompt, one line per surface with its count and at most three
// sample entries.
//
// Only reads; never fails: a surface that cannot be read counts as empty. Stored values (ids,
// names, titles, tags, ...) enter the prompt with control characters and line breaks replaced
// by spaces and cut to 120 characters plus "…", so that no stored text can add lines or
// headings of its own to the prompt or inflate it. Any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zorv::prompt {

inline constexpr std::size_t kInventorySamples = 3;
inline constexpr std::size_t kInventoryValueChars = 120;

// The entries joined with ", "; from a count of 4 on, the first three and ", +<count - 3> more".
std::string fold_surface_entries(std::span<const std::string> entries, std::size_t count);

// The shortest fixed-notation digits that read back as the same float: 120, 12.5, -12, 0.5.
std::string inventory_coordinate(float value);

// A stored value as the inventory inserts it (see the top of this file).
std::string inventory_value(std::string_view value);

// The block for a project scope id (two line breaks, heading, sentence and seven lines);
// "" for "home" and for client and talent scopes.
std::string surface_inventory_block(std::string_view scope_id);

}  // namespace zorv::prompt
