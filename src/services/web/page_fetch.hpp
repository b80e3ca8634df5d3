#pragma once
// One web page fetched the way a browser would ask for it, through the guarded public fetch, with
// up to three attempts for transient failures. Never fails: a fetch that goes wrong gives a Page
// that says why. Blocking; the cancel token ends it at once, back-off waits included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "net/http.hpp"
#include "web/public_fetch.hpp"

namespace zorv::web {

struct Page {
  std::string url;  // the address that answered (after redirects), else the one requested
  std::string body;  // lossy UTF-8; empty when no body was read
  std::optional<std::string> error;  // why the page is not usable; none for a 2xx or 3xx answer
  std::uint16_t status = 0;  // of the last response; 0 when none arrived

  // A 2xx or 3xx answer whose body is not blank.
  bool usable() const;
};

inline constexpr std::uint64_t kPageBodyCap = 4 * 1024 * 1024;

// User-Agent, Accept and Accept-Language of a desktop browser, in that order.
http::Headers request_headers();

// Each attempt is one public_get (18 s overall, 8 s to connect) and a body read capped at 4 MiB.
// Stops at a usable page, a refused body or a client error other than 429; otherwise tries again
// after the retry ladder's first and second waits. The last attempt's page is the result.
Page fetch_page(std::string_view address, const CancelToken& cancel = CancelToken::never(),
                const AddressPolicy& policy = public_address_policy());

}  // namespace zorv::web
