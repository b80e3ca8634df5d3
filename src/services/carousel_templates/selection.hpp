#pragma once
// zorv::carousel_templates selection records: the `Selection` of a template page and its member
// records, defined with the other shared records in types/carousel_selection.hpp and named here
// as the template area's own.

#include "types/carousel_selection.hpp"

namespace zorv::carousel_templates {

using types::AddedLayer;
using types::BlockEdit;
using types::ImageCrop;
using types::LayerCopy;
using types::LayerEdit;
using types::LayerGroup;
using types::Selection;
using types::TextRun;
using types::TextStyle;

}  // namespace zorv::carousel_templates
