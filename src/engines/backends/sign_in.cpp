/*
 * Grades local signs that an agent is signed in and folds them into one assessment. The public
 * entry points collect the inputs and pass them to check_auth_with_extra, which turns each key,
 * variable and credential file into a graded item, lets the best grade decide and joins the texts.
 * Credential files take a longer path: the JSON is walked for expiry times, the latest is compared
 * with the current time, and the outcome is worded with a calendar date. Nothing is cached and no
 * state is shared between calls. Failures along the way become missing evidence or a weaker grade,
 * not errors.
 */
#include "backends/sign_in.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::backends {

namespace {

namespace fs = std::filesystem;

// Compared exactly, case included.
constexpr std::string_view kExpiryKeys[] = {"exp", "expiry", "expires", "expiresAt", "expires_at", "expiry_date"};
// Integers above this are taken as milliseconds: 1'700'000'000'000 becomes 1'700'000'000, while
// 999'999'999'999 itself still counts as seconds.
constexpr std::int64_t kMillisecondsAbove = 999'999'999'999;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstDate = -62'167'219'200;
constexpr std::int64_t kLastDate = 253'402'300'799;

bool is_expiry_key(std::string_view key) {
  return std::find(std::begin(kExpiryKeys), std::end(kExpiryKeys), key) != std::end(kExpiryKeys);
}

// An integer of the JSON value: non-negative up to the largest signed 64-bit number, or negative.
std::optional<std::int64_t> integer_of(const nlohmann::json& v) {
  // The unsigned test has to come first: is_number_integer() is also true for unsigned values, and
  // reading one above INT64_MAX as signed would turn it negative. Floating-point numbers match
  // neither test and give none.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// An optional "+" or "-" and ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> integer_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars accepts a leading "-" but no "+", so the sign is taken off and only a minus is put
  // back. Parsing with the minus in place also lets the smallest 64-bit value through, whose
  // digits alone would overflow.
  const std::string digits = (negative ? "-" : "") + std::string(s);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void append_integer(std::int64_t value, std::vector<std::int64_t>& out) {
  out.push_back(value > kMillisecondsAbove ? value / 1000 : value);
}

// The "exp" of a web token's payload (the second dot-separated part, URL-safe Base64 without
// padding), as it is.
std::optional<std::int64_t> token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = token.substr(first + 1);
  // For "a.b.c" this is "b". Without a second dot, find() gives npos and the whole remainder is
  // taken.
  const auto payload = rest.substr(0, rest.find('.'));
  const auto bytes = hash::base64_decode(payload, hash::Base64::url_safe_no_pad);
  if (!bytes) return std::nullopt;
  const auto doc = json::parse_outside(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("exp");
  return it == doc->end() ? std::nullopt : integer_of(*it);
}

// Takes what one object member says by itself; expiry_markers descends into nested values. A key
// from the list is read as a time, as a number, digits in a string or an RFC 3339 date. Under
// other keys, a string is tried as a web token.
void look_at_member(std::string_view key, const nlohmann::json& value, std::vector<std::int64_t>& out) {
  if (is_expiry_key(key)) {
    if (value.is_string()) {
      const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
      if (const auto n = integer_text(trimmed)) {
        append_integer(*n, out);
      } else if (const auto instant = timefmt::parse_rfc3339_wide(trimmed)) {
        out.push_back(instant->seconds);
      }
    } else if (const auto n = integer_of(value)) {
      append_integer(*n, out);
    }
    // An expiry key with an unreadable value adds nothing and is not tried as a token.
    return;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // "eyJ" is how Base64 text begins when the encoded bytes are an opening brace, a quote and a
    // letter, as in a token's JSON header. This cheap test spares other strings the decoding.
    if (s.starts_with("eyJ")) {
      if (const auto exp = token_expiry(s)) out.push_back(*exp);
    }
  }
}

// Days since 1970-01-01 to the civil date (Howard Hinnant's days_from_civil, inverted).
std::string date_text(std::int64_t seconds) {
  // Outside four-digit years the raw seconds are printed, which also keeps the result within buf.
  if (seconds < kFirstDate || seconds > kLastDate) return std::to_string(seconds);
  std::int64_t days = seconds / 86400;
  // Division truncates toward zero, so a negative remainder needs one day less: -1 second gives
  // day -1, 1969-12-31, not day 0.
  if (seconds % 86400 < 0) --days;
  // Counts days from 0000-03-01 instead. With years starting in March, the leap day falls at the
  // end of a year. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1,
  // month 1 and, after the January correction, year 1970.
  days += 719468;
  // Floors for negative days too, which January and February of year 0 need: 0000-01-01 is day -60
  // and belongs to era -1.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day));
  return buf;
}

std::optional<std::string> readable(std::optional<std::string> value) {
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::vector<AuthEvidence> extra_for(const BackendSpec& spec) {
  return spec.id == "pi" ? pi_slot_evidence(pi_key_slots()) : std::vector<AuthEvidence>{};
}

// A failed read and an absent secret both come out as none.
std::optional<std::string> stored_secret(std::string_view account) {
  auto got = account::get_secret_ns_in(fsutil::data_root(), "workspace", account);
  return got ? *got : std::nullopt;
}

}  // namespace

std::string_view auth_state_word(AuthState state) {
  switch (state) {
    case AuthState::Valid: return "valid";
    case AuthState::Unverified: return "unverified";
    case AuthState::Invalid: return "invalid";
  }
  // Reached only by a value outside the enumerators, which reads as the worst grade.
  return "invalid";
}

// Callers start at depth 0, and the limit bounds the recursion. Strings directly inside an array
// are not examined, since only object members reach look_at_member.
void expiry_markers(const nlohmann::json& value, std::vector<std::int64_t>& out, int depth) {
  if (depth > kMarkerDepth) return;
  if (value.is_array()) {
    for (const auto& element : value) expiry_markers(element, out, depth + 1);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      look_at_member(key, member, out);
      expiry_markers(member, out, depth + 1);
    }
  }
}

AuthEvidence assess_auth_file(const fs::path& home, std::string_view rel) {
  const std::string shown = "~/" + std::string(rel);
  const AuthEvidence present{AuthState::Unverified, shown + " present"};
  // Joining an absolute path to home would discard home, so such a path is never opened.
  if (!rel.ends_with(".json") || fs::path(rel).is_absolute()) return present;
  const fs::path path = home / rel;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxAuthFileBytes || ec) return present;
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  // One byte more than the limit is requested, so a file that grew past it can be told from one
  // that fits exactly.
  bytes.resize(static_cast<std::size_t>(kMaxAuthFileBytes) + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return present;
  // A short read sets the fail and end bits but not the bad bit, so gcount() gives the real
  // length.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxAuthFileBytes) return present;  // grew since it was measured
  const auto doc = json::parse_outside(bytes);
  if (!doc) return present;
  std::vector<std::int64_t> markers;
  expiry_markers(*doc, markers, 0);
  if (markers.empty()) return present;
  // The latest time wins: with one marker already past and another still ahead, the file is Valid.
  const std::int64_t latest = *std::max_element(markers.begin(), markers.end());
  const auto since_epoch = zorv::clock().now_utc().time_since_epoch();
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // An expiry equal to the current second already counts as expired.
  if (latest <= now) return {AuthState::Invalid, shown + " credentials expired " + date_text(latest)};
  return {AuthState::Valid, shown + " credentials current until " + date_text(latest)};
}

std::vector<AuthEvidence> pi_slot_evidence(const std::vector<PiKeySlot>& slots) {
  std::vector<AuthEvidence> out;
  for (const auto& slot : slots) {
    if (!slot.stored) continue;
    out.push_back({slot.validity == "invalid" ? AuthState::Invalid : AuthState::Unverified, slot.detail});
  }
  return out;
}

AuthAssessment check_auth_with_extra(const BackendSpec& spec, const std::optional<fs::path>& home,
                                     const std::optional<std::string>& stored_key, const account::EnvLookup& env,
                                     const std::vector<AuthEvidence>& extra) {
  std::vector<AuthEvidence> evidence = extra;
  if (stored_key) {
    const std::string slot(spec.key_slot.value_or(""));
    if (account::looks_like_key(*stored_key)) {
      evidence.push_back({AuthState::Unverified, "key in Zorv secret store (" + slot + ")"});
    } else {
      evidence.push_back({AuthState::Invalid, "key in Zorv secret store (" + slot +
                                                  ") is placeholder-shaped \u2014 re-save it under Settings "
                                                  "\u2192 AI models \u2192 BYOK"});
    }
  }
  for (const auto name : spec.key_env) {
    // An empty lookup is not called; each variable then counts as unset.
    const auto value = env ? readable(env(name)) : std::nullopt;
    if (!value) continue;
    if (account::looks_like_key(*value)) {
      evidence.push_back({AuthState::Unverified, std::string(name) + " in the environment"});
    } else {
      evidence.push_back({AuthState::Invalid, std::string(name) + " in the environment is placeholder-shaped"});
    }
  }
  if (home) {
    for (const auto rel : spec.auth_files) {
      std::error_code ec;
      // An error while checking reads as absent, so the file adds no evidence.
      if (fs::exists(*home / rel, ec)) evidence.push_back(assess_auth_file(*home, rel));
    }
  }
  AuthAssessment out;
  if (evidence.empty()) {
    out.detail = "not signed in \u2014 " + std::string(spec.auth_hint);
    return out;
  }
  const auto has = [&](AuthState s) {
    return std::any_of(evidence.begin(), evidence.end(), [&](const AuthEvidence& e) { return e.state == s; });
  };
  // Bad evidence does not outweigh better: an expired file beside a plausible key variable gives
  // Unverified and authenticated, while the detail still mentions the expiry.
  out.validity = has(AuthState::Valid) ? AuthState::Valid
                 : has(AuthState::Unverified) ? AuthState::Unverified
                                              : AuthState::Invalid;
  out.authenticated = *out.validity != AuthState::Invalid;
  for (const auto& e : evidence) {
    if (!out.detail.empty()) out.detail += "; ";
    out.detail += e.text;
  }
  return out;
}

std::optional<std::string> resolve_key(const BackendSpec& spec, std::string_view login_type) {
  if (!spec.key_slot) return std::nullopt;
  // A slot without a login type of its own serves whichever one is asked for.
  if (spec.key_slot_login_type && *spec.key_slot_login_type != login_type) return std::nullopt;
  return stored_secret(*spec.key_slot);
}

AuthAssessment gather_auth(const BackendSpec& spec, std::string_view login_type) {
  // One lookup supplies both the home folder and the key variables, so the two agree.
  const auto env = account::environment_lookup();
  return check_auth_with_extra(spec, account::home_directory(env), resolve_key(spec, login_type), env,
                               extra_for(spec));
}

AuthAssessment check_auth(const BackendSpec& spec, const std::optional<fs::path>& home,
                          const std::optional<std::string>& stored_key) {
  return check_auth_with_extra(spec, home, stored_key, account::environment_lookup(), extra_for(spec));
}

}  // namespace zorv::backends
