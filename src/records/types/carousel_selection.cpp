/*
 * Maps the carousel selection records to and from JSON. One table per record pairs each key with a
 * struct member and says what a missing key reads as and when a key is left out on writing; the
 * Describe functions only pass their table to read_table or write_table. A Selection nests the
 * other editing records, so reading one uses their tables as well. Entries follow the member order
 * of the struct, and reordering them changes both the text output and the meaning of the
 * positional array form.
 */
#include "types/carousel_selection.hpp"

namespace zorv::types {
namespace {

using json::Default;
using json::field;
using json::field_table;
using json::OmitWhen;
using json::OmitWhenAbsent;

// Lists of runs are left out of the text and value forms when they hold no run.
constexpr auto kNoRuns = OmitWhen([](const std::vector<TextRun>& v) { return v.empty(); });

// `start` and `end` have no Default, so a run has to give both, while the style keys may be
// missing. {"start":0,"end":5} reads with six absent styles and is written with the same two keys.
struct TextRunTable {
  static constexpr std::string_view name = "TextRun";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = field_table(
      field("start", &TextRun::start), field("end", &TextRun::end),
      field("color", &TextRun::color, Default(), OmitWhenAbsent()),
      field("font_family", &TextRun::font_family, Default(), OmitWhenAbsent()),
      field("font_weight", &TextRun::font_weight, Default(), OmitWhenAbsent()),
      field("font_style", &TextRun::font_style, Default(), OmitWhenAbsent()),
      field("font_size", &TextRun::font_size, Default(), OmitWhenAbsent()),
      field("letter_spacing", &TextRun::letter_spacing, Default(), OmitWhenAbsent()));
};

// Only `text` is required, so an edit that changes nothing but the style must still carry the
// text. An absent style loses its key on writing, which keeps it apart from a present zero such as
// "curve": 0.
struct BlockEditTable {
  static constexpr std::string_view name = "BlockEdit";
  static constexpr bool deny_unknown_keys = true;
  // `text_runs` is a plain vector and can't be absent, hence the test for emptiness: a missing key
  // and [] read as the same record, and both are written without the key.
  static constexpr auto fields = field_table(
      field("text", &BlockEdit::text),
      field("text_runs", &BlockEdit::text_runs, Default(), kNoRuns),
      field("color", &BlockEdit::color, Default(), OmitWhenAbsent()),
      field("font_family", &BlockEdit::font_family, Default(), OmitWhenAbsent()),
      field("font_weight", &BlockEdit::font_weight, Default(), OmitWhenAbsent()),
      field("font_style", &BlockEdit::font_style, Default(), OmitWhenAbsent()),
      field("font_size", &BlockEdit::font_size, Default(), OmitWhenAbsent()),
      field("letter_spacing", &BlockEdit::letter_spacing, Default(), OmitWhenAbsent()),
      field("line_height", &BlockEdit::line_height, Default(), OmitWhenAbsent()),
      field("alignment", &BlockEdit::alignment, Default(), OmitWhenAbsent()),
      field("curve", &BlockEdit::curve, Default(), OmitWhenAbsent()));
};

// All eight keys may be missing, so {} reads as the identity edit. None has an omit rule, so
// writing gives all eight, with `z_index` null when absent.
struct LayerEditTable {
  static constexpr std::string_view name = "LayerEdit";
  static constexpr bool deny_unknown_keys = true;
  // The 1.0F defaults repeat the member initialisers of LayerEdit and have to change with them.
  // They make {"dx":10} a pure move at scale 1 and full opacity; zeros in their place would shrink
  // the layer to nothing and hide it.
  static constexpr auto fields = field_table(
      field("dx", &LayerEdit::dx, Default()), field("dy", &LayerEdit::dy, Default()),
      field("scale_x", &LayerEdit::scale_x, Default(1.0F)),
      field("scale_y", &LayerEdit::scale_y, Default(1.0F)),
      field("rotation", &LayerEdit::rotation, Default()),
      field("opacity", &LayerEdit::opacity, Default(1.0F)),
      field("hidden", &LayerEdit::hidden, Default()),
      field("z_index", &LayerEdit::z_index, Default()));
};

// `text` and `asset_filename` through `alignment` are written as null when absent, the three
// metrics after them are left out.
struct AddedLayerTable {
  static constexpr std::string_view name = "AddedLayer";
  static constexpr bool deny_unknown_keys = true;
  // `bounds` takes exactly four numbers, so [10,20,300] fails with length 3. `font_size` comes
  // before `font_weight` here, the reverse of TextRun and BlockEdit, so entries copied over from
  // those tables would change the array form.
  static constexpr auto fields = field_table(
      field("id", &AddedLayer::id), field("kind", &AddedLayer::kind),
      field("bounds", &AddedLayer::bounds), field("text", &AddedLayer::text, Default()),
      field("text_runs", &AddedLayer::text_runs, Default(), kNoRuns),
      field("asset_filename", &AddedLayer::asset_filename, Default()),
      field("font_family", &AddedLayer::font_family, Default()),
      field("font_size", &AddedLayer::font_size, Default()),
      field("font_weight", &AddedLayer::font_weight, Default()),
      field("font_style", &AddedLayer::font_style, Default()),
      field("color", &AddedLayer::color, Default()),
      field("alignment", &AddedLayer::alignment, Default()),
      field("letter_spacing", &AddedLayer::letter_spacing, Default(), OmitWhenAbsent()),
      field("line_height", &AddedLayer::line_height, Default(), OmitWhenAbsent()),
      field("curve", &AddedLayer::curve, Default(), OmitWhenAbsent()));
};

struct LayerCopyTable {
  static constexpr std::string_view name = "LayerCopy";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = field_table(field("id", &LayerCopy::id),
                                             field("source_layer_id", &LayerCopy::source_layer_id));
};

// An empty group still has to spell out "layer_ids": [], since none of the keys has a Default.
struct LayerGroupTable {
  static constexpr std::string_view name = "LayerGroup";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields =
      field_table(field("id", &LayerGroup::id), field("name", &LayerGroup::name),
                  field("layer_ids", &LayerGroup::layer_ids));
};

// The zero initialisers in ImageCrop don't act as defaults here: a crop without "width" is refused
// instead of being read as an empty rectangle. The whole bitmap is 0, 0, 1, 1.
struct ImageCropTable {
  static constexpr std::string_view name = "ImageCrop";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields =
      field_table(field("x", &ImageCrop::x), field("y", &ImageCrop::y),
                  field("width", &ImageCrop::width), field("height", &ImageCrop::height));
};

// Only the two ids are required: {"pack_id":"a","page_id":"b"} reads as slice 0 with no edits. No
// entry has an omit rule, so that record is written back with all eleven keys, its maps and lists
// empty.
struct SelectionTable {
  static constexpr std::string_view name = "Selection";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = field_table(
      field("pack_id", &Selection::pack_id), field("page_id", &Selection::page_id),
      field("replacements", &Selection::replacements, Default()),
      field("slice_index", &Selection::slice_index, Default()),
      field("image_replacements", &Selection::image_replacements, Default()),
      field("layer_edits", &Selection::layer_edits, Default()),
      field("block_edits", &Selection::block_edits, Default()),
      field("added_layers", &Selection::added_layers, Default()),
      field("groups", &Selection::groups, Default()),
      field("layer_copies", &Selection::layer_copies, Default()),
      field("image_crops", &Selection::image_crops, Default()));
};

// Has neither Default nor deny_unknown_keys, which matter only when reading, and this record is
// only written. A style with nothing set still gives {"mixed":false}.
struct TextStyleTable {
  static constexpr std::string_view name = "TextStyle";
  static constexpr auto fields = field_table(
      field("color", &TextStyle::color, OmitWhenAbsent()),
      field("font_family", &TextStyle::font_family, OmitWhenAbsent()),
      field("font_weight", &TextStyle::font_weight, OmitWhenAbsent()),
      field("font_style", &TextStyle::font_style, OmitWhenAbsent()),
      field("curve", &TextStyle::curve, OmitWhenAbsent()),
      field("font_size", &TextStyle::font_size, OmitWhenAbsent()),
      field("letter_spacing", &TextStyle::letter_spacing, OmitWhenAbsent()),
      field("line_height", &TextStyle::line_height, OmitWhenAbsent()),
      field("alignment", &TextStyle::alignment, OmitWhenAbsent()),
      field("mixed", &TextStyle::mixed));
};

}  // namespace
}  // namespace zorv::types

namespace zorv::json {

using namespace zorv::types;  // NOLINT(google-build-using-namespace): the tables above

// The tables have internal linkage, so these bodies must stay in this file; the header can only
// declare them.
void Describe<TextRun>::read_json(Reader& r, TextRun& out) { read_table<TextRunTable>(r, out); }
void Describe<TextRun>::write_json(Writer& w, const TextRun& v) {
  write_table<TextRunTable>(w, v);
}
void Describe<BlockEdit>::read_json(Reader& r, BlockEdit& out) {
  read_table<BlockEditTable>(r, out);
}
void Describe<BlockEdit>::write_json(Writer& w, const BlockEdit& v) {
  write_table<BlockEditTable>(w, v);
}
void Describe<LayerEdit>::read_json(Reader& r, LayerEdit& out) {
  read_table<LayerEditTable>(r, out);
}
void Describe<LayerEdit>::write_json(Writer& w, const LayerEdit& v) {
  write_table<LayerEditTable>(w, v);
}
void Describe<AddedLayer>::read_json(Reader& r, AddedLayer& out) {
  read_table<AddedLayerTable>(r, out);
}
void Describe<AddedLayer>::write_json(Writer& w, const AddedLayer& v) {
  write_table<AddedLayerTable>(w, v);
}
void Describe<LayerCopy>::read_json(Reader& r, LayerCopy& out) {
  read_table<LayerCopyTable>(r, out);
}
void Describe<LayerCopy>::write_json(Writer& w, const LayerCopy& v) {
  write_table<LayerCopyTable>(w, v);
}
void Describe<LayerGroup>::read_json(Reader& r, LayerGroup& out) {
  read_table<LayerGroupTable>(r, out);
}
void Describe<LayerGroup>::write_json(Writer& w, const LayerGroup& v) {
  write_table<LayerGroupTable>(w, v);
}
void Describe<ImageCrop>::read_json(Reader& r, ImageCrop& out) {
  read_table<ImageCropTable>(r, out);
}
void Describe<ImageCrop>::write_json(Writer& w, const ImageCrop& v) {
  write_table<ImageCropTable>(w, v);
}
void Describe<Selection>::read_json(Reader& r, Selection& out) {
  read_table<SelectionTable>(r, out);
}
void Describe<Selection>::write_json(Writer& w, const Selection& v) {
  write_table<SelectionTable>(w, v);
}
void Describe<TextStyle>::write_json(Writer& w, const TextStyle& v) {
  write_table<TextStyleTable>(w, v);
}

}  // namespace zorv::json
