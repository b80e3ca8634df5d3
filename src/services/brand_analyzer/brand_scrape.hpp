#pragma once
// zorv::brand_analyzer brand scrape: what a brand's own web site and its social profiles give a
// brand analysis. The crawl of the site (home page, shop catalogue files, a few further pages,
// every fetch through web::fetch_page and so through the guarded public fetch), and the text
// rules around it: site addresses and links, social handles and profile addresses, page
// excerpts, the site's picture, product links and catalogue titles, the crawl's misses.
//
// Nothing here fails: a fetch that goes wrong is a web::Page that says why, and the text
// functions give an empty result or none for what they cannot use. The text functions are pure
// (any thread); scrape_website blocks its thread for its fetches, one after another.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "web/page_fetch.hpp"
#include "web/public_fetch.hpp"

namespace zorv::brand_analyzer {

inline constexpr std::size_t kMaxProductLinks = 30;
inline constexpr std::size_t kMaxCatalogTitles = 40;  // per catalogue file
inline constexpr std::size_t kMaxScrapeNotes = 8;
inline constexpr std::size_t kExcerptScanBytes = 12'000;
inline constexpr std::size_t kExcerptBytes = 6'000;

// The trimmed address, with "https://" put in front unless it starts with "http://" or
// "https://" (exactly so: an upper-case scheme counts as none).
std::string normalize_site_url(std::string_view website);

// The scheme, "://" and host (with its port) of an address: everything before the first "/"
// after the first "://". Empty when there is no "://".
std::string site_origin(std::string_view address);

// A link found on a page as an absolute address: an "http://" or "https://" link as it is, a
// "//" link with "https:" in front, anything else from the root of the base's origin (never
// from the base's folder), leading slashes dropped. None when the base has no origin.
std::optional<std::string> resolve_url(std::string_view base, std::string_view link);

// The profile address of a value typed for a platform ("instagram", "tiktok", "youtube", "x" or
// "twitter", "pinterest"): an "http(s)://" value as it is, a value with a "." and a "/" as a site
// address (normalize_site_url), else the https profile address of its handle. None for a blank
// value, a value without a handle and any other platform.
std::optional<std::string> profile_url(std::string_view platform, std::string_view value);

// The addresses an analysis reads: the website (normalize_site_url), then the profile addresses
// of the Instagram, TikTok, X, YouTube and Pinterest values, each listed once.
std::vector<std::string> research_urls(const std::optional<std::string>& website,
                                       const std::optional<std::string>& instagram,
                                       const std::optional<std::string>& tiktok,
                                       const std::optional<std::string>& twitter,
                                       const std::optional<std::string>& youtube,
                                       const std::optional<std::string>& pinterest);

// The text of a usable page outside its tags (no entity decoding, script text included), white
// space collapsed to single spaces, at most kExcerptBytes bytes cut on a character boundary.
// Empty for a page that is not usable or is a bot-challenge page.
std::string page_excerpt(const web::Page& page);

// The quoted value of attribute `name` (lower case) in the text of one tag: the first
// " name=" (compared ignoring ASCII case) followed by a quote, up to the same quote, as written.
// None when that pattern is missing, the value is unquoted or the quote never closes.
std::optional<std::string> find_attr_value(std::string_view tag, std::string_view name);

// The picture a page names for itself, raw as written: its first og:image (whose empty value
// ends the search with none), else its first twitter:image, else its apple-touch-icon.
std::optional<std::string> extract_meta_image(std::string_view html);

// The absolute addresses of a page's anchors to product, shop, collection, store and catalogue
// pages of the base's own origin, in document order, each once, at most kMaxProductLinks.
std::vector<std::string> parse_product_links(std::string_view base, std::string_view html);

// The trimmed, non-empty "title" texts of a shop catalogue's "products" array, at most
// kMaxCatalogTitles; none when the text is no such JSON.
std::vector<std::string> parse_shopify_products(std::string_view text);

// "<url> → <error>" for each page that is not usable and carries an error, the first
// kMaxScrapeNotes.
std::vector<std::string> scrape_notes(std::span<const web::Page> pages);

struct SiteScrape {
  std::vector<web::Page> pages;             // every page fetched, in crawl order
  std::vector<std::string> product_links;   // each once, at most kMaxProductLinks
  std::vector<std::string> catalog_titles;  // each once
};

// Crawls a brand's site: the home page (and, when it is not usable, the other "www." form of its
// host, whose page comes first when it answered), the catalogue files "/products.json" and
// "/collections.json", then "/about", "/collections" and "/shop", each fetched with fetch_page
// and `policy`, one after another. A token that ends stops the crawl with the pages fetched
// before it (the interrupted fetch's page is left out).
SiteScrape scrape_website(std::string_view website, const CancelToken& cancel,
                          const web::AddressPolicy& policy = web::public_address_policy());

}  // namespace zorv::brand_analyzer
