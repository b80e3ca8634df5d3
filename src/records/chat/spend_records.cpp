/*
 * Turns a provider's model list into price cards for the models of the catalogue. Each listed
 * entry is matched to a catalogue row, its price strings are parsed, and the card's tier and turn
 * costs are derived from the cleaned prices. Bad input never raises an error here: unusable
 * entries are skipped and unusable prices become 0.
 */
#include "chat/spend_records.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "chat/model_catalogue.hpp"

namespace zorv::chat {

namespace {

// Beyond this a heavy turn's cost (10,000 tokens) would overflow; no real price comes near it.
constexpr double kMaxPriceMagnitude = 1e300;

// Negative prices within the limit pass unchanged; cost_tier then shows them as "-".
double usable_price(double p) {
  if (!std::isfinite(p) || std::fabs(p) > kMaxPriceMagnitude) return 0;
  return p;
}

}  // namespace

std::string cost_tier(double c) {
  // Written as a negation so that NaN, which fails every comparison, also lands here.
  if (!(c > 0)) return "-";
  if (c < 0.000005) return "$";
  if (c < 0.000015) return "$$";
  return "$$$";
}

EnginePricing make_engine_pricing(std::string id, std::string name, std::string source,
                                  double prompt_price, double completion_price) {
  // Clean both prices first, since the tier and both costs build on them. With 0.000003 and
  // 0.000015 the typical cost is 0.0075 + 0.009 = 0.0165, the heavy cost 0.024 + 0.03 = 0.054, and
  // the tier "$$$", as the upper bound of "$$" is exclusive.
  const double p = usable_price(prompt_price);
  const double c = usable_price(completion_price);
  return EnginePricing{std::move(id),     std::move(name),        std::move(source),
                       p,                 c,                      cost_tier(c),
                       2500 * p + 600 * c, 8000 * p + 2000 * c};
}

double price_from_json(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return 0;
  std::string_view s = value->get_ref<const std::string&>();
  // The decimal forms a provider writes: an optional sign, digits, a fraction, an exponent.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed, so "0.1x" gives 0 rather than 0.1. from_chars also accepts
  // "inf" and "nan"; usable_price turns those into 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return usable_price(v);
}

std::vector<EnginePricing> pricing_from_model_list(const nlohmann::json& body) {
  std::vector<EnginePricing> out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return out;
  // Keep this list alive through the loop, because match points into it.
  const std::vector<ModelRow> rows = models();
  for (const nlohmann::json& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const std::string& listed = id->get_ref<const std::string&>();
    const ModelRow* match = nullptr;
    for (const ModelRow& row : rows) {
      if (row.id == listed) {
        match = &row;
        break;
      }
      // The 6 is the length of "zhipu/": row "zhipu/abc" matches a listed "z-ai/abc".
      if (row.id.starts_with("zhipu/") && listed == "z-ai/" + row.id.substr(6)) {
        match = &row;
        break;
      }
    }
    if (match == nullptr) continue;
    // These stay null when a price is missing, which price_from_json reads as 0, so a matched
    // entry without pricing still gets a card.
    const nlohmann::json* prompt = nullptr;
    const nlohmann::json* completion = nullptr;
    auto pricing = entry.find("pricing");
    if (pricing != entry.end() && pricing->is_object()) {
      if (auto it = pricing->find("prompt"); it != pricing->end()) prompt = &*it;
      if (auto it = pricing->find("completion"); it != pricing->end()) completion = &*it;
    }
    out.push_back(make_engine_pricing(match->id, match->name, match->provider,
                                      price_from_json(prompt), price_from_json(completion)));
  }
  return out;
}

}  // namespace zorv::chat
