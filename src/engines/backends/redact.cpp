#include "backends/redact.hpp"

#include <algorithm>
#include <array>

#include "account/provider_keys.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

namespace zorv::backends {

namespace {

constexpr std::string_view kBlockBegin = "-----BEGIN ";
constexpr std::string_view kBlockEnd = "-----END ";
constexpr std::string_view kFiveHyphens = "-----";
constexpr std::string_view kTokenLead = "eyJ";  // base64url of '{"' and a letter
constexpr std::size_t kMinVendorTokenChars = 16;
constexpr std::size_t kMinJwtChars = 20;
constexpr std::size_t kMinAssignedValueChars = 8;
constexpr std::size_t kMinScrubMaskedKeyChars = 8;

// No prefix is the start of another, so at most one matches at a position.
constexpr std::array<std::string_view, 16> kVendorPrefixes = {
    "sk-",                                          // OpenAI-style and Anthropic keys
    "ghp_",  "gho_", "ghu_", "ghs_", "ghr_",        // GitHub tokens
    "github_pat_",                                  // GitHub fine-grained tokens
    "AKIA",  "ASIA",                                // AWS access key ids
    "xoxb-", "xoxp-", "xoxa-", "xapp-",             // Slack tokens
    "AIza",                                         // Google API keys
    "ya29.",                                        // Google OAuth access tokens
    "hf_",                                          // Hugging Face tokens
};

// In the order they are tried.
constexpr std::array<std::string_view, 14> kKeyNames = {
    "api_key",     "apikey",      "api-key", "access_token", "refresh_token",
    "id_token",    "client_secret", "secret_key", "private_key", "token",
    "secret",      "password",    "passwd",  "credential",
};

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool is_token_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
}

constexpr bool is_value_terminator(char c) {
  return c == '\n' || c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '}';
}

constexpr bool is_blank_or_quote(char c) { return c == ' ' || c == '"' || c == '\''; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The pairs of bytes with which some rule may begin: every rule needs at least two bytes and
// starts with an ASCII one, and an ASCII byte always starts a character, so the bytes before the
// next such pair are copied as they are. The key names' pairs in every letter case.
using PairTable = std::array<std::array<bool, 256>, 256>;
constexpr PairTable kRulePairs = [] {
  PairTable pairs{};
  const auto mark = [&](char a, char b) {
    pairs[static_cast<unsigned char>(a)][static_cast<unsigned char>(b)] = true;
  };
  mark(kBlockBegin[0], kBlockBegin[1]);
  mark(kTokenLead[0], kTokenLead[1]);
  for (std::string_view p : kVendorPrefixes) mark(p[0], p[1]);
  for (std::string_view n : kKeyNames) {
    for (char a : {n[0], ascii_upper(n[0])})
      for (char b : {n[1], ascii_upper(n[1])}) mark(a, b);
  }
  return pairs;
}();

bool may_start_rule(std::string_view s, std::size_t pos) {
  return pos + 1 < s.size() &&
         kRulePairs[static_cast<unsigned char>(s[pos])][static_cast<unsigned char>(s[pos + 1])];
}

std::size_t token_run(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && is_token_char(s[end])) ++end;
  return end - from;
}

std::size_t char_count(std::string_view s) {
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return s.size();
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) text::next_code_point(s, pos);
  return n;
}

// Where the key block at the start of `rest` ends.
std::size_t key_block_end(std::string_view rest) {
  const std::size_t end_line = rest.find(kBlockEnd);
  if (end_line == std::string_view::npos) return rest.size();
  const std::size_t close = rest.find(kFiveHyphens, end_line + kBlockEnd.size());
  return close == std::string_view::npos ? rest.size() : close + kFiveHyphens.size();
}

// The length of the vendor token at the start of `rest`, or 0.
std::size_t vendor_token(std::string_view rest) {
  if (rest.size() < 3) return 0;
  for (std::string_view prefix : kVendorPrefixes) {
    if (rest.size() <= prefix.size() || !rest.starts_with(prefix)) continue;
    const std::size_t run = token_run(rest, prefix.size());
    return run >= kMinVendorTokenChars ? prefix.size() + run : 0;
  }
  return 0;
}

// The length of the JSON web token at the start of `rest`, or 0.
std::size_t json_web_token(std::string_view rest) {
  if (!rest.starts_with(kTokenLead)) return 0;
  const std::size_t run = token_run(rest, 0);
  if (run < kMinJwtChars || std::count(rest.begin(), rest.begin() + run, '.') < 2) return 0;
  return run;
}

struct Assignment {
  std::size_t value_start = 0;
  std::size_t value_end = 0;  // 0: no assignment
};

bool starts_with_name(std::string_view rest, std::string_view name) {
  if (rest.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(rest[i]) != name[i]) return false;
  return true;
}

Assignment key_assignment(std::string_view rest) {
  for (std::string_view name : kKeyNames) {
    if (!starts_with_name(rest, name) || rest.size() == name.size()) continue;
    const char after = rest[name.size()];
    if (is_ascii_alnum(after) || after == '_') continue;
    std::size_t i = name.size();
    while (i < rest.size() && is_blank_or_quote(rest[i])) ++i;
    if (i == rest.size() || (rest[i] != '=' && rest[i] != ':')) continue;
    ++i;
    while (i < rest.size() && is_blank_or_quote(rest[i])) ++i;
    if (i == rest.size()) continue;
    std::size_t end = i;
    while (end < rest.size() && !is_value_terminator(rest[end])) ++end;
    if (end - i < kMinAssignedValueChars || char_count(rest.substr(i, end - i)) < kMinAssignedValueChars)
      continue;
    return {i, end};
  }
  return {};
}

}  // namespace

std::string redact_secret_shapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Line starts before this one begin no cut key block: their run of body lines was read.
  std::size_t cut_block_checked_to = 0;
  const auto at_line_start = [&](std::size_t p) { return p == 0 || text[p - 1] == '\n'; };
  while (pos < text.size()) {
    if (at_line_start(pos) && pos >= cut_block_checked_to) {
      const redaction::CutKeyBlock block = redaction::find_cut_key_block(text, pos);
      if (block.end != std::string_view::npos) {
        out.append(kRedactedShape);
        pos = block.end;
        continue;
      }
      cut_block_checked_to = std::max(block.run_end, pos + 1);
    }
    if (!may_start_rule(text, pos)) {
      const std::size_t from = pos++;
      while (pos < text.size() && !may_start_rule(text, pos) &&
             !(at_line_start(pos) && pos >= cut_block_checked_to))
        ++pos;
      out.append(text.substr(from, pos - from));
      continue;
    }
    const std::string_view rest = text.substr(pos);
    if (rest.size() >= kBlockBegin.size() && rest.starts_with(kBlockBegin)) {
      out.append(kRedactedShape);
      pos += key_block_end(rest);
      continue;
    }
    std::size_t covered = vendor_token(rest);
    if (covered == 0) covered = json_web_token(rest);
    if (covered != 0) {
      out.append(kRedactedShape);
      pos += covered;
      continue;
    }
    if (const Assignment a = key_assignment(rest); a.value_end != 0) {
      out.append(rest.substr(0, a.value_start));
      out.append(kRedactedShape);
      pos += a.value_end;
      continue;
    }
    out.push_back(text[pos++]);  // an ASCII byte: one character
  }
  return out;
}

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& entry : secrets) {
    const std::string_view secret = text::trim(entry);
    if (secret.empty()) continue;
    const std::string mask =
        char_count(secret) < kMinScrubMaskedKeyChars ? "\u2026" : account::mask_key(secret);
    std::size_t at = out.find(secret);
    if (at == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next.append(mask);
      from = at + secret.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

void normalize_scrub_secrets(std::vector<std::string>& secrets) {
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  const auto [first, last] = std::ranges::unique(secrets);
  secrets.erase(first, last);
}

}  // namespace zorv::backends
