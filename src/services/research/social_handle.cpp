/*
 * Reduces a typed name or a profile link to a bare handle. The text is trimmed, a link is narrowed
 * to one path segment, and both kinds then lose their leading "@" signs. The narrowing works on
 * views into the caller's text; the result is a copy of its own.
 */
#include "research/social_handle.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/text.hpp"

namespace zorv::research::social_handle {

namespace {

constexpr std::array<std::string_view, 14> kProfileHosts = {
    "instagram.com", "www.instagram.com", "tiktok.com",   "www.tiktok.com",
    "youtube.com",   "www.youtube.com",   "pinterest.com", "www.pinterest.com",
    "x.com",         "twitter.com",       "facebook.com",  "www.facebook.com",
    "linkedin.com",  "www.linkedin.com",
};

// Path segments of a profile link that stand before the handle.
constexpr std::array<std::string_view, 6> kHandlePrefixes = {"@", "c", "in", "user", "channel", "company"};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool one_of(std::string_view segment, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return iequals(segment, name); });
}

// A link without a scheme is known by its ".com/" or ".co/": "instagram.com/brand" is a link,
// while "instagram.com" has no slash and stays a name.
bool is_link(std::string_view trimmed) {
  const std::string lower = text::to_ascii_lowercase(trimmed);
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.find(".com/") != std::string::npos || lower.find(".co/") != std::string::npos;
}

std::string_view link_candidate(std::string_view link) {
  while (istarts_with(link, "https://")) link.remove_prefix(8);
  while (istarts_with(link, "http://")) link.remove_prefix(7);
  link = link.substr(0, link.find_first_of("?#"));
  std::vector<std::string_view> segments;
  for (std::size_t at = 0;;) {
    const std::size_t slash = link.find('/', at);
    segments.push_back(link.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  auto it = segments.begin();
  while (it != segments.end() && one_of(*it, kProfileHosts)) ++it;
  while (it != segments.end() && one_of(*it, kHandlePrefixes)) ++it;
  return it == segments.end() ? std::string_view() : *it;
}

}  // namespace

std::optional<std::string> normalize_handle(std::string_view text) {
  std::string_view candidate = text::trim(text);
  if (candidate.empty()) return std::nullopt;
  if (is_link(candidate)) candidate = link_candidate(candidate);
  while (candidate.starts_with('@')) candidate.remove_prefix(1);
  // Removing the signs can uncover new blanks, as in "@ brand".
  candidate = text::trim(candidate);
  if (candidate.empty()) return std::nullopt;
  return std::string(candidate);
}

}  // namespace zorv::research::social_handle
