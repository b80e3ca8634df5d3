#pragma once
// Identifiers and random names.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::ids {

// Random version-4 UUID, lowercase, 36 characters.
std::string uuid_v4();
// The first eight characters of a fresh uuid_v4 (ids of organisations, projects, clients ...).
std::string short_id();
// `n` random characters from [A-Za-z0-9].
std::string random_alnum(std::size_t n);
bool is_uuid(std::string_view s);  // any version, lower or upper hex, 8-4-4-4-12
// Any of the four written forms: hyphenated, 32 digits, braced hyphenated, "urn:uuid:"
// hyphenated; digits in either case.
bool parses_as_uuid(std::string_view s);

}  // namespace zorv::ids
