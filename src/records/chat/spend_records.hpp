#pragma once
// What renders and model calls cost: a logged image render (RenderSpendEntry), an engine's
// render totals, a model's cost row, and the price card of a catalogue model (EnginePricing)
// with its cost tier and typical and heavy turn costs, built from a provider's model list.
// Every field is always written, an absent optional as null. Prices that are not finite numbers
// are taken as 0 when a card is made, so a saved price list always reads back.
// Plain values; all functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::chat {

struct RenderSpendEntry {
  std::string timestamp;
  std::string engine;
  std::string direction_id;  // "agent:generate", "board:<id>" or a direction id
  std::uint32_t images = 0;
  bool success = true;  // also when the key is missing
  std::optional<double> cost;
  std::optional<std::string> cost_source;  // "reported" whenever cost is present
  std::optional<std::string> raw_prompt;
  std::optional<std::string> improved_prompt;
  std::optional<std::string> prompt_improver;
  bool operator==(const RenderSpendEntry&) const = default;
};

inline constexpr std::string_view kCostReported = "reported";

// Written only.
struct RenderEngineSpend {
  std::string engine;
  std::uint32_t renders = 0;
  std::uint32_t images = 0;
  std::optional<double> cost;
  std::optional<double> estimated;
};

// Written only; `cost` comes before `calls`.
struct EngineCost {
  std::string engine;
  double cost = 0;
  std::uint32_t calls = 0;
};

struct EnginePricing {
  std::string id;
  std::string name;
  std::string source;
  double prompt_price = 0;      // per token
  double completion_price = 0;  // per token
  std::string cost_tier;        // "-", "$", "$$" or "$$$"
  double typical_cost = 0;      // 2500 prompt + 600 completion tokens
  double heavy_cost = 0;        // 8000 prompt + 2000 completion tokens
  bool operator==(const EnginePricing&) const = default;
};

// The band of a completion price: "-" at or below 0, "$" below 0.000005, "$$" below 0.000015,
// "$$$" from there on.
std::string cost_tier(double completion_price);

// A price card with its tier and derived costs. A price that is not finite, or so large that a
// derived cost would not be, is taken as 0.
EnginePricing make_engine_pricing(std::string id, std::string name, std::string source,
                                  double prompt_price, double completion_price);

// A price given as a JSON string holding a decimal number; 0 for anything else (missing, not a
// string, not a number, not finite).
double price_from_json(const nlohmann::json* value);

// The price cards in a provider's model list ({"data": [...]}), in list order: one for each
// entry whose "id" string equals a catalogue id, or that id with "zhipu/" replaced by "z-ai/";
// id, name and source come from the catalogue row, the prices from the entry's
// "pricing" {"prompt", "completion"}. Anything without a "data" array gives an empty list.
std::vector<EnginePricing> pricing_from_model_list(const nlohmann::json& body);

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::RenderSpendEntry> {
  using T = zorv::chat::RenderSpendEntry;
  static constexpr std::string_view name = "RenderSpendEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("timestamp", &T::timestamp), field("engine", &T::engine),
      field("direction_id", &T::direction_id), field("images", &T::images),
      field("success", &T::success, KeyDefault(true)), field("cost", &T::cost),
      field("cost_source", &T::cost_source), field("raw_prompt", &T::raw_prompt),
      field("improved_prompt", &T::improved_prompt),
      field("prompt_improver", &T::prompt_improver));
};

template <> struct zorv::json::Describe<zorv::chat::RenderEngineSpend> {
  using T = zorv::chat::RenderEngineSpend;
  static constexpr std::string_view name = "RenderEngineSpend";
  static constexpr auto fields = ::zorv::json::field_table(
      field("engine", &T::engine), field("renders", &T::renders), field("images", &T::images),
      field("cost", &T::cost), field("estimated", &T::estimated));
};

template <> struct zorv::json::Describe<zorv::chat::EngineCost> {
  using T = zorv::chat::EngineCost;
  static constexpr std::string_view name = "EngineCost";
  static constexpr auto fields = ::zorv::json::field_table(
      field("engine", &T::engine), field("cost", &T::cost), field("calls", &T::calls));
};

template <> struct zorv::json::Describe<zorv::chat::EnginePricing> {
  using T = zorv::chat::EnginePricing;
  static constexpr std::string_view name = "EnginePricing";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("source", &T::source),
      field("prompt_price", &T::prompt_price), field("completion_price", &T::completion_price),
      field("cost_tier", &T::cost_tier), field("typical_cost", &T::typical_cost),
      field("heavy_cost", &T::heavy_cost));
};
