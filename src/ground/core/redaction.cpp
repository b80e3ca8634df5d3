#include "core/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "core/text.hpp"

namespace zorv::redaction {

namespace {

// The published prefixes of vendor credentials, tried in this order. The last one, the generic
// secret-key form, is the shortest prefix of the first three, so a specific prefix followed by
// too short a run still gets the generic test.
constexpr std::array<std::string_view, 20> kVendorTokenPrefixes = {
    "sk-ant-",      // Anthropic API key
    "sk-or-",       // OpenRouter API key
    "sk-proj-",     // OpenAI project API key
    "sk_live_",     // Stripe live secret key
    "sk_test_",     // Stripe test secret key
    "rk_live_",     // Stripe live restricted key
    "github_pat_",  // GitHub fine-grained personal access token
    "ghp_",         // GitHub classic personal access token
    "gho_",         // GitHub OAuth access token
    "ghu_",         // GitHub user-to-server token
    "ghs_",         // GitHub server-to-server token
    "ghr_",         // GitHub refresh token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "xoxa-",        // Slack workspace-app token
    "xoxr-",        // Slack refresh token
    "xoxs-",        // Slack session token
    "AIza",         // Google API key
    "AKIA",         // AWS access key id
    "sk-",          // generic secret key
};

// Whether a vendor prefix starts with `c`.
bool redact_vendor_first(char c) {
  static const std::array<bool, 256> first = [] {
    std::array<bool, 256> t{};
    for (std::string_view prefix : kVendorTokenPrefixes) t[static_cast<unsigned char>(prefix[0])] = true;
    return t;
  }();
  return first[static_cast<unsigned char>(c)];
}

constexpr std::array<std::string_view, 25> kSensitiveKeyNames = {
    "api_key",       "apikey",       "api-key",       "api_secret",   "apisecret",
    "authorization", "auth",         "access_token",  "accesstoken",  "refresh_token",
    "refreshtoken",  "id_token",     "idtoken",       "session_token", "sessiontoken",
    "session_key",   "token",        "secret",        "client_secret", "clientsecret",
    "password",      "passwd",       "private_key",   "privatekey",   "bearer",
};
constexpr std::size_t kLongestSensitiveKey = 13;

constexpr std::array<std::string_view, 15> kSensitiveIdentifierEndings = {
    "api_key",       "apikey",      "access_key",   "secret_key",   "token",
    "secret",        "password",    "passwd",       "authorization", "id_token",
    "private_key",   "access_token", "refresh_token", "session_token", "client_secret",
};

constexpr std::size_t kMinCredentialRun = 8;
constexpr std::size_t kMinAssignedRun = 4;
constexpr std::size_t kMinJwtRun = 20;

char redact_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool redact_is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool redact_is_token_char(char c) { return redact_is_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool redact_is_ident_char(char c) { return redact_is_alnum(c) || c == '_'; }
bool redact_is_blank(char c) { return c == ' ' || c == '\t'; }

bool redact_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (redact_lower(a[i]) != redact_lower(b[i])) return false;
  }
  return true;
}

bool redact_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && redact_iequals(text.substr(0, prefix.size()), prefix);
}

// The position of the double quote that closes a string whose first byte is at `pos` (a
// backslash takes the following byte into the string), or npos.
std::size_t redact_closing_quote(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') return pos;
    pos += c == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

std::size_t redact_skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && redact_is_blank(text[pos])) ++pos;
  return pos;
}

bool redact_is_base64_char(char c) { return redact_is_alnum(c) || c == '+' || c == '/'; }

}  // namespace

CutKeyBlock find_cut_key_block(std::string_view text, std::size_t line_start) {
  constexpr std::string_view kEndLine = "-----END ";
  constexpr std::string_view kFiveHyphens = "-----";
  constexpr std::size_t kMaxPadding = 3;
  const auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && redact_is_blank(text[i])) ++i;
    return i;
  };
  CutKeyBlock found;
  std::size_t body_lines = 0;
  for (std::size_t line = line_start;;) {
    std::size_t i = skip_blanks(line);
    if (body_lines > 0 && text.substr(i).starts_with(kEndLine)) {
      const std::size_t close = text.find(kFiveHyphens, i + kEndLine.size());
      found.end = close == std::string_view::npos ? text.size() : close + kFiveHyphens.size();
      found.run_end = line;
      return found;
    }
    const std::size_t body = i;
    while (i < text.size() && redact_is_base64_char(text[i])) ++i;
    const bool has_body = i > body;
    for (std::size_t pad = 0; pad < kMaxPadding && i < text.size() && text[i] == '='; ++pad) ++i;
    i = skip_blanks(i);
    if (i < text.size() && text[i] == '\r') ++i;
    if (!has_body || i >= text.size() || text[i] != '\n') {
      found.run_end = line;
      return found;
    }
    ++body_lines;
    line = i + 1;
  }
}

namespace {

// Scan state that keeps each rule linear over long runs: every start inside one run of token or
// identifier characters shares the run's end, so the end (and what follows it) is found once.
class Redactor {
 public:
  explicit Redactor(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::string run() {
    while (pos_ < text_.size()) {
      if (try_cut_key_block() || try_key_block() || try_quoted_key() || (at_word_boundary() && try_boundary_rules())) {
        continue;
      }
      const char c = text_[pos_];
      if (static_cast<unsigned char>(c) < 0x80) {
        // The letters and digits after a letter or digit are at no word boundary and start no
        // key block or quoted key: they are copied together.
        std::size_t end = pos_ + 1;
        if (redact_is_alnum(c))
          while (end < text_.size() && redact_is_alnum(text_[end])) ++end;
        out_.append(text_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const std::size_t start = pos_;
      text::next_code_point(text_, pos_);
      out_.append(text_.substr(start, pos_ - start));
    }
    return std::move(out_);
  }

 private:
  bool at_word_boundary() const { return pos_ == 0 || !redact_is_alnum(text_[pos_ - 1]); }

  void replace_to(std::size_t end) {
    out_ += kRedactedMarker;
    pos_ = end;
  }

  // Only at a line start, and only once per run of body lines.
  bool try_cut_key_block() {
    if ((pos_ != 0 && text_[pos_ - 1] != '\n') || pos_ < cut_block_checked_to_) return false;
    const CutKeyBlock block = find_cut_key_block(text_, pos_);
    if (block.end != std::string_view::npos) {
      replace_to(block.end);
      return true;
    }
    cut_block_checked_to_ = std::max(block.run_end, pos_ + 1);
    return false;
  }

  bool try_key_block() {
    constexpr std::string_view kBegin = "-----BEGIN";
    if (text_.size() - pos_ < 10 || text_[pos_] != '-' || !text_.substr(pos_).starts_with(kBegin)) {
      return false;
    }
    if (end_line_ == std::string_view::npos || end_line_ < pos_) {
      if (end_line_searched_to_end_) return false;
      end_line_ = text_.find("-----END", pos_);
      if (end_line_ == std::string_view::npos) {
        end_line_searched_to_end_ = true;
        return false;
      }
      end_close_ = text_.find("-----", end_line_ + 5);
    }
    if (end_close_ == std::string_view::npos) return false;
    replace_to(end_close_ + 5);
    return true;
  }

  bool try_quoted_key() {
    if (text_[pos_] != '"') return false;
    // Only short keys can be sensitive names; longer ones are not read to their end.
    std::size_t key_end = pos_ + 1;
    while (key_end < text_.size() && text_[key_end] != '"' &&
           key_end - pos_ <= kLongestSensitiveKey + 1) {
      key_end += text_[key_end] == '\\' ? 2 : 1;
    }
    if (key_end >= text_.size() || text_[key_end] != '"') return false;
    const std::string_view key = text_.substr(pos_ + 1, key_end - pos_ - 1);
    bool sensitive = false;
    for (std::string_view name : kSensitiveKeyNames) sensitive = sensitive || redact_iequals(key, name);
    if (!sensitive) return false;
    std::size_t at = redact_skip_blanks(text_, key_end + 1);
    if (at >= text_.size() || text_[at] != ':') return false;
    at = redact_skip_blanks(text_, at + 1);
    if (at >= text_.size() || text_[at] != '"') return false;
    const std::size_t value_end = redact_closing_quote(text_, at + 1);
    if (value_end == std::string_view::npos) return false;
    out_.append(text_.substr(pos_, at + 1 - pos_));
    out_ += kRedactedMarker;
    out_ += '"';
    pos_ = value_end + 1;
    return true;
  }

  bool try_boundary_rules() {
    // Every rule starts on a letter, a digit or "_": nothing else needs them tried.
    const char c = text_[pos_];
    if (!redact_is_ident_char(c)) return false;
    if (redact_lower(c) == 'b' && (try_scheme("Bearer ") || try_scheme("Basic "))) return true;
    if (redact_lower(c) == 'a' && try_key_header()) return true;
    return try_vendor_token() || try_jwt() || try_assignment();
  }

  // The end of the run of token characters that holds `pos` (pos itself a token character).
  std::size_t token_run_end(std::size_t pos) {
    if (pos < token_run_start_ || pos >= token_run_end_) {
      token_run_start_ = pos;
      token_run_end_ = pos;
      last_dot_ = second_last_dot_ = std::string_view::npos;
      while (token_run_end_ < text_.size() && redact_is_token_char(text_[token_run_end_])) {
        if (text_[token_run_end_] == '.') {
          second_last_dot_ = last_dot_;
          last_dot_ = token_run_end_;
        }
        ++token_run_end_;
      }
    }
    return token_run_end_;
  }

  std::size_t token_run_from(std::size_t pos) {
    if (pos >= text_.size() || !redact_is_token_char(text_[pos])) return 0;
    return token_run_end(pos) - pos;
  }

  bool try_scheme(std::string_view scheme) {
    if (redact_lower(text_[pos_]) != redact_lower(scheme[0]) ||
        !redact_istarts_with(text_.substr(pos_), scheme))
      return false;
    const std::size_t run = token_run_from(pos_ + scheme.size());
    if (run < kMinCredentialRun) return false;
    out_ += scheme;
    replace_to(pos_ + scheme.size() + run);
    return true;
  }

  // "Authorization: Key <credential>", the header form of keys such as "<id>:<secret>" whose
  // colon ends a token run: the credential runs to the next blank, quote or line end.
  bool try_key_header() {
    constexpr std::string_view kHeader = "authorization";
    if (!redact_istarts_with(text_.substr(pos_), kHeader)) return false;
    std::size_t at = redact_skip_blanks(text_, pos_ + kHeader.size());
    if (at >= text_.size() || text_[at] != ':') return false;
    at = redact_skip_blanks(text_, at + 1);
    if (!redact_istarts_with(text_.substr(at), "Key ")) return false;
    const std::size_t start = at + 4;
    std::size_t end = start;
    while (end < text_.size() && !redact_is_blank(text_[end]) && text_[end] != '"' &&
           text_[end] != '\'' && text_[end] != '\n' && text_[end] != '\r')
      ++end;
    if (end - start < kMinCredentialRun) return false;
    out_.append(text_.substr(pos_, start - pos_));
    replace_to(end);
    return true;
  }

  bool try_vendor_token() {
    const std::string_view rest = text_.substr(pos_);
    if (!redact_vendor_first(rest.front())) return false;
    for (std::string_view prefix : kVendorTokenPrefixes) {
      if (rest.size() <= prefix.size() || rest[0] != prefix[0] || !rest.starts_with(prefix))
        continue;
      const std::size_t run = token_run_from(pos_ + prefix.size());
      if (run < kMinCredentialRun) continue;
      replace_to(pos_ + prefix.size() + run);
      return true;
    }
    return false;
  }

  bool try_jwt() {
    if (text_[pos_] != 'e' || !text_.substr(pos_).starts_with("eyJ")) return false;
    const std::size_t end = token_run_end(pos_);
    if (end - pos_ < kMinJwtRun) return false;
    if (second_last_dot_ == std::string_view::npos || second_last_dot_ < pos_) return false;
    replace_to(end);
    return true;
  }

  // Identifier runs: their end and the last lower-case letter in them, found once per run.
  void scan_identifier_run(std::size_t pos) {
    if (pos >= ident_start_ && pos < ident_end_) return;
    ident_start_ = pos;
    ident_end_ = pos;
    last_lower_ = std::string_view::npos;
    while (ident_end_ < text_.size() && redact_is_ident_char(text_[ident_end_])) {
      if (text_[ident_end_] >= 'a' && text_[ident_end_] <= 'z') last_lower_ = ident_end_;
      ++ident_end_;
    }
    ident_ending_known_ = false;
  }

  // The longest sensitive ending of the current identifier run (0: none), found once per run.
  std::size_t identifier_ending() {
    if (ident_ending_known_) return ident_ending_len_;
    ident_ending_known_ = true;
    ident_ending_len_ = 0;
    const std::string_view ident = text_.substr(ident_start_, ident_end_ - ident_start_);
    if (ident.empty()) return 0;
    const char last = redact_lower(ident.back());
    for (std::string_view ending : kSensitiveIdentifierEndings) {
      if (ident.size() >= ending.size() && last == ending.back() &&
          redact_iequals(ident.substr(ident.size() - ending.size()), ending)) {
        ident_ending_len_ = std::max(ident_ending_len_, ending.size());
      }
    }
    return ident_ending_len_;
  }

  bool try_assignment() {
    if (!redact_is_ident_char(text_[pos_])) return false;
    scan_identifier_run(pos_);
    // Most words are followed by no "=" or ":": that test is the cheap one, so it comes first.
    const std::size_t separator = redact_skip_blanks(text_, ident_end_);
    if (separator >= text_.size() || (text_[separator] != '=' && text_[separator] != ':'))
      return false;
    // The run from here ends where the whole run ends: without a sensitive ending there, it
    // has none either.
    const std::size_t ending_len = identifier_ending();
    if (ending_len == 0) return false;
    if (ident_end_ - pos_ < ending_len) {
      // The run from here may be shorter than the longest ending; test it on its own.
      const std::string_view ident = text_.substr(pos_, ident_end_ - pos_);
      bool sensitive = false;
      for (std::string_view ending : kSensitiveIdentifierEndings) {
        sensitive = sensitive || (ident.size() >= ending.size() &&
                                  redact_iequals(ident.substr(ident.size() - ending.size()), ending));
      }
      if (!sensitive) return false;
    }
    std::size_t at = redact_skip_blanks(text_, ident_end_);
    if (at >= text_.size() || (text_[at] != '=' && text_[at] != ':')) return false;
    at = redact_skip_blanks(text_, at + 1);
    if (at < text_.size() && text_[at] == '"') {
      const std::size_t value_end = redact_closing_quote(text_, at + 1);
      if (value_end == std::string_view::npos) return false;
      out_.append(text_.substr(pos_, at + 1 - pos_));
      out_ += kRedactedMarker;
      out_ += '"';
      pos_ = value_end + 1;
      return true;
    }
    const bool has_lower = last_lower_ != std::string_view::npos && last_lower_ >= pos_;
    if (has_lower) return false;
    // A header such as "AUTHORIZATION: Bearer <token>": the run after the separator is the
    // scheme word, so masking only that run would leave the credential itself in clear.
    for (std::string_view scheme : {std::string_view("Bearer "), std::string_view("Basic ")}) {
      if (!redact_istarts_with(text_.substr(at), scheme)) continue;
      const std::size_t credential = token_run_from(at + scheme.size());
      if (credential < kMinCredentialRun) continue;
      out_.append(text_.substr(pos_, at - pos_));
      out_ += scheme;
      replace_to(at + scheme.size() + credential);
      return true;
    }
    const std::size_t run = token_run_from(at);
    if (run < kMinAssignedRun) return false;
    out_.append(text_.substr(pos_, at - pos_));
    replace_to(at + run);
    return true;
  }

  std::string_view text_;
  std::string out_;
  std::size_t pos_ = 0;
  // key blocks
  std::size_t cut_block_checked_to_ = 0;
  std::size_t end_line_ = std::string_view::npos;
  std::size_t end_close_ = std::string_view::npos;
  bool end_line_searched_to_end_ = false;
  // token runs
  std::size_t token_run_start_ = 0;
  std::size_t token_run_end_ = 0;
  std::size_t last_dot_ = std::string_view::npos;
  std::size_t second_last_dot_ = std::string_view::npos;
  // identifier runs
  std::size_t ident_start_ = 0;
  std::size_t ident_end_ = 0;
  std::size_t last_lower_ = std::string_view::npos;
  std::size_t ident_ending_len_ = 0;
  bool ident_ending_known_ = false;
};

}  // namespace

std::string redact_secrets(std::string_view text) { return Redactor(text).run(); }

}  // namespace zorv::redaction
