#pragma once
// HTTP client over libcurl (TLS through OpenSSL). One Client is shared by any number of threads:
// copies share one connection pool and one transfer thread, which lives until the last Client
// copy and the last Response are gone. Never goes through a proxy.
//
// send() returns once the status and headers of the final response are in; the body is then
// pulled with Response::next_chunk(timeout). fetch() is the whole-body shorthand.
// Every wait can be ended with a CancelToken; a cancelled transfer answers at once with
// HttpErrorKind::Cancelled. Failures are HttpError values; callers pick the AppError variant
// (to_app_error() gives the usual Network one).
// A request whose method is not idempotent (POST, PATCH, any but GET, HEAD, OPTIONS, TRACE, PUT
// and DELETE) is never sent twice: it goes over a new connection, so that a connection that
// drops under it fails the request instead of having libcurl send it again.
// Logging (target "zorv_lib::http", debug level) never shows a sensitive header's value nor a
// URL's query string (nor its path, for a request marked key_in_path).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::url {
class Url;
}

namespace zorv::http {

enum class HttpErrorKind : std::uint8_t { Connect, Timeout, Cancelled, Tls, Protocol, TooLarge, Other };

const char* http_error_kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string text;  // e.g. "operation timed out after 1000 ms with 0 bytes received"
  // The HTTP status of a response that refused the request outright (a declined WebSocket
  // upgrade), so that callers branch on it rather than on the text; 0 for every other failure.
  int status = 0;
};

// AppError::Network carrying the error's text.
AppError to_app_error(const HttpError& e);

struct Header {
  std::string name;
  std::string value;
  // Also treated as sensitive whatever this says: Authorization, Proxy-Authorization, Cookie,
  // Set-Cookie, Sec-WebSocket-Protocol (servers take a bearer token as a subprotocol) and any
  // name containing "key", "token", "secret" or "session".
  bool sensitive = false;
};
using Headers = std::vector<Header>;

// True when a header of that name is never logged with its value.
bool is_sensitive_header(const Header& h);
// First header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The URL as log lines show it: scheme, host and path; user info becomes "[redacted]@", the
// query and the fragment are dropped (they may carry secrets).
std::string loggable_url(std::string_view url);
// The URL as texts show an address whose path may carry a key as well (some servers take their
// key there): scheme, host and port only, the port left out when it is the scheme's default.
// "[unreadable address]" when the URL does not parse.
std::string loggable_origin(std::string_view url);

// Where a redirect may lead. Never from https down to http, whatever the scope: what a page
// asked for over TLS is not fetched in clear.
enum class RedirectScope : std::uint8_t {
  AnyOrigin,   // any http(s) address
  SameOrigin,  // the same scheme, host and port: requests that carry a key or a user's text
};

// The one redirect rule: the client's own following (ClientOptions::cross_origin_redirects picks
// the scope) and callers that follow redirects themselves keep it alike.
bool redirect_permitted(const url::Url& from, const url::Url& to, RedirectScope scope);

// How much of a failed answer's body is read for its error text (Response::read_head): the
// rest is never received, so a huge error body costs neither memory nor the wait for it.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} << 10;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;      // present for file parts
  std::optional<std::string> content_type;  // e.g. "image/png"
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // replace default headers of the same name
  std::string body;
  // When not empty, the body is multipart/form-data made of these parts and `body` is unused.
  std::vector<FormPart> form;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // The URL's path may carry a key: logs show loggable_origin instead of loggable_url.
  bool key_in_path = false;
};

// Resolve `host`:`port` to `address` without asking DNS; the URL keeps the host name, so TLS
// (SNI, certificate check) and the Host header still use it.
struct HostOverride {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
};

struct ClientOptions {
  // Unset: the library's own limit (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Whole transfer, reading the body included. Unset: none.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  // False: a redirect to another scheme, host or port is not followed and its 3xx answer is the
  // final response (its body is not delivered). For clients whose requests carry credentials in
  // headers that libcurl would pass on to the other host (it drops only Authorization and
  // Cookie there). True still stops at a redirect from https to http (redirect_permitted).
  bool cross_origin_redirects = true;
  int max_redirects = 10;
  Headers default_headers;
  std::vector<HostOverride> host_overrides;
  // Trust the certificate authorities of this PEM file instead of the system's (a self-hosted
  // server, tests). Verification of peer and host name is always on.
  std::optional<std::string> ca_file;
  // Ends every request of the client, besides each request's own token: a background task's
  // client carries its shutdown token here, so that callers which only hand the client on still
  // stop at shutdown. Default: never ends.
  CancelToken cancel;
};

namespace internal {
struct Transfer;
class Engine;
}  // namespace internal

// One piece of a response body, or the news that there is none (yet).
struct BodyChunk {
  enum class Kind : std::uint8_t { Data, End, Timeout };
  Kind kind = Kind::Data;
  std::string data;  // bytes as received; chunks may split UTF-8 characters and lines
};

// An open response: status and headers of the final response, and the body still to read.
// Move-only. Dropping it aborts the transfer if the body was not read to the end.
// One thread at a time may read it; cancel() may be called from any thread.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }
  // The URL of the final response, after redirects.
  const std::string& url() const { return url_; }

  // Waits up to `timeout` for body bytes. Data when some arrived (possibly several network
  // reads at once), End after the last byte, Timeout when nothing came in time (the transfer
  // goes on). Errors: Cancelled, Timeout (total time-out), Protocol (closed mid-body), ...
  std::expected<BodyChunk, HttpError> next_chunk(std::chrono::milliseconds timeout);
  // Reads the rest of the body; TooLarge when it would exceed `max_bytes`.
  std::expected<std::string, HttpError> read_all(std::optional<std::size_t> max_bytes = std::nullopt);
  // read_all() into `out`, which the body replaces: for a body kept as bytes, without a second
  // copy of it. With a cap, a Content-Length within it is reserved up front. On failure `out`
  // holds what arrived.
  std::expected<void, HttpError> read_all_into(std::vector<std::uint8_t>& out,
                                               std::optional<std::size_t> max_bytes = std::nullopt);
  // Reads the body up to `max_bytes` and no further: the rest stays unreceived (dropping the
  // response ends the transfer). What arrived before a failure is kept; nothing fails.
  std::string read_head(std::size_t max_bytes);
  void cancel();

 private:
  friend class Client;
  Response(std::shared_ptr<internal::Engine> engine, std::shared_ptr<internal::Transfer> t,
           CancelRegistration reg, CancelRegistration client_reg, CancelToken cancel);
  void abandon();
  template <class Buffer>
  std::optional<HttpError> read_rest(Buffer& out, std::optional<std::size_t> max_bytes);

  std::shared_ptr<internal::Engine> engine_;
  std::shared_ptr<internal::Transfer> t_;
  CancelToken cancel_;
  CancelRegistration reg_;  // after engine_ and t_: unregistered before they are let go
  CancelRegistration client_reg_;  // the client's own token (ClientOptions::cancel)
  int status_ = 0;
  Headers headers_;
  std::string url_;
};

struct FullResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Starts the request and waits for the final response's status and headers. Any status is a
  // response, not an error. Thread-safe.
  std::expected<Response, HttpError> send(Request req,
                                          const CancelToken& cancel = CancelToken::never()) const;
  // send() and read_all(max_body_bytes). Without a total time-out or a token that ends, a
  // server that stalls in the middle of the body keeps this waiting.
  std::expected<FullResponse, HttpError> fetch(Request req,
                                               const CancelToken& cancel = CancelToken::never(),
                                               std::optional<std::size_t> max_body_bytes = std::nullopt) const;

  const ClientOptions& options() const;

 private:
  std::shared_ptr<internal::Engine> engine_;
};

}  // namespace zorv::http
