#include "prompt_improver/registry.hpp"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "prompt_improver/internal/embedded.hpp"

namespace zorv::prompt_improver {
namespace {

struct MapEntryTable {
  using T = MapEntry;
  static constexpr std::string_view name = "MapEntry";
  static constexpr auto fields = ::zorv::json::field_table(json::field("modelId", &T::model_id),
                                                 json::field("improverId", &T::improver_id),
                                                 json::field("notes", &T::notes));
};

}  // namespace
}  // namespace zorv::prompt_improver

template <> struct zorv::json::Describe<zorv::prompt_improver::MapEntry> {
  static void read_json(Reader& r, zorv::prompt_improver::MapEntry& out) {
    read_table<zorv::prompt_improver::MapEntryTable>(r, out);
  }
  static void write_json(Writer& w, const zorv::prompt_improver::MapEntry& v) {
    write_table<zorv::prompt_improver::MapEntryTable>(w, v);
  }
};

namespace zorv::prompt_improver {
namespace {

constexpr std::string_view kLayersId = "system-prompt-layers";
constexpr std::string_view kImproverPrefix = "improver-";
constexpr std::string_view kPreferredMarker = "zorvPromptImprover";

constexpr std::array<ModalityRow, 10> kModalities = {{
    {"TEXT:IMAGE", "t2i", {"realLikenessSafety", ""}, "improver-t02"},
    {"TEXT:VIDEO", "t2v", {"generatedAudioSafety", "realLikenessSafety"}, "improver-t01"},
    {"TEXT:AUDIO", "t2a", {"generatedAudioSafety", ""}, ""},
    {"IMAGE:IMAGE", "i2i", {"imageEditing", "realLikenessSafety"}, "improver-t02"},
    {"IMAGE:VIDEO", "i2v", {"generatedAudioSafety", "realLikenessSafety"}, "improver-t01"},
    {"VIDEO:VIDEO", "v2v", {"videoEditing", "realLikenessSafety"}, "improver-t01"},
    {"IMAGE,IMAGE:IMAGE", "is2i", {"imageEditing", "realLikenessSafety"}, "improver-t02"},
    {"IMAGE,IMAGE:VIDEO", "f2v", {"generatedAudioSafety", "realLikenessSafety"}, "improver-t01"},
    {"IMAGE:IMAGE#inpaint", "inpainting-i2i", {"imageInpainting", "realLikenessSafety"},
     "improver-t02"},
    {"", "t2t", {"", ""}, ""},  // every other key
}};

constexpr std::array<std::string_view, 6> kProviderWords = {
    "fal", "runware", "enhancor", "google-gemini", "google-runware", "modal"};

enum class Section { Discard, GlobalRules, ModeStrings, ModalityBaselines, SharedNotes };

Section section_of(std::string_view header) {
  if (header.find("globalRules") != std::string_view::npos) return Section::GlobalRules;
  if (header.find("modeStrings") != std::string_view::npos) return Section::ModeStrings;
  if (header.find("modalityBaselines") != std::string_view::npos) return Section::ModalityBaselines;
  if (header.find("sharedNotes") != std::string_view::npos) return Section::SharedNotes;
  return Section::Discard;
}

std::string entry_key(std::string_view line) {
  while (line.starts_with("--- ")) line.remove_prefix(4);
  while (line.ends_with(" ---")) line.remove_suffix(4);
  line = text::trim(line);
  while (line.starts_with("mode: ")) line.remove_prefix(6);
  return std::string(line);
}

// The second candidate of the Gemini image models: their map rows go by the product name.
std::string_view alias_of(std::string_view base) {
  if (base == "gemini-3-pro-image" || base == "gemini-3-pro-image-preview") return "nano-banana-pro";
  if (base == "gemini-2-5-flash-image" || base == "gemini-2-5-flash-image-preview")
    return "nano-banana";
  return {};
}

}  // namespace

const ModalityRow& modality_row(std::string_view modality) {
  for (std::size_t i = 0; i + 1 < kModalities.size(); ++i)
    if (kModalities[i].key == modality) return kModalities[i];
  return kModalities.back();
}

Layers parse_layers(std::string_view text) {
  Layers out;
  Section section = Section::Discard;
  std::optional<std::string> key;
  std::string buffer;
  bool buffered = false;  // a line was buffered (an empty first line still counts)

  const auto flush = [&] {
    std::string body(text::trim(buffer));
    buffer.clear();
    buffered = false;
    if (body.empty() || !key) return;
    TextMap* target = section == Section::ModeStrings         ? &out.mode_strings
                      : section == Section::ModalityBaselines ? &out.modality_baselines
                      : section == Section::SharedNotes       ? &out.shared_notes
                                                              : nullptr;
    if (target) (*target)[*key] = std::move(body);
  };

  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("=== ")) {
      flush();
      key.reset();
      section = section_of(line);
    } else if (line.starts_with("--- ") && line.ends_with(" ---")) {
      flush();
      key = entry_key(line);
    } else if (section == Section::GlobalRules) {
      if (out.global_rules.empty() && text::trim(line).empty()) continue;
      out.global_rules.append(line);
      out.global_rules += '\n';
    } else {
      if (buffered) buffer += '\n';
      buffer.append(line);
      buffered = true;
    }
  }
  flush();
  out.global_rules = std::string(text::trim(out.global_rules));
  return out;
}

std::expected<Registry, AppError> parse_registry(std::string_view snapshot,
                                                 std::string_view model_map) {
  auto doc = json::parse_value(snapshot);
  if (!doc)
    return std::unexpected(
        AppError::config("ai-registry snapshot isn't valid JSON: " + doc.error().message()));
  const auto artifacts = doc->is_object() ? doc->find("artifacts") : doc->end();
  if (!doc->is_object() || artifacts == doc->end() || !artifacts->is_array())
    return std::unexpected(AppError::config("ai-registry snapshot has no artifacts array"));

  Registry out;
  std::optional<std::string> layers;
  for (const auto& artifact : *artifacts) {
    const auto string_member = [&](const char* name) -> std::string {
      if (!artifact.is_object()) return {};
      const auto it = artifact.find(name);
      return it != artifact.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string id = string_member("id");
    if (id == kLayersId) {
      layers = string_member("text");
    } else if (id.starts_with(kImproverPrefix)) {
      std::string body = string_member("text");
      if (!body.empty()) out.improvers[std::move(id)] = std::move(body);
    }
  }
  if (!layers)
    return std::unexpected(AppError::config("ai-registry snapshot lacks system-prompt-layers"));

  auto entries = json::from_text<std::vector<MapEntry>>(model_map);
  if (!entries)
    return std::unexpected(
        AppError::config("model-improver-map isn't valid JSON: " + entries.error().message()));
  out.entries = std::move(*entries);

  Layers parsed = parse_layers(*layers);
  out.global_rules = std::move(parsed.global_rules);
  out.mode_strings = std::move(parsed.mode_strings);
  out.modality_baselines = std::move(parsed.modality_baselines);
  out.shared_notes = std::move(parsed.shared_notes);
  return out;
}

std::expected<Registry, AppError> parse_registry() {
  return parse_registry(embedded::kImproverSnapshot, embedded::kModelImproverMap);
}

const std::expected<Registry, AppError>& registry() {
  // A function-local static: the first caller builds it, concurrent first callers wait.
  static const std::expected<Registry, AppError> cell = parse_registry();
  return cell;
}

std::optional<ResolvedImprover> resolve_improver(const Registry& registry, std::string_view model,
                                                 std::string_view modality) {
  const std::string_view code = modality_row(modality).code;
  const std::size_t cut = model.find_last_of(":/");
  const std::string_view base =
      text::trim(cut == std::string_view::npos ? model : model.substr(cut + 1));

  const std::array<std::string_view, 2> candidates = {base, alias_of(base)};
  for (const std::string_view candidate : candidates) {
    if (candidate.empty()) continue;
    const std::string name(candidate);
    std::vector<std::string> keys;
    keys.reserve(10);
    keys.push_back(name);
    keys.push_back(name + "-" + std::string(code));
    for (const std::string_view word : kProviderWords)
      keys.push_back(name + "-" + std::string(code) + "-" + std::string(word));
    keys.push_back(name + "-openai-" + std::string(code));
    keys.push_back(name + "-google-gemini-" + std::string(code));

    for (const std::string& key : keys) {
      const MapEntry* first = nullptr;
      const MapEntry* preferred = nullptr;
      for (const MapEntry& entry : registry.entries) {
        if (entry.model_id != key) continue;
        if (!first) first = &entry;
        if (entry.notes && entry.notes->find(kPreferredMarker) != std::string::npos) {
          preferred = &entry;
          break;
        }
      }
      if (first) return ResolvedImprover{(preferred ? preferred : first)->improver_id, key};
    }
  }
  return std::nullopt;
}

}  // namespace zorv::prompt_improver
