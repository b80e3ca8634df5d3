#include "carousel_templates/rich_rewrite.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/internal/block_json.hpp"
#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {
namespace rich_detail {

std::unexpected<AppError> refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

std::string utf8_of(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) text::append_utf8(out, c);
  return out;
}

// The first piece of an SVG number list split at Unicode white space and commas, empty pieces
// left out; empty when there is none.
std::string_view first_piece(std::string_view value) {
  std::size_t begin = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(value, pos);
    if (c == U',' || text::is_white_space(c)) {
      if (at > begin) return value.substr(begin, at - begin);
      begin = pos;
    }
  }
  return value.substr(begin);
}

// The first number of an `x` or `y` list as a 32-bit float; 0 when absent or unreadable.
float first_coordinate(const xml::Document& doc, xml::NodeId element, std::string_view name) {
  const xml::Attribute* a = doc.attribute(element, name);
  if (a == nullptr) return 0;
  const std::string_view p = first_piece(a->value);
  if (p.empty()) return 0;
  float v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() ? v : 0;
}

// True when `text`, escaped as character data, reads back as itself: valid UTF-8 of XML
// characters only, and none that reading changes (a carriage return becomes a line feed).
bool reads_back(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x80) {
      ++pos;
      continue;
    }
    if (b == '\t' || b == '\n') {
      ++pos;
      continue;
    }
    if (b < 0x80) return false;
    bool valid = false;
    const char32_t c = text::next_code_point(text, pos, &valid);
    if (!valid || c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

// The first pass of the page with a given id, in slot and pass order; the index is built on
// first use.
class PassIndex {
 public:
  explicit PassIndex(const Page& page) : page_(page) {}
  const Pass* find(std::string_view id) {
    if (!built_) {
      built_ = true;
      for (const Slot& slot : page_.text_slots) {
        for (const Pass& pass : slot.passes) by_id_.try_emplace(pass.id, &pass);
      }
    }
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  const Page& page_;
  bool built_ = false;
  std::unordered_map<std::string_view, const Pass*> by_id_;
};

// Elements of `doc` named `tspan`, in document order, none inside another one listed: a span
// nested in a listed span is written with it.
template <class Pick> std::vector<xml::NodeId> outer_spans(const xml::Document& doc, Pick pick) {
  std::vector<xml::NodeId> out;
  std::size_t inside_until = 0;
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    if (n.kind != xml::NodeKind::Element || n.local != "tspan" || id == doc.root()) continue;
    if (!out.empty() && n.range.begin < inside_until) continue;
    if (!pick(id)) continue;
    out.push_back(id);
    inside_until = n.range.end;
  }
  return out;
}

// The part of `runs` that holds every run covering a character in [begin, end): from the first
// such run to the last, in their order. range_markup styles each character by the first run
// covering it, which this part gives as the whole list does, without scanning runs far from the
// line for every character.
std::span<const TextRun> runs_touching(std::span<const TextRun> runs, std::uint64_t begin, std::uint64_t end) {
  std::size_t first = runs.size(), last = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const TextRun& r = runs[i];
    if (r.start < end && begin < r.end && r.start < r.end) {
      if (first == runs.size()) first = i;
      last = i + 1;
    }
  }
  return first == runs.size() ? std::span<const TextRun>() : runs.subspan(first, last - first);
}

}  // namespace rich_detail

// A span's line and pass: the first line of the block, in order, one of whose slots has a pass
// with the span's id; the pass as the edit styles it and the size ratio.
struct StyledRunStage::Drawn {
  std::uint64_t offset = 0;
  float scale = 1;
  std::expected<Pass, AppError> styled;
};


namespace {

using rich_detail::refusal;

// The piece of the edit's text for every pass of the block's lines' slots (keys: pass ids of the
// page), each pass's styling and glyphs checked when the edit has no runs.
std::expected<std::unordered_map<std::string_view, std::string>, AppError> line_pieces(
    const nlohmann::json& lines, const BlockEdit& edit, const Page& page, std::span<const Font> fonts,
    const RenderFonts& db) {
  using rich_detail::utf8_of;
  // A piece of well-formed text is its bytes; one of ill-formed text, its characters written
  // anew (an ill-formed sequence as U+FFFD).
  const block_json::CharPlaces places = block_json::char_places(edit.text);
  const std::u32string chars = places.well_formed ? std::u32string() : block_json::chars_of(edit.text);
  const std::uint64_t n = places.count();

  std::uint64_t last_end = 0;
  for (const nlohmann::json& line : lines) {
    if (auto r = block_json::line_range(line); r.end) last_end = std::max(last_end, *r.end);
  }

  const block_json::SlotIndex slot_index(page.text_slots);
  std::unordered_map<std::string_view, std::string> pass_texts;
  for (const nlohmann::json& line : lines) {
    const block_json::LineRange r = block_json::line_range(line);
    if (!r.start || !r.end) return refusal("Missing source character range.");
    const std::uint64_t lower = std::min(*r.start, n);
    const std::uint64_t upper = (*r.end == last_end || *r.end > n) ? n : *r.end;
    std::string piece;
    if (upper > lower) {
      piece = places.well_formed ? edit.text.substr(places.starts[lower], places.starts[upper] - places.starts[lower])
                          : utf8_of(std::u32string_view(chars).substr(lower, upper - lower));
    }

    const nlohmann::json* ids = block_json::member(line, "slot_ids");
    if (ids == nullptr || !ids->is_array()) return refusal("Missing rich source slot mapping.");
    if (ids->empty()) continue;
    std::vector<const Slot*> slots;
    for (const nlohmann::json& id : *ids) {
      const Slot* slot = id.is_string() ? slot_index.find(id.get_ref<const std::string&>())
                                        : nullptr;
      if (slot == nullptr) return refusal("Unknown rich source slot.");
      slots.push_back(slot);
    }
    std::string checked;
    if (edit.text_runs.empty()) {
      checked = piece;
      std::erase(checked, '\n');
    }
    for (const Slot* slot : slots) {
      for (const Pass& pass : slot->passes) {
        if (edit.text_runs.empty()) {
          auto styled = override_pass(pass, edit, fonts);
          if (!styled) return std::unexpected(std::move(styled.error()));
          if (auto ok = check_glyphs(db, *styled, checked); !ok) return std::unexpected(std::move(ok.error()));
        }
        pass_texts[pass.id] = piece;
      }
    }
  }
  return pass_texts;
}

// The rewrite of the units that draw one block, and what its steps share: the pieces, the later
// stages and the buffers reused from span to span.
struct UnitRewrite {
  UnitRewrite(const BlockEdit& block_edit, std::string_view edit_mode, std::string_view block_id,
              const Page& page, LaterStages* later_stages,
              const std::unordered_map<std::string_view, std::string>& pieces)
      : edit(block_edit),
        later(later_stages),
        pass_texts(pieces),
        rich(edit_mode == "rich"),
        // The later stages run here only on markup that reads back as written: the edit's
        // characters all XML characters that reading keeps (no carriage return, no other control
        // but tab and line feed), and in rich mode no x or y with a prefix (the rewrite writes it
        // without one).
        clean(later != nullptr && rich_detail::reads_back(edit.text)),
        block_key(block_id),
        page_passes(page) {}

  std::expected<void, AppError> rewrite(PaintUnit& unit, std::size_t index);
  bool fuses(const xml::Document& doc, const std::vector<xml::NodeId>& spans) const;
  std::expected<void, AppError> rewrite_span(const xml::Document& doc, const std::string& doc_text, xml::NodeId id,
                                             bool fused, std::optional<AppError>& run_error);
  void position_attributes(const xml::Node& el, bool restyled);
  const StyledRunStage::Drawn* drawn_of(std::string_view pass_id, bool fused, std::optional<AppError>& run_error);
  template <class Markup>
  std::expected<std::string, AppError> line_broken_content(const xml::Document& doc, xml::NodeId id,
                                                           std::string_view pass_id, const std::string& t,
                                                           bool restyling, bool fused, Markup& text_markup);
  void restyle_other_openings(const xml::Document& doc, const std::string& doc_text,
                              const std::vector<xml::NodeId>& spans);

  const BlockEdit& edit;
  LaterStages* const later;
  const std::unordered_map<std::string_view, std::string>& pass_texts;
  const bool rich;
  const bool clean;
  const std::string block_key;
  std::vector<xml::Attribute> kept;  // a rewritten span's attributes as the rewrite leaves them
  std::vector<Splice> splices;
  rich_detail::PassIndex page_passes;
};

// Rewrites one unit drawing the block: its spans, then (restyling) every other opening; the later
// stages are marked done for the unit when they ran here.
std::expected<void, AppError> UnitRewrite::rewrite(PaintUnit& unit, std::size_t index) {
  const std::string doc_text = wrapped::wrap(unit.markup);
  auto doc = xml::parse(doc_text);
  if (!doc) return refusal(std::move(doc.error()));
  splices.clear();
  splices.reserve(16);
  const std::vector<xml::NodeId> spans = rich_detail::outer_spans(*doc, [&](xml::NodeId id) {
    const xml::Attribute* a = doc->attribute(id, "id");
    return a != nullptr && pass_texts.contains(a->value);
  });
  const bool fused = fuses(*doc, spans);
  std::optional<AppError> run_error;  // the first styled-run refusal of the unit

  for (xml::NodeId id : spans) {
    if (auto ok = rewrite_span(*doc, doc_text, id, fused, run_error); !ok) return ok;
  }
  if (fused && later->restyle != nullptr) restyle_other_openings(*doc, doc_text, spans);
  unit.markup = std::string(wrapped::unwrap(apply_splices(doc_text, std::move(splices))));
  unit.layer.text = edit.text;
  if (fused) {
    later->finished[index] = 1;
    if (run_error) later->run_errors[index] = std::move(run_error);
  }
  return {};
}

// True when the later stages run in this parse of the unit: clean markup and, in rich mode, no
// span's x or y with a prefix.
bool UnitRewrite::fuses(const xml::Document& doc, const std::vector<xml::NodeId>& spans) const {
  bool fused = clean;
  if (fused && rich) {
    for (xml::NodeId id : spans) {
      for (const xml::Attribute& a : doc.node(id).attributes) {
        if ((a.local == "x" || a.local == "y") && !a.ns.empty()) fused = false;
      }
    }
  }
  return fused;
}

// Rewrites one span: its positioning attributes, its content (in rich mode a piece with line
// breaks becomes a span per line), and its opening when restyled.
std::expected<void, AppError> UnitRewrite::rewrite_span(const xml::Document& doc, const std::string& doc_text,
                                                        xml::NodeId id, bool fused,
                                                        std::optional<AppError>& run_error) {
  const xml::Node& el = doc.node(id);
  const std::string_view pass_id = doc.attribute(id, "id")->value;
  const std::string& t = pass_texts.find(pass_id)->second;
  const std::size_t open_end = block_json::start_tag_end(doc_text, el);
  const std::size_t close = std::string_view(doc_text).substr(open_end, el.range.end - open_end).rfind("</");
  if (close == std::string_view::npos) return refusal("Unexpected source text span.");

  const bool restyling = fused && later->restyle != nullptr;
  const bool restyled = restyling && !block_json::has_attribute(el, "data-editor-run");
  position_attributes(el, restyled);

  const StyledRunStage::Drawn* drawn = drawn_of(pass_id, fused, run_error);
  std::uint64_t offset = drawn != nullptr ? drawn->offset : 0;
  // One drawn text of the span: its styled runs while they go well, else the text itself.
  auto text_markup = [&](std::string_view text) -> std::string {
    if (drawn == nullptr || run_error || text.empty()) return escape(text);
    auto m = later->runs->styled_text(block_key, *drawn, text, offset);
    if (!m) {
      run_error = std::move(m.error());
      return escape(text);
    }
    return std::move(*m);
  };

  std::string content;
  if (rich && t.find('\n') != std::string::npos) {
    auto broken = line_broken_content(doc, id, pass_id, t, restyling, fused, text_markup);
    if (!broken) return std::unexpected(std::move(broken.error()));
    content = std::move(*broken);
  } else {
    content = fused ? text_markup(t) : escape(t);
  }
  splices.push_back({{open_end, open_end + close}, std::move(content)});
  if (restyled) splices.push_back({{el.range.begin, open_end}, styled_opening(el.local, kept, false, *later->restyle, std::nullopt)});
  return {};
}

// The span's attributes after the rewrite: in rich mode x and y keep their first number and the
// other positioning attributes go. Written as splices, or kept for the restyled opening that
// replaces them (a run span's opening keeps its style).
void UnitRewrite::position_attributes(const xml::Node& el, bool restyled) {
  kept.clear();
  if (rich) {
    for (const xml::Attribute& a : el.attributes) {
      if (a.local == "x" || a.local == "y") {
        const std::string_view piece = rich_detail::first_piece(a.value);
        const std::string_view first = piece.empty() ? std::string_view("0") : piece;
        if (restyled) kept.push_back({.local = a.local, .value = xml::Text::of(first)});
        else splices.push_back({a.whole, a.local + "=\"" + escape(first) + "\""});
      } else if (a.local == "dx" || a.local == "dy" || a.local == "rotate" || a.local == "textLength") {
        if (!restyled) splices.push_back({a.whole, std::string()});
      } else if (restyled) {
        kept.push_back(a);
      }
    }
  } else if (restyled) {
    kept.assign(el.attributes.begin(), el.attributes.end());
  }
}

// What the span draws for the styled runs, when they run here and no refusal came before; a
// pass's styling refusal becomes the unit's run error.
const StyledRunStage::Drawn* UnitRewrite::drawn_of(std::string_view pass_id, bool fused,
                                                   std::optional<AppError>& run_error) {
  const StyledRunStage::Drawn* drawn = nullptr;
  if (fused && later->runs != nullptr && !run_error) {
    drawn = later->runs->drawn(block_key, pass_id);
    if (drawn != nullptr) {
      if (auto ok = StyledRunStage::ready(*drawn); !ok) {
        run_error = std::move(ok.error());
        drawn = nullptr;
      }
    }
  }
  return drawn;
}

// A span per line of the piece, each at the span's first x and a line's height below the one
// before (1.2 times the pass's size).
template <class Markup>
std::expected<std::string, AppError> UnitRewrite::line_broken_content(const xml::Document& doc, xml::NodeId id,
                                                                      std::string_view pass_id, const std::string& t,
                                                                      bool restyling, bool fused,
                                                                      Markup& text_markup) {
  std::string content;
  const Pass* pass = page_passes.find(pass_id);
  if (pass == nullptr) return refusal("Missing rich font pass.");
  const std::string x = svg_num(rich_detail::first_coordinate(doc, id, "x"));
  const float y0 = rich_detail::first_coordinate(doc, id, "y");
  std::size_t i = 0;
  for (std::size_t at = 0;; ++i) {
    const std::size_t nl = t.find('\n', at);
    const std::string_view line = std::string_view(t).substr(at, nl == std::string::npos ? t.npos : nl - at);
    const std::string y = svg_num(y0 + static_cast<float>(i) * pass->font_size * 1.2F);
    if (restyling) {
      const xml::Attribute line_attributes[] = {{.local = xml::Text::of("x"), .value = xml::Text::of(x)},
                                                {.local = xml::Text::of("y"), .value = xml::Text::of(y)}};
      content += styled_opening("tspan", line_attributes, false, *later->restyle, std::nullopt);
    } else {
      content += "<tspan x=\"" + x + "\" y=\"" + y + "\">";
    }
    content += fused ? text_markup(line) : escape(line);
    content += "</tspan>";
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return content;
}

// Every other text and tspan opening, as the restyling of the rewritten unit finds them: those
// inside a rewritten span are gone with its old content.
void UnitRewrite::restyle_other_openings(const xml::Document& doc, const std::string& doc_text,
                                         const std::vector<xml::NodeId>& spans) {
  std::size_t next_span = 0;  // the spans in document order
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    if (next_span < spans.size() && id == spans[next_span]) {
      const std::size_t end = doc.node(id).range.end;
      ++next_span;
      while (id + 1 < doc.size() && doc.node(id + 1).range.begin < end) ++id;
      continue;
    }
    const xml::Node& n = doc.node(id);
    if (id == doc.root() || n.kind != xml::NodeKind::Element) continue;
    if ((n.local != "text" && n.local != "tspan") || block_json::has_attribute(n, "data-editor-run")) continue;
    splices.push_back({{n.range.begin, block_json::start_tag_end(doc_text, n)},
                       styled_opening(doc, id, *later->restyle, std::nullopt)});
  }
}

}  // namespace

std::expected<void, AppError> rich_rewrite(const nlohmann::json& block, std::string_view block_id,
                                           const BlockEdit& edit, std::string_view edit_mode,
                                           std::span<PaintUnit> units, const Page& page,
                                           std::span<const Font> fonts, const RenderFonts& db, LaterStages* later) {
  const nlohmann::json* lines = block_json::lines_of(block);
  if (lines == nullptr) return refusal("Missing rich source runs.");
  auto pass_texts = line_pieces(*lines, edit, page, fonts, db);
  if (!pass_texts) return std::unexpected(std::move(pass_texts.error()));

  UnitRewrite rewrite(edit, edit_mode, block_id, page, later, *pass_texts);
  for (PaintUnit& unit : units) {
    if (unit.layer.text_block_id != block_id) continue;
    const std::size_t index = static_cast<std::size_t>(&unit - units.data());
    if (auto ok = rewrite.rewrite(unit, index); !ok) return ok;
  }
  return {};
}

struct StyledRunStage::Plan {
  const BlockEdit* edit = nullptr;
  block_json::CharPlaces places;  // of the edit's text
  std::u32string chars;           // the edit's characters when its text is not well formed
  std::unordered_map<std::string_view, Drawn> by_span;  // keys: pass ids of the page
};

StyledRunStage::StyledRunStage(const std::map<std::string, BlockEdit>& edits, const Page& page,
                               std::span<const Font> fonts, const RenderFonts& db)
    : edits_(edits), page_(page), fonts_(fonts), db_(db) {}

StyledRunStage::~StyledRunStage() = default;

const StyledRunStage::Plan* StyledRunStage::plan_of(const std::string& block_id) {
  if (auto it = plans_.find(block_id); it != plans_.end()) return it->second.get();
  std::unique_ptr<Plan>& slot = plans_[block_id];
  const auto edit_it = edits_.find(block_id);
  if (edit_it == edits_.end() || edit_it->second.text_runs.empty() || edit_it->second.curve) return nullptr;
  const nlohmann::json* block = block_json::find_block(page_.text_blocks, block_id);
  if (block == nullptr) return nullptr;
  const std::string* mode = block_json::string_member(*block, "edit_mode");
  if (mode == nullptr || (*mode != "rich" && *mode != "glyph-positions")) return nullptr;

  auto plan = std::make_unique<Plan>();
  plan->edit = &edit_it->second;
  const block_json::SlotIndex slot_index(page_.text_slots);
  plan->places = block_json::char_places(plan->edit->text);
  if (!plan->places.well_formed) plan->chars = block_json::chars_of(plan->edit->text);
  if (const nlohmann::json* lines = block_json::lines_of(*block)) {
    for (const nlohmann::json& line : *lines) {
      const nlohmann::json* ids = block_json::member(line, "slot_ids");
      if (ids == nullptr || !ids->is_array()) continue;
      // The line's size in source points, when it has one.
      std::optional<float> line_size;
      if (const nlohmann::json* style = block_json::member(line, "resolved_style")) {
        const nlohmann::json* v = block_json::member(*style, "font_size_pt");
        if (v != nullptr && v->is_number()) line_size = static_cast<float>(v->get<double>());
      }
      std::optional<std::uint64_t> start;
      for (const nlohmann::json& id : *ids) {
        if (!id.is_string()) continue;
        const Slot* s = slot_index.find(id.get_ref<const std::string&>());
        if (s == nullptr) continue;
        for (const Pass& pass : s->passes) {
          if (plan->by_span.contains(pass.id)) continue;
          const float r = line_size.value_or(pass.font_size) / pass.font_size;
          auto styled = override_pass(pass, *plan->edit, fonts_);
          if (styled && plan->edit->font_size) styled->font_size = *plan->edit->font_size / r;
          if (!start) start = block_json::line_range(line).start.value_or(0);
          plan->by_span.emplace(pass.id, Drawn{*start, r, std::move(styled)});
        }
      }
    }
  }
  slot = std::move(plan);
  return slot.get();
}

std::expected<std::string, AppError> StyledRunStage::styled_piece(const Plan& plan, const Drawn& d,
                                                                  std::string_view text, std::uint64_t& offset) {
  const BlockEdit& edit = *plan.edit;
  // The text's characters are searched for in the edit's characters. Between well-formed texts a
  // match of bytes is one of characters (a character's first byte starts no other), so the bytes
  // are searched and the place read back from the character starts.
  std::uint64_t count = 0;
  bool well_formed = plan.places.well_formed;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    bool valid = true;
    text::next_code_point(text, pos, &valid);
    well_formed = well_formed && valid;
  }
  std::uint64_t o = offset;
  if (count > 0) {
    std::size_t found = std::string::npos;
    if (offset <= plan.places.count()) {
      if (well_formed) {
        const std::size_t at = edit.text.find(text, plan.places.starts[offset]);
        if (at != std::string::npos) {
          found = static_cast<std::size_t>(
              std::lower_bound(plan.places.starts.begin(), plan.places.starts.end(), at) - plan.places.starts.begin());
        }
      } else {
        const std::u32string chars = plan.places.well_formed ? block_json::chars_of(edit.text) : std::u32string();
        found = (plan.places.well_formed ? chars : plan.chars).find(block_json::chars_of(text), offset);
      }
    }
    if (found == std::string::npos) return rich_detail::refusal("Styled text does not match its source character range.");
    o = found;
  }
  auto markup = range_markup(text, o, *d.styled, rich_detail::runs_touching(edit.text_runs, o, o + count),
                             d.scale, edit.letter_spacing.value_or(0.0F), fonts_, db_, /*measured=*/false);
  if (!markup) return std::unexpected(std::move(markup.error()));
  offset = o + count;
  return std::move(markup->markup);
}

const StyledRunStage::Drawn* StyledRunStage::drawn(const std::string& block_id, std::string_view span_id) {
  const Plan* plan = plan_of(block_id);
  if (plan == nullptr) return nullptr;
  const auto it = plan->by_span.find(span_id);
  return it == plan->by_span.end() ? nullptr : &it->second;
}

std::expected<void, AppError> StyledRunStage::ready(const Drawn& d) {
  if (!d.styled) return std::unexpected(d.styled.error());
  return {};
}

std::expected<std::string, AppError> StyledRunStage::styled_text(const std::string& block_id, const Drawn& d,
                                                                 std::string_view text, std::uint64_t& offset) {
  return styled_piece(*plan_of(block_id), d, text, offset);
}

bool StyledRunStage::applies(const PaintUnit& unit) {
  return unit.layer.text_block_id && plan_of(*unit.layer.text_block_id) != nullptr;
}

std::expected<void, AppError> StyledRunStage::run(PaintUnit& unit) {
  if (!applies(unit)) return {};
  const std::string doc_text = wrapped::wrap(unit.markup);
  auto doc = xml::parse(doc_text);
  if (!doc) return rich_detail::refusal(std::move(doc.error()));
  std::vector<Splice> splices;
  if (auto ok = collect(unit, *doc, splices); !ok) return ok;
  unit.markup = std::string(wrapped::unwrap(apply_splices(doc_text, std::move(splices))));
  return {};
}

std::expected<void, AppError> StyledRunStage::collect(const PaintUnit& unit, const xml::Document& doc,
                                                      std::vector<Splice>& splices) {
  using namespace rich_detail;
  const Plan* plan = unit.layer.text_block_id ? plan_of(*unit.layer.text_block_id) : nullptr;
  if (plan == nullptr) return {};
  std::vector<std::pair<xml::NodeId, const Drawn*>> spans;
  outer_spans(doc, [&](xml::NodeId id) {
    const xml::Attribute* a = doc.attribute(id, "id");
    if (a == nullptr) return false;
    auto it = plan->by_span.find(a->value);
    if (it == plan->by_span.end()) return false;
    spans.emplace_back(id, &it->second);
    return true;
  });
  for (const auto& [id, d] : spans) {
    const xml::Node& el = doc.node(id);
    if (!d->styled) return std::unexpected(d->styled.error());
    std::uint64_t offset = d->offset;
    for (xml::NodeId j = id + 1; j < doc.size(); ++j) {
      const xml::Node& t = doc.node(j);
      if (t.range.begin >= el.range.end) break;
      if (t.kind != xml::NodeKind::Text) continue;
      auto markup = styled_piece(*plan, *d, t.text, offset);
      if (!markup) return std::unexpected(std::move(markup.error()));
      splices.push_back({t.range, std::move(*markup)});
    }
  }
  return {};
}

std::expected<void, AppError> styled_runs(PaintUnit& unit, const std::map<std::string, BlockEdit>& edits,
                                          const Page& page, std::span<const Font> fonts, const RenderFonts& db) {
  StyledRunStage stage(edits, page, fonts, db);
  return stage.run(unit);
}

}  // namespace zorv::carousel_templates
