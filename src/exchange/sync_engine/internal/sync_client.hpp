#pragma once
// The area's background clients: built from their options, or, when that fails, from the
// library's defaults that still never follow a redirect to another host (the requests carry
// the session token) and still end with the options' cancel token (shutdown).

#include <exception>
#include <utility>

#include "net/http.hpp"

namespace zorv::sync_engine::internal {

inline http::Client build_client_or_plain(http::ClientOptions options) {
  const CancelToken cancel = options.cancel;
  try {
    return http::Client(std::move(options));
  } catch (const std::exception&) {
    http::ClientOptions plain;
    plain.cross_origin_redirects = false;
    plain.cancel = cancel;
    return http::Client(std::move(plain));
  }
}

}  // namespace zorv::sync_engine::internal
