#pragma once
// The keyless web search's answers as text for the model: the query encoding of its two requests,
// the parts and summary of an instant answer, the hits of an HTML results page (read with plain
// substring searches on the class names the service puts on its links and snippets), and the
// rendering of hits. Pure functions; no I/O, no state.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/search_result.hpp"

namespace zorv::agent {

// ASCII letters, digits and "-._~" kept, a space as "+", every other byte as "%XX".
std::string urlencoding_lite(std::string_view text);

// The abstract (with its source line), the answer and the first five related topics of an
// instant-answer body; none when the body is not JSON.
std::optional<std::vector<std::string>> ddg_instant_parts(std::string_view body);

// The parts joined by line feeds, or "No structured results for \"…\"." / "No instant results for
// \"…\".".
std::string summarize_ddg(std::string_view body, std::string_view query);

// The earlier of the two needles' first positions at or after `start` (`a` wins a tie).
std::optional<std::size_t> find_first(std::string_view text, std::size_t start, std::string_view a,
                                      std::string_view b);

// The first match of either class token at or after `start` that is not the start of a longer
// class name (followed by a letter, digit, "-" or "_").
std::optional<std::size_t> find_class_token(std::string_view text, std::size_t start,
                                            std::string_view a, std::string_view b);

// At most 8 hits of a results page, in page order, each with a title and an http(s) URL (the
// service's redirect links on `redirect_host` unwrapped), no URL twice.
std::vector<web::SearchResult> parse_ddg_html(std::string_view html,
                                              std::string_view redirect_host = "duckduckgo.com");

// "[title](url)", the snippet line when there is one, "Source: url"; blocks joined by line feeds.
std::string render_ddg_hits(std::span<const web::SearchResult> hits);

}  // namespace zorv::agent
