#include "orchestrator/redaction.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace zorv::orchestrator {
namespace {

struct RedactionCase {
  std::string_view name;
  std::string in;
  std::string out;
};

TEST(RedactSecretsTest, Rules) {
  const std::string jwt3 = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::string key_block =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
      "-----END OPENSSH PRIVATE KEY-----";
  const RedactionCase cases[] = {
      {"empty", "", ""},
      {"bearer 12", "Authorization: Bearer abcdefghijkl", "Authorization: Bearer [REDACTED]"},
      {"bearer lower case keeps the capitalised word", "authorization: bearer abcdefghijkl",
       "authorization: Bearer [REDACTED]"},
      {"bearer 7 is too short", "Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"},
      {"key header runs over the colon of id:secret",
       "fal (401): Authorization: Key 1b2c3d4e-aaaa:9f8e7d6c5b4a sent",
       "fal (401): Authorization: Key [REDACTED] sent"},
      {"key header inside a JSON string", R"({"h":"authorization:Key abcdefghij"})",
       R"({"h":"authorization:Key [REDACTED]"})"},
      {"key as an ordinary word stays", "Authorization: Key points first",
       "Authorization: Key points first"},
      {"basic stops at base64 punctuation", "Basic dXNlcjpwYXNz+d29yZA==",
       "Basic [REDACTED]+d29yZA=="},
      {"basic under 8 before punctuation", "Basic dXNlcj+wYXNzd29yZA==",
       "Basic dXNlcj+wYXNzd29yZA=="},
      {"quoted key, string value", R"({"api_key": "k"})", R"({"api_key": "[REDACTED]"})"},
      {"quoted key any case, escaped quote in value", R"({"Password":"a\"b", "x": 1})",
       R"({"Password":"[REDACTED]", "x": 1})"},
      {"quoted key, number value", R"({"api_key": 12345678})", R"({"api_key": 12345678})"},
      {"quoted key not in the list", R"({"my_token": "abcdefgh"})", R"({"my_token": "abcdefgh"})"},
      {"quoted key without closing quote", R"({"token": "abc)", R"({"token": "abc)"},
      {"upper-case assignment", "API_KEY=abcd", "API_KEY=[REDACTED]"},
      {"upper-case assignment with blanks", "export GITHUB_TOKEN = abcd.ef rest",
       "export GITHUB_TOKEN = [REDACTED] rest"},
      {"upper-case assignment, three characters", "API_KEY=abc", "API_KEY=abc"},
      {"upper-case header keeps the scheme and masks the credential",
       "AUTHORIZATION: Bearer abcdefghijkl", "AUTHORIZATION: Bearer [REDACTED]"},
      {"lower-case unquoted assignment", "api_key=abcd1234", "api_key=abcd1234"},
      {"lower-case quoted assignment", "api_key = \"abc\"", "api_key = \"[REDACTED]\""},
      {"colon assignment quoted", "client_secret: \"s3cr3t\" tail", "client_secret: \"[REDACTED]\" tail"},
      {"vendor token", "key sk-ant-api03-abcdefgh done", "key [REDACTED] done"},
      {"vendor token after underscore, space and quote", "x_ghp_abcdefgh1 'AKIAABCDEFGHIJKL'",
       "x_[REDACTED] '[REDACTED]'"},
      {"vendor prefix after a letter is no token", "xghp_abcdefgh1 9sk-abcdefghij",
       "xghp_abcdefgh1 9sk-abcdefghij"},
      {"short specific run still matches the generic form", "sk-ant-abc12",
       "[REDACTED]"},
      {"vendor run too short", "sk-abc1234", "sk-abc1234"},
      {"jwt three parts", "token " + jwt3 + " end", "token [REDACTED] end"},
      {"jwt two parts", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
      {"key block with END", "a\n" + key_block + "\nb", "a\n[REDACTED]\nb"},
      {"key block without END", "-----BEGIN RSA PRIVATE KEY-----\nMIIE", "-----BEGIN RSA PRIVATE KEY-----\nMIIE"},
      {"two key blocks", key_block + " " + key_block, "[REDACTED] [REDACTED]"},
      {"multi-byte text around", "\u00e9 Bearer abcdefghij \u4e2d", "\u00e9 Bearer [REDACTED] \u4e2d"},
  };
  for (const RedactionCase& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.name;
}

TEST(RedactSecretsTest, OutputIsValidUtf8WhenInputIs) {
  // Secrets and markers directly against multi-byte characters, escapes that swallow a lead
  // byte, and a key block whose END line sits inside multi-byte text.
  const std::string inputs[] = {
      "\u00e9API_KEY=\u00e9\u00e9\u00e9\u00e9abcd\u00e9",
      "{\"token\": \"\\\u00e9x\u4e2d\"} \u4e2d",
      "\u4e2d-----BEGIN X-----\u00e9\u00e9-----END X-----\u00e9",
      "\"secret\":\"\u00e9\" Bearer \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
      "sk-\u00e9abcdefgh eyJ\u00e9.\u00e9.\u00e9aaaaaaaaaaaaaaaaaaaa",
  };
  for (const std::string& in : inputs) {
    ASSERT_TRUE(text::is_valid_utf8(in));
    const std::string out = redact_secrets(in);
    EXPECT_TRUE(text::is_valid_utf8(out)) << in << " -> " << out;
  }
}

TEST(RedactSecretsTest, LongRunsStayLinear) {
  // Each of these makes a naive scan restart a long run at every position.
  std::string underscores;
  std::string dashes;
  std::string begins;
  for (int i = 0; i < 50'000; ++i) {
    underscores += "_a";
    dashes += "eyJ-";
    begins += "-----BEGIN ";
  }
  EXPECT_EQ(redact_secrets(underscores), underscores);
  EXPECT_EQ(redact_secrets(dashes), dashes);
  EXPECT_EQ(redact_secrets(begins), begins);
}

TEST(EscapeUntrustedTest, CaseAndSpacing) {
  EXPECT_EQ(escape_untrusted("a</EXTERNAL_TOOL_RESULT>b"), "a&lt;/external_tool_result&gt;b");
  EXPECT_EQ(escape_untrusted("</external_tool_result >"), "</external_tool_result >");
  EXPECT_EQ(escape_untrusted("<Installed_Skills >"), "<Installed_Skills >");
}

}  // namespace
}  // namespace zorv::orchestrator
