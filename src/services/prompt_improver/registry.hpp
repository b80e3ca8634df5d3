#pragma once
// zorv::prompt_improver registry: the improver's data built into the executable (the layered
// system prompt and the improver templates of the improver snapshot, and the model-improver
// map), parsed once per process, and the choice of an improver template for a target model and
// a modality key ("INPUT:OUTPUT").
//
// The registry is read-only once built; any thread may read it. Loading never stops the
// process: a build whose documents do not load answers the Config error from every registry()
// call, and improvement then falls back (improve.hpp).

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::prompt_improver {

// Section maps: key to text, looked up by std::string_view.
using TextMap = std::map<std::string, std::string, std::less<>>;

// One row of the model-improver map ("modelId", "improverId", "notes").
struct MapEntry {
  std::string model_id;     // matched exactly against the keys resolve_improver builds
  std::string improver_id;  // e.g. "improver-t01"
  std::optional<std::string> notes;  // rows noted "zorvPromptImprover" are preferred
  bool operator==(const MapEntry&) const = default;
};

// The sections of the layered system prompt.
struct Layers {
  std::string global_rules;  // trimmed
  TextMap mode_strings;      // mode name -> instruction
  TextMap modality_baselines;  // modality key -> instruction holding "{{mode}}"
  TextMap shared_notes;      // note key -> instruction
};

struct Registry {
  std::string global_rules;
  TextMap mode_strings;
  TextMap modality_baselines;
  TextMap shared_notes;
  std::vector<MapEntry> entries;  // the map, in document order
  TextMap improvers;              // improver id -> template text (never empty)
};

// One row of the modality table: the code that map ids end in, the shared notes the system
// prompt carries (in order, empty views unused) and the template used when the map has no row.
struct ModalityRow {
  std::string_view key;
  std::string_view code;
  std::array<std::string_view, 2> notes;
  std::string_view fallback_improver;  // empty: none
};

// The row of a modality key (exact, case-sensitive); any other key gets the "t2t" row without
// notes or fallback.
const ModalityRow& modality_row(std::string_view modality);

// The line grammar of the layered prompt: "=== " section headers (globalRules, modeStrings,
// modalityBaselines, sharedNotes, tested in that order; any other header discards), "--- key ---"
// entry headers, everything else content. Never fails.
Layers parse_layers(std::string_view text);

// Builds a registry from the two documents: the snapshot ({"artifacts": [{"id", "text"}...]})
// and the map (a JSON array of rows). Config errors: "ai-registry snapshot isn't valid JSON: {}",
// "ai-registry snapshot has no artifacts array", "ai-registry snapshot lacks
// system-prompt-layers", "model-improver-map isn't valid JSON: {}".
[[nodiscard]] std::expected<Registry, AppError> parse_registry(std::string_view snapshot,
                                                               std::string_view model_map);
// The same over the embedded documents.
[[nodiscard]] std::expected<Registry, AppError> parse_registry();

// The process-wide registry, built by the first caller while concurrent first callers wait;
// afterwards a plain read. A load failure is kept and answered to every caller.
const std::expected<Registry, AppError>& registry();

struct ResolvedImprover {
  std::string improver_id;
  std::string mapped_model;  // the map key that matched
  bool operator==(const ResolvedImprover&) const = default;
};

// The improver row for a target model (possibly empty) and a modality key: the base name after
// the last ":" or "/", plus "nano-banana"/"nano-banana-pro" for the Gemini image models; per
// candidate ten keys (the name, "-<code>", six provider suffixes, "-openai-" and
// "-google-gemini-" infixes); the first key with rows wins, its first row noted
// "zorvPromptImprover" preferred. None when no key has a row. Reads only `entries`.
std::optional<ResolvedImprover> resolve_improver(const Registry& registry, std::string_view model,
                                                 std::string_view modality);

}  // namespace zorv::prompt_improver
