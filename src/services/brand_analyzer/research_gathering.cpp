/*
 * Gathers text about a brand from two kinds of source. One path reads the brand's addresses, joins
 * their excerpts with the crawled pages and shop titles, and has the expert chain summarize them;
 * without any text it sends the addresses alone. The other path walks a fixed table of platform
 * lookups and keeps the answers as notes. Both drop failures instead of returning them: the
 * summary becomes an empty string and a failed lookup leaves no note. Cancellation is different
 * and leaves by an exception.
 */
#include "brand_analyzer/research_gathering.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/brand_scrape.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/stream.hpp"
#include "research/monid.hpp"
#include "research/research_context.hpp"

namespace zorv::brand_analyzer {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kSummarySystem =
    "Summarize the brand's visual identity from these sources. Be specific about colors, "
    "photography style, typography, and tone.";
constexpr std::string_view kMaterialRequest =
    "Summarize the brand's visual identity, tone, photography style, colors, and overall aesthetic "
    "from this scraped material. Be specific. If a source is marked as missed, ignore it.\n\n{}";
constexpr std::string_view kOnlineRequest =
    "These brand URLs could not be fetched from this machine (blocked or login-walled). Use live "
    "web access if you have it and summarize the brand's visual identity, tone, photography style, "
    "colors, and overall aesthetic. URLs: {}";
constexpr float kSummaryTemperature = 0.3f;

// The entries of the research addresses the crawl did not read: "<address>\n<excerpt>" for a page
// with text, "<address> (scrape missed: <error>)" for one that failed; nothing for a page that
// answered without usable text (a bot-challenge page, an empty body).
std::vector<std::string> read_research_addresses(std::span<const std::string> addresses,
                                                 const CancelToken& cancel,
                                                 const web::AddressPolicy& policy) {
  std::vector<std::string> entries;
  for (const std::string& address : addresses) {
    const web::Page page = web::fetch_page(address, cancel, policy);
    // A cancel during the fetch throws here, before the interrupted page could be recorded as a
    // missed source.
    cancel.check();
    const std::string excerpt = page_excerpt(page);
    // Text is tested before the error, so a page that has both counts as read.
    if (!excerpt.empty()) entries.push_back(fmt::format("{}\n{}", address, excerpt));
    else if (page.error) entries.push_back(fmt::format("{} (scrape missed: {})", address, *page.error));
  }
  return entries;
}

// Joins the three sources in a fixed order: crawled pages, catalog titles, then the entries of the
// other addresses. Crawled pages without an excerpt leave no trace, not even a missed mark, so the
// result is an empty string when no source gave anything. The caller relies on that to choose its
// request.
std::string build_material(std::span<const web::Page> pages,
                           std::span<const std::string> catalog_titles,
                           std::span<const std::string> entries) {
  std::string material;
  for (const web::Page& page : pages) {
    const std::string excerpt = page_excerpt(page);
    if (!excerpt.empty()) material += fmt::format("Source {}: {}\n", page.url, excerpt);
  }
  if (!catalog_titles.empty())
    material += fmt::format("Shop catalog titles: {}\n", fmt::join(catalog_titles, "; "));
  material += fmt::format("{}", fmt::join(entries, "\n\n"));
  return material;
}

// One row of the social lookups: the platform's name, the input field it reads, the gateway's
// provider and endpoint, and the run's body for the cleaned handle.
struct SocialLookup {
  std::string_view platform;
  // A pointer to member, so that one loop can read a different field of the input for each row.
  const std::optional<std::string> BrandInput::*field;
  std::string_view provider;
  std::string_view endpoint;
  // A plain function pointer: the table's lambdas convert to it only because they capture nothing.
  Json (*body)(const std::string& handle);
};

// The address the brand-data provider reads for a website value.
std::string brand_data_url(const std::string& handle) {
  return handle.starts_with("http") ? handle : "https://" + handle;
}

// The order of the rows is the order of the lookups and of their notes. TikTok and Pinterest have
// no row; their addresses are read only for the summary.
const std::array<SocialLookup, 6> kSocialLookups = {{
    {"instagram", &BrandInput::instagram, "tikhub",
     "/api/v1/instagram/v1/fetch_user_info_by_username",
     [](const std::string& h) { return Json{{"username", h}}; }},
    {"twitter", &BrandInput::twitter, "tikhub", "/api/v1/twitter/web/fetch_user_profile",
     [](const std::string& h) { return Json{{"screen_name", h}}; }},
    {"youtube", &BrandInput::youtube, "tikhub", "/api/v1/youtube/web_v2/get_channel_description",
     [](const std::string& h) { return Json{{"channel", h}}; }},
    {"linkedin", &BrandInput::linkedin, "tikhub", "/api/v1/linkedin/web_v2/get_company_profile",
     [](const std::string& h) { return Json{{"universal_name", h}, {"url", h}}; }},
    {"facebook", &BrandInput::facebook, "apify", "/apify/facebook-pages-scraper",
     [](const std::string& h) { return Json{{"startUrls", Json::array({h})}}; }},
    {"website", &BrandInput::website, kBrandDataProvider, "/brand/retrieve",
     [](const std::string& h) { return Json{{"url", brand_data_url(h)}, {"domain", h}}; }},
}};

// Trimmed, then every leading "@" removed; none when nothing is left.
std::optional<std::string> clean_handle(std::string_view value) {
  // Trimming comes first so that an "@" behind spaces is found: "  @@acme " gives "acme", and a
  // lone "@" gives none.
  std::string_view handle = text::trim(value);
  while (handle.starts_with('@')) handle.remove_prefix(1);
  if (handle.empty()) return std::nullopt;
  return std::string(handle);
}

}  // namespace

std::string BrandAnalyzer::fetch_website_content(std::string_view key, const BrandInput& input,
                                                 std::span<const web::Page> pages,
                                                 std::span<const std::string> catalog_titles,
                                                 std::uint64_t generation,
                                                 const CancelToken& cancel,
                                                 const web::AddressPolicy& policy) const {
  const std::vector<std::string> addresses = research_urls(
      input.website, input.instagram, input.tiktok, input.twitter, input.youtube, input.pinterest);
  if (addresses.empty()) return {};

  // The site itself, the list's first address, was read by the crawl.
  const bool has_website = input.website && !text::trim(*input.website).empty();
  // The list is not empty here, so dropping one address is always within range. With a website and
  // two social addresses the two social ones are left; without a website the whole list is read.
  const std::span<const std::string> unread =
      std::span(addresses).subspan(has_website ? std::size_t{1} : std::size_t{0});
  const std::vector<std::string> entries = read_research_addresses(unread, cancel, policy);
  const std::string material = build_material(pages, catalog_titles, entries);

  // Blank material means there is nothing to summarize, as when a website is the only address and
  // its pages gave no excerpt. The chain then asks the online models. A "scrape missed" entry is
  // text too, so one such entry keeps the offline request.
  const bool online = text::trim(material).empty();
  // The scraped text is passed as an argument and never as part of the format string, so braces in
  // a page are copied as they are.
  const std::string request =
      online ? fmt::format(fmt::runtime(kOnlineRequest), fmt::join(addresses, ", "))
             : fmt::format(fmt::runtime(kMaterialRequest), material);
  const std::vector<Json> messages = {{{"role", "user"}, {"content", request}}};

  // Checked after the page reads, which can take long, and before the key is used. A changed
  // account, a missing provider and a failed chain all give the same empty string, so the caller
  // cannot tell them apart.
  if (!account_still_current(generation)) return {};
  const auto provider = brand_provider(key);
  if (!provider) return {};
  auto reply = chat_experts(key, kSummarySystem, messages, generation, kSummaryTemperature, online,
                            *provider, cancel);
  if (!reply) return {};
  return std::move(reply->content);
}

std::vector<std::string> enrich_profile(const BrandInput& input,
                                        const research::ResearchContext& research_context,
                                        const CancelToken& cancel) {
  std::vector<std::string> notes;
  for (const SocialLookup& row : kSocialLookups) {
    // Resolves the row's member pointer against this input; the reference stays valid because the
    // input outlives the loop.
    const std::optional<std::string>& field = input.*row.field;
    if (!field) continue;
    const std::optional<std::string> handle = clean_handle(*field);
    if (!handle) continue;
    const Json arguments = {{"provider", std::string(row.provider)},
                            {"endpoint", std::string(row.endpoint)},
                            {"body", row.body(*handle)},
                            {"wait", true}};
    // Each run reads the gateway's key and base again under the account checks of the context:
    // an account that is no longer current skips the row before anything is sent.
    const auto result =
        research::monid::call_tool_with_research(research_context, "run", arguments, cancel);
    // A failure skips only this row and the later ones are still tried, so the notes can have gaps
    // and their position does not identify a platform.
    if (!result) continue;
    notes.push_back(fmt::format("{} @{}: {}", row.platform, *field, json::dump_compact(*result)));
  }
  return notes;
}

}  // namespace zorv::brand_analyzer
