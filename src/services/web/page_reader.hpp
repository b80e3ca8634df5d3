#pragma once
// The agent's page reader: the title and readable text of one public web page as a plain-text
// block, or a plain error text for the model. Blocking; the cancel token ends it at once.

#include <expected>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "web/public_fetch.hpp"

namespace zorv::web {

// The address trimmed of white space, parsed and checked (scheme, credentials, host, literal
// address) before any network activity; the trimmed text itself, not the parser's form.
std::expected<std::string, std::string> normalize_url(std::string_view address,
                                                      const AddressPolicy& policy = public_address_policy());

// "Title: {title}\n" (when the page has one), "URL: {address}\n\n", then the page text. The
// fetch and its retries run under 12 seconds in all.
std::expected<std::string, std::string> read_page(std::string_view address,
                                                  const CancelToken& cancel = CancelToken::never(),
                                                  const AddressPolicy& policy = public_address_policy());

}  // namespace zorv::web
