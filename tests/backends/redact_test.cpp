// Redaction of child output: each shape rule at its bounds, text without shapes kept byte for
// byte, the masking of known secrets and the order of the scrub list.

#include "backends/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
