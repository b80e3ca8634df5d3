/*
 * Turns a model's free-form reply into a types::Shotlist, and assembles the user message that asks
 * for one. A reply enters at shotlist_from_reply: extract_json_object cuts out the object, the
 * field tables read it into nested draft structs, and build_shotlist_from_draft trims the texts,
 * fits the vocabulary values and hands out ids. Missing keys and unknown vocabulary values are
 * tolerated and become empty, absent or default values, while a reply without an object ends in an
 * exception. Nothing here keeps state between calls.
 */
#include "shotlist/draft.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace zorv::shotlist {

namespace {

using json::Default;
using json::field;

// One table drives both read_json and write_json of its struct, so changing a key string here
// changes what is accepted and what is written together. Default() on each field is what lets the
// model leave a key out.
struct DraftShotTable {
  using T = DraftShotDto;
  static constexpr std::string_view name = "DraftShotDto";
  static constexpr auto fields = ::zorv::json::field_table(
      field("title", &T::title, Default()), field("description", &T::description, Default()),
      field("size", &T::size, Default()), field("angle", &T::angle, Default()),
      field("movement", &T::movement, Default()), field("lens_gear", &T::lens_gear, Default()),
      field("location", &T::location, Default()),
      field("props_wardrobe", &T::props_wardrobe, Default()),
      field("lighting", &T::lighting, Default()), field("products", &T::products, Default()),
      field("channels", &T::channels, Default()), field("aspects", &T::aspects, Default()),
      field("est_minutes", &T::est_minutes, Default()), field("priority", &T::priority, Default()));
};

struct DraftSectionTable {
  using T = DraftSectionDto;
  static constexpr std::string_view name = "DraftSectionDto";
  static constexpr auto fields =
      ::zorv::json::field_table(field("title", &T::title, Default()), field("shots", &T::shots, Default()));
};

struct ShotlistDraftTable {
  using T = ShotlistDraftDto;
  static constexpr std::string_view name = "ShotlistDraftDto";
  static constexpr auto fields =
      ::zorv::json::field_table(field("title", &T::title, Default()), field("note", &T::note, Default()),
                      field("sections", &T::sections, Default()));
};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Compares trimmed, lower-cased text but returns the vocabulary's own spelling, so " eye LEVEL "
// gives "Eye level". The view points into the vocabulary, not into `value`, and so stays valid
// after the draft is gone.
std::optional<std::string_view> match(std::string_view value,
                                      std::span<const std::string_view> vocabulary) {
  const std::string wanted = text::to_ascii_lowercase(text::trim(value));
  for (std::string_view v : vocabulary)
    if (text::to_ascii_lowercase(v) == wanted) return v;
  return std::nullopt;
}

// Copies the match into an owned string for the shot's optional fields; an unknown value becomes
// absent instead of failing the whole draft.
std::optional<std::string> matched(std::string_view value,
                                   std::span<const std::string_view> vocabulary) {
  const auto v = match(value, vocabulary);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Whole minutes from a number or a numeric text, rounded half away from zero; only a value
// above zero counts (so 0.4 gives 0 minutes, 0 and below give none).
std::optional<double> draft_minutes(const nlohmann::json& value) {
  double n = 0;
  if (value.is_number()) {
    n = value.get<double>();
  } else if (value.is_string()) {
    const std::string_view t = text::trim(value.get_ref<const std::string&>());
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be the number: "45" passes, while "45 min" stops at the space and gives
    // none. An out-of-range number is refused through `ec`.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", so the finite test has to come before rounding.
  if (!std::isfinite(n) || !(n > 0)) return std::nullopt;
  // 12.5 becomes 13.
  return std::round(n);
}

// Shots do not nest inside their section in the result: `section_id` is the only link back, and
// `order` is the shot's position within that section, starting at 0.
types::Shot build_shot(DraftShotDto d, const std::string& section_id, std::size_t order) {
  types::Shot s;
  s.id = new_id();
  s.section_id = section_id;
  s.order = static_cast<double>(order);
  s.title = trimmed(d.title);
  s.description = trimmed(d.description);
  s.size = matched(d.size, kSizes);
  s.angle = matched(d.angle, kAngles);
  s.movement = matched(d.movement, kMovements);
  s.lens_gear = trimmed(d.lens_gear);
  s.location = trimmed(d.location);
  s.props_wardrobe = trimmed(d.props_wardrobe);
  s.lighting = trimmed(d.lighting);
  // Blank product names are dropped; repeated ones stay, unlike the channels and aspects below.
  for (const std::string& p : d.products)
    if (auto t = text::trim(p); !t.empty()) s.products.emplace_back(t);
  s.channels = clamp_vocab_list(d.channels, kChannels);
  s.aspects = clamp_vocab_list(d.aspects, kAspects);
  s.est_minutes = draft_minutes(d.est_minutes.value());
  // Unlike size, angle and movement, priority is never left absent: an empty or unknown value
  // falls back to "should".
  s.priority = std::string(match(d.priority, kPriorities).value_or("should"));
  s.status = types::default_shot_status();
  return s;
}

}  // namespace

std::string new_id() { return ids::short_id(); }

// Scans once, tracking brace depth and whether the position is inside a string. The result is a
// view into `text`, so the caller must keep that text alive. In `Sure: {"a":"}"} ok` the brace
// inside the string is ignored and the slice is `{"a":"}"}`.
std::optional<std::string_view> extract_json_object(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and a double backslash does not escape the quote after it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on the opening brace, so depth is at least 1 here and the unsigned counter
      // cannot wrap below zero.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  // Reached when the braces never balance, as in a reply cut off midway. `{"a":{"b":1}` is
  // returned whole, and the parser in shotlist_from_reply then decides about it.
  const std::size_t last = text.rfind('}');
  if (last == std::string_view::npos || last < start) return std::nullopt;
  return text.substr(start, last - start + 1);
}

std::vector<std::string> clamp_vocab_list(const std::vector<std::string>& values,
                                          std::span<const std::string_view> vocabulary) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (text::trim(value).empty()) continue;
    const auto v = match(value, vocabulary);
    if (!v) continue;
    // Duplicates are checked on the canonical spelling, so "email", "OOH", "Email " gives "Email",
    // "OOH".
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.emplace_back(*v);
  }
  return out;
}

// Flattens the draft: sections go into one list and the shots of all sections into another, in
// draft order. A section without shots is kept.
types::Shotlist build_shotlist_from_draft(ShotlistDraftDto draft) {
  types::Shotlist list;
  list.updated_at = timefmt::now_rfc3339();
  for (std::size_t i = 0; i < draft.sections.size(); ++i) {
    DraftSectionDto& d = draft.sections[i];
    types::ShotSection section;
    section.id = new_id();
    section.title = trimmed(d.title);
    // Numbered by position in the draft, not by how many titles were missing: if only the second
    // section is untitled, it becomes "Section 2".
    if (section.title.empty()) section.title = "Section " + std::to_string(i + 1);
    for (std::size_t k = 0; k < d.shots.size(); ++k)
      list.shots.push_back(build_shot(std::move(d.shots[k]), section.id, k));
    // The section is moved only after its shots are built, because build_shot reads section.id.
    list.sections.push_back(std::move(section));
  }
  list.id = new_id();
  list.title = trimmed(draft.title);
  if (list.title.empty()) list.title = "AI draft";
  list.note = trimmed(draft.note);
  list.view = types::default_shotlist_view();
  return list;
}

std::string brand_query(std::string_view brief) {
  return text::trim(brief).empty() ? std::string(kDefaultBrandQuery) : std::string(brief);
}

// Joins up to five blocks with blank lines: project, brand, chat, brief and the closing
// instruction. The first three are left out when there is nothing to show; the brief block is
// always there, with a placeholder for a blank brief.
std::string draft_user_message(std::string_view project_title,
                               const std::optional<std::string>& brand_block,
                               const std::vector<chat::Message>& history, std::string_view brief) {
  std::vector<std::string> lines;
  // Walks from the newest message backwards and stops once enough lines are kept. Skipped messages
  // do not use up the limit, so older ones can take their place.
  for (auto it = history.rbegin(); it != history.rend() && lines.size() < kDraftChatLines; ++it) {
    if (it->role == "system" || it->failed.value_or(false)) continue;
    lines.push_back(it->role + ": " +
                    std::string(text::cut_to_chars(it->content, kDraftChatLineChars)));
  }
  std::vector<std::string> blocks;
  if (!project_title.empty()) blocks.push_back("Project: " + std::string(project_title));
  if (brand_block) blocks.push_back(*brand_block);
  if (!lines.empty()) {
    std::string chat = "Recent project chat (oldest first):";
    // `lines` was filled newest first, so this second reversal restores the oldest-first order
    // that the heading promises.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) chat += "\n" + *it;
    blocks.push_back(std::move(chat));
  }
  const std::string_view trimmed_brief = text::trim(brief);
  blocks.push_back(trimmed_brief.empty()
                       ? std::string("Brief: (none given — draft from the project context above)")
                       : "Brief: " + std::string(trimmed_brief));
  blocks.emplace_back("Return ONLY the JSON object.");
  std::string out;
  for (const std::string& block : blocks) {
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

// The two failures stay distinct: no object at all gives the fixed message, while an object that
// does not fit the draft structs gives the reader's own error.
types::Shotlist shotlist_from_reply(std::string_view reply) {
  const auto object = extract_json_object(reply);
  if (!object) throw AppError::config(std::string(kNoShotlistInReply));
  return build_shotlist_from_draft(json::from_text_or_throw<ShotlistDraftDto>(*object));
}

}  // namespace zorv::shotlist

namespace zorv::json {

// These specialisations are how the json code reaches the tables above, which have internal
// linkage and can be named only in this source file. Reading a whole draft passes through all
// three levels, since sections and shots are nested lists.
void Describe<shotlist::DraftShotDto>::read_json(Reader& r, shotlist::DraftShotDto& out) {
  read_table<shotlist::DraftShotTable>(r, out);
}
void Describe<shotlist::DraftShotDto>::write_json(Writer& w, const shotlist::DraftShotDto& v) {
  write_table<shotlist::DraftShotTable>(w, v);
}
void Describe<shotlist::DraftSectionDto>::read_json(Reader& r, shotlist::DraftSectionDto& out) {
  read_table<shotlist::DraftSectionTable>(r, out);
}
void Describe<shotlist::DraftSectionDto>::write_json(Writer& w,
                                                     const shotlist::DraftSectionDto& v) {
  write_table<shotlist::DraftSectionTable>(w, v);
}
void Describe<shotlist::ShotlistDraftDto>::read_json(Reader& r, shotlist::ShotlistDraftDto& out) {
  read_table<shotlist::ShotlistDraftTable>(r, out);
}
void Describe<shotlist::ShotlistDraftDto>::write_json(Writer& w,
                                                      const shotlist::ShotlistDraftDto& v) {
  write_table<shotlist::ShotlistDraftTable>(w, v);
}

}  // namespace zorv::json
