// The improver registry: the layered-prompt grammar, the loading of the two documents, the
// embedded data of this build, and the choice of an improver per target model and modality.
#include "prompt_improver/registry.hpp"
#include "prompt_improver/shipped_registry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::prompt_improver {
namespace {

using test::shipped;

// Shows what survives parsing: a header ending in a carriage return is still recognised, an entry
// with a blank body is not stored, and a repeated entry replaces the earlier one. Bodies are
// trimmed at their outer ends while inner line breaks stay. An unknown section swallows its
// entries, so TEXT:VIDEO does not land in the baselines before it.
TEST(ParseLayersTest, EntriesBodiesAndDiscardedContent) {
  const Layers layers = parse_layers(
      "=== modeStrings ===\r\n"
      "dropped: before the first entry header\n"
      "--- mode: balanced ---\n"
      "first body\n"
      "--- mode: blank ---\n"
      "   \n"
      "\t\n"
      "--- mode: balanced ---\n"
      "\n"
      "  second body,\n"
      "two lines  \n"
      "\n"
      "=== modalityBaselines ===\n"
      "--- TEXT:IMAGE ---\n"
      "x\n"
      "=== something else ===\n"
      "--- TEXT:VIDEO ---\n"
      "discarded section\n");
  EXPECT_EQ(layers.mode_strings, (TextMap{{"balanced", "second body,\ntwo lines"}}));
  EXPECT_EQ(layers.modality_baselines, (TextMap{{"TEXT:IMAGE", "x"}}));
  EXPECT_TRUE(layers.shared_notes.empty());
  EXPECT_EQ(layers.global_rules, "");
}

// Section headers are matched by the words they contain, not as a whole. Entry names lose repeated
// dashes and repeated mode: prefixes, so "mode: mode: quiet" is stored as quiet.
TEST(ParseLayersTest, HeaderWordsPrefixesAndGlobalRules) {
  const Layers layers = parse_layers(
      "=== globalRules ===\n"
      "\n"
      "  \n"
      "Rule one.\n"
      "--- not an entry here ---\n"
      "\n"
      "Rule two.\n"
      "\n"
      "=== sharedNotes and modeStrings ===\n"
      "--- mode: mode: quiet ---\n"
      "hush\n"
      "--- --- nested --- ---\n"
      "n\n"
      "---no space---\n"
      "=== sharedNotes ===\n"
      "--- a ---\n"
      "note a");
  // Global rules have no entries, so the line shaped like an entry header is dropped while the
  // blank line after it stays.
  EXPECT_EQ(layers.global_rules, "Rule one.\n\nRule two.");
  // "modeStrings" is tested before "sharedNotes"; "---no space---" is content of "nested".
  EXPECT_EQ(layers.mode_strings, (TextMap{{"quiet", "hush"}, {"nested", "n\n---no space---"}}));
  // The last line has no newline and must still be read.
  EXPECT_EQ(layers.shared_notes, (TextMap{{"a", "note a"}}));
}

// Just enough of a snapshot to pass the layers check, so that the three cases using it fail in the
// map.
constexpr std::string_view kLayers = R"({"artifacts": [{"id": "system-prompt-layers", "text": ""}]})";

// The snapshot is checked before the map, and each failure names the document at fault. The number
// 5 among the artifacts shows that an element that is not an object is skipped: the error reported
// is the absent layers, not a malformed entry.
TEST(ParseRegistryTest, LoadFailuresAreConfigErrors) {
  const struct {
    const char* label;
    std::string_view snapshot;
    std::string_view map;
    // A prefix, because the JSON parser's own wording may follow it.
    std::string message_start;
  } cases[] = {
      {"snapshot not JSON", "{", "[]", "ai-registry snapshot isn't valid JSON: "},
      {"no artifacts", R"({"other": []})", "[]", "ai-registry snapshot has no artifacts array"},
      {"artifacts not an array", R"({"artifacts": {}})", "[]",
       "ai-registry snapshot has no artifacts array"},
      {"snapshot an array", R"([{"id": "system-prompt-layers"}])", "[]",
       "ai-registry snapshot has no artifacts array"},
      {"no layers", R"({"artifacts": [{"id": "improver-t01", "text": "t"}, 5]})", "[]",
       "ai-registry snapshot lacks system-prompt-layers"},
      {"map not JSON", kLayers, "[{", "model-improver-map isn't valid JSON: "},
      {"map row without improverId", kLayers, R"([{"modelId": "a", "notes": "n"}])",
       "model-improver-map isn't valid JSON: missing field `improverId`"},
      {"map an object", kLayers, R"({"modelId": "a", "improverId": "b"})",
       "model-improver-map isn't valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto loaded = parse_registry(c.snapshot, c.map);
    // Reading error() is valid just when loading failed, so the test must stop here otherwise.
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<app_error::Config>());
    EXPECT_TRUE(loaded.error().message().starts_with(c.message_start)) << loaded.error().message();
  }
}

// For repeated artifact ids the last one wins, both for improvers and for the layers: "second"
// replaces "first" and "new" replaces "old". An improver without text is left out, an id that is
// not a string is skipped, and unknown fields are ignored.
TEST(ParseRegistryTest, ArtifactsAndRows) {
  const auto loaded = parse_registry(
      R"({"artifacts": [
           {"id": "system-prompt-layers", "text": "=== globalRules ===\nold"},
           {"id": "improver-t01", "text": "first"},
           {"id": "improver-t01", "text": "second"},
           {"id": "improver-t02", "text": ""},
           {"id": "improver-", "text": "bare prefix"},
           {"id": 7, "text": "no id"},
           {"id": "system-prompt-layers", "text": "=== globalRules ===\nnew", "extra": 1}]})",
      R"([{"modelId": "m", "improverId": "improver-t02", "usageCount": 4},
          {"modelId": "m", "improverId": "improver-t01", "notes": null}])");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->global_rules, "new");
  EXPECT_EQ(loaded->improvers, (TextMap{{"improver-", "bare prefix"}, {"improver-t01", "second"}}));
  // Rows keep their order and their duplicates, since resolve_improver uses order to break ties.
  // The row for improver-t02 stays although that improver was not stored, and notes that are
  // absent or null both become nullopt.
  EXPECT_EQ(loaded->entries, (std::vector<MapEntry>{{"m", "improver-t02", std::nullopt},
                                                    {"m", "improver-t01", std::nullopt}}));
}

// The documents built into this executable: a broken build fails here rather than on a user's
// first improvement.
TEST(EmbeddedDataTest, LayersAsShipped) {
  // Loads the embedded documents directly, so that a failure prints the loader's message.
  const auto loaded = parse_registry();
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Registry& r = *loaded;
  // The first sentence is 79 characters long; the 80th is its line break.
  EXPECT_EQ(r.global_rules.substr(0, 80),
            "You rewrite user prompts into better prompts for a downstream generative model.\n");
  // Eleven line breaks mean twelve lines, as the trimmed text does not end in one.
  EXPECT_EQ(std::count(r.global_rules.begin(), r.global_rules.end(), '\n'), 11);
  EXPECT_TRUE(r.global_rules.ends_with("ready to be served to the model."));
  // With the size fixed at four, balanced and the three names checked below are the complete set.
  ASSERT_EQ(r.mode_strings.size(), 4u);
  EXPECT_EQ(r.mode_strings.at("balanced"),
            "Add supporting detail where it clarifies intent. Keep additions modest and grounded "
            "in the user's text or references.");
  for (const char* mode : {"aggressive", "conservative", "reorder-only"})
    EXPECT_TRUE(r.mode_strings.contains(mode)) << mode;

  std::set<std::string> baselines;
  for (const auto& [key, body] : r.modality_baselines) {
    baselines.insert(key);
    // build_request puts the mode text in place of this marker. With the marker last and on its
    // own line, the mode sentence closes the baseline.
    EXPECT_TRUE(body.ends_with("\n{{mode}}")) << key;
  }
  EXPECT_EQ(baselines, (std::set<std::string>{"TEXT:IMAGE", "TEXT:VIDEO", "IMAGE:VIDEO",
                                              "VIDEO:VIDEO", "IMAGE,IMAGE:VIDEO", "IMAGE:IMAGE",
                                              "IMAGE:IMAGE#inpaint", "TEXT:AUDIO", "TEXT:TEXT",
                                              "IMAGE,IMAGE:IMAGE"}));
  std::set<std::string> notes;
  for (const auto& [key, body] : r.shared_notes) notes.insert(key);
  EXPECT_EQ(notes, (std::set<std::string>{"videoEditing", "imageEditing", "highlightedInpainting",
                                          "generatedAudioSafety", "imageInpainting",
                                          "maskedInpainting", "realLikenessSafety"}));
  // Guards the two reads below, which would be undefined on an empty map. The map is sorted and
  // the ids are zero-padded, so its first and last keys are the lowest and highest numbers.
  ASSERT_EQ(r.improvers.size(), 28u);
  EXPECT_EQ(r.improvers.begin()->first, "improver-t01");
  EXPECT_EQ(r.improvers.rbegin()->first, "improver-t28");
}

// Counts the distinct models behind each improver, so a lost, added or reassigned row shows up
// under the improver it affects.
TEST(EmbeddedDataTest, MapRowsPerImprover) {
  const Registry& r = shipped();
  std::map<std::string, std::set<std::string>> ids;
  for (const MapEntry& row : r.entries) {
    ids[row.improver_id].insert(row.model_id);
    // A row naming an unknown improver would resolve to an id that has no template text.
    EXPECT_TRUE(r.improvers.contains(row.improver_id)) << row.improver_id;
    EXPECT_EQ(row.notes, "field: zorvPromptImprover") << row.model_id;
  }
  // Seven of the 28 improvers, such as improver-t13, have no row and are therefore not listed. The
  // counts add up to 398, the total checked below.
  const std::map<std::string, std::size_t> expected = {
      {"improver-t01", 35}, {"improver-t02", 27}, {"improver-t03", 15}, {"improver-t04", 61},
      {"improver-t05", 2},  {"improver-t06", 90}, {"improver-t07", 23}, {"improver-t08", 36},
      {"improver-t09", 3},  {"improver-t10", 35}, {"improver-t11", 33}, {"improver-t12", 1},
      {"improver-t14", 6},  {"improver-t16", 2},  {"improver-t18", 2},  {"improver-t19", 1},
      {"improver-t20", 1},  {"improver-t21", 2},  {"improver-t23", 2},  {"improver-t25", 19},
      {"improver-t27", 2}};
  std::map<std::string, std::size_t> counts;
  std::set<std::string> distinct;
  for (const auto& [improver, models] : ids) {
    counts[improver] = models.size();
    distinct.insert(models.begin(), models.end());
  }
  EXPECT_EQ(counts, expected);  // improver-t04: the 60 listed and the suffixed quality row
  // As many distinct models as rows means that no model id occurs twice, so the shipped map leaves
  // no tie to break.
  EXPECT_EQ(distinct.size(), 398u);
  EXPECT_EQ(r.entries.size(), 398u);
}

// Traces the lookup key: white space and a provider prefix are removed, a known alias may replace
// the name, and a suffix for the modality is added. So openai/gpt-image-2 with TEXT:IMAGE becomes
// gpt-image-2-t2i, and with IMAGE,IMAGE:IMAGE it becomes gpt-image-2-is2i. Where the map holds
// just a -fal row, as for flux-dev, that row is found. A name that is empty once its prefix is
// gone matches nothing.
TEST(ResolveImproverTest, ShippedMap) {
  const struct {
    std::string_view model;
    std::string_view modality;
    std::optional<ResolvedImprover> expected;
  } cases[] = {
      {"openai/gpt-image-2", "TEXT:IMAGE", ResolvedImprover{"improver-t08", "gpt-image-2-t2i"}},
      {"openai/gpt-image-2", "IMAGE,IMAGE:IMAGE", ResolvedImprover{"improver-t07", "gpt-image-2-is2i"}},
      {"google/gemini-2-5-flash-image", "IMAGE:IMAGE",
       ResolvedImprover{"improver-t11", "nano-banana-i2i-fal"}},
      {"gemini-3-pro-image-preview", "TEXT:IMAGE",
       ResolvedImprover{"improver-t04", "nano-banana-pro-t2i-fal"}},
      {"flux-dev", "TEXT:IMAGE", ResolvedImprover{"improver-t04", "flux-dev-t2i-fal"}},
      {"fal:flux-dev", "TEXT:IMAGE", ResolvedImprover{"improver-t04", "flux-dev-t2i-fal"}},
      {"kling-2-0-master", "TEXT:VIDEO", ResolvedImprover{"improver-t06", "kling-2-0-master-t2v"}},
      {"gpt-image-2", "IMAGE:IMAGE#inpaint",
       ResolvedImprover{"improver-t09", "gpt-image-2-inpainting-i2i"}},
      {" openrouter:seedream-4-5 ", "IMAGE:IMAGE", ResolvedImprover{"improver-t11", "seedream-4-5-i2i"}},
      // A whole map id matches on its first key, whatever the modality.
      {"kling-o1-references-r2v", "TEXT:IMAGE",
       ResolvedImprover{"improver-t06", "kling-o1-references-r2v"}},
      {"gpt-image-2-t2i", "TEXT:TEXT", ResolvedImprover{"improver-t08", "gpt-image-2-t2i"}},
      {"gpt-image-2", "TEXT:TEXT", std::nullopt},  // "t2t": no shipped id ends in it
      {"sd_xl_base_1.0", "TEXT:IMAGE", std::nullopt},
      {"", "TEXT:IMAGE", std::nullopt},
      {"openai/", "TEXT:IMAGE", std::nullopt},
      {"fal:", "TEXT:IMAGE", std::nullopt},
      {"gpt-image-2", "text:image", std::nullopt},  // keys are case-sensitive: "t2t"
  };
  for (const auto& c : cases) {
    // The model alone would not identify a case, because gpt-image-2 appears with several
    // modalities.
    SCOPED_TRACE(std::string(c.model) + " " + std::string(c.modality));
    EXPECT_EQ(resolve_improver(shipped(), c.model, c.modality), c.expected);
  }
}

// When several rows share a key, the one whose notes mention zorvPromptImprover wins. If more than
// one does, or none does, the earliest row is taken, so the order of the rows below matters.
TEST(ResolveImproverTest, MarkedRowPreferred) {
  // Filling in the rows is enough, as the lookup returns ids and does not need the template texts.
  Registry r;
  r.entries = {
      {"two-t2i", "improver-t01", "field: userPromptImprover"},
      {"two-t2i", "improver-t06", "field: zorvPromptImprover"},
      {"both-t2i", "improver-t18", "field: zorvPromptImprover"},
      {"both-t2i", "improver-t19", "fields: zorvPromptImprover,userPromptImprover"},
      {"neither-t2i", "improver-t03", std::nullopt},
      {"neither-t2i", "improver-t04", "field: userPromptImprover"},
      {"user-only-t2i", "improver-t05", "field: userPromptImprover"},
      // A later key of the same candidate is not reached once an earlier key has rows.
      {"two-t2i-fal", "improver-t09", "field: zorvPromptImprover"},
  };
  const struct {
    std::string_view model;
    std::string_view improver;
  } cases[] = {{"two", "improver-t06"},
               {"both", "improver-t18"},
               {"neither", "improver-t03"},
               {"user-only", "improver-t05"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto found = resolve_improver(r, c.model, "TEXT:IMAGE");
    // The lines below dereference the result, so an empty one must end the test.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->improver_id, c.improver);
    // For "two" this is two-t2i and not two-t2i-fal, which shows that the plain key was tried
    // first.
    EXPECT_EQ(found->mapped_model, std::string(c.model) + "-t2i");
  }
}

}  // namespace
}  // namespace zorv::prompt_improver
