/*
 * Asks a list of update servers for their release document, keeps the highest version and reports
 * whether it beats the running one. check drives it: each base goes through ask_base, which
 * follows redirects by hand under one deadline and parses the body, and the winner's download
 * address is picked by platform and kept only when it is https. A base that fails adds to a reason
 * text, and that text becomes the result's error only when no base gave a document. Apart from
 * that, a line-limited error log is kept in the data root, its rewrites serialised by a mutex.
 */
#include "app_update/app_update.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>

#include "core/clock.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/percent_encode.hpp"
#include "net/url.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_regular.hpp"
#include "sync/server_url.hpp"
#include "web/public_fetch.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app_update {

namespace {

// check takes default options while this holds nothing.
constinit TestOverride<CheckOptions> g_check_options;

#if defined(__x86_64__)
constexpr bool kX86_64 = true;
// The first key is also what latest_query sends to the servers, so the list must not be empty.
constexpr std::string_view kPlatformKeys[] = {"linux-x86_64"};
#elif defined(__aarch64__)
constexpr bool kX86_64 = false;
constexpr std::string_view kPlatformKeys[] = {"linux-aarch64"};
#else
#error "no platform key for this processor"
#endif

// The strict reading of "urls" and "platforms": the record layer's maps keep the last of a
// repeated key, which would let one document say two things.
template <class V>
void read_unique_map(json::Reader& r, std::map<std::string, V>& out) {
  out.clear();
  r.read_map("a map", [&](json::Map& m) {
    std::string_view k;
    while (m.next_key(k)) {
      std::string key(k);
      // With {"a": 1, "a": 2} the second "a" fails the read. The test has to come before the key
      // is moved from and its entry created below.
      if (out.contains(key)) json::fail(json::msg::duplicate_field(key));
      json::read(m.value(), out[std::move(key)]);
    }
  });
}

struct RemotePlatformTable {
  static constexpr std::string_view name = "RemotePlatform";
  static constexpr auto fields = json::field_table(json::field("url", &RemotePlatform::url, json::Default()));
};

// The version is the one field without a default. Both maps go through read_unique_map, so a
// repeated platform key is refused in either.
struct RemoteLatestTable {
  static constexpr std::string_view name = "RemoteLatest";
  static constexpr auto fields = json::field_table(
      json::field("version", &RemoteLatest::version),
      json::field("url", &RemoteLatest::url, json::Default()),
      json::field("notes", &RemoteLatest::notes, json::Default()),
      json::field("urls", &RemoteLatest::urls, json::Default(),
                  json::ReadWith(read_unique_map<std::string>)),
      json::field("platforms", &RemoteLatest::platforms, json::Default(),
                  json::ReadWith(read_unique_map<RemotePlatform>)));
};

// An absent error leaves no key in the written document, and a document without "checked" reads as
// true.
struct UpdateCheckTable {
  static constexpr std::string_view name = "UpdateCheck";
  static constexpr auto fields = json::field_table(
      json::field("current", &UpdateCheck::current), json::field("latest", &UpdateCheck::latest),
      json::field("available", &UpdateCheck::available),
      json::field("download_url", &UpdateCheck::download_url),
      json::field("notes", &UpdateCheck::notes), json::field("checked", &UpdateCheck::checked, json::Default(true)),
      json::field("error", &UpdateCheck::error, json::OmitWhenAbsent()));
};

// Collects the runs of digits in order and treats everything between them as a separator:
// "v1.10.3" gives 1, 10, 3, and a text without digits gives an empty list.
std::vector<std::uint64_t> version_components(std::string_view version) {
  const std::string text = normalize_version(version);
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::uint64_t value = 0;
    // A run too large for 64 bits is dropped, not clamped.
    if (std::from_chars(text.data() + i, text.data() + end, value).ec == std::errc{}) parts.push_back(value);
    // Moves past the run even when its number was dropped, so the loop always advances.
    i = end;
  }
  return parts;
}

// The trimmed text when it holds anything.
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  // Blank counts as absent, which lets artifact_url fall through to its next source.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Over plain http anyone on the way could answer the document, so a base is asked only over
// https or on this machine.
bool askable(std::string_view base) {
  // An address that does not parse is not asked either.
  const auto u = url::parse(base);
  return u && (u->scheme() == "https" || (u->scheme() == "http" && url::is_loopback_host(u->host())));
}

// The download address handed to the front end: an https address only (none for plain http,
// file:, javascript: or any other scheme), so a document cannot make it open something else.
std::optional<std::string> https_only(std::optional<std::string> address) {
  if (!address) return address;
  const auto u = url::parse(*address);
  if (!u || u->scheme() != "https") return std::nullopt;
  return address;
}

// A hop may stay on the base's host only: the same host, and the same port unless it moves up from
// http to https (where the host's certificate vouches for the port). Anything else would let any
// server that is asked send the check somewhere of its choosing.
bool same_host_hop(const url::Url& base, const url::Url& next) {
  if (next.host() != base.host()) return false;
  if (next.scheme() == base.scheme()) return next.port() == base.port();
  return base.scheme() == "http" && next.scheme() == "https";
}

// One base's document, or why there is none: unreachable, time-out, a status outside 2xx, a body
// over the cap, one that does not read, or a redirect that leaves the base's host or leads to an
// address the guarded fetch would not dial (each hop is resolved, checked and pinned as the
// guarded fetch does). The base and its hops share one deadline. Nothing is logged.
std::expected<RemoteLatest, std::string> ask_base(const http::Client& client, std::string_view base,
                                     std::chrono::milliseconds timeout, const web::AddressPolicy& policy) {
  const auto [key, value] = latest_query();
  auto start = url::parse(sync::clean_base_url(base) + "/app/latest?" + url::percent_encode_component(key) +
                          "=" + url::percent_encode_component(value));
  if (!start) return std::unexpected(std::string("not an address"));
  // Fixed once, before the first request: with a 10 s limit and a first answer after 4 s, the next
  // hop has 6 s left.
  const MonoTime deadline = clock().now_mono() + timeout;
  url::Url current = *start;
  std::optional<http::Client> pinned;
  for (int hop = 0;; ++hop) {
    const MonoTime now = clock().now_mono();
    if (now >= deadline) return std::unexpected(std::string("timed out"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (hop > 0) {
      // The caller's client serves only the base itself. Each hop gets a new client pinned to its
      // own checked address, since the address checked for the previous one says nothing about
      // this one.
      auto hop_client = web::pinned_public_client(current, left, left, {}, CancelToken::never(), policy);
      if (!hop_client) return std::unexpected("redirected to " + std::string(current.href()) + ": " + hop_client.error());
      pinned.emplace(std::move(*hop_client));
    }
    http::Request req;
    req.url = std::string(current.href());
    req.timeout = left;
    auto response = (hop == 0 ? client : *pinned).send(std::move(req));
    if (!response) return std::unexpected(response.error().text);
    const int status = response->status();
    if (status >= 300 && status <= 399) {
      // The first request is hop 0, so a limit of 3 would allow four requests, and a redirect in
      // answer to the fourth ends the attempt.
      if (hop == kMaxRedirects) return std::unexpected("more than " + std::to_string(kMaxRedirects) + " redirects");
      const auto location = response->header("location");
      if (!location) return std::unexpected("answered HTTP " + std::to_string(status) + " without a location");
      auto next = web::public_redirect(current, *location, policy);
      // Compared with the starting address, not with the previous hop, so a chain of redirects
      // cannot drift away from the base step by step.
      if (!next || !same_host_hop(*start, *next))
        return std::unexpected("redirected off its host or to an address that is not public");
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) return std::unexpected("answered HTTP " + std::to_string(status));
    // The read is capped, so a server cannot make the check hold a body of arbitrary size.
    auto body = response->read_all(kMaxDocumentBytes);
    if (!body) return std::unexpected(body.error().text);
    auto doc = read_remote_latest(*body);
    if (!doc) return std::unexpected("answered no release document: " + doc.error().message());
    return std::move(*doc);
  }
}

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
std::mutex& error_log_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<RemoteLatest, json::JsonError> read_remote_latest(std::string_view text) {
  return json::from_text<RemoteLatest>(text);
}

// Every leading lower-case "v" goes, so " vv1.2 " becomes "1.2". A capital "V" stays in the text
// but does not affect comparisons, which read digits only.
std::string normalize_version(std::string_view version) {
  std::string_view t = text::trim(version);
  while (t.starts_with('v')) t.remove_prefix(1);
  return std::string(t);
}

// Compares number by number after padding the shorter list with zeros: "1.2" equals "1.2.0", and
// "1.10" is above "1.9" because 10 > 9. A text without digits compares as zero.
std::strong_ordering cmp_version(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> x = version_components(a);
  std::vector<std::uint64_t> y = version_components(b);
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  return x <=> y;
}

bool is_newer(std::string_view a, std::string_view b) { return cmp_version(a, b) > 0; }

// Does something only in x86_64 builds; elsewhere it answers false. The query and fragment are cut
// off first, so "/app.bin?from=aarch64" passes, "/app-aarch64.bin" is refused and
// "/app-aarch64-universal.bin" passes.
bool is_wrong_mac_arch(std::string_view url) {
  if constexpr (!kX86_64) return false;
  const std::string path = text::to_ascii_lowercase(url.substr(0, url.find_first_of("?#")));
  return path.find("aarch64") != std::string::npos && path.find("universal") == std::string::npos;
}

std::span<const std::string_view> platform_keys() { return kPlatformKeys; }

// Goes through the keys in order of preference. For each key, "urls" comes first and "platforms"
// is read only when "urls" has nothing but blank or no entry; the document's top-level address is
// the last resort. A candidate for the wrong processor moves the search on to the next key.
std::optional<std::string> artifact_url(const RemoteLatest& doc, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    std::optional<std::string> candidate;
    if (auto u = doc.urls.find(std::string(key)); u != doc.urls.end()) candidate = non_blank(u->second);
    if (!candidate) {
      if (auto p = doc.platforms.find(std::string(key)); p != doc.platforms.end())
        candidate = non_blank(p->second.url);
    }
    if (candidate && !is_wrong_mac_arch(*candidate)) return candidate;
  }
  if (auto top = non_blank(doc.url); top && !is_wrong_mac_arch(*top)) return top;
  return std::nullopt;
}

std::optional<std::string> artifact_url(const RemoteLatest& doc) { return artifact_url(doc, platform_keys()); }

std::pair<std::string_view, std::string_view> latest_query() { return {"platform", kPlatformKeys[0]}; }

// Falls back to the default address when the one set at build time is empty after cleaning.
std::string built_in_base() {
  std::string built = sync::clean_base_url(sync::build_server_base_url());
  return built.empty() ? sync::clean_base_url(sync::default_server_base_url()) : built;
}

// Order matters: check keeps the earlier document when versions are equal, so the built-in base
// wins a tie against the configured servers.
std::vector<std::string> probe_bases_from(std::string_view built_in,
                                          const std::optional<std::string>& zorv_server_url,
                                          const std::optional<std::string>& sync_server_url) {
  std::vector<std::string> bases;
  auto add = [&](std::string_view candidate) {
    std::string base = sync::clean_base_url(candidate);
    // Compared after cleaning, so two spellings that clean to the same base are asked once.
    if (base.empty() || std::ranges::find(bases, base) != bases.end()) return;
    bases.push_back(std::move(base));
  };
  add(built_in);
  if (zorv_server_url) add(*zorv_server_url);
  if (sync_server_url) add(*sync_server_url);
  add(built_in);
  return bases;
}

std::vector<std::string> probe_bases() {
  auto settings = workspace::get_settings();
  // Settings that cannot be read do not stop the check; the built-in base is still asked.
  if (!settings) return probe_bases_from(built_in_base(), std::nullopt, std::nullopt);
  return probe_bases_from(built_in_base(), settings->zorv_server_url, settings->sync_server_url);
}

// Servers that fail are reported inside the result, with checked false. The error return is left
// for a client that cannot be built.
std::expected<UpdateCheck, AppError> check(std::string_view version) {
  UpdateCheck result;
  result.current = normalize_version(version);
  // Starts out equal to the running version, so a check that reaches no server still reports a
  // sensible latest.
  result.latest = result.current;

  const CheckOptions hook = g_check_options.value_or(CheckOptions{});
  std::optional<http::Client> client;
  try {
    // Redirects stay off so that ask_base sees each 3xx answer and can test its target before
    // anything is sent there.
    client.emplace(http::ClientOptions{.total_timeout = hook.request_timeout, .follow_redirects = false});
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(e.what()));
  }

  const web::AddressPolicy& policy = hook.policy ? *hook.policy : web::public_address_policy();
  std::optional<RemoteLatest> best;
  std::string why;
  // Bases are asked one after another, each with its own full time limit: three silent servers at
  // 5 s each take about 15 s. Bases given in the options replace the usual list.
  for (const std::string& base : hook.bases.empty() ? probe_bases() : hook.bases) {
    // Gathers one reason per base, in the form "base: timed out; other: answered HTTP 500".
    const auto note = [&](std::string_view what) {
      if (!why.empty()) why += "; ";
      why += base + ": " + std::string(what);
    };
    if (!askable(base)) {
      note("not asked (only https, or plain http on this machine)");
      continue;
    }
    auto doc = ask_base(*client, base, hook.request_timeout, policy);
    if (!doc) {
      note(doc.error());
      continue;
    }
    // Only a strictly newer document replaces the one held, and the search goes on after a
    // success, because a later server may offer a higher version.
    if (!best || is_newer(doc->version, best->version)) best = std::move(*doc);
  }
  if (!best) {
    result.checked = false;
    result.error = "no update server answered: " + why;
    return result;
  }

  result.latest = normalize_version(best->version);
  // A server may be behind: with 1.3.0 running and 1.2.0 offered, latest says 1.2.0 and available
  // is false.
  result.available = is_newer(result.latest, result.current);
  // Filled whether or not the version is newer. It stays empty when no artifact suits this
  // platform or its address is not https, so available can be true without an address.
  result.download_url = https_only(artifact_url(*best));
  if (best->notes && !text::trim(*best->notes).empty()) result.notes = best->notes;
  return result;
}

void set_check_options_for_testing(std::optional<CheckOptions> options) {
  g_check_options.replace(std::move(options));
}

// Rewrites the whole file on each call: reads the old lines, adds the new one, drops the oldest
// beyond the limit and replaces the file atomically.
std::expected<void, AppError> append_update_error_log(std::string_view msg) {
  const auto since_epoch = clock().now_utc().time_since_epoch();
  // Rounded down to whole seconds; a clock set before 1970 is logged as 0.
  const std::int64_t seconds =
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  const std::string line = std::to_string(seconds) + " " + std::string(text::cut_to_chars(msg, kErrorLogMaxMessageChars));

  // Held from the read to the write. Otherwise two threads could start from the same old text, and
  // the later write would lose the other's line.
  std::lock_guard lock(error_log_lock());
  const std::filesystem::path path = fsutil::data_root() / kErrorLogName;
  // A missing or unreadable file counts as an empty log, so the new line is still written.
  std::string old = fsutil::read_regular_file(path).value_or(std::string());
  if (!text::is_valid_utf8(old)) old.clear();

  // The entries are views into old and line, so neither may change until the new text has been put
  // together.
  std::vector<std::string_view> lines;
  std::string_view rest = old;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view one = rest.substr(0, nl);
    if (one.ends_with('\r')) one.remove_suffix(1);
    lines.push_back(one);
    // The last line needs no line break after it. With "a\nb\n" the loop ends on the empty rest
    // instead, so no blank line is added.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  lines.push_back(line);
  // With a limit of 3 and four lines held, drop is 1 and the oldest goes. The comparison comes
  // first because the unsigned subtraction would wrap on a short log.
  const std::size_t drop = lines.size() > kErrorLogMaxLines ? lines.size() - kErrorLogMaxLines : 0;

  std::string text;
  for (std::size_t i = drop; i < lines.size(); ++i) {
    // Breaks go between lines only, so the file ends without one and the next call splits it back
    // into the same lines.
    if (i > drop) text += '\n';
    text += lines[i];
  }
  return fsutil::write_atomic(path, text);
}

}  // namespace zorv::app_update

namespace zorv::json {

// These bodies stand in this file because the field tables they name are in its unnamed namespace
// and cannot be seen from elsewhere.
void Describe<app_update::RemotePlatform>::read_json(Reader& r, app_update::RemotePlatform& out) {
  read_table<app_update::RemotePlatformTable>(r, out);
}
void Describe<app_update::RemotePlatform>::write_json(Writer& w, const app_update::RemotePlatform& v) {
  write_table<app_update::RemotePlatformTable>(w, v);
}
void Describe<app_update::RemoteLatest>::read_json(Reader& r, app_update::RemoteLatest& out) {
  read_table<app_update::RemoteLatestTable>(r, out);
}
void Describe<app_update::RemoteLatest>::write_json(Writer& w, const app_update::RemoteLatest& v) {
  write_table<app_update::RemoteLatestTable>(w, v);
}
void Describe<app_update::UpdateCheck>::read_json(Reader& r, app_update::UpdateCheck& out) {
  read_table<app_update::UpdateCheckTable>(r, out);
}
void Describe<app_update::UpdateCheck>::write_json(Writer& w, const app_update::UpdateCheck& v) {
  write_table<app_update::UpdateCheckTable>(w, v);
}

}  // namespace zorv::json
