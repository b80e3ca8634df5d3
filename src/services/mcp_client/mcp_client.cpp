/*
 * Speaks JSON-RPC to an MCP server over HTTP POST. Listing tools and calling one both go through
 * rpc, which posts the initialize request, the initialized notification and then the real request,
 * sending the session id of the first reply, if any, with the other two. Each mcp_post builds its
 * own client and time-out, and parse_mcp_body turns a plain JSON or event-stream body into one
 * value. Failures found here pass through fail, and the Exchange turns them into an AppError. The
 * session id is not kept after a call, so the next one starts with a new handshake.
 */
#include "mcp_client/mcp_client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"

namespace zorv::mcp_client {
namespace {

// Every detail comes from the server or the transfer (a body, a message, a reply written back):
// cut once here, so no exchange's text can carry invalid UTF-8 or a body of megabytes.
std::unexpected<AppError> fail(const Exchange& exchange, FailureAt at, std::string url,
                               int status = 0, std::string_view detail = {}) {
  // The Exchange chooses the error's type and wording; this supplies only the place, the address
  // to show, the status and the cut detail.
  return std::unexpected(
      exchange.error(Failure{at, std::move(url), status, truncate(detail, kErrorTextChars)}));
}

// A header line ends at a line break and a C string at NUL: either would send the value cut
// short or split into a second header.
bool is_sendable(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

// Accepts tab and printable ASCII, because the id is sent back as a header value. Bytes from 0x80
// up fail whether char is signed (negative, so below 0x20) or unsigned (above 0x7e). An empty id
// passes.
bool is_session_id(std::string_view v) {
  return std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A message the server starts (a notification or a request of its own) carries a method; a
// reply never does.
bool is_server_message(const nlohmann::json& v) { return v.is_object() && v.contains("method"); }

// The last reply wins: a later one overwrites `kept`, while server messages and data that does not
// parse leave it as it was.
void keep_if_reply(std::optional<nlohmann::json>& kept, std::string_view data) {
  auto v = json::parse_value(data);
  if (v && !is_server_message(*v)) kept = std::move(*v);
}

// One event's data lines: joined with a line feed as the event-stream format defines them; data
// that does not parse once joined is read line by line.
void take_event(std::optional<nlohmann::json>& kept, const std::vector<std::string_view>& lines) {
  if (lines.empty()) return;
  if (lines.size() == 1) return keep_if_reply(kept, lines.front());
  std::string joined;
  for (auto l : lines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  // Joined data that parses settles the event, even when it is a server message and is dropped.
  // The lines `{"id":2,` and `"result":{}}` join to one reply; two complete objects on two lines
  // do not parse joined, so each is tried alone and the second is kept.
  if (auto v = json::parse_value(joined)) {
    if (!is_server_message(*v)) kept = std::move(*v);
    return;
  }
  for (auto l : lines) keep_if_reply(kept, l);
}

// Uses id 1, and request_message id 2, so the two requests of one session differ. The replies' ids
// are not compared: the body of each POST is taken as the answer to its own request.
std::string initialize_message(const Exchange& exchange) {
  nlohmann::ordered_json m;
  m["jsonrpc"] = "2.0";
  m["id"] = 1;
  m["method"] = "initialize";
  m["params"] = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", nlohmann::ordered_json::object()},
                 {"clientInfo", {{"name", exchange.client_name}, {"version", exchange.client_version}}}};
  return json::dump_compact(m);
}

std::string request_message(std::string_view method, const types::FreeJson& params) {
  // Written by hand so that the caller's params (a tool's arguments) are written once, not copied.
  std::string out = R"({"jsonrpc":"2.0","id":2,"method":)";
  // Dumping the method as a JSON string adds its quotes and escapes. For "tools/list" with empty
  // params the text ends as `"method":"tools/list","params":{}}`.
  out += json::dump_compact(nlohmann::json(std::string(method)));
  out += R"(,"params":)";
  out += json::dump_compact(params.value());
  out += '}';
  return out;
}

}  // namespace

// Sorts failures into three error types: unreachable when no whole reply could be had,
// authentication required when the credentials were refused, and protocol when the server answered
// but the answer is an error or unusable. `url` is printed as it comes, so it must already be the
// form made by shown_server_at, not the raw address.
AppError mcp_error(const Failure& f) {
  switch (f.at) {
    case FailureAt::EmptyUrl:
      return app_error::McpUnreachable{"empty MCP server URL"};
    case FailureAt::InvalidHeader:
    case FailureAt::Unreachable:
      return app_error::McpUnreachable{fmt::format("{} ({})", f.url, f.detail)};
    case FailureAt::AuthRejected:
      return app_error::McpAuthRequired{
          fmt::format("{} rejected the credentials (HTTP {})", f.url, f.status)};
    case FailureAt::BodyRead:
      return app_error::McpUnreachable{f.detail};
    case FailureAt::HttpStatus:
      return app_error::McpProtocol{fmt::format("HTTP {} from {}: {}", f.status, f.url, f.detail)};
    case FailureAt::Oversized:
      return app_error::McpProtocol{fmt::format("{} sent an oversized response", f.url)};
    case FailureAt::BadJson:
      return app_error::McpProtocol{fmt::format("bad MCP response: {}", f.detail)};
    case FailureAt::EmptyResponse:
      return app_error::McpProtocol{"MCP server returned an empty response"};
    case FailureAt::HandshakeError:
      return app_error::McpProtocol{fmt::format("MCP handshake with {} failed: {}", f.url, f.detail)};
    case FailureAt::RequestError:
      return app_error::McpProtocol{fmt::format("{}: {}", f.url, f.detail)};
    case FailureAt::ToolError:
      return app_error::McpProtocol{f.detail};
  }
  // Covers a value outside the listed cases. As the switch has no default label, a compiler can
  // still warn when a new FailureAt is not handled.
  return app_error::McpProtocol{f.detail};
}

// Built at the first call, which the language makes safe between threads, and const from then on,
// so the reference can be shared.
const Exchange& mcp_exchange() {
  static const Exchange exchange;
  return exchange;
}

// Sends one message and gives back the parsed value with the session id the server offered. The
// checks run from the outside in: headers, transfer, credentials, status, size, then content.
// `url` is sent as given, so callers trim it first.
std::expected<PostReply, AppError> mcp_post(std::string_view url,
                                            const std::optional<std::string>& token,
                                            const std::vector<NameValue>& headers,
                                            const std::optional<std::string>& session_id,
                                            std::string_view body, const CancelToken& cancel,
                                            const Exchange& exchange) {
  // Errors carry this form instead of the address itself, whose path may hold a key (see
  // key_in_path below).
  const std::string shown_url = shown_server_at(exchange.server_name, url);

  http::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.push_back({"Accept", "application/json, text/event-stream"});
  req.headers.push_back({"Content-Type", "application/json"});
  if (token) {
    // A token of white space alone adds no header. The trimmed token follows the prefix directly,
    // so the prefix must bring its own space.
    const auto trimmed = text::trim(*token);
    if (!trimmed.empty())
      req.headers.push_back({exchange.credential_header,
                             exchange.credential_prefix + std::string(trimmed), true});
  }
  for (const auto& [name, value] : headers) req.headers.push_back({name, value, true});
  if (session_id) req.headers.push_back({"Mcp-Session-Id", *session_id, true});
  // Runs once all headers are in place, so the token, the caller's headers and the session id pass
  // the same check. The error names the header but leaves out the value, which may be a secret;
  // the name is quoted because it may itself hold the refused character.
  for (const auto& h : req.headers) {
    if (!is_sendable(h.name) || !is_sendable(h.value))
      return fail(exchange, FailureAt::InvalidHeader, shown_url, 0,
                  fmt::format("invalid value of header {}", text::debug_quote(h.name)));
  }
  req.body = std::string(body);
  req.key_in_path = true;

  http::ClientOptions options;
  options.follow_redirects = true;
  // A redirect to another host would carry the secret headers there.
  options.cross_origin_redirects = false;
  options.ca_file = exchange.ca_file;
  const http::Client client(std::move(options));
  // The time-out runs on zorv::clock() so that tests move it instead of waiting.
  const auto bounded = CancelSource::with_timeout(cancel, exchange.timeout);

  auto sent = client.send(std::move(req), bounded.token());
  if (!sent) return fail(exchange, FailureAt::Unreachable, shown_url, 0, sent.error().text);
  auto& response = *sent;
  const int status = response.status();
  // Must come before the general status check, which would otherwise report refused credentials as
  // a plain HTTP error.
  if (status == 401 || status == 403)
    return fail(exchange, FailureAt::AuthRejected, shown_url, status);

  // An id with other characters is dropped rather than reported; the later posts of rpc then go
  // without the header.
  std::optional<std::string> session;
  if (auto v = response.header("mcp-session-id"); v && is_session_id(*v)) session = std::string(*v);

  if (status >= 300) {
    // Only the characters the message shows are read: 4 bytes each at most, and one more
    // character to tell whether the text was cut.
    const auto head = response.read_head((kErrorTextChars + 1) * 4);
    return fail(exchange, FailureAt::HttpStatus, shown_url, status, head);
  }

  auto whole = response.read_all(exchange.max_reply_bytes);
  // Going over the size limit is told apart from a broken transfer: mcp_error makes the first a
  // protocol error and the second an unreachable server.
  if (!whole) {
    if (whole.error().kind == http::HttpErrorKind::TooLarge)
      return fail(exchange, FailureAt::Oversized, shown_url);
    return fail(exchange, FailureAt::BodyRead, shown_url, 0, whole.error().text);
  }
  // An empty body is a success here, since a notification is normally answered with a bare 202.
  // The test must precede parse_mcp_body, which reports the same body as EmptyResponse.
  if (text::trim(*whole).empty()) return PostReply{types::FreeJson(), std::move(session)};
  auto value = parse_mcp_body(*whole, exchange);
  if (!value) return std::unexpected(std::move(value.error()));
  return PostReply{std::move(*value), std::move(session)};
}

// A body that begins with "{" is read as one JSON document, and everything else as an event
// stream. Plain text such as "ok" therefore ends as EmptyResponse, not BadJson.
std::expected<types::FreeJson, AppError> parse_mcp_body(std::string_view body,
                                                        const Exchange& exchange) {
  body = text::trim(body);
  if (body.starts_with('{')) {
    auto v = json::parse_value(body);
    if (!v) return fail(exchange, FailureAt::BadJson, {}, 0, v.error().message());
    return types::FreeJson(std::move(*v));
  }

  std::optional<nlohmann::json> kept;
  // Holds views into the caller's buffer, not copies; they stay valid while `body` is shortened
  // because only the view moves.
  std::vector<std::string_view> event;
  while (!body.empty()) {
    // Without a line feed `end` is npos, so substr takes the whole rest and the last line is read
    // too.
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // A blank line closes an event. Several in a row do no harm, as take_event ignores an event
    // without data.
    if (line.empty()) {
      take_event(kept, event);
      event.clear();
    } else if (line.starts_with("data:")) {
      // Other fields, such as "event:" and "id:", match neither branch and are skipped.
      event.push_back(text::trim(line.substr(5)));
    }
  }
  // The body was trimmed, so its last event has no blank line after it. Without this call that
  // event, often the only one, would be lost.
  take_event(kept, event);
  // Also reached when the stream held only server messages or data that does not parse.
  if (!kept) return fail(exchange, FailureAt::EmptyResponse, {});
  return types::FreeJson(std::move(*kept));
}

// Runs one request in a session of its own. Only the first and last posts can fail the call: the
// outcome of the notification between them is ignored, so the request is still sent to a server
// that refuses it.
std::expected<types::FreeJson, AppError> rpc(std::string_view url,
                                             const std::optional<std::string>& token,
                                             const std::vector<NameValue>& headers,
                                             std::string_view method,
                                             const types::FreeJson& params,
                                             const CancelToken& cancel, const Exchange& exchange) {
  // Each post starts its own time-out, so with one of 10 s the three together may take close to 30
  // s.
  auto init = mcp_post(url, token, headers, std::nullopt, initialize_message(exchange), cancel,
                       exchange);
  if (!init) return std::unexpected(std::move(init.error()));
  // Only an "error" member stops the handshake; the other members of the reply, such as its
  // protocol version, are not looked at.
  if (const auto& v = init->value.value(); v.is_object()) {
    if (auto e = v.find("error"); e != v.end())
      return fail(exchange, FailureAt::HandshakeError,
                  shown_server_at(exchange.server_name, url), 0, json::dump_compact(*e));
  }
  // Refers into `init`, which must therefore live until the last post. When the server gave no id,
  // this is nullopt and no session header is sent.
  const auto& session = init->session_id;

  (void)mcp_post(url, token, headers, session,
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})", cancel, exchange);

  auto reply = mcp_post(url, token, headers, session, request_message(method, params), cancel,
                        exchange);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto& v = reply->value.value();
  // A reply that is not an object counts as an empty result, as does one without "result" further
  // down; neither is an error.
  if (!v.is_object()) return types::FreeJson();
  if (auto e = v.find("error"); e != v.end()) {
    // Both an error that is not an object and one without "message" leave `m` at end(), so one
    // comparison covers them. `{"message":"no such tool"}` gives "no such tool"; a bare string as
    // the error gives "request failed".
    const auto m = e->is_object() ? e->find("message") : e->end();
    return fail(exchange, FailureAt::RequestError, shown_server_at(exchange.server_name, url), 0,
                m != e->end() && m->is_string() ? m->get<std::string>() : "request failed");
  }
  auto r = v.find("result");
  if (r == v.end()) return types::FreeJson();
  return types::FreeJson(*r);
}

// The limit counts characters, not bytes, which is why mcp_post reads four bytes for each when it
// fetches the head of an error body: a limit of 200 would read (200 + 1) * 4 = 804 bytes.
std::string truncate(std::string_view text, std::size_t max_chars) {
  return text::outside_error_text(text, {.max = max_chars});
}

namespace {

// The name "files" with the place "npx" gives `"files" (npx)`; without a name the result is the
// bare place, and without a place the quoted name. Only the name is cut to length.
std::string shown(std::string_view name, std::string where) {
  if (name.empty()) return where;
  std::string out = "\"" + truncate(name, kShownNameChars) + "\"";
  if (!where.empty()) out += " (" + where + ")";
  return out;
}

}  // namespace

// Trims the address itself, so callers may pass it as stored.
std::string shown_server_at(std::string_view name, std::string_view url) {
  return shown(name, http::loggable_origin(text::trim(url)));
}

std::string shown_stdio_server(std::string_view name, std::string_view command) {
  return shown(name, std::string(command));
}

// Relies on http() being set whenever stdio() is null, as its result is dereferenced without a
// check.
std::string shown_server(const ResolvedTransport& transport) {
  if (const auto* stdio = transport.stdio())
    return shown_stdio_server(transport.name, stdio->command);
  return shown_server_at(transport.name, transport.http()->url);
}

// Trims the address once for all three posts. One that is blank fails before anything is sent.
std::expected<std::vector<McpTool>, AppError> list_tools_with_headers(
    std::string_view url, const std::optional<std::string>& token,
    const std::vector<NameValue>& headers, const CancelToken& cancel, const Exchange& exchange) {
  url = text::trim(url);
  if (url.empty()) return fail(exchange, FailureAt::EmptyUrl, {});
  auto result = rpc(url, token, headers, "tools/list",
                    types::FreeJson(nlohmann::json::object()), cancel, exchange);
  if (!result) return std::unexpected(std::move(result.error()));
  return parse_tools(*result);
}

std::expected<std::vector<McpTool>, AppError> list_tools(std::string_view url,
                                                         const std::optional<std::string>& token,
                                                         const CancelToken& cancel) {
  return list_tools_with_headers(url, token, {}, cancel);
}

std::expected<types::FreeJson, AppError> call_tool_with_headers(
    std::string_view url, const std::optional<std::string>& token,
    const std::vector<NameValue>& headers, std::string_view tool, const types::FreeJson& arguments,
    const CancelToken& cancel, const Exchange& exchange) {
  url = text::trim(url);
  if (url.empty()) return fail(exchange, FailureAt::EmptyUrl, {});
  nlohmann::json params = nlohmann::json::object();
  params["name"] = std::string(tool);
  // The arguments go in as they stand; judging their shape is left to the server.
  params["arguments"] = arguments.value();
  auto result = rpc(url, token, headers, "tools/call", types::FreeJson(std::move(params)), cancel,
                    exchange);
  if (!result) return result;
  return fail_on_tool_error(std::move(*result), url, exchange);
}

// A tool that fails still answers with an ordinary JSON-RPC result, which rpc passes as a success.
// The failure shows only in the result's "isError" flag, so it is turned into an error here; other
// results are returned unchanged.
std::expected<types::FreeJson, AppError> fail_on_tool_error(types::FreeJson result,
                                                            std::string_view url,
                                                            const Exchange& exchange) {
  const auto& r = result.value();
  if (r.is_object()) {
    // Only the JSON value true counts; 1 or "true" leaves the result a success.
    if (auto e = r.find("isError"); e != r.end() && e->is_boolean() && e->get<bool>()) {
      const auto pointer = nlohmann::json::json_pointer("/content/0/text");
      // The first content item supplies the message. contains comes first because at() throws when
      // the path is missing, for example with an empty content array; the fixed text then stands
      // in.
      const bool has_text = r.contains(pointer) && r.at(pointer).is_string();
      return fail(exchange, FailureAt::ToolError, shown_server_at(exchange.server_name, url), 0,
                  truncate(has_text ? r.at(pointer).get_ref<const std::string&>()
                                    : std::string("tool call failed"),
                           kErrorTextChars));
    }
  }
  return result;
}

std::expected<types::FreeJson, AppError> call_tool(std::string_view url,
                                                   const std::optional<std::string>& token,
                                                   std::string_view tool,
                                                   const types::FreeJson& arguments,
                                                   const CancelToken& cancel) {
  return call_tool_with_headers(url, token, {}, tool, arguments, cancel);
}

std::vector<McpTool> parse_tools(const types::FreeJson& result) {
  return parse_tools_value(result.value());
}

// Rows that are not objects or lack a usable name are skipped, so one bad row does not hide the
// other tools. A result without a "tools" array gives an empty list, not an error. Order and
// duplicates stay as the server sent them.
std::vector<McpTool> parse_tools_value(const nlohmann::json& result) {
  std::vector<McpTool> tools;
  if (!result.is_object()) return tools;
  const auto rows = result.find("tools");
  if (rows == result.end() || !rows->is_array()) return tools;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto name = row.find("name");
    if (name == row.end() || !name->is_string() ||
        text::trim(name->get_ref<const std::string&>()).empty())
      continue;
    McpTool tool;
    // The name is tested trimmed but stored as sent, because a later tools/call has to repeat the
    // server's own spelling.
    tool.name = name->get<std::string>();
    if (auto d = row.find("description"); d != row.end() && d->is_string())
      tool.description = d->get<std::string>();
    // A schema that is present is taken whatever its type, even null. Only a missing one is
    // replaced, by an object schema without properties.
    if (auto s = row.find("inputSchema"); s != row.end())
      tool.input_schema = types::FreeJson(*s);
    else
      tool.input_schema = types::FreeJson(
          nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}});
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace zorv::mcp_client
