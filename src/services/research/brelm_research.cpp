/*
 * Fetches JSON from the research service and condenses such answers into a few lines of text. The
 * fetch reports every failure as an empty optional, so a caller has one case to handle and no
 * reason to inspect. The excerpt functions do no I/O: they read an already parsed value through
 * lookups that treat a missing or mistyped member as absent, collect lines and join them, so an
 * unexpected shape gives fewer lines or "" instead of an error. Nothing is kept between calls.
 */
#include "research/brelm_research.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/percent_encode.hpp"
#include "research/research_context.hpp"

namespace zorv::research {

namespace {

using Json = nlohmann::json;

// Bounds the entries examined, not the lines produced: a skipped entry uses up one of the eight,
// so a usable ninth entry is not reached.
constexpr std::size_t kLinesLooked = 8;
// Bounds the titles collected; products without a usable title do not count towards it.
constexpr std::size_t kTitlesKept = 12;
constexpr std::chrono::seconds kReadTimeout{4};

// The member when it is a string, else "".
std::string_view string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  // The view points into the string held by `object`, so it is valid only while that value lives
  // unchanged.
  return it->get_ref<const std::string&>();
}

const Json* array_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// Floats are refused, even 3.0. An unsigned value above the signed 64-bit maximum is refused
// before the cast, which would otherwise turn it negative.
std::optional<std::int64_t> positive_count(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("capture_count");
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer() is true for unsigned values too, so they are split off here and
  // range-checked in their own type.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  const auto n = it->get<std::int64_t>();
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Json> brelm_get(const ResearchContext& context, std::string_view path,
                              const CancelToken& cancel) {
  // Signed out: leaves before a client is built, so the dereference of the token below is always
  // valid.
  if (!context.session_token) return std::nullopt;
  // `path` brings its own leading "/", so a base ending in "//" still joins with exactly one
  // slash.
  std::string_view base = context.server_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  try {
    http::ClientOptions options;
    options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout);
    // The request carries the session token, so it must stay with the origin it was addressed to.
    options.cross_origin_redirects = false;
    const http::Client client(std::move(options));
    http::Request request;
    request.url = cat({base, path});
    request.headers.push_back({"Authorization", "Bearer " + *context.session_token, true});
    auto response = client.send(std::move(request), cancel);
    if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
    auto body = response->read_all(kBrelmReadMaxBytes);
    if (!body) return std::nullopt;
    // A parse failure arrives as a discarded value, not an exception. Any other value is returned
    // whatever its type, so callers must not assume an object.
    Json parsed = zorv::json::parse_outside_or_discarded(*body);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    // A client that cannot be built counts as no answer, as every other failure here.
    return std::nullopt;
  }
}

std::string social_excerpt(const Json& value) {
  std::vector<std::string> lines;
  if (const auto count = positive_count(value)) lines.push_back("captures=" + std::to_string(*count));
  if (const Json* profiles = array_member(value, "profiles")) {
    for (std::size_t i = 0; i < profiles->size() && i < kLinesLooked; ++i) {
      const Json& p = (*profiles)[i];
      const std::string_view handle = string_member(p, "handle");
      const std::string_view display = string_member(p, "display_name");
      if (handle.empty() && display.empty()) continue;
      // The "@" is written even without a handle: platform "web" and display name "Shop One" give
      // "web @ Shop One". Without platform and display name, trimming leaves "@handle".
      const std::string line = cat({string_member(p, "platform"), " @", handle, " ", display});
      lines.emplace_back(text::trim(line));
    }
  }
  return joined(lines);
}

std::string captures_excerpt(const Json& value) {
  const Json* items = value.is_array() ? &value : array_member(value, "captures");
  std::vector<std::string> lines;
  if (items) {
    for (std::size_t i = 0; i < items->size() && i < kLinesLooked; ++i) {
      const Json& c = (*items)[i];
      const std::string_view handle = string_member(c, "handle");
      const std::string_view endpoint = string_member(c, "endpoint");
      if (handle.empty() && endpoint.empty()) continue;
      // Tests presence and type apart from content: an empty platform string stays empty, while a
      // missing or mistyped one becomes "social". contains() must come first, because operator[]
      // on a const object needs an existing key.
      const bool has_platform = c.is_object() && c.contains("platform") && c["platform"].is_string();
      const std::string_view platform = has_platform ? string_member(c, "platform") : "social";
      const std::string line = cat({platform, " @", handle, " ", endpoint});
      lines.emplace_back(text::trim(line));
    }
  }
  return joined(lines);
}

std::string commerce_excerpt(const Json& value) {
  std::vector<std::string> lines;
  if (const std::string_view market = string_member(value, "market"); !market.empty())
    lines.push_back(cat({"market=", market}));
  if (value.is_object()) {
    const auto shop = value.find("shop");
    if (shop != value.end() && shop->is_object()) {
      const auto name = shop->find("name");
      if (name != shop->end() && name->is_string())
        lines.push_back(cat({"shop=", name->get_ref<const std::string&>()}));
    }
  }
  if (const Json* products = array_member(value, "products")) {
    std::vector<std::string> titles;
    for (const Json& product : *products) {
      // Tested before each product, so the scan runs past untitled ones until twelve titles are
      // held or the list ends.
      if (titles.size() == kTitlesKept) break;
      if (!product.is_object()) continue;
      // A present "title" decides, whatever it holds: no fall-back to "name".
      const char* key = product.contains("title") ? "title" : "name";
      const std::string_view title = string_member(product, key);
      if (!title.empty()) titles.emplace_back(title);
    }
    if (!titles.empty()) lines.push_back("products: " + joined(titles, "; "));
  }
  if (const Json* videos = array_member(value, "videos"); videos && !videos->empty())
    lines.push_back("videos=" + std::to_string(videos->size()));
  return joined(lines);
}

std::string creators_excerpt(const Json& value) {
  std::vector<std::string> lines;
  if (const Json* suggestions = array_member(value, "suggestions")) {
    for (std::size_t i = 0; i < suggestions->size() && i < kLinesLooked; ++i) {
      const Json& s = (*suggestions)[i];
      const std::string_view name = text::trim(string_member(s, "name"));
      if (name.empty()) continue;
      // The brackets are written whatever is missing: a name alone gives "A ( )". The name is
      // already trimmed, so only the end can hold stray spaces.
      const std::string line = cat({name, " (", string_member(s, "platform"), " ",
                                    string_member(s, "handle"), ") ", string_member(s, "niche")});
      lines.emplace_back(text::trim_end(line));
    }
  }
  return joined(lines);
}

// "/" and "?" are encoded as well ("a/b" becomes "a%2Fb"), so pass one path segment or query
// value, not a whole path.
std::string urlencoding_path(std::string_view text) { return url::percent_encode_component(text); }

}  // namespace zorv::research
