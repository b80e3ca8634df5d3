/*
 * Turns HTTP status codes and body bytes into readable text. decode_body_text takes the charset
 * named in Content-Type and converts through iconv; with no charset, a UTF-8 one or one iconv does
 * not know, it reads the bytes as UTF-8 and repairs what is invalid. error_body_text feeds it the
 * capped start of a failed response's body. Bad input bytes become replacement characters and do
 * not fail the conversion.
 */
#include "net/http_text.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/text.hpp"

namespace zorv::http {

namespace {

struct HttpReasonEntry {
  int status;
  std::string_view phrase;
};

// Searched from front to back, so the order is free, but a code entered twice would only ever give
// its first phrase.
constexpr std::array kHttpReasonTable{
    HttpReasonEntry{100, "Continue"},
    HttpReasonEntry{101, "Switching Protocols"},
    HttpReasonEntry{102, "Processing"},
    HttpReasonEntry{103, "Early Hints"},
    HttpReasonEntry{200, "OK"},
    HttpReasonEntry{201, "Created"},
    HttpReasonEntry{202, "Accepted"},
    HttpReasonEntry{203, "Non-Authoritative Information"},
    HttpReasonEntry{204, "No Content"},
    HttpReasonEntry{205, "Reset Content"},
    HttpReasonEntry{206, "Partial Content"},
    HttpReasonEntry{207, "Multi-Status"},
    HttpReasonEntry{208, "Already Reported"},
    HttpReasonEntry{226, "IM Used"},
    HttpReasonEntry{300, "Multiple Choices"},
    HttpReasonEntry{301, "Moved Permanently"},
    HttpReasonEntry{302, "Found"},
    HttpReasonEntry{303, "See Other"},
    HttpReasonEntry{304, "Not Modified"},
    HttpReasonEntry{305, "Use Proxy"},
    HttpReasonEntry{307, "Temporary Redirect"},
    HttpReasonEntry{308, "Permanent Redirect"},
    HttpReasonEntry{400, "Bad Request"},
    HttpReasonEntry{401, "Unauthorized"},
    HttpReasonEntry{402, "Payment Required"},
    HttpReasonEntry{403, "Forbidden"},
    HttpReasonEntry{404, "Not Found"},
    HttpReasonEntry{405, "Method Not Allowed"},
    HttpReasonEntry{406, "Not Acceptable"},
    HttpReasonEntry{407, "Proxy Authentication Required"},
    HttpReasonEntry{408, "Request Timeout"},
    HttpReasonEntry{409, "Conflict"},
    HttpReasonEntry{410, "Gone"},
    HttpReasonEntry{411, "Length Required"},
    HttpReasonEntry{412, "Precondition Failed"},
    HttpReasonEntry{413, "Payload Too Large"},
    HttpReasonEntry{414, "URI Too Long"},
    HttpReasonEntry{415, "Unsupported Media Type"},
    HttpReasonEntry{416, "Range Not Satisfiable"},
    HttpReasonEntry{417, "Expectation Failed"},
    HttpReasonEntry{418, "I'm a teapot"},
    HttpReasonEntry{421, "Misdirected Request"},
    HttpReasonEntry{422, "Unprocessable Entity"},
    HttpReasonEntry{423, "Locked"},
    HttpReasonEntry{424, "Failed Dependency"},
    HttpReasonEntry{426, "Upgrade Required"},
    HttpReasonEntry{428, "Precondition Required"},
    HttpReasonEntry{429, "Too Many Requests"},
    HttpReasonEntry{431, "Request Header Fields Too Large"},
    HttpReasonEntry{451, "Unavailable For Legal Reasons"},
    HttpReasonEntry{500, "Internal Server Error"},
    HttpReasonEntry{501, "Not Implemented"},
    HttpReasonEntry{502, "Bad Gateway"},
    HttpReasonEntry{503, "Service Unavailable"},
    HttpReasonEntry{504, "Gateway Timeout"},
    HttpReasonEntry{505, "HTTP Version Not Supported"},
    HttpReasonEntry{506, "Variant Also Negotiates"},
    HttpReasonEntry{507, "Insufficient Storage"},
    HttpReasonEntry{508, "Loop Detected"},
    HttpReasonEntry{510, "Not Extended"},
    HttpReasonEntry{511, "Network Authentication Required"},
};

// Changes ASCII letters only and ignores the locale, so charset names compare the same everywhere.
char http_text_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool http_text_is_utf8_name(std::string_view name) {
  std::string lower;
  for (char c : name) lower += http_text_lower(c);
  return lower == "utf-8" || lower == "utf8";
}

// Converts through iconv; none when the set is unknown.
std::optional<std::string> http_text_iconv(std::string_view charset, std::string_view bytes) {
  // iconv_open needs a terminated string, which a string_view does not promise.
  const std::string name(charset);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the result is looked at: iconv may have written good output ahead of the
    // byte it stopped on.
    out.append(buf.data(), buf.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) continue;
    // The output buffer is full, which is no error: `in` and `in_left` have already moved on, and
    // the next round continues with an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut at the end): one replacement, then on after the byte.
    out += "\xEF\xBF\xBD";
    // Stepping over one byte guarantees progress, and the null call resets the converter, so
    // decoding starts afresh at the next byte. A bad byte between "a" and "b" gives "a", U+FFFD,
    // "b".
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf.data();
  std::size_t o_left = buf.size();
  // With no input, iconv writes out whatever a stateful encoding still holds back, so this must
  // come after the loop and before the close.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), buf.size() - o_left);
  iconv_close(cd);
  return out;
}

}  // namespace

std::string_view reason_phrase(int status) {
  for (const auto& e : kHttpReasonTable)
    if (e.status == status) return e.phrase;
  // An unlisted code gives an empty view, and status_text then shows the number alone: 404 gives
  // "404 Not Found", 299 just "299".
  return {};
}

std::string status_text(int status) {
  std::string text = std::to_string(status);
  if (const std::string_view phrase = reason_phrase(status); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    // Moves past the semicolon, or the next search would find the same one forever. The media type
    // before the first semicolon is never examined.
    ++pos;
    std::string_view param = content_type.substr(pos);
    if (const auto end = param.find(';'); end != std::string_view::npos) param = param.substr(0, end);
    param = text::trim(param);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key;
    for (char c : text::trim(param.substr(0, eq))) key += http_text_lower(c);
    if (key != "charset") continue;
    std::string_view value = text::trim(param.substr(eq + 1));
    // The size test keeps a lone quote, which is both first and last character, from being taken
    // for a pair. `text/html; Charset="ISO-8859-1"` gives ISO-8859-1, its case unchanged.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string decode_body_text(const Headers& headers, std::string_view bytes) {
  const auto type = find_header(headers, "Content-Type");
  const std::string charset = type ? charset_of(*type) : std::string();
  if (charset.empty() || http_text_is_utf8_name(charset)) return text::from_utf8_lossy(bytes);
  if (auto converted = http_text_iconv(charset, bytes)) return std::move(*converted);
  return text::from_utf8_lossy(bytes);
}

std::string decode_body_text(const Headers& headers, std::string&& bytes) {
  const auto type = find_header(headers, "Content-Type");
  const std::string charset = type ? charset_of(*type) : std::string();
  // Text that is already valid UTF-8 is moved through without a copy. Everything else goes to the
  // overload above, which works out the charset again and converts.
  if ((charset.empty() || http_text_is_utf8_name(charset)) && text::is_valid_utf8(bytes))
    return std::move(bytes);
  return decode_body_text(headers, std::string_view(bytes));
}

std::string error_body_text(Response& response) {
  // Uses up the body, so call it before anything else reads the response. The cap can fall inside
  // a multi-byte character, and then even a valid UTF-8 body takes the repairing path.
  return decode_body_text(response.headers(), response.read_head(kMaxErrorBodyBytes));
}

}  // namespace zorv::http
