/*
 * Drops the entries keyed by a layer copy's id from the text and the image replacements through
 * one shared filter, and writes the whole selection, copies included, as its identity text.
 */
#include "carousel_templates/selection_maps.hpp"

#include <algorithm>

namespace zorv::carousel_templates {
namespace {

std::map<std::string, std::string> without_copy_ids(const std::map<std::string, std::string>& m,
                                                    const std::vector<LayerCopy>& copies) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : m) {
    const bool is_copy = std::any_of(copies.begin(), copies.end(),
                                     [&](const LayerCopy& c) { return c.id == key; });
    // The source map is walked in ascending key order, so a kept key belongs last and the end hint
    // spares the tree search.
    if (!is_copy) out.emplace_hint(out.end(), key, value);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> source_text_replacements(const Selection& sel) {
  return without_copy_ids(sel.replacements, sel.layer_copies);
}

std::map<std::string, std::string> source_image_replacements(const Selection& sel) {
  return without_copy_ids(sel.image_replacements, sel.layer_copies);
}

std::string selection_identity(const Selection& sel) { return json::to_compact(sel); }

}  // namespace zorv::carousel_templates
