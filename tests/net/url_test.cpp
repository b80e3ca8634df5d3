/*
 * Checks the URL parser with tables of input text and expected outcome, plus a few direct checks
 * on parsed URLs. Accepted absolute URLs go through one helper that parses, serialises, parses the
 * result again and compares both texts with the table. Refused inputs must yield one exact error
 * code, and relative references are resolved against a fixed base before their text is compared.
 * The last tests read single components and compare whole URLs. The tests share no state, so they
 * can run in any order.
 */
#include "net/url.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace zorv::url {
namespace {

// One accepted input and the exact text href() must give for it. In the relative table, href is
// the text after resolving against the base.
struct Good {
  std::string input;
  std::string href;
};

struct Bad {
  std::string input;
  ParseError error;
};

// Every accepted URL serialises to a text that parses back to itself.
void expect_parses_to(const std::string& input, const std::string& href) {
  // The inputs hold NULs, tabs and raw UTF-8 bytes, so the trace quotes them to show which row
  // failed.
  SCOPED_TRACE(text::debug_quote(input));
  const auto url = parse(input);
  // A failed ASSERT returns from this helper only, so the caller's loop goes on with the next row.
  // It also guards the dereference below.
  ASSERT_TRUE(url.has_value()) << describe(url.error());
  EXPECT_EQ(url->href(), href);
  const auto again = parse(url->href());
  ASSERT_TRUE(again.has_value()) << describe(again.error());
  EXPECT_EQ(again->href(), href);
}

// The last "@" ends the credentials and the first ":" inside them splits name from password; later
// ones are escaped, so "user:pa:ss" becomes "user:pa%3Ass". Empty credentials vanish together with
// their "@", but a password without a name keeps its colon.
TEST(UrlParse, InputCleanupSchemeAndCredentials) {
  // The first row needs its explicit length, 4 + 19 + 3 = 26 bytes, because a plain literal would
  // end at the NUL after one space. DEL stops the trimming at the end, so the space and 0x1F
  // before it stay and are escaped.
  const Good cases[] = {
      // C0 controls and spaces are trimmed at both ends, DEL is not.
      {std::string(" \0\x1f http://example.com/ \x1f\x7f", 26), "http://example.com/%20%1F%7F"},
      {"\thttp://ex\tample.com/\na\rb", "http://example.com/ab"},
      {"HtTpS://Example.COM/", "https://example.com/"},
      {"http:h/a", "http://h/a"},
      {"http:\\\\h\\a", "http://h/a"},
      {"http:///h/a", "http://h/a"},
      {"http:////h", "http://h/"},
      {"ws://h/", "ws://h/"},
      {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/"},
      {"http://:@h/", "http://h/"},
      {"http://@h/", "http://h/"},
      {"http://u:@h/", "http://u@h/"},
      {"http://:p@h/", "http://:p@h/"},
      {"http://\xC3\xBC:\xE2\x82\xAC@h/", "http://%C3%BC:%E2%82%AC@h/"},
      {"http://a[]^|{}`;=b:c\"<>@h/", "http://a%5B%5D%5E%7C%7B%7D%60%3B%3Db:c%22%3C%3E@h/"},
  };
  for (const auto& c : cases) expect_parses_to(c.input, c.href);
}

TEST(UrlParse, Hosts) {
  const Good cases[] = {
      {"http://EX%41mple.com/", "http://example.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://a..b/", "http://a..b/"},
      {"http://09.com/", "http://09.com/"},     // ends in a label that is no number
      {"http://a.09x/", "http://a.09x/"},
      {"http://1.2.3.09x", "http://1.2.3.09x/"},
      // IPv4 in its many forms.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F.0X1/", "http://127.0.0.1/"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      // IPv6: compression of the first longest zero run, embedded IPv4, lower case.
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0::1:2]/", "http://[::1:2]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[::7:1.2.3.4]/", "http://[::7:102:304]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},  // the first of equal runs
      {"http://[0:0:1:0:0:0:1:0]/", "http://[0:0:1::1:0]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[1:0:0:0:0:0:0:0]/", "http://[1::]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[1:2::3]/", "http://[1:2::3]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // a single zero stays
      {"http://[ABCD::EF]/", "http://[abcd::ef]/"},
  };
  for (const auto& c : cases) expect_parses_to(c.input, c.href);
}

// A port is dropped only when it is the default of its own scheme, so 443 stays on http. It is
// judged by value and not by length: nineteen digits that amount to 80 are still the default.
// Escaped dots count as dot segments, while %2f stays as written and does not split the path.
TEST(UrlParse, PortsPathsQueriesFragments) {
  // Each component has its own set of escaped characters. A backquote is escaped in the path and
  // fragment but not in the query, a single quote only in the query, and "^" only in the path.
  const Good cases[] = {
      {"http://h:80/", "http://h/"},
      {"https://h:443/", "https://h/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"http://h:443/", "http://h:443/"},
      {"https://h:80/", "https://h:80/"},
      {"http://h:08080/", "http://h:8080/"},
      {"http://h:0000000000000000080/", "http://h/"},
      {"http://h:/", "http://h/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:0/", "http://h:0/"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://h/a/%2e./b", "http://h/b"},
      {"http://h/..", "http://h/"},
      {"http://h/../../a", "http://h/a"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h\\a\\b\\..\\c", "http://h/a/c"},
      {"http://h/a b/\xC3\xBC/\xE2\x82\xAC", "http://h/a%20b/%C3%BC/%E2%82%AC"},
      {"http://h/a^b`{}|\"<>'", "http://h/a%5Eb%60%7B%7D|%22%3C%3E'"},
      {"http://h/%zz%2", "http://h/%zz%2"},  // malformed escapes pass through
      {"http://h/a%2fb", "http://h/a%2fb"},
      {"http://h/\x7f\x01", "http://h/%7F"},
      {"http://h/p?a b\"'<>`#^{}|", "http://h/p?a%20b%22%27%3C%3E`#^{}|"},
      {"http://h/p?\xC3\xBC", "http://h/p?%C3%BC"},
      {"http://h/p#a b\"<>`'^{}", "http://h/p#a%20b%22%3C%3E%60'^{}"},
      {"http://h/p#\xC3\xBC#x", "http://h/p#%C3%BC#x"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p#", "http://h/p#"},
      {"http://h/p?#", "http://h/p?#"},
      {"http://h?q", "http://h/?q"},
      {"http://h#f", "http://h/#f"},
      {"http://h/p?q#f?#", "http://h/p?q#f?#"},
  };
  for (const auto& c : cases) expect_parses_to(c.input, c.href);
}

// Several rows sit one past a limit: port 65536, IPv4 value 2^32, and 65536 as a last number that
// has two bytes to fill. The twenty-digit numbers exceed 64 bits and must be refused, not wrapped
// round to a small value. "08" fails because a leading zero means octal.
TEST(UrlParse, Refusals) {
  // The literal in the first IDNA row is split because the "c" after \xBC would otherwise be read
  // as another hex digit of the escape.
  const Bad cases[] = {
      {"http://h/\xC3", ParseError::invalid_utf8},
      {"", ParseError::missing_scheme},
      {"   ", ParseError::missing_scheme},
      {"//h/p", ParseError::missing_scheme},
      {"/p", ParseError::missing_scheme},
      {"ftp://h/", ParseError::unsupported_scheme},
      {"file:///x", ParseError::unsupported_scheme},
      {"mailto:a@b", ParseError::unsupported_scheme},
      {"http:", ParseError::missing_host},
      {"http://", ParseError::missing_host},
      {"http:///", ParseError::missing_host},
      {"http://u@/", ParseError::missing_host},
      {"http://u@", ParseError::missing_host},
      {"http://:80/", ParseError::missing_host},
      {"http://h:8a/", ParseError::invalid_port},
      {"http://h: 80/", ParseError::invalid_port},
      {"http://h:65536/", ParseError::port_out_of_range},
      {"http://h:99999999999999999999/", ParseError::port_out_of_range},
      {"http://a b/", ParseError::forbidden_host_code_point},
      {"http://a%20b/", ParseError::forbidden_host_code_point},
      {"http://a<b/", ParseError::forbidden_host_code_point},
      {"http://a%/", ParseError::forbidden_host_code_point},
      {"http://a%zz/", ParseError::forbidden_host_code_point},
      {"http://a^b/", ParseError::forbidden_host_code_point},
      {"http://a|b/", ParseError::forbidden_host_code_point},
      {"http://a%00b/", ParseError::forbidden_host_code_point},
      {std::string("http://a\0b/", 11), ParseError::forbidden_host_code_point},
      {"http://::1/", ParseError::missing_host},
      {"http://1.2.3.256/", ParseError::invalid_ipv4},
      {"http://1.2.3.4.5/", ParseError::invalid_ipv4},
      {"http://256.1.1.1/", ParseError::invalid_ipv4},
      {"http://4294967296/", ParseError::invalid_ipv4},
      {"http://0x100000000/", ParseError::invalid_ipv4},
      {"http://1.2.65536/", ParseError::invalid_ipv4},
      {"http://08/", ParseError::invalid_ipv4},
      {"http://1..2/", ParseError::invalid_ipv4},
      {"http://foo.0x/", ParseError::invalid_ipv4},
      {"http://foo.09/", ParseError::invalid_ipv4},
      {"http://99999999999999999999/", ParseError::invalid_ipv4},
      {"http://[::1/", ParseError::invalid_ipv6},
      {"http://[::1]x/", ParseError::invalid_ipv6},
      {"http://[1::2::3]/", ParseError::invalid_ipv6},
      {"http://[::1.2.3]/", ParseError::invalid_ipv6},
      {"http://[::1.2.3.4.5]/", ParseError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", ParseError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7]/", ParseError::invalid_ipv6},
      {"http://[::01.2.3.4]/", ParseError::invalid_ipv6},
      {"http://[::1.2.3.256]/", ParseError::invalid_ipv6},
      {"http://[12345::]/", ParseError::invalid_ipv6},
      {"http://[:1]/", ParseError::invalid_ipv6},
      {"http://[1:]/", ParseError::invalid_ipv6},
      {"http://[]/", ParseError::invalid_ipv6},
      {"http://[%3A%3A1]/", ParseError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", ParseError::invalid_ipv6},
      {"http://[g::]/", ParseError::invalid_ipv6},
      // No IDNA: non-ASCII domains, raw or percent-encoded, and punycode labels.
      {"http://b\xC3\xBC" "cher.de/", ParseError::idna_required},
      {"http://b%C3%BCcher.de/", ParseError::idna_required},
      {"http://\xEF\xBD\x85x.com/", ParseError::idna_required},  // fullwidth "e"
      {"http://xn--bcher-kva.de/", ParseError::idna_required},
      {"http://a.XN--x.de/", ParseError::idna_required},
      {"http://%80/", ParseError::idna_required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.input));
    const auto url = parse(c.input);
    // Here the ASSERT sits in the test body, so a wrongly accepted input ends the whole test. The
    // message is evaluated only on failure, when there is a URL to print.
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error) << describe(url.error());
  }
}

TEST(UrlParse, RelativeReferences) {
  // The base has every component, so each row shows what is inherited. "?y" keeps the path, "#s"
  // keeps path and query, and "//g" replaces the credentials and port along with the host. The
  // base's fragment is not inherited, even by an empty reference.
  const auto base = parse("http://u:p@h.com:8080/a/b/c?q#f");
  ASSERT_TRUE(base.has_value());
  // For "../g" the base path /a/b/c first loses "c", then "b", giving /a/g; surplus ".." segments
  // stop at the root.
  const Good cases[] = {
      {"", "http://u:p@h.com:8080/a/b/c?q"},
      {"g", "http://u:p@h.com:8080/a/b/g"},
      {"./g", "http://u:p@h.com:8080/a/b/g"},
      {"../g", "http://u:p@h.com:8080/a/g"},
      {"../../../../g", "http://u:p@h.com:8080/g"},
      {"%2e%2e/g", "http://u:p@h.com:8080/a/g"},
      {"..\\g", "http://u:p@h.com:8080/a/g"},
      {"/g", "http://u:p@h.com:8080/g"},
      {"/../g", "http://u:p@h.com:8080/g"},
      {"//g", "http://g/"},
      {"///g", "http://g/"},
      {"\\\\g/x", "http://g/x"},
      {"//u@g2:81/x", "http://u@g2:81/x"},
      {"//[::1]:8/g", "http://[::1]:8/g"},
      {"?y", "http://u:p@h.com:8080/a/b/c?y"},
      {"?", "http://u:p@h.com:8080/a/b/c?"},
      {"#s", "http://u:p@h.com:8080/a/b/c?q#s"},
      {"#", "http://u:p@h.com:8080/a/b/c?q#"},
      {"g?y#s", "http://u:p@h.com:8080/a/b/g?y#s"},
      {";x", "http://u:p@h.com:8080/a/b/;x"},
      {".", "http://u:p@h.com:8080/a/b/"},
      {"..", "http://u:p@h.com:8080/a/"},
      {"g/..", "http://u:p@h.com:8080/a/b/"},
      {" g\th ", "http://u:p@h.com:8080/a/b/gh"},
      // The base's scheme without slashes is relative; another scheme is absolute.
      {"http:g", "http://u:p@h.com:8080/a/b/g"},
      {"HTTP:/g", "http://u:p@h.com:8080/g"},
      {"https:g", "https://g/"},
      {"ws:g", "ws://g/"},
      {"http://g2/", "http://g2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.input));
    const auto url = parse(c.input, *base);
    ASSERT_TRUE(url.has_value()) << describe(url.error());
    EXPECT_EQ(url->href(), c.href);
  }
  // "//" announces a new host and leaves it empty; the base's host does not fill the gap.
  EXPECT_EQ(parse("//", *base).error(), ParseError::missing_host);
  // A different scheme makes the reference absolute, so the base cannot rescue it.
  EXPECT_EQ(parse("ftp:x", *base).error(), ParseError::unsupported_scheme);
}

TEST(UrlParse, Accessors) {
  // Almost every component is written in a form that differs from its normal one, so the accessors
  // are seen to return normalised parts.
  const auto url = parse("HTTPS://Us%65r:p%40ss@[::FFFF:7F00:1]:8443/a/./b?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "Us%65r");  // credentials are not decoded
  EXPECT_EQ(url->password(), "p%40ss");
  // The brackets belong to the host, so it can be put before ":port" as it is.
  EXPECT_EQ(url->host(), "[::ffff:7f00:1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  // The origin leaves out credentials, path, query and fragment.
  EXPECT_EQ(url->origin(), "https://[::ffff:7f00:1]:8443");
  EXPECT_EQ(url->href(), "https://Us%65r:p%40ss@[::ffff:7f00:1]:8443/a/b?x=1#top");

  const auto plain = parse("http://Example.com:80");
  ASSERT_TRUE(plain.has_value());
  // A default port reads as absent even though the input spelt it out, so code that needs a number
  // must supply the scheme's default.
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->path(), "/");
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  // Missing credentials read as empty strings, unlike a missing query or fragment, which is
  // nullopt.
  EXPECT_EQ(plain->username(), "");
  EXPECT_EQ(plain->password(), "");
  EXPECT_EQ(plain->origin(), "http://example.com");

  // A bare "?" or "#" is an empty value, not an absent one.
  const auto bare = parse("http://h/?#");
  ASSERT_TRUE(bare.has_value());
  // An empty optional does not equal "", so this fails if the bare "?" is lost.
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->fragment(), "");
}

TEST(UrlParse, EqualityIsBySerialisation) {
  // Lower-casing, dropping port 80 and resolving "/a/../b" to "/b" make both sides the same text.
  EXPECT_EQ(*parse("HTTP://EXAMPLE.com:80/a/../b"), *parse("http://example.com/b"));
  EXPECT_EQ(*parse("http://0x7f.1"), *parse("http://127.0.0.1/"));
  // The bare "?" is kept in the serialised text, so it makes a different URL.
  EXPECT_NE(*parse("http://h/a"), *parse("http://h/a?"));
  EXPECT_NE(*parse("http://h/"), *parse("https://h/"));
}

}  // namespace
}  // namespace zorv::url
