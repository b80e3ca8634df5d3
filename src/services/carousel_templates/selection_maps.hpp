#pragma once
// zorv::carousel_templates selection_maps: what a render takes from a Selection before it edits
// the page: the replacements meant for the page's own slots, and the selection's identity text.

#include <map>
#include <string>

#include "carousel_templates/selection.hpp"

namespace zorv::carousel_templates {

// The selection's text replacements without those keyed by the id of one of its layer copies
// (ids compared byte for byte); a new map in ascending key order.
std::map<std::string, std::string> source_text_replacements(const Selection& sel);

// The same for its image replacements.
std::map<std::string, std::string> source_image_replacements(const Selection& sel);

// The compact text of the selection: equal contents give equal text whatever order the input
// had, so it serves as a key. A render cache takes it with `slice_index` set to 0.
std::string selection_identity(const Selection& sel);

}  // namespace zorv::carousel_templates
