// Redaction of child output: each shape rule at its bounds, text without shapes kept byte for
// byte, the masking of known secrets and the order of the scrub list.

#include "backends/redact.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/child_run.hpp"
#include "core/redaction.hpp"

namespace zorv::backends {
namespace {

struct Case {
  std::string in;
  std::string out;
};

void expect_redacted(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_secret_shapes(c.in), c.out);
  }
}

const std::string k15 = "abcdefghijklmno";
const std::string k16 = "abcdefghijklmnop";

TEST(RedactSecretShapes, KeyBlocks) {
  expect_redacted({
      {"a -----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter",
       "a [REDACTED]\nafter"},
      {"a -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\nno end line", "a [REDACTED]"},
      {"-----BEGIN X-----\nabc\n-----END X", "[REDACTED]"},
      {"-----BEGIN X-----\n-----END X----- -----END Y-----", "[REDACTED] -----END Y-----"},
      {"-----BEGIN", "-----BEGIN"},
      {"-----BEGINX rest", "-----BEGINX rest"},
      {"-----begin x", "-----begin x"},
  });
}

TEST(RedactSecretShapes, VendorTokens) {
  std::vector<Case> cases;
  for (const char* prefix :
       {"sk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "AKIA", "ASIA", "xoxb-",
        "xoxp-", "xoxa-", "xapp-", "AIza", "ya29.", "hf_"}) {
    const std::string p = prefix;
    cases.push_back({p + k16, "[REDACTED]"});
    cases.push_back({p + k15, p + k15});
    cases.push_back({"(" + p + k16 + "-./_XYZ09) next", "([REDACTED]) next"});
  }
  cases.push_back({"sk-", "sk-"});
  cases.push_back({"ends with sk", "ends with sk"});
  // Another letter case is no prefix; a prefix that ends a longer word takes what follows.
  cases.push_back({"SK-" + k16, "SK-" + k16});
  cases.push_back({"Ghp_" + k16, "Ghp_" + k16});
  cases.push_back({"akia" + k16, "akia" + k16});
  cases.push_back({"mask-" + k16 + " x", "ma[REDACTED] x"});
  // Fifteen token characters, then one that is not.
  cases.push_back({"sk-" + k15 + "+q", "sk-" + k15 + "+q"});
  expect_redacted(cases);
}

TEST(RedactSecretShapes, JsonWebTokens) {
  expect_redacted({
      {"eyJhbGc.eyJzdWIi.abc", "[REDACTED]"},                    // 20 characters
      {"eyJhbGc.eyJzdWIi.ab", "eyJhbGc.eyJzdWIi.ab"},            // 19
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},  // one stop
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x\n", "Bearer [REDACTED]\n"},
      {"xeyJhbGc.eyJzdWIi.abc", "x[REDACTED]"},
      {"EYJhbGc.eyJzdWIi.abc", "EYJhbGc.eyJzdWIi.abc"},
  });
}

TEST(RedactSecretShapes, KeyAssignments) {
  expect_redacted({
      {"password=abcdefg", "password=abcdefg"},  // seven characters
      {"password=abcdefgh", "password=[REDACTED]"},
      {"password=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",  // seven characters, 14 bytes
       "password=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"password=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "password=[REDACTED]"},
      {R"({"password": "abcdefgh"})", R"({"password": "[REDACTED]"})"},
      {R"({'api_key' : 'abcdefgh12'})", R"({'api_key' : '[REDACTED]'})"},
      {"PassWord: abcdefgh\nnext", "PassWord: [REDACTED]\nnext"},
      {"API-KEY=abcdefgh", "API-KEY=[REDACTED]"},
      {"my_password=abcdefgh", "my_password=[REDACTED]"},  // a name that ends a longer word
      {"tokens=abcdefghij", "tokens=abcdefghij"},        // a letter follows the name
      {"token2=abcdefghij", "token2=abcdefghij"},
      {"token_x=abcdefghij", "token_x=abcdefghij"},
      {"token-x=abcdefghij", "token-x=abcdefghij"},  // '-' after the name, then no separator
      {"password", "password"},                      // the name ends the text
      {"password - abcdefgh", "password - abcdefgh"},
      {"password abcdefgh", "password abcdefgh"},
      {"password= \"' \"", "password= \"' \""},  // only blanks and quotes after the separator
      {"password=", "password="},
      {"api_key=abcdefgh1,secret=ijklmnop2", "api_key=[REDACTED],secret=[REDACTED]"},
      {"f(secret=abcdefgh)}", "f(secret=[REDACTED])}"},
      {"secret_key=abcdefgh", "secret_key=[REDACTED]"},
      {"client_secret:abcdefgh\tx y", "client_secret:[REDACTED] y"},  // a tab ends no value
      {"access_token=ya29." + k16, "access_token=[REDACTED]"},
  });
}

TEST(RedactSecretShapes, TextWithoutShapesComesBackByteForByte) {
  for (const std::string& text :
       {std::string(), std::string("Gr\u00fc\u00dfe, \u6771\u4eac \u2014 na\u00efve caf\u00e9 \U0001F389\n"),
        std::string("token: short, passwords=\"x\", sk-short, eyJ.a.b, ----- BEGIN"),
        std::string("bytes \xff\xfe\x80 not UTF-8 \xc3"), std::string("\xe6\x9d\xb1password=abc")}) {
    EXPECT_EQ(redact_secret_shapes(text), text);
  }
  EXPECT_EQ(redact_secret_shapes("\u6771password=abcdefgh \u4eac"),
            "\u6771password=[REDACTED] \u4eac");
}

// A private key as a program prints it: BEGIN line, 64-character base64 lines, END line.
struct PrintedKey {
  std::vector<std::string> body;
  std::string text;
};

PrintedKey printed_key(std::size_t lines, std::string_view line_end = "\n") {
  static constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  PrintedKey key;
  key.text = "-----BEGIN RSA PRIVATE KEY-----" + std::string(line_end);
  std::uint32_t seed = 0x2545F491;
  for (std::size_t l = 0; l < lines; ++l) {
    std::string line;
    for (int i = 0; i < 64; ++i) {
      seed = seed * 1664525u + 1013904223u;
      line += kBase64[(seed >> 24) % 64];
    }
    if (l + 1 == lines) line.replace(60, 4, "Aw==");
    key.body.push_back(line);
    key.text += line + std::string(line_end);
  }
  key.text += "-----END RSA PRIVATE KEY-----" + std::string(line_end);
  return key;
}

// No 12 bytes of any body line survive.
void expect_no_key_material(const PrintedKey& key, const std::string& out) {
  for (const std::string& line : key.body) {
    for (std::size_t at = 0; at + 12 <= line.size(); at += 4)
      ASSERT_EQ(out.find(line.substr(at, 12)), std::string::npos) << line.substr(at, 12) << "\n" << out;
  }
}

using Redactor = std::function<std::string(std::string_view)>;
const std::vector<std::pair<const char*, Redactor>> kRedactors = {
    {"child output", [](std::string_view t) { return redact_secret_shapes(t); }},
    {"tool results", [](std::string_view t) { return redaction::redact_secrets(t); }},
};

// The kept tail of a program's output may begin anywhere in a key block it printed: the body
// lines left after the cut and the END line go as a whole, whichever write they came in.
TEST(RedactSecretShapes, AKeyBlockCutByTheOutputTail) {
  const PrintedKey key = printed_key(40);
  const std::string begin_line = "-----BEGIN RSA PRIVATE KEY-----\n";
  const std::size_t body_line = 65;
  const struct {
    const char* where;
    std::size_t cut;  // offset into the key at which the kept tail is cut
  } cuts[] = {
      {"inside the BEGIN line", 7},
      {"just after the BEGIN line", begin_line.size()},
      {"inside the first body line", begin_line.size() + 30},
      {"inside a middle body line", begin_line.size() + 17 * body_line + 50},
      {"at the last body line", begin_line.size() + 39 * body_line},
      {"inside the last body line", begin_line.size() + 39 * body_line + 63},
  };
  const std::string end_line = "-----END RSA PRIVATE KEY-----";
  for (const auto& c : cuts) {
    // The output goes on after the key for as long as puts the tail's cut at c.cut.
    const std::size_t after_size = kTailBytes - (key.text.size() - c.cut);
    std::string after;
    for (int n = 0; after.size() < after_size + 64; ++n)
      after += "compiled unit " + std::to_string(1000 + n) + " of the project\n";
    after.erase(0, after.size() - after_size);
    const std::string before = "an earlier line that the tail drops\nsecond earlier line\n";
    const std::string output = before + key.text + after;
    ASSERT_EQ(output.size() - kTailBytes, before.size() + c.cut);
    const std::size_t key_at = before.size();
    for (const std::size_t split : {key_at + c.cut / 2, key_at + c.cut, key_at + c.cut + 100,
                                    key_at + key.text.size() - 10, output.size() - 20}) {
      SCOPED_TRACE(std::string(c.where) + ", split at " + std::to_string(split));
      Tail tail;
      tail.push(output.substr(0, split));
      tail.push(output.substr(split));
      const std::string kept = tail.text();
      const std::size_t end_at = kept.find(end_line);
      ASSERT_NE(end_at, std::string::npos);
      // Nothing of the block stays: the run up to and with the END line is one marker.
      const std::string expected =
          end_at == 0 ? kept : "[REDACTED]" + kept.substr(end_at + end_line.size());
      for (const auto& [name, redact] : kRedactors) {
        SCOPED_TRACE(name);
        const std::string out = redact(kept);
        expect_no_key_material(key, out);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

TEST(RedactSecretShapes, CutKeyBlockBounds) {
  const PrintedKey crlf = printed_key(3, "\r\n");
  const std::string body = printed_key(3).body[1];
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // The rest of a block, its END line closed or running to the end of the text.
      {body.substr(20) + "\n" + body + "\n-----END PRIVATE KEY-----\nnext", "[REDACTED]\nnext"},
      {"ok then\n" + body + "\n-----END PRIVATE KEY", "ok then\n[REDACTED]"},
      {"  " + body + " \n\t-----END EC PRIVATE KEY-----", "[REDACTED]"},
      {crlf.text.substr(crlf.text.find('\n') + 1) + "z", "[REDACTED]\r\nz"},
      // A line that is no body line ends the run: only the lines next to the END line go.
      {"build ok\nsee below\n" + body + "\n-----END X-----", "build ok\nsee below\n[REDACTED]"},
      // Base64 without an END line, an END line alone, and an END line after prose stay.
      {body + "\n" + body + "\n" + body, body + "\n" + body + "\n" + body},
      {"-----END X-----\n", "-----END X-----\n"},
      {"see\n\n-----END X-----", "see\n\n-----END X-----"},
      {body + "\n-----ENDING-----", body + "\n-----ENDING-----"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, redact] : kRedactors) {
      SCOPED_TRACE(std::string(name) + ": " + c.in);
      EXPECT_EQ(redact(c.in), c.out);
    }
  }
}

TEST(Scrub, MasksEveryOccurrenceOfEachTrimmedEntry) {
  const struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  } cases[] = {
      {"abc abc", {}, "abc abc"},
      {"a  b", {" ", "\t\n"}, "a  b"},
      {"abcde x abcde", {"abcde"}, "\u2026 x \u2026"},
      {"aaaa", {"aa"}, "\u2026\u2026"},
      {"v= abcde ", {"  abcde\n"}, "v= \u2026 "},
      {"key abcdefgh.", {"abcdefgh"}, "key \u2026."},  // 8 to 10 characters: mask_key's "…"
      {"key sk-live-1234567890 end", {"sk-live-1234567890"}, "key sk-liv\u20267890 end"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
       "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub(c.text, c.secrets), c.out);
  }
}

TEST(Scrub, ANormalisedListMasksTheLongerSecretFirst) {
  std::vector<std::string> secrets = {"abc12", "xyzabc12345678"};
  const std::string text = "one xyzabc12345678 two abc12";
  EXPECT_EQ(scrub(text, secrets), "one xyz\u2026345678 two \u2026");  // the shorter one cut it
  normalize_scrub_secrets(secrets);
  EXPECT_EQ(scrub(text, secrets), "one xyzabc\u20265678 two \u2026");
}

TEST(NormalizeScrubSecrets, OrdersLongestFirstThenByBytesWithoutDuplicates) {
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{}, {}},
      {{"only"}, {"only"}},
      {{"bb", "a", "ccc", "bb", "ab", "a"}, {"ccc", "ab", "bb", "a"}},
      {{"\u00e9", "zz", "Az"}, {"Az", "zz", "\u00e9"}},  // bytes compared unsigned
  };
  for (const auto& c : cases) {
    std::vector<std::string> list = c.in;
    normalize_scrub_secrets(list);
    EXPECT_EQ(list, c.out);
  }
}

}  // namespace
}  // namespace zorv::backends
