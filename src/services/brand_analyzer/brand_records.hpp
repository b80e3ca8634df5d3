#pragma once
// zorv::brand_analyzer brand records: what the user tells the system about a client's brand
// (BrandInput, with its JSON forms), the check every brand file operation runs first (the client
// exists and belongs to the active organisation) and the saved input of a client
// ("brand_input.json" in its folder). Any thread; no lock; reads only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace zorv::brand_analyzer {

inline constexpr std::string_view kBrandInputFile = "brand_input.json";

// Every text as received: nothing trimmed or normalised, `name` may be empty.
struct BrandInput {
  std::string name;
  std::optional<std::string> website;
  std::optional<std::string> instagram;
  std::optional<std::string> tiktok;
  std::optional<std::string> twitter;
  std::optional<std::string> youtube;
  std::optional<std::string> pinterest;
  std::optional<std::string> linkedin;
  std::optional<std::string> facebook;
  std::optional<std::string> audience;
  std::optional<std::string> positioning;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> image_paths;
  bool operator==(const BrandInput&) const = default;
};

// The reader of a value or of bytes (json::from_value / json::from_text): `name` a string, the
// others missing or null for absent; unknown keys skipped, a repeated key refused; the positional
// form of exactly 13 values. The writers give all 13 keys, absent values as null.
nlohmann::json to_value(const BrandInput& input);

// The client's folder (memory::client_dir, its error unchanged) once the registry names the
// client (Client 404 "Client <id> not found") and the client's organisation is the active one,
// both absent counting as the same (Client 403 "That client does not belong to the active
// workspace."). Creates no folder but "clients". The id is used as received. Throws AppError.
std::filesystem::path require_active_client_dir(std::string_view client_id);

// The client's saved input: require_active_client_dir's refusals thrown; a missing, unreadable or
// unparsable "brand_input.json" is none (the file left as it is).
std::optional<BrandInput> saved_brand_input(std::string_view client_id);

}  // namespace zorv::brand_analyzer

template <>
struct zorv::json::Describe<zorv::brand_analyzer::BrandInput> {
  using T = zorv::brand_analyzer::BrandInput;
  static constexpr std::string_view name = "BrandInput";
  static constexpr auto fields = field_table(
      field("name", &T::name), field("website", &T::website), field("instagram", &T::instagram),
      field("tiktok", &T::tiktok), field("twitter", &T::twitter), field("youtube", &T::youtube),
      field("pinterest", &T::pinterest), field("linkedin", &T::linkedin),
      field("facebook", &T::facebook), field("audience", &T::audience),
      field("positioning", &T::positioning), field("notes", &T::notes),
      field("image_paths", &T::image_paths));
};
