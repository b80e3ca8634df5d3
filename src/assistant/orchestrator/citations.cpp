/*
 * Gathers web links from a completion's JSON and renders them as a source list under a reply.
 * Extraction walks the nested annotation lists and then the plain URL list; both feed one helper
 * that trims, filters and drops repeats, so the first sighting of a URL fixes its place and its
 * title. Members of an unexpected shape are skipped without an error. Rendering works from the
 * finished list alone.
 */
#include "orchestrator/citations.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::orchestrator {

namespace {

using Json = nlohmann::json;

// The scheme test and the duplicate test are exact and case-sensitive, so a URL with a final slash
// and the same one without it count as two sources.
void add_citation_if_new(std::vector<Citation>& out, std::string_view title,
                         std::string_view url) {
  const std::string_view trimmed_url = text::trim(url);
  if (!trimmed_url.starts_with("https://") && !trimmed_url.starts_with("http://")) return;
  if (std::ranges::any_of(out, [&](const Citation& c) { return c.url == trimmed_url; })) return;
  const std::string_view trimmed_title = text::trim(title);
  out.push_back(Citation{std::string(trimmed_title.empty() ? trimmed_url : trimmed_title),
                         std::string(trimmed_url)});
}

// The view points into the string held by `object`, so it is valid only while that JSON value
// lives unchanged. A missing or non-string member gives an empty view.
std::string_view citation_text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

void add_url_annotations(std::vector<Citation>& out, const Json& holder) {
  if (!holder.is_object()) return;
  const auto list = holder.find("annotations");
  if (list == holder.end() || !list->is_array()) return;
  for (const Json& annotation : *list) {
    if (!annotation.is_object()) continue;
    const auto type = annotation.find("type");
    if (type == annotation.end() || !type->is_string() || *type != "url_citation") continue;
    const auto cited = annotation.find("url_citation");
    if (cited == annotation.end() || !cited->is_object()) continue;
    add_citation_if_new(out, citation_text_member(*cited, "title"),
                        citation_text_member(*cited, "url"));
  }
}

// Every long dash (U+2014, U+2015) of a title becomes " - ".
std::string title_without_long_dashes(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    // Each of these dashes is three bytes in UTF-8: `i += 2` and the loop's own `++i` step over it
    // together. Near the end of the title, compare looks only at the bytes that remain.
    if (title.compare(i, 3, "\u2014") == 0 || title.compare(i, 3, "\u2015") == 0) {
      out += " - ";
      i += 2;
      continue;
    }
    out.push_back(title[i]);
  }
  return out;
}

}  // namespace

std::vector<Citation> extract_url_citations(const Json& completion) {
  std::vector<Citation> out;
  if (!completion.is_object()) return out;
  if (const auto choices = completion.find("choices");
      choices != completion.end() && choices->is_array()) {
    for (const Json& choice : *choices) {
      if (!choice.is_object()) continue;
      if (const auto m = choice.find("message"); m != choice.end()) add_url_annotations(out, *m);
      if (const auto d = choice.find("delta"); d != choice.end()) add_url_annotations(out, *d);
      add_url_annotations(out, choice);
    }
  }
  add_url_annotations(out, completion);
  // These strings carry no title, so they come last: an annotation with the same URL has already
  // supplied its title by then.
  if (const auto urls = completion.find("citations"); urls != completion.end() && urls->is_array()) {
    for (const Json& url : *urls) {
      if (url.is_string()) add_citation_if_new(out, "", url.get_ref<const std::string&>());
    }
  }
  return out;
}

std::string append_sources(std::string_view reply, const std::vector<Citation>& citations) {
  if (citations.empty()) return std::string(reply);
  std::string out(text::trim_end(reply));
  out += "\n\nSources:";
  const std::size_t n = std::min(citations.size(), kMaxSourceLines);
  for (std::size_t i = 0; i < n; ++i) {
    out += "\n- [";
    out += title_without_long_dashes(citations[i].title);
    out += "](";
    out += citations[i].url;
    out += ")";
  }
  return out;
}

}  // namespace zorv::orchestrator
