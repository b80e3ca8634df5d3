/*
 * Gathers raw material about a brand from its website and turns profile names into addresses. The
 * crawl in scrape_website fetches pages one after another and feeds their bodies to the link and
 * title parsers, merging what they give without repeats; a cancel ends it with what it has so far.
 * HTML is never built into a tree: it is cut at every "<" and each piece is searched as plain
 * text, mostly through views into the page. Excerpts, notes and the preview image are separate
 * passes over text or pages that the caller already holds.
 */
#include "brand_analyzer/brand_scrape.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "research/social_handle.hpp"

namespace zorv::brand_analyzer {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// Path markers of the pages of a shop.
constexpr std::array<std::string_view, 5> kProductMarkers = {"/product", "/shop", "/collection", "/store",
                                                             "/catalog"};

// Starts of links that lead to no page to fetch; compared ignoring ASCII case.
constexpr std::array<std::string_view, 4> kSkippedLinkStarts = {"#", "mailto:", "tel:", "javascript:"};

// Changes only A to Z and asks no locale, so the bytes of a multi-byte UTF-8 character stay as
// they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Where `needle` (lower case) first occurs in `hay` compared ignoring ASCII case.
std::size_t ifind(std::string_view hay, std::string_view needle) {
  // Only `hay` is lowered, so a capital letter in `needle` could never match.
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                              [](char h, char n) { return ascii_lower(h) == n; });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool has_web_scheme(std::string_view s) { return s.starts_with(kHttp) || s.starts_with(kHttps); }

// The quoted value as a view into `tag`.
std::optional<std::string_view> attr_view(std::string_view tag, std::string_view name) {
  // " name=" found ignoring case, without building a lower-cased copy of the tag.
  std::size_t at = 0;
  for (;; ++at) {
    // The highest index read below is at + 1 + name.size(), so the search ends before that would
    // leave the tag.
    if (at + name.size() + 2 > tag.size()) return std::nullopt;
    // The space in front keeps "href" from matching inside "data-href". The two single-byte tests
    // come first because they rule out nearly every position cheaply. In `a href="/shop"` the
    // match is at 1, the "=" at 6, the opening quote at 7 and the closing one at 13, which gives
    // the 5 bytes "/shop".
    if (tag[at] == ' ' && tag[at + 1 + name.size()] == '=' && iequals(tag.substr(at + 1, name.size()), name)) break;
  }
  const std::size_t open = at + 1 + name.size() + 1;
  // A value without quotes counts as none, and no later attribute of the same name is tried.
  if (open >= tag.size() || (tag[open] != '"' && tag[open] != '\'')) return std::nullopt;
  // The closing quote must be the same character as the opening one, so the other kind may stand
  // inside the value.
  const std::size_t close = tag.find(tag[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // May be an empty view, which is not the same as none; callers that need text test for it.
  return tag.substr(open + 1, close - open - 1);
}

// Calls `each(piece)` with every piece of `html` after a "<", up to the next "<", until `each`
// answers false. The tag of a piece is its text up to the first ">" (tag_of).
template <class Each>
void for_each_piece(std::string_view html, Each&& each) {
  std::size_t at = html.find('<');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    const std::size_t next = html.find('<', start);
    // The last piece runs to the end of the page. Text ahead of the first "<" belongs to no piece.
    if (!each(html.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start))) return;
    at = next;
  }
}

// Without a ">" the find gives npos and the whole piece is the tag.
std::string_view tag_of(std::string_view piece) { return piece.substr(0, piece.find('>')); }

// True when the first white-space-separated word of the piece's tag is "a" in either case.
bool is_anchor(std::string_view piece) {
  // Most tags start with a letter or "/" right after the "<": no decoding for those.
  if (piece.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(piece[0]);
  // White space, control bytes and bytes from 0x80 on go to the slower test below, since a
  // non-ASCII byte may begin a Unicode space that the trim removes.
  if (first > ' ' && first < 0x80 && first != 'a' && first != 'A') return false;
  const std::string_view t = text::trim_start(piece);
  if (t.empty() || ascii_lower(t[0]) != 'a') return false;
  if (t.size() == 1 || t[1] == '>') return true;
  // The character after the "a" decides: "a href" is an anchor, "abbr" and "article" are not.
  std::size_t pos = 1;
  return text::is_white_space(text::next_code_point(t, pos));
}

// True when the path holds one of the shop markers, compared ignoring ASCII case. Every marker
// starts with "/", so only the places of a "/" are tried.
bool has_shop_marker(std::string_view path) {
  // A marker may stand at any depth and is only a prefix: "/us/Products/1" matches "/product" at
  // index 3, and "/shopping" matches "/shop".
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '/') continue;
    const std::string_view rest = path.substr(at);
    for (std::string_view marker : kProductMarkers)
      if (istarts_with(rest, marker)) return true;
  }
  return false;
}

// resolve_url into `out` (its storage reused), given the base's origin; false for none.
bool resolve_into(std::string& out, std::string_view origin, std::string_view link) {
  std::string_view t = text::trim(link);
  // Clearing comes before any return, so a refused link never leaves the previous address behind.
  out.clear();
  if (has_web_scheme(t)) {
    out.append(t);
  } else if (t.starts_with("//")) {
    // This case has to stand before the stripping of slashes, which would turn "//cdn.example/a"
    // into a path on the site itself.
    out.append(kHttps).append(t.substr(2));
  } else {
    // Only a relative link needs the origin; the two cases above work without one.
    if (origin.empty()) return false;
    while (t.starts_with('/')) t.remove_prefix(1);
    // Exactly one slash joins the parts, and the link is taken from the origin, not from the
    // page's folder: "img/a.png" and "/img/a.png" give the same address.
    out.append(origin).append("/").append(t);
  }
  return true;
}

// A linear search that keeps the order of first appearance, on which the later cuts to a maximum
// depend.
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

void add_links(std::vector<std::string>& links, const web::Page& page) {
  for (std::string& link : parse_product_links(page.url, page.body)) add_once(links, std::move(link));
}

}  // namespace

std::string normalize_site_url(std::string_view website) {
  const std::string_view t = text::trim(website);
  if (has_web_scheme(t)) return std::string(t);
  return fmt::format("{}{}", kHttps, t);
}

std::string site_origin(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  return std::string(address.substr(0, address.find('/', scheme + 3)));
}

// None only for a relative link whose base has no "://".
std::optional<std::string> resolve_url(std::string_view base, std::string_view link) {
  std::string out;
  if (!resolve_into(out, site_origin(base), link)) return std::nullopt;
  return out;
}

std::optional<std::string> profile_url(std::string_view platform, std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  if (has_web_scheme(t)) return std::string(t);
  // A dot and a slash together mean an address typed without its scheme, such as
  // "instagram.com/acme". A dot alone is not enough, because a handle may hold one.
  if (t.find('.') != std::string_view::npos && t.find('/') != std::string_view::npos)
    return normalize_site_url(t);
  const auto handle = research::social_handle::normalize_handle(t);
  if (!handle) return std::nullopt;
  if (platform == "instagram") return fmt::format("https://www.instagram.com/{}/", *handle);
  if (platform == "tiktok") return fmt::format("https://www.tiktok.com/@{}", *handle);
  if (platform == "youtube") return fmt::format("https://www.youtube.com/@{}", *handle);
  if (platform == "x" || platform == "twitter") return fmt::format("https://x.com/{}", *handle);
  if (platform == "pinterest") return fmt::format("https://www.pinterest.com/{}/", *handle);
  // A platform without a pattern gives none for a handle, though a full address was accepted above
  // for any platform.
  return std::nullopt;
}

std::vector<std::string> research_urls(const std::optional<std::string>& website,
                                       const std::optional<std::string>& instagram,
                                       const std::optional<std::string>& tiktok,
                                       const std::optional<std::string>& twitter,
                                       const std::optional<std::string>& youtube,
                                       const std::optional<std::string>& pinterest) {
  std::vector<std::string> out;
  // The website goes in first and unchecked, as the list is still empty; the profiles follow in
  // fixed order, and an address already there is not added again.
  if (website && !text::trim(*website).empty()) out.push_back(normalize_site_url(*website));
  const std::pair<std::string_view, const std::optional<std::string>*> profiles[] = {
      {"instagram", &instagram}, {"tiktok", &tiktok}, {"twitter", &twitter},
      {"youtube", &youtube},     {"pinterest", &pinterest}};
  for (const auto& [platform, value] : profiles) {
    if (!*value) continue;
    if (auto address = profile_url(platform, **value)) add_once(out, std::move(*address));
  }
  return out;
}

std::string page_excerpt(const web::Page& page) {
  if (!page.usable()) return {};
  const std::string_view body = page.body;
  // Both phrases are needed to drop the page as a waiting screen, so a page that mentions only one
  // of them is kept.
  if (ifind(body, "just a moment") != std::string_view::npos && ifind(body, "cloudflare") != std::string_view::npos)
    return {};
  // Outside the tags, copied whole characters, and at once with white space collapsed: a run of
  // white space becomes one space between two words. The scan stops past kExcerptScanBytes
  // copied bytes, white space counted as it stood in the page.
  std::string out;
  std::size_t copied = 0;
  bool inside = false;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < body.size() && copied <= kExcerptScanBytes;) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(body, pos);
    if (c == U'<') {
      inside = true;
      continue;
    }
    if (c == U'>') {
      inside = false;
      continue;
    }
    if (inside) continue;
    // Tags were skipped above and do not count against the scan limit; only text outside them
    // does.
    copied += pos - start;
    if (text::is_white_space(c)) {
      // White space before the first word sets nothing, and a space still pending at the end is
      // never written, so the result needs no trimming. The flag outlives tags: "<p> Hi \n
      // <b>you</b></p>" gives "Hi you", while a tag by itself adds no space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(body.substr(start, pos - start));
  }
  if (out.size() > kExcerptBytes) out.resize(text::cut_to_bytes(out, kExcerptBytes).size());
  return out;
}

std::optional<std::string> find_attr_value(std::string_view tag, std::string_view name) {
  const auto value = attr_view(tag, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> extract_meta_image(std::string_view html) {
  std::optional<std::string_view> og;  // the first og:image tag with a value ends the scan
  std::optional<std::string_view> twitter;
  std::optional<std::string_view> icon;
  for_each_piece(html, [&](std::string_view piece) {
    const std::string_view tag = tag_of(piece);
    if (istarts_with(tag, "meta")) {
      if (ifind(tag, "og:image") != std::string_view::npos) {
        og = attr_view(tag, "content");
        // A tag without the attribute leaves `og` empty and the scan goes on to the next one.
        return !og;
      } else if (!twitter && ifind(tag, "twitter:image") != std::string_view::npos) {
        twitter = attr_view(tag, "content");
      }
    } else if (istarts_with(tag, "link") && !icon && ifind(tag, "apple-touch-icon") != std::string_view::npos) {
      icon = attr_view(tag, "href");
    }
    return true;
  });
  // The rank decides, not the order in the page: an icon that comes first still gives way to
  // either image.
  const std::optional<std::string_view> found = og ? og : twitter ? twitter : icon;
  if (!found || found->empty()) return std::nullopt;
  // The address as the page wrote it, possibly relative; resolve_url makes it absolute.
  return std::string(*found);
}

std::vector<std::string> parse_product_links(std::string_view base, std::string_view html) {
  const std::string origin = site_origin(base);
  std::vector<std::string> links;
  std::string resolved;
  for_each_piece(html, [&](std::string_view piece) {
    // Answering true means going on to the next piece; only the full list at the end answers
    // false.
    if (!is_anchor(piece)) return true;
    const auto href = attr_view(tag_of(piece), "href");
    if (!href || href->empty()) return true;
    if (std::any_of(kSkippedLinkStarts.begin(), kSkippedLinkStarts.end(),
                    [&](std::string_view s) { return istarts_with(*href, s); }))
      return true;
    // One buffer for every anchor: most are no shop links and are never copied.
    if (!resolve_into(resolved, origin, *href)) return true;
    std::string_view path = resolved;
    if (!origin.empty()) {
      if (!path.starts_with(origin)) return true;
      path.remove_prefix(origin.size());
    }
    // The query and fragment are cut off for this test, so "/about?from=/shop" is no shop link.
    // The stored address keeps them.
    if (!has_shop_marker(path.substr(0, path.find_first_of("?#")))) return true;
    if (std::find(links.begin(), links.end(), resolved) == links.end()) links.push_back(resolved);
    return links.size() < kMaxProductLinks;
  });
  return links;
}

std::vector<std::string> parse_shopify_products(std::string_view text) {
  std::vector<std::string> titles;
  const nlohmann::json value = json::parse_outside_or_discarded(text);
  // A discarded value is no object either, so a text that did not parse leaves by this test.
  if (!value.is_object()) return titles;
  const auto products = value.find("products");
  if (products == value.end() || !products->is_array()) return titles;
  for (const nlohmann::json& product : *products) {
    if (!product.is_object()) continue;
    const auto title = product.find("title");
    if (title == product.end() || !title->is_string()) continue;
    const std::string_view t = text::trim(title->get_ref<const std::string&>());
    if (t.empty()) continue;
    titles.emplace_back(t);
    // Counts the titles kept, not the products seen. Repeats are still in this list;
    // scrape_website drops them when it merges.
    if (titles.size() == kMaxCatalogTitles) break;
  }
  return titles;
}

std::vector<std::string> scrape_notes(std::span<const web::Page> pages) {
  std::vector<std::string> notes;
  for (const web::Page& page : pages) {
    // A page gets a note only when it is unusable and carries an error text.
    if (page.usable() || !page.error) continue;
    notes.push_back(fmt::format("{} → {}", page.url, *page.error));
    if (notes.size() == kMaxScrapeNotes) break;
  }
  return notes;
}

SiteScrape scrape_website(std::string_view website, const CancelToken& cancel, const web::AddressPolicy& policy) {
  SiteScrape scrape;
  const std::string site = normalize_site_url(website);
  const std::string origin = site_origin(site);
  // A fetch that a cancel ended (or that was never started) gives none, and the crawl ends.
  const auto fetch = [&](const std::string& address) -> std::optional<web::Page> {
    // Tested on both sides of the fetch: before, so that no request starts after a cancel, and
    // after, so that a page cut short by one is not taken for a real answer.
    if (cancel.is_cancelled()) return std::nullopt;
    web::Page page = web::fetch_page(address, cancel, policy);
    if (cancel.is_cancelled()) return std::nullopt;
    return page;
  };
  const auto finish = [&] {
    // Each page is limited by itself, so the merged list can be longer than the maximum. The cut
    // keeps the links found first, those of the home page ahead of the others.
    if (scrape.product_links.size() > kMaxProductLinks) scrape.product_links.resize(kMaxProductLinks);
    // Moves the result out, so this may run once, as the last act of the function.
    return std::move(scrape);
  };

  std::optional<web::Page> home = fetch(site);
  if (!home) return finish();
  if (home->usable()) {
    add_links(scrape.product_links, *home);
  } else if (!origin.empty()) {
    std::string other = site;
    if (const std::size_t www = other.find("://www."); www != std::string::npos) {
      other.replace(www, 7, "://");
    } else {
      other.replace(other.find("://"), 3, "://www.");
    }
    if (other != site) {
      std::optional<web::Page> page = fetch(other);
      if (!page) {
        // Cancelled during the second try: the home page that failed is still handed over.
        scrape.pages.push_back(std::move(*home));
        return finish();
      }
      if (page->usable()) {
        add_links(scrape.product_links, *page);
        // A usable second try stands ahead of the failed home page in `pages`; an unusable one is
        // dropped.
        scrape.pages.push_back(std::move(*page));
      }
    }
  }
  scrape.pages.push_back(std::move(*home));
  if (origin.empty()) return finish();

  for (std::string_view path : {"/products.json", "/collections.json"}) {
    std::optional<web::Page> page = fetch(origin + std::string(path));
    if (!page) return finish();
    if (page->usable()) {
      for (std::string& title : parse_shopify_products(page->body)) add_once(scrape.catalog_titles, std::move(title));
    }
    // Kept even when unusable, so that scrape_notes can report the failure. An unusable page does
    // not end the crawl; only a cancel does.
    scrape.pages.push_back(std::move(*page));
  }
  for (std::string_view path : {"/about", "/collections", "/shop"}) {
    std::optional<web::Page> page = fetch(origin + std::string(path));
    if (!page) return finish();
    if (page->usable()) add_links(scrape.product_links, *page);
    scrape.pages.push_back(std::move(*page));
  }
  return finish();
}

}  // namespace zorv::brand_analyzer
