/*
 * Parses http, https, ws and wss URLs into their components and a normalised serialisation,
 * optionally resolving a relative reference against a base URL. Parser::run checks the UTF-8,
 * strips edge blanks and inner tabs and newlines, then feeds the text one character at a time to a
 * state machine whose Walk holds the state shared between steps. Each state fills one component
 * and names the next state; the host state sends its text through parse_host, which handles IPv6,
 * IPv4 and plain domains. The first error ends the walk, and otherwise Parser::assemble moves the
 * components into a Url and builds its href. The rest are small helpers: percent coding of single
 * components, the origin, and a test of which URLs may carry a bearer credential.
 */
#include "net/url.hpp"

#include <algorithm>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "net/percent_encode.hpp"

namespace zorv::url {
namespace {

// Lies outside the 0 to 255 range of a byte, so end of input can travel in the same int as a
// character and fails all the is_ascii tests below.
constexpr int kEof = -1;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Accepts hex letters whatever radix the caller works in, so a caller with a smaller radix has to
// reject the digit itself, as parse_ipv4_number does.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets. Every byte above 0x7E belongs to all of them, which encodes each byte
// of a non-ASCII character's UTF-8 form, as the standard's code-point encoding does.
using EncodeSet = bool (*)(unsigned char);
// The sets build on one another: query and fragment extend this one, path extends query, and
// userinfo extends path. A character added here is therefore encoded in every component that uses
// append_encoded. "%" is in none of them, so escapes already present in the input pass through and
// are not encoded twice.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// An apostrophe is encoded in queries of the special schemes, which are the only ones this parser
// accepts.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Takes the byte unsigned because both the range tests and the shift by 4 need values 0 to 255.
// For example, 0xE9 is written as "%E9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// Applied after percent-decoding, so "%" here means one that survived or came out of decoding, and
// an escaped "%2F" is refused just like a plain "/".
bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// Doubles as the list of accepted schemes: read_scheme treats an empty result as unsupported. The
// comparison is case-sensitive, which works because the scheme is lower-cased while it is
// collected.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Gives at least one part, so callers may use back() without a check; "a..b" gives an empty middle
// part and "a." an empty last one. The parts are views into the argument and must not outlive its
// text.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// ---- IPv4 ----

// Values are capped just above the IPv4 range so that long digit runs cannot overflow; any
// capped value fails the range checks of the caller.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 33;

// Reads "0x10" as 16, "010" as 8 and "10" as 10. A bare "0x" has no digits left after its prefix
// and counts as 0, while an empty part is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    // This is what rejects "08": the 8 is a decimal digit but not below radix 8.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // From the cap, one more step gives at most 2^33 * 16 + 15, far below 2^64, and multiplying by
    // at least 8 brings it straight back to the cap, so an oversized number never looks small
    // again.
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char ch : last) all_digits = all_digits && is_ascii_digit(ch);
  // The digit test is needed as well as the parse: "09" is not a valid octal number, yet it must
  // still send the host to parse_ipv4, which then rejects it.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_on_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Only the last number may exceed one byte; the loop bound i + 1 avoids an unsigned wrap that
  // size() - 1 could suffer on an empty vector.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills every byte the earlier parts left: "127.1" is 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Earlier numbers take the high bytes in order. For "127.1" the sum is 1 + (127 << 24), which is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Works on the text between the brackets. Pieces are stored from the left as they are read, and a
// "::" only records its position in compress; the pieces after it are moved to the right end once
// the total is known.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };

  if (at(p) == ':') {
    // A leading colon is valid only as the first half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // The first colon of an inner "::" was already consumed as the separator after the preceding
    // piece, so a colon at this point is the second one. A second "::" would leave the number of
    // zero pieces ambiguous and is refused.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth one then fails the separator check below.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number, so step back and read
      // them again.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (is_ascii_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is an error; in "1::" another colon follows and the
      // loop handles it next.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
  // "::1", piece is 2 and compress is 1, so one swap carries the 1 from index 1 to index 7.
  // Working downwards means an overlapping range is not overwritten.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is never compressed, and the strict comparison below
  // keeps the first of several equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // Mid-address, the preceding piece has already written its own colon, so one more completes
      // the "::"; at index 0 nothing has been written and both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last nibble, so a zero piece outside the compressed run
      // is written as "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

// ---- hosts ----

// The serialised host, from the raw text between the authority and the port or path.
std::expected<std::string, ParseError> parse_host(std::string_view input) {
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::invalid_ipv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::invalid_ipv6);
    return "[" + serialise_ipv6(*address) + "]";
  }
  // Decoding comes before all the checks, so an escape cannot hide a character from them:
  // "%41b.com" becomes "ab.com", and "a%2Fb" is refused because of its slash. Lower-casing in the
  // loop also lets the label test below catch "XN--".
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) return std::unexpected(ParseError::idna_required);
    ch = ascii_lower(ch);
  }
  // IDNA would decode and validate a punycode label; without it such a label cannot be
  // judged, so it is refused rather than passed on unchecked.
  for (const auto label : split_on_dots(domain)) {
    if (label.starts_with("xn--")) return std::unexpected(ParseError::idna_required);
  }
  for (const char ch : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return std::unexpected(ParseError::forbidden_host_code_point);
    }
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(ParseError::invalid_ipv4);
    return serialise_ipv4(*address);
  }
  return domain;
}

// Escaped dots have to be recognised here because "%" is left alone in the path, so "%2e" reaches
// this test undecoded.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

// The accepted lengths cover the mixed spellings: two for "..", four for ".%2e" or "%2e.", and six
// for "%2e%2e".
bool is_double_dot_segment(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) return (s[0] == '.' && is_single_dot_segment(s.substr(1))) ||
                            (s[3] == '.' && is_single_dot_segment(s.substr(0, 3)));
  return s.size() == 6 && is_single_dot_segment(s.substr(0, 3)) &&
         is_single_dot_segment(s.substr(3));
}

// The segments of a serialised path: "/a/b" gives {"a", "b"}, "/" gives {""}.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::invalid_utf8: return "not valid UTF-8";
    case ParseError::missing_scheme: return "missing scheme";
    case ParseError::unsupported_scheme: return "unsupported scheme (only http, https, ws and wss)";
    case ParseError::missing_host: return "missing host";
    case ParseError::forbidden_host_code_point: return "forbidden character in host";
    case ParseError::idna_required:
      return "host needs IDNA processing (non-ASCII or punycode domain), which is not supported";
    case ParseError::invalid_ipv4: return "invalid IPv4 address";
    case ParseError::invalid_ipv6: return "invalid IPv6 address";
    case ParseError::invalid_port: return "invalid port";
    case ParseError::port_out_of_range: return "port out of range";
  }
  return "invalid URL";
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

namespace {

// The basic parser's states, for the special schemes this parser accepts.
enum class UrlState {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  query,
  fragment,
};

// The input without leading and trailing C0 controls and spaces, and without any tab or newline.
std::string cleaned_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (const char ch : raw) {
    if (ch != '\t' && ch != '\n' && ch != '\r') in += ch;
  }
  return in;
}

}  // namespace

class Parser {
 public:
  static std::expected<Url, ParseError> run(std::string_view input, const Url* base);

 private:
  struct Walk;
  static Url assemble(Walk& walk);
};

// One walk of the parser over a cleaned input: the components it builds and what its states
// share. Each state reads the character c at position p; it may step back (--p) to hand the
// character to the next state, or restart from the beginning (p = -1).
struct Parser::Walk {
  // Keeps a reference to the text and a pointer to the base, so both must outlive the walk.
  Walk(const std::string& text, const Url* base_url)
      : in(text), base(base_url), n(static_cast<std::ptrdiff_t>(text.size())) {}

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  }

  std::optional<ParseError> read(std::ptrdiff_t& p, int c);

  void read_scheme_start(std::ptrdiff_t& p, int c);
  std::optional<ParseError> read_scheme(std::ptrdiff_t& p, int c);
  std::optional<ParseError> read_no_scheme(std::ptrdiff_t& p);
  void read_special_relative_or_authority(std::ptrdiff_t& p, int c);
  void read_relative(std::ptrdiff_t& p, int c);
  void read_relative_slash(std::ptrdiff_t& p, int c);
  void read_special_authority_slashes(std::ptrdiff_t& p, int c);
  void read_special_authority_ignore_slashes(std::ptrdiff_t& p, int c);
  std::optional<ParseError> read_authority(std::ptrdiff_t& p, int c);
  std::optional<ParseError> read_host(std::ptrdiff_t& p, int c);
  std::optional<ParseError> read_port(std::ptrdiff_t& p, int c);
  void read_path_start(std::ptrdiff_t& p, int c);
  void read_path(int c);
  void read_query(int c);
  void read_fragment(int c);

  // Needs a non-null base. The relative states that call it are entered only after read_scheme or
  // read_no_scheme has checked for one.
  void copy_authority_from_base() {
    username = base->username_;
    password = base->password_;
    host = base->host_;
    port = base->port_;
  }
  // Does nothing on an empty path, so surplus ".." segments stop at the root: "/../../a" becomes
  // "/a".
  void shorten_path() {
    if (!path.empty()) path.pop_back();
  }

  const std::string& in;
  const Url* const base;
  const std::ptrdiff_t n;

  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  // Absent and empty are distinct here too. A state must set this to "" before handing over to
  // read_query, which dereferences it; the same holds for fragment and read_fragment.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  UrlState state = UrlState::scheme_start;
  // Text collected for the current component, kept across characters. A state that fills it clears
  // it before leaving, since the next one starts by appending.
  std::string buffer;
  bool at_sign_seen = false;
  // While set, a colon belongs to an IPv6 address and does not start the port.
  bool inside_brackets = false;
  bool password_token_seen = false;
};

// Runs one step in the current state. nullopt means carry on, not that the URL is complete; c was
// read at p before the step, so moving p does not change it.
std::optional<ParseError> Parser::Walk::read(std::ptrdiff_t& p, int c) {
  switch (state) {
    case UrlState::scheme_start: read_scheme_start(p, c); break;
    case UrlState::scheme: return read_scheme(p, c);
    case UrlState::no_scheme: return read_no_scheme(p);
    case UrlState::special_relative_or_authority: read_special_relative_or_authority(p, c); break;
    case UrlState::relative: read_relative(p, c); break;
    case UrlState::relative_slash: read_relative_slash(p, c); break;
    case UrlState::special_authority_slashes: read_special_authority_slashes(p, c); break;
    case UrlState::special_authority_ignore_slashes:
      read_special_authority_ignore_slashes(p, c);
      break;
    case UrlState::authority: return read_authority(p, c);
    case UrlState::host: return read_host(p, c);
    case UrlState::port: return read_port(p, c);
    case UrlState::path_start: read_path_start(p, c); break;
    case UrlState::path: read_path(c); break;
    case UrlState::query: read_query(c); break;
    case UrlState::fragment: read_fragment(c); break;
  }
  return std::nullopt;
}

void Parser::Walk::read_scheme_start(std::ptrdiff_t& p, int c) {
  if (is_ascii_alpha(c)) {
    buffer += ascii_lower(static_cast<char>(c));
    state = UrlState::scheme;
  } else {
    state = UrlState::no_scheme;
    --p;
  }
}

std::optional<ParseError> Parser::Walk::read_scheme(std::ptrdiff_t& p, int c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer += ascii_lower(static_cast<char>(c));
  } else if (c == ':') {
    // Accepts only schemes with a default port, so "mailto:x" stops here, even when a base is
    // given.
    if (!default_port(buffer)) return ParseError::unsupported_scheme;
    scheme = std::move(buffer);
    buffer.clear();
    // With a base of the same scheme, "http:foo" is a relative reference; otherwise the missing
    // slashes are tolerated and foo becomes the host.
    state = (base != nullptr && base->scheme_ == scheme) ? UrlState::special_relative_or_authority
                                                         : UrlState::special_authority_slashes;
  } else {
    // Not a scheme after all: read the whole input again as a relative reference.
    buffer.clear();
    state = UrlState::no_scheme;
    // The caller's loop adds 1, so reading resumes at index 0.
    p = -1;
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::Walk::read_no_scheme(std::ptrdiff_t& p) {
  if (base == nullptr) return ParseError::missing_scheme;
  state = UrlState::relative;
  --p;
  return std::nullopt;
}

void Parser::Walk::read_special_relative_or_authority(std::ptrdiff_t& p, int c) {
  if (c == '/' && at(p + 1) == '/') {
    state = UrlState::special_authority_ignore_slashes;
    ++p;
  } else {
    state = UrlState::relative;
    --p;
  }
}

// An empty reference keeps the base's path and query but not its fragment. "?x" replaces the
// query, "#x" keeps it, and other text replaces the last path segment: base "/a/b" with "c" gives
// "/a/c".
void Parser::Walk::read_relative(std::ptrdiff_t& p, int c) {
  scheme = base->scheme_;
  if (c == '/' || c == '\\') {
    state = UrlState::relative_slash;
  } else {
    copy_authority_from_base();
    path = split_path(base->path_);
    query = base->query_;
    if (c == '?') {
      query = "";
      state = UrlState::query;
    } else if (c == '#') {
      fragment = "";
      state = UrlState::fragment;
    } else if (c != kEof) {
      query.reset();
      shorten_path();
      state = UrlState::path;
      --p;
    }
  }
}

void Parser::Walk::read_relative_slash(std::ptrdiff_t& p, int c) {
  if (c == '/' || c == '\\') {
    state = UrlState::special_authority_ignore_slashes;
  } else {
    // A single leading slash keeps the base's authority and leaves path empty, so the reference
    // supplies the whole path.
    copy_authority_from_base();
    state = UrlState::path;
    --p;
  }
}

void Parser::Walk::read_special_authority_slashes(std::ptrdiff_t& p, int c) {
  state = UrlState::special_authority_ignore_slashes;
  if (c == '/' && at(p + 1) == '/') {
    ++p;
  } else {
    --p;
  }
}

void Parser::Walk::read_special_authority_ignore_slashes(std::ptrdiff_t& p, int c) {
  if (c != '/' && c != '\\') {
    state = UrlState::authority;
    --p;
  }
}

// Collects text until it knows whether it was credentials or the host. An "@" turns the buffer
// into credentials; a delimiter means the buffer was host and port, which are then read again by
// the host state.
std::optional<ParseError> Parser::Walk::read_authority(std::ptrdiff_t& p, int c) {
  if (c == '@') {
    // Only the last "@" ends the credentials; earlier ones belong to them.
    if (at_sign_seen) buffer.insert(0, "%40");
    at_sign_seen = true;
    for (const char ch : buffer) {
      // Only the first colon separates name and password; later ones are encoded, so "u:a:b@h" has
      // password "a%3Ab".
      if (ch == ':' && !password_token_seen) {
        password_token_seen = true;
        continue;
      }
      append_encoded(password_token_seen ? password : username, static_cast<unsigned char>(ch),
                     in_userinfo_set);
    }
    buffer.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
    if (at_sign_seen && buffer.empty()) return ParseError::missing_host;
    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
    buffer.clear();
    state = UrlState::host;
  } else {
    buffer += static_cast<char>(c);
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::Walk::read_host(std::ptrdiff_t& p, int c) {
  if (c == ':' && !inside_brackets) {
    if (buffer.empty()) return ParseError::missing_host;
    auto parsed = parse_host(buffer);
    if (!parsed) return parsed.error();
    host = std::move(*parsed);
    buffer.clear();
    state = UrlState::port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
    // Hands the delimiter, or end of input, to the path states, which need to see it.
    --p;
    if (buffer.empty()) return ParseError::missing_host;
    auto parsed = parse_host(buffer);
    if (!parsed) return parsed.error();
    host = std::move(*parsed);
    buffer.clear();
    state = UrlState::path_start;
  } else {
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    buffer += static_cast<char>(c);
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::Walk::read_port(std::ptrdiff_t& p, int c) {
  if (is_ascii_digit(c)) {
    buffer += static_cast<char>(c);
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
    if (!buffer.empty()) {
      std::uint32_t value = 0;
      for (const char d : buffer) {
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        // Checked after each digit, so value stays below 655360 before the test and a long digit
        // run cannot overflow. Leading zeros are harmless: "0080" is 80.
        if (value > 65535) return ParseError::port_out_of_range;
      }
      if (value == default_port(scheme)) {
        port.reset();
      } else {
        port = static_cast<std::uint16_t>(value);
      }
      buffer.clear();
    }
    state = UrlState::path_start;
    --p;
  } else {
    return ParseError::invalid_port;
  }
  return std::nullopt;
}

void Parser::Walk::read_path_start(std::ptrdiff_t& p, int c) {
  state = UrlState::path;
  if (c != '/' && c != '\\') --p;
}

void Parser::Walk::read_path(int c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    const bool slash = c == '/' || c == '\\';
    if (is_double_dot_segment(buffer)) {
      shorten_path();
      // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/". When a slash
      // follows, the next segment is added by its own step.
      if (!slash) path.emplace_back();
    } else if (is_single_dot_segment(buffer)) {
      if (!slash) path.emplace_back();
    } else {
      path.push_back(buffer);
    }
    buffer.clear();
    if (c == '?') {
      query = "";
      state = UrlState::query;
    } else if (c == '#') {
      fragment = "";
      state = UrlState::fragment;
    }
  } else {
    append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
  }
}

void Parser::Walk::read_query(int c) {
  if (c == '#') {
    fragment = "";
    state = UrlState::fragment;
  } else if (c != kEof) {
    append_encoded(*query, static_cast<unsigned char>(c), in_special_query_set);
  }
}

void Parser::Walk::read_fragment(int c) {
  if (c != kEof) append_encoded(*fragment, static_cast<unsigned char>(c), in_fragment_set);
}

// The loop also visits index n, where at() gives kEof, so that the current state can finish its
// component. A state that steps back there keeps the loop going for the next state, and the walk
// ends once a step leaves p at n or beyond.
std::expected<Url, ParseError> Parser::run(std::string_view raw, const Url* base) {
  if (!text::is_valid_utf8(raw)) return std::unexpected(ParseError::invalid_utf8);
  const std::string in = cleaned_input(raw);
  Walk walk(in, base);
  for (std::ptrdiff_t p = 0;; ++p) {
    if (const auto error = walk.read(p, walk.at(p))) return std::unexpected(*error);
    if (p >= walk.n) break;
  }
  return assemble(walk);
}

// The URL of the walk's components, with its serialisation.
Url Parser::assemble(Walk& walk) {
  Url url;
  url.scheme_ = std::move(walk.scheme);
  url.username_ = std::move(walk.username);
  url.password_ = std::move(walk.password);
  url.host_ = std::move(walk.host);
  url.port_ = walk.port;
  for (const auto& segment : walk.path) url.path_ += "/" + segment;
  url.query_ = std::move(walk.query);
  url.fragment_ = std::move(walk.fragment);

  std::string& href = url.href_;
  href = url.scheme_ + "://";
  if (!url.username_.empty() || !url.password_.empty()) {
    href += url.username_;
    if (!url.password_.empty()) href += ":" + url.password_;
    href += '@';
  }
  href += url.host_;
  if (url.port_) href += ":" + std::to_string(*url.port_);
  href += url.path_;
  if (url.query_) href += "?" + *url.query_;
  if (url.fragment_) href += "#" + *url.fragment_;
  return url;
}

std::expected<Url, ParseError> parse(std::string_view input) {
  return Parser::run(input, nullptr);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url& base) {
  return Parser::run(input, &base);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// True for https with any host and for http to a loopback host; ws and wss give false, even for
// loopback.
bool carries_bearer_safely(const Url& u) {
  return u.scheme() == "https" || (u.scheme() == "http" && is_loopback_host(u.host()));
}

// "%" is encoded too, so percent_decode restores the exact text: "a/b%" becomes "a%2Fb%25" and
// back.
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The bound requires both digits to be present, so a cut-off "%4" at the end stays as it is.
    // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
    if (in[i] == '%' && i + 2 < in.size() &&
        is_ascii_hex_digit(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace zorv::url
