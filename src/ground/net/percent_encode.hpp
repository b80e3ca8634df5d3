#pragma once
// Percent-encoding of a text as one URL component (a path segment, a query value): the unreserved
// bytes A-Z a-z 0-9 - . _ ~ are kept, every other byte becomes "%XX" in upper-case hex.
// percent_decode is the reverse for any URL part: each "%" with two hex digits becomes that
// byte; every other byte (a "%" without two hex digits too) stays as it is.

#include <string>
#include <string_view>

namespace zorv::url {

std::string percent_encode_component(std::string_view text);
std::string percent_decode(std::string_view text);

}  // namespace zorv::url
