// Differential test of the URL parser against node's built-in URL class on hand-picked and
// generated inputs. Skipped when no node executable is on PATH.

#include "net/url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that
// node runs with the environment of the test.
extern char** environ;

namespace zorv::url {
namespace {

namespace fs = std::filesystem;

// Reads the cases file, writes one result per case: null when URL throws, else its parts.
// Node 20 predates "^" in the path percent-encode set, which this parser follows, so the
// script applies that one change to node's path.
constexpr const char* kNodeScript = R"js(
const fs = require('fs');
const [inPath, outPath] = process.argv.slice(1);
const cases = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const out = cases.map(([input, base]) => {
  let u;
  try { u = base === null ? new URL(input) : new URL(input, base); } catch { return null; }
  if (u.pathname.includes('^')) u.pathname = u.pathname.replaceAll('^', '%5E');
  return {href: u.href, origin: u.origin, hostname: u.hostname, port: u.port,
          pathname: u.pathname, username: u.username, password: u.password,
          search: u.search, hash: u.hash};
});
fs.writeFileSync(outPath, JSON.stringify(out));
)js";

struct Case {
  std::string input;
  // No value means that the input is parsed on its own. This is not the same as an empty base,
  // which would itself have to parse.
  std::optional<std::string> base;
};

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  // A fixed list stands in when PATH is not set. Passing the null pointer on to the stream would
  // be undefined behaviour.
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Two colons in a row give an empty entry, which shells take as the current directory; here it
    // is skipped.
    if (dir.empty()) continue;
    const auto candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Runs the program with the argument vector as given (no shell); returns its exit status.
int run_program(const std::string& program, const std::vector<std::string>& args) {
  // The vector holds borrowed pointers into program and args, which both outlive the call. The
  // casts are needed because posix_spawn takes char* const[], though it does not change the
  // strings. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1, as a failed start does. Exit
  // statuses run from 0 to 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "zorv-url-oracle-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a buffer it can write to, and path
    // is set only after it has succeeded. On failure path stays empty, which the test asserts
    // against and the destructor skips.
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::vector<Case> hand_picked() {
  std::vector<Case> cases;
  // Many inputs sit in pairs on both sides of a limit: port 65535 and 65536, a last address part
  // of 16777215 and 16777216 (24 bits after one leading part), or octal 037777777777 and
  // 040000000000 (32 bits). Some literals are split, as in "\xBC" "cher.de", because a hex escape
  // would otherwise swallow the letters c and e that follow it.
  for (const char* s : {
           "http://example.com/", " \t http://example.com/\x01 ", "http://ex\nam\rple.com/",
           "HTTP://EXAMPLE.COM/A", "https://h:443", "http://h:443", "ws://h:80/x", "wss://h:443/x",
           "ws://h:443/", "http:h", "http:/h", "http:\\h", "https:\\\\h\\p", "http://a@b@c:d@h/",
           "http://%40:%3A@h/", "http://u:p@h:8080/p?q#f", "http://@h", "http://:@h", "http://h:",
           "http://h:/p", "http://h:65535", "http://h:65536", "http://h:1e3", "http://h:-1",
           "http://h:+80", "http://h:0x50", "http://[::1]:80", "http://[::1]:", "http://[::1]x",
           "http://[::1", "http://[0::0]", "http://[1:2:3:4:5:6::]", "http://[::2:3:4:5:6:7:8]",
           "http://[1:2:3:4:5:6:7::]", "http://[::ffff:0.0.0.0]", "http://[::ffff:255.255.255.255]",
           "http://[::ffff:256.0.0.0]", "http://[::1:2.3.4.5]", "http://[1:2:3:4:5:6:1.2.3.4]",
           "http://[1:2:3:4:5::1.2.3.4]", "http://[:::1]", "http://[1:::2]", "http://[::1::]",
           "http://[0000:0000:0000:0000:0000:0000:0000:0001]", "http://[00000::1]",
           "http://[1:0:0:1:0:0:1:0]", "http://[0:1:0:0:1:0:0:0]", "http://0.0.0.0",
           "http://0", "http://00", "http://0x0", "http://0x", "http://0X", "http://0x.0x.0",
           "http://1.2.3", "http://1.2", "http://1.16777215", "http://1.16777216",
           "http://1.2.65535", "http://1.2.65536", "http://255.255.255.255",
           "http://255.255.255.256", "http://0xff.0xff.0xff.0xff", "http://0xff.0xff.0xff.0x100",
           "http://037777777777", "http://040000000000", "http://0x0000000000000000007f.1",
           "http://00000000000000000000000177.1", "http://1.2.3.4.", "http://1.2.3.4..",
           "http://.1.2.3", "http://1.2.3.4.5", "http://a.1.2.3", "http://1.a", "http://a.1",
           "http://a.0x1g", "http://a.0x", "http://a.08", "http://a.0", "http://a.1e1",
           "http://example.0", "http://1.0.0.0x", "http://9.8.7.6.", "http://%30x7f.1",
           "http://%2e", "http://.", "http://..", "http://a.", "http://a..", "http://-a-",
           "http://a_b", "http://a!$&'()*+,;=b", "http://a`b", "http://a{b}", "http://a~b",
           "http://a\"b", "http://a%22b", "http://a%7Fb", "http://a%2fb", "http://a%5cb",
           "http://a%3ab", "http://a%40b", "http://a%41b", "http://a%g1b", "http://a%",
           "http://a%2", "http://b\xC3\xBC" "cher.de", "http://b%C3%BCcher.de",
           "http://xn--bcher-kva.de", "http://XN--bcher-kva.de", "http://a.xn--", "http://xn--",
           "http://ex\xC2\xAD" "ample.com", "http://\xEF\xBD\x85xample.com", "http://%C2%80",
           "http://%ff", "http://h/%ff", "http://h/\xE2\x80\xAE", "http://h/a/b/../../../c",
           "http://h/a/%2E%2E", "http://h/a/%2e%2e/", "http://h/a/.%2e%2e", "http://h/a/..%2e",
           "http://h/a/...", "http://h/a/..b", "http://h/./././", "http://h/.//./", "http://h//a//",
           "http://h/a\\..\\..\\b", "http://h/a/..?q", "http://h/a/.#f", "http://h/%2e?",
           "http://h/a%2e/b", "http://h/ a /", "http://h/a\x7f", "http://h/{}|\\^`",
           "http://h/~!$&'()*+,;=:@", "http://h/?'\"<>`{}|\\^ ", "http://h/#'\"<>`{}|\\^ ",
           "http://h/??##", "http://h/?a=b&c=d", "http://h/#?", "http://h/?%zz#%zz",
           "http://h/\xF0\x9F\x98\x80?\xF0\x9F\x98\x80#\xF0\x9F\x98\x80",
           "http://h\\\\p", "http://h/p\\q?r\\s#t\\u", "http://h#", "http://h?", "http://h?#",
           "http://h/p#a#b", "ftp://h/", "file:///etc/hosts", "mailto:x@y", "javascript:1",
           "data:text/plain,x", "a:b", "http", "http:", "http:/", "http://", "http:///", "//h",
           "h", "", " ", "\x01", "1http://h", "http+x://h", "ht-tp://h", "HTTP:",
       }) {
    cases.push_back({s, std::nullopt});
  }
  // The bases differ in what a reference can inherit: user info, port, path, query and fragment in
  // the first, next to nothing in the second, an IPv6 host in the third and a ws scheme in the
  // last.
  const char* bases[] = {"http://u:p@h.com:8080/a/b/c?q#f", "https://h/", "http://[::1]/x/y/",
                         "ws://h/a"};
  const char* refs[] = {
      "",       "g",      "./g",     "../g",       "../../../../g", "/g",         "//g",
      "?y",     "#s",     "g?y#s",   ";x",         ".",             "..",         "g/",
      "..\\g",  "\\\\g",  "http:g",  "https:g",    "HTTP:/g",       "http://g2/", "%2e%2e/g",
      " g ",    "g\th",   "?",       "#",          "//",            "///g",       "//u@g2:81/x",
      "/./g",   "/../g",  "g/..",    "ftp:x",      "ws:g",          "//[::1]:8/g", "//0x7f.1",
      "/\\g",   "\\/g",   "//g:80",  "//@g",       "//u@",          "/%2e/g",     "ws:",
      "https:", "http:?", "http:#",  "https:\\\\g",
  };
  // Every reference meets every base, since the same text can mean different things. "http:g" is
  // relative to an http base but names the host g when the base is https.
  for (const char* b : bases) {
    for (const char* r : refs) cases.push_back({r, std::string(b)});
  }
  return cases;
}

// Deterministic: std::mt19937 is fully specified, and only its raw output is used.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  template <std::size_t N>
  const char* pick(const char* const (&items)[N]) {
    // The remainder is used and not std::uniform_int_distribution, whose results may differ
    // between standard libraries. The slight bias does not matter here. The pointer returned is to
    // a string literal, so it stays valid even when the array was a temporary list written in the
    // call.
    return items[rng_() % N];
  }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  // Gives a value from 0 to n - 1. With n at 0 it returns 0, avoiding a division by zero, and
  // takes nothing from the random sequence.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string structured() {
    static constexpr const char* kSchemes[] = {"http", "HTTP", "https", "hTtPs", "ws", "wss"};
    // An entry listed more than once is drawn that much more often. "://" fills 3 of the 8 places
    // here, and the empty strings in the lists below likewise keep plain URLs common enough that
    // many cases parse.
    static constexpr const char* kSeparators[] = {"://", "://", "://", ":/", ":", ":\\\\",
                                                  ":///", ":/\\"};
    static constexpr const char* kUserinfo[] = {
        "", "", "", "user@", "user:pass@", ":pass@", "user:@", "us er:p@ss@", "u%40:p%3A@",
        "@", "a:b:c@", "\xC3\xBC:\xC3\xB6@", "[x]:{y}@", "a@b@", "u;=:p|^@"};
    // Several entries spell one address in different ways: 0x7f.1, 127.1 and 2130706433 are all
    // 127.0.0.1. Others go just past a limit, such as 4294967296 next to 4294967295, or end in a
    // label that looks like a number but is not one, such as foo.0x.
    static constexpr const char* kHosts[] = {
        "example.com", "EXAMPLE.Com", "ex%41mple.com", "0x7f.1", "127.1", "2130706433",
        "1.2.3.256", "1.2.3.4.5", "0x100000000", "0177.0.0.1", "08.1", "09", "1.2.3.4.",
        "1.2.3.4..", "[::1]", "[0:0::1:2]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]",
        "[1::2::3]", "[::1.2.3]", "[::FFFF:192.168.0.1]", "[0:0:0:0:0:0:0:0]",
        "[1:0:0:2:0:0:0:3]", ("b\xC3\xBC" "cher.de"), "xn--bcher-kva.de", "a b", "a%20b", "a<b",
        "foo.0x", "foo.09", "", "%", "a..b", ".", "x.y.", "[::1", "0x", "1.0x", "4294967295",
        "4294967296", "0xffffffff", "0x1.0x2.0x3.0x4", "99999999999999999999", "h", "a-b.c_d",
        "[ABCD:EF01::1]", "0.0.0.0", "255.255.255.255", "1.2.65535", "%31.%32"};
    static constexpr const char* kPorts[] = {"", "", "", ":", ":80", ":443", ":08080",
                                             ":65535", ":65536", ":0", ":8a", ":99999999999",
                                             ":8080"};
    static constexpr const char* kPaths[] = {
        "", "/", "/a/b", "/a/./b", "/a/../b", "/a/%2e%2E/b", "/a/.%2e", "/..", "\\a\\b",
        "/a b", "/\xC3\xBC/\xE2\x82\xAC", "/a^b`{}", "/%zz", "/a/./", "/a/..", "/%2e/",
        "/a/b/c/../../d", "/./../x", "//x//", "/a%2Fb", "/\"<>|", "/a\\..\\b", "/.%2E/x",
        "/%2e%2e%2f"};
    static constexpr const char* kQueries[] = {"", "", "?", "?a=b", "?a b'\"<>`",
                                               "?\xC3\xBC", "?a=1&b=2", "?%zz", "?\\^{}|",
                                               "??"};
    static constexpr const char* kFragments[] = {"", "", "#", "#f", "#a b<>`\"", "#\xC3\xBC",
                                                 "#%20", "##", "#?x"};
    // The parts are drawn one statement at a time, which fixes their order. Adding, removing or
    // moving a draw changes every case generated after it.
    std::string s;
    if (chance(10)) s += pick({" ", "\t", "\x01 ", "\n"});
    s += pick(kSchemes);
    s += pick(kSeparators);
    s += pick(kUserinfo);
    s += pick(kHosts);
    s += pick(kPorts);
    s += pick(kPaths);
    s += pick(kQueries);
    s += pick(kFragments);
    if (chance(10)) s += pick({" ", "\x1f", "\r\n", "\x7f"});
    if (chance(10)) {
      // Two draws in a fixed order (the order of a call's arguments differs between compilers),
      // so every compiler generates the same cases.
      const char* control = pick({"\t", "\n", "\r"});
      // The + 1 lets the position fall at the very end. If it lands on a UTF-8 continuation byte,
      // which has the form 10xxxxxx, the loop moves it on: in a lone \xC3\xBC, position 1 becomes
      // 2.
      std::size_t pos = below(s.size() + 1);
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
      s.insert(pos, control);
    }
    return s;
  }

  // A structured input with a few characters inserted, deleted or replaced at character
  // boundaries (so the text stays valid UTF-8).
  std::string mutated() {
    static constexpr const char* kNoise[] = {" ", "\t", "\\", "/", "%", "@", ":", "[", "]",
                                             ".", "#", "?", "\xC3\xBC", "\x01", "0", "x",
                                             "%2e", "%41", "..", "//"};
    std::string s = structured();
    // One to three edits. The size and the position are taken anew for each, so a later edit can
    // fall on what an earlier one inserted.
    const std::size_t edits = 1 + below(3);
    for (std::size_t i = 0; i < edits; ++i) {
      std::size_t pos = below(s.size() + 1);
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
      const auto op = below(3);
      // Operation 0 inserts, 1 deletes and 2 replaces. At the end of the text there is no
      // character to remove, so every operation inserts there, which also covers a text that has
      // become empty.
      if (op == 0 || pos >= s.size()) {
        s.insert(pos, pick(kNoise));
      } else {
        // Runs to the end of the whole character, so that a multi-byte one goes as a unit.
        // Removing only its first byte would leave invalid UTF-8, which the test refuses to pass
        // to node.
        std::size_t end = pos + 1;
        while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
        s.erase(pos, end - pos);
        if (op == 2) s.insert(pos, pick(kNoise));
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

std::vector<Case> generated() {
  // A fixed seed, so a mismatch can be reproduced. Both loops draw from the one generator, so
  // changing the number of structured cases also changes all the mutated ones.
  Generator gen(20240611);
  std::vector<Case> cases;
  for (int i = 0; i < 500; ++i) cases.push_back({gen.structured(), std::nullopt});
  for (int i = 0; i < 300; ++i) cases.push_back({gen.mutated(), std::nullopt});
  return cases;
}

// A refusal for IDNA is sound when node (which implements IDNA) refuses too, when node's host
// came out of punycode, or when the input holds a non-ASCII character, raw or percent-encoded,
// that IDNA could have mapped to ASCII.
bool idna_refusal_is_sound(std::string_view input, const nlohmann::json& want) {
  if (want.is_null()) return true;
  // A host with "xn--" in node's result is one that node itself had to handle with IDNA, even when
  // the input was plain ASCII.
  if (want["hostname"].get<std::string>().find("xn--") != std::string::npos) return true;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The cast matters because char may be signed, in which case bytes from 0x80 up would compare
    // as negative.
    const auto ch = static_cast<unsigned char>(input[i]);
    if (ch >= 0x80) return true;
    // An escape stands for a non-ASCII byte when its first digit is 8 or higher: %C3 counts, %41
    // does not. The length check makes sure that two characters follow the percent sign.
    const bool high_escape = ch == '%' && i + 2 < input.size() &&
                             std::string_view("89abcdefABCDEF").find(input[i + 1]) !=
                                 std::string_view::npos;
    if (high_escape) return true;
  }
  return false;
}

bool is_supported_href(const std::string& href) {
  // The colon is part of each prefix, so "http:" does not match an https address, nor a longer
  // scheme that merely starts with the same letters.
  for (const char* scheme : {"http:", "https:", "ws:", "wss:"}) {
    if (href.starts_with(scheme)) return true;
  }
  return false;
}

// Node reports an empty search or hash both for an absent and for an empty part.
std::string with_prefix(char prefix, std::optional<std::string_view> part) {
  if (!part || part->empty()) return "";
  return prefix + std::string(*part);
}

TEST(UrlOracle, AgreesWithNode) {
  const auto node = find_node();
  // A machine without node skips the test and does not fail it.
  if (!node) GTEST_SKIP() << "node is not on PATH; the oracle needs node's built-in URL class";

  std::vector<Case> cases = hand_picked();
  for (auto& c : generated()) cases.push_back(std::move(c));

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const auto in_path = dir.path / "cases.json";
  const auto out_path = dir.path / "results.json";
  {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& c : cases) {
      // Checked before writing because the JSON library throws on text that is not valid UTF-8.
      // This way the failure names the input at fault.
      ASSERT_TRUE(text::is_valid_utf8(c.input)) << text::debug_quote(c.input);
      // Each entry is the [input, base] pair that the script takes apart, with null for a missing
      // base.
      doc.push_back({c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json(nullptr)});
    }
    // The temporary stream closes the file at the end of the statement, so the data is complete
    // before node starts.
    std::ofstream(in_path) << doc.dump();
  }
  // With -e there is no script path in process.argv, so the two paths begin at index 1, where the
  // script's slice(1) picks them up.
  ASSERT_EQ(run_program(*node, {"-e", kNodeScript, in_path.string(), out_path.string()}), 0);
  nlohmann::json results;
  {
    std::ifstream in(out_path);
    results = nlohmann::json::parse(in);
  }
  // Results are matched to cases by position alone, so a difference in length would make every
  // comparison below meaningless.
  ASSERT_EQ(results.size(), cases.size());

  std::size_t both_parsed = 0;
  std::size_t both_refused = 0;
  std::size_t refused_for_idna = 0;
  std::vector<std::string> mismatches;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& want = results[i];
    std::optional<Url> base;
    if (c.base) {
      auto parsed_base = parse(*c.base);
      // A base that fails to parse is a mistake in the list above and not a disagreement with
      // node, so the test stops here.
      ASSERT_TRUE(parsed_base.has_value()) << *c.base;
      base = std::move(*parsed_base);
    }
    const auto got = base ? parse(c.input, *base) : parse(c.input);
    std::string label = text::debug_quote(c.input);
    if (c.base) label += " against " + *c.base;

    if (!got) {
      const ParseError e = got.error();
      // Refusals fall into three groups. One for IDNA must have a reason in the input or in node's
      // result, one for the scheme is fine as long as node did not find a supported scheme, and
      // any other counts as a mismatch unless node refuses as well.
      if (e == ParseError::idna_required) {
        ++refused_for_idna;
        if (!idna_refusal_is_sound(c.input, want)) {
          mismatches.push_back(label + ": refused for IDNA without a reason to");
        }
      } else if (e == ParseError::unsupported_scheme) {
        // Node also parses schemes such as mailto, which this parser turns down by design, so a
        // result from node is not enough to call the refusal wrong.
        if (!want.is_null() && is_supported_href(want["href"].get<std::string>())) {
          mismatches.push_back(label + ": refused the scheme of " + want["href"].dump());
        }
      } else if (!want.is_null()) {
        mismatches.push_back(label + ": we refuse (" + std::string(describe(e)) +
                             "), node gives " + want["href"].dump());
      } else {
        ++both_refused;
      }
      continue;
    }
    if (want.is_null()) {
      mismatches.push_back(label + ": we give " + std::string(got->href()) + ", node refuses");
      continue;
    }
    ++both_parsed;
    // Node gives the port as text and leaves it empty when it is absent or the default of the
    // scheme, so a missing value becomes an empty string here.
    const std::string port = got->port() ? std::to_string(*got->port()) : "";
    const std::pair<std::string, std::string> fields[] = {
        {"href", std::string(got->href())},
        {"origin", got->origin()},
        {"hostname", std::string(got->host())},
        {"port", port},
        {"pathname", std::string(got->path())},
        {"username", std::string(got->username())},
        {"password", std::string(got->password())},
        {"search", with_prefix('?', got->query())},
        {"hash", with_prefix('#', got->fragment())},
    };
    // All fields are compared even after one differs, so a single bad case can add several lines
    // to the list.
    for (const auto& [key, ours] : fields) {
      if (want[key].get<std::string>() != ours) {
        mismatches.push_back(label + ": " + key + " is " + text::debug_quote(ours) +
                             ", node gives " + want[key].dump());
      }
    }
    // A serialisation parses back to itself.
    const auto again = parse(got->href());
    // The href is parsed without a base even if the input needed one, because a serialised URL has
    // to stand on its own.
    if (!again || again->href() != got->href()) {
      mismatches.push_back(label + ": href " + std::string(got->href()) + " does not reparse");
    }
  }

  // Prints at most 40 mismatches to keep the output readable; the check after the loop still gives
  // the full number.
  for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i) ADD_FAILURE() << mismatches[i];
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches in " << cases.size()
                                  << " cases";
  // The generator must keep exercising both outcomes, or the comparison proves little.
  EXPECT_GT(both_parsed, cases.size() / 3);
  // Only ordinary refusals shared with node are counted here. Those for IDNA or for the scheme are
  // left out, so they cannot make up for a lack of malformed inputs.
  EXPECT_GT(both_refused, cases.size() / 10);
  EXPECT_GT(refused_for_idna, 10U);
}

}  // namespace
}  // namespace zorv::url
