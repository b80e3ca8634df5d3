/*
 * Turns a search service's two kinds of answer into plain text and hit records. An instant answer
 * is parsed as JSON by ddg_instant_parts, and summarize_ddg joins its parts or says why there are
 * none. A results page takes the other path: parse_ddg_html walks the page from one link class
 * token to the next, hit_url unwraps the link, hit_snippet looks for a snippet before the
 * following link, and render_ddg_hits prints what was kept. Page searches run on a lower-cased
 * copy while text is cut from the original, so both must keep the same byte offsets.
 */
#include "agent/ddg_results.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "web/html_text.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxDdgHits = 8;
// Limits the entries examined, not the parts produced: an entry without text still uses up one of
// the five.
constexpr std::size_t kMaxRelatedTopics = 5;
constexpr std::size_t kDdgTitleChars = 200;
constexpr std::size_t kDdgSnippetChars = 200;

// A missing key, a value of another type and a non-object all read as an empty string, so callers
// need only one test.
std::string string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_class_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The comparison is case-sensitive, and relative links and other schemes fail it.
bool is_http_url(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// Returns -1 for a character that is not a hex digit; callers must test for that before combining
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2B" yields a plus sign that is not then turned into a space. A "%"
// without two hex digits after it is copied as it stands. Bytes are collected first and read as
// UTF-8 only at the end, because one character may be spread over several escapes.
std::string percent_decode_query_value(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return text::from_utf8_lossy(bytes);
}

// html_to_text with its lines joined by single spaces.
std::string fragment_text(std::string_view html) {
  std::string text = web::html_to_text(html);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The href value of an opening tag (lower-cased copy `tag_lower`, original bytes `tag`).
std::optional<std::string_view> href_value(std::string_view tag_lower, std::string_view tag) {
  // Tries the double-quoted form first, then the single-quoted one. The last character of each
  // pattern is also the closing quote to look for. The position is found in the lower-cased tag
  // but the value is cut from the original, since URL paths can be case-sensitive.
  for (std::string_view attr : {std::string_view("href=\""), std::string_view("href='")}) {
    std::size_t at = tag_lower.find(attr);
    if (at == std::string_view::npos) continue;
    std::size_t begin = at + attr.size();
    std::size_t end = tag_lower.find(attr.back(), begin);
    if (end == std::string_view::npos) continue;
    return tag.substr(begin, end - begin);
  }
  return std::nullopt;
}

// Expects a value whose HTML entities are already decoded, so that parameters are separated by a
// bare "&". Returns nothing for a redirect without a usable target and for any other link that is
// not http(s).
std::optional<std::string> hit_url(std::string_view value, std::string_view redirect_host) {
  const std::string redirect_path = fmt::format("{}/l/", redirect_host);
  const bool redirect = value.starts_with("/l/") || value.starts_with("//" + redirect_path) ||
                        value.starts_with("https://" + redirect_path) ||
                        value.starts_with("http://" + redirect_path);
  if (redirect) {
    std::size_t at = value.find("uddg=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view encoded = value.substr(at + 5);
    // The cut at "&" comes before decoding, so an escaped ampersand stays part of the target:
    // "a%26b&x=1" is cut to "a%26b" and decodes to "a&b".
    encoded = encoded.substr(0, encoded.find('&'));
    std::string target(text::trim(percent_decode_query_value(encoded)));
    if (!is_http_url(target)) return std::nullopt;
    return target;
  }
  if (is_http_url(value)) return std::string(value);
  return std::nullopt;
}

std::string hit_snippet(std::string_view html, std::string_view lower, std::size_t from) {
  auto next_link = find_class_token(lower, from, "result__a", "result-link");
  auto snippet_at = find_class_token(lower, from, "result__snippet", "result-snippet");
  // A snippet token found after the next result link belongs to that later hit, so this hit gets
  // none.
  if (!snippet_at || (next_link && *snippet_at >= *next_link)) return {};
  std::size_t lt = lower.rfind('<', *snippet_at);
  if (lt == std::string_view::npos) return {};
  // A ">" between the last "<" and the token means the token stands in page text rather than
  // inside a tag.
  if (lower.substr(lt, *snippet_at - lt).find('>') != std::string_view::npos) return {};
  std::size_t gt = lower.find('>', *snippet_at);
  if (gt == std::string_view::npos) return {};
  std::size_t begin = gt + 1;
  std::size_t end = next_link.value_or(lower.size());
  if (auto close = find_first(lower, begin, "</a>", "</td>")) end = std::min(end, *close);
  // If the next link's token lies inside the snippet's own tag, the end falls before the
  // beginning; without this clamp the unsigned length below would wrap around.
  if (end < begin) end = begin;
  std::string snippet = fragment_text(html.substr(begin, end - begin));
  // Trailing space is trimmed before the ellipsis is added, so a shortened snippet has at most 201
  // characters.
  if (text::char_count(snippet) > kDdgSnippetChars) {
    std::string cut(text::trim_end(text::cut_to_chars(snippet, kDdgSnippetChars)));
    cut.append("\u2026");
    return cut;
  }
  return snippet;
}

}  // namespace

std::string urlencoding_lite(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned copy keeps the shift below in the range 0 to 15; a negative char would index
    // outside the table. Byte 0xC3 gives 12 and 3, hence "%C3".
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ddg_instant_parts(std::string_view body) {
  Json value = zorv::json::parse_outside_or_discarded(body);
  // Only a body that fails to parse gives nullopt. Valid JSON of an unexpected shape, such as a
  // list, gives an empty list, and summarize_ddg words the two cases differently.
  if (value.is_discarded()) return std::nullopt;
  std::vector<std::string> parts;
  if (std::string abstract = string_member(value, "AbstractText"); !abstract.empty()) {
    std::string url = string_member(value, "AbstractURL");
    std::string source = string_member(value, "AbstractSource");
    // A source name without a URL is left out, as there is nothing to link it to.
    if (!source.empty() && !url.empty()) {
      abstract += fmt::format("\nSource: [{}]({})", source, url);
    } else if (!url.empty()) {
      abstract += fmt::format("\nSource: {}", url);
    }
    parts.push_back(std::move(abstract));
  }
  if (std::string answer = string_member(value, "Answer"); !answer.empty()) {
    parts.push_back(std::move(answer));
  }
  if (value.is_object()) {
    auto topics = value.find("RelatedTopics");
    if (topics != value.end() && topics->is_array()) {
      std::size_t looked = 0;
      for (const Json& entry : *topics) {
        if (looked++ == kMaxRelatedTopics) break;
        const Json* topic = &entry;
        // An entry without its own "Text" may be a group with a nested "Topics" list; the first
        // topic of the group then stands for all of it. The pointer stays valid because the parsed
        // value outlives the loop.
        if (!entry.is_object() || !entry.contains("Text")) {
          if (entry.is_object()) {
            auto inner = entry.find("Topics");
            if (inner != entry.end() && inner->is_array() && !inner->empty()) topic = &inner->front();
          }
        }
        std::string text = string_member(*topic, "Text");
        if (text.empty()) continue;
        std::string first_url = string_member(*topic, "FirstURL");
        parts.push_back(first_url.empty() ? text : fmt::format("[{}]({})", text, first_url));
      }
    }
  }
  return parts;
}

std::string summarize_ddg(std::string_view body, std::string_view query) {
  auto parts = ddg_instant_parts(body);
  if (!parts) return fmt::format("No structured results for {}.", text::debug_quote(query));
  if (parts->empty()) return fmt::format("No instant results for {}.", text::debug_quote(query));
  return fmt::format("{}", fmt::join(*parts, "\n"));
}

std::optional<std::size_t> find_first(std::string_view text, std::size_t start, std::string_view a,
                                      std::string_view b) {
  if (start > text.size()) return std::nullopt;
  std::size_t pa = text.find(a, start);
  std::size_t pb = text.find(b, start);
  // npos is the largest value of its type, so the minimum is npos only when neither needle was
  // found.
  std::size_t p = std::min(pa, pb);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

std::optional<std::size_t> find_class_token(std::string_view text, std::size_t start,
                                            std::string_view a, std::string_view b) {
  for (;;) {
    auto at = find_first(text, start, a, b);
    if (!at) return std::nullopt;
    // Works out which needle matched, because the character to test lies just past that needle's
    // own length.
    std::size_t token_size = text.substr(*at).starts_with(a) ? a.size() : b.size();
    std::size_t after = *at + token_size;
    if (after < text.size() && is_class_name_char(text[after])) {
      // Resumes one byte further on, so a rejected longer name such as "result-link2" does not
      // hide a later exact token.
      start = *at + 1;
      continue;
    }
    return at;
  }
}

// Every path that continues the loop first moves `pos` beyond the current token, which guarantees
// that the scan ends. Links that fail a test are skipped and do not count towards the limit.
std::vector<web::SearchResult> parse_ddg_html(std::string_view html, std::string_view redirect_host) {
  const std::string lower_copy = text::to_ascii_lowercase(html);
  const std::string_view lower = lower_copy;
  std::vector<web::SearchResult> hits;
  std::size_t pos = 0;
  while (hits.size() < kMaxDdgHits) {
    auto token = find_class_token(lower, pos, "result__a", "result-link");
    if (!token) break;
    std::size_t a_open = lower.substr(0, *token).rfind("<a");
    // The token counts only if it sits inside an opening anchor tag: no ">" may lie between "<a"
    // and the token, and the character after "<a" must end the tag name, which rules out "<abbr"
    // and "<article".
    bool anchored = a_open != std::string_view::npos &&
                    lower.substr(a_open, *token - a_open).find('>') == std::string_view::npos &&
                    a_open + 2 < lower.size();
    if (anchored) {
      char after = lower[a_open + 2];
      anchored = after == '\t' || after == '\n' || after == ' ' || after == '>';
    }
    if (!anchored) {
      pos = *token + 1;
      continue;
    }
    std::size_t tag_end = lower.find('>', *token);
    // With no ">" left after the token, no later tag can be complete either, so the scan stops
    // with the hits found so far.
    if (tag_end == std::string_view::npos) break;
    pos = tag_end + 1;

    auto href = href_value(lower.substr(a_open, tag_end + 1 - a_open),
                           html.substr(a_open, tag_end + 1 - a_open));
    if (!href) continue;
    std::string value(text::trim(web::decode_entities(*href)));
    auto url = hit_url(value, redirect_host);
    if (!url) continue;
    // Compares unwrapped URLs, so a redirect and a direct link to the same page count as one, and
    // the first is kept. A link dropped below for its empty title is not in `hits`, so a later
    // link to the same URL can still supply the hit.
    if (std::ranges::any_of(hits, [&](const web::SearchResult& h) { return h.url == *url; })) continue;

    std::size_t title_close = lower.find("</a>", tag_end);
    std::string_view title_html =
        title_close == std::string_view::npos ? std::string_view{}
                                              : html.substr(tag_end + 1, title_close - tag_end - 1);
    std::string title(text::cut_to_chars(fragment_text(title_html), kDdgTitleChars));
    if (title.empty()) continue;
    // Starting at the title's closing tag keeps this link's own class token from being taken for
    // the next link.
    std::string snippet = hit_snippet(html, lower, title_close);
    hits.push_back({std::move(title), std::move(*url), std::move(snippet)});
  }
  return hits;
}

std::string render_ddg_hits(std::span<const web::SearchResult> hits) {
  std::string out;
  for (const auto& hit : hits) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("[{}]({})", hit.title, hit.url);
    if (!hit.snippet.empty()) out += fmt::format("\n{}", hit.snippet);
    out += fmt::format("\nSource: {}", hit.url);
  }
  return out;
}

}  // namespace zorv::agent
