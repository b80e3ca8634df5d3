#pragma once
// zorv::imagegen engines: the image-engine catalog and the resolution of an engine id into an
// engine with its credentials, the readiness of a cloud engine, the negative prompt and the
// OpenAI image key.
//
// Engine ids are matched by prefix, byte for byte and case-sensitively, untrimmed: "openai:",
// "openrouter:", "fal:" (the model id follows), "zorv:" (the maker's hosted models, never
// rendered here), anything else the ComfyUI back end of the settings.
//
// Nothing is cached and nothing is written; no provider is contacted ("available" and "ready"
// mean that the credentials are in place). Keys travel only inside ImageEngine values: no catalog
// row, status or error text carries one.
// Threads: any. Only the settings reads take a lock (the settings persistence lock), so a thread
// that holds it must not call list_engines, engine_status or engine_from_settings.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/backend.hpp"
#include "comfy/render_records.hpp"
#include "core/error.hpp"

namespace zorv::types {
struct Settings;
}

namespace zorv::imagegen {

// The fal service's short brand name, in every text that names it.
inline constexpr std::string_view kFalName = "fal";
inline constexpr std::string_view kFalKeyAccount = "fal_ai";
inline constexpr std::string_view kOpenAiKeyAccount = "openai_api_key";

inline constexpr std::string_view kComfyId = "comfy";
inline constexpr std::string_view kOpenAiId = "openai:gpt-image-2";
inline constexpr std::string_view kOpenRouterId = "openrouter:google/gemini-3-pro-image-preview";
inline constexpr std::string_view kFalId = "fal:fal-ai/flux-pro/v1.1";

inline constexpr std::string_view kOpenAiLabel = "GPT Image 2";
inline constexpr std::string_view kOpenRouterLabel = "Nano Banana Pro";

inline constexpr std::string_view kZorvServed =
    "Runs on Zorv's servers \u2014 nothing to connect here.";
inline constexpr std::string_view kUnknownEngine = "Unknown engine";
inline constexpr std::string_view kZorvRefused =
    "Zorv-served models run on Zorv's servers, not through this render path.";
inline constexpr std::string_view kNoOpenAiKey =
    "Add your OpenAI key first (Settings \u2192 AI models).";
inline constexpr std::string_view kNoOpenRouterKey =
    "Add your OpenRouter key first (Settings \u2192 AI models).";

// The negative prompt used when the setting is blank (132 bytes).
inline constexpr std::string_view kDefaultNegative =
    "no dirt, no wear, no scuffs, no props, no human elements, no dramatic lighting, no "
    "wide-angle lens distortion, no text or typography";

// One catalog row.
struct EngineInfo {
  std::string id;
  std::string label;
  bool available = false;
  std::string hint;
};

// {"id","label","available","hint"} in this order.
nlohmann::ordered_json to_json(const EngineInfo& info);

// A resolved engine with the credentials it renders with.
struct ImageEngine {
  struct Comfy {
    comfy::RenderBackend backend;
  };
  struct OpenAi {
    std::string key;
    std::string model;
  };
  struct OpenRouter {
    std::string key;
    std::string model;
  };
  struct Fal {
    std::string key;
    std::string model;
  };
  std::variant<Comfy, OpenAi, OpenRouter, Fal> kind;
};

// The four engines in catalog order ("comfy", GPT Image 2, Nano Banana Pro, FLUX Pro 1.1), each
// with its availability and hint. Never fails: every failure underneath reads as not available.
std::vector<EngineInfo> list_engines();

// Readiness of a cloud engine id; "zorv:" ids are not reachable and every other id ("comfy"
// included) is "Unknown engine". `version` is absent and `checkpoints` empty. Never fails.
comfy::ComfyStatus engine_status(std::string_view engine_id);

// The engine for `engine_id`. A "zorv:" id and a missing key are AppError Config with the texts
// above; secret store errors and back-end refusals (comfy::backend_from_settings) come back as
// they are. Keys are returned as stored, untrimmed; an empty stored key is accepted.
[[nodiscard]] std::expected<ImageEngine, AppError> engine_from_settings(
    const types::Settings& settings, std::string_view engine_id);

// `render_negative` as stored when it is not blank, else kDefaultNegative.
std::string negative_from_settings(const types::Settings& settings);

// The stored OpenAI key as stored; none when nothing is stored or when it is an OpenRouter-format
// key. A secret store error is returned as it is.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> openai_image_key();

// Replaces this module's secret reads (namespace "workspace" under the data root) for tests;
// nullptr restores the secret store. Set while no other thread calls this module.
void set_secret_reader_for_testing(comfy::SecretReader reader);

}  // namespace zorv::imagegen
