#pragma once
// zorv::app_update: whether a newer release of the application exists and where to download it
// for this machine (check: asks each update server for its latest-release document and keeps the
// newest), and the rolling log of update failures, "update-error.log" in the data root
// (append_update_error_log).
//
// Failure: check fails only when its HTTP client cannot be built (Config with the client's
// text); a server that cannot be reached, answers outside 2xx, sends more than
// kMaxDocumentBytes or a document that does not read is skipped without a message. The log
// append answers the file store's Io error of a failed write; the old file then stays intact.
// Threads: any. check blocks for up to one request time-out per base it asks, one after another;
// appends from any number of threads are serialised by one process-wide lock.

#include <chrono>
#include <compare>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::web {
struct AddressPolicy;
}

namespace zorv::app_update {

// One entry of a document's "platforms".
struct RemotePlatform {
  std::optional<std::string> url;
};

// The latest-release document of one update server. Read strictly: a repeated key anywhere, a
// value of the wrong type (null inside "urls" too), a missing "version" or text after the value
// make it unreadable; other keys are ignored.
struct RemoteLatest {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::map<std::string, std::string> urls;
  std::map<std::string, RemotePlatform> platforms;
};

// The answer of check_app_update_cmd; written with its keys in this order, absent values as null.
struct UpdateCheck {
  std::string current;
  std::string latest;
  bool available = false;
  std::optional<std::string> download_url;
  std::optional<std::string> notes;
  // false when no base answered a document: "latest" is then only the running version, and
  // `error` says why each base gave nothing.
  bool checked = true;
  std::optional<std::string> error;
  bool operator==(const UpdateCheck&) const = default;
};

inline constexpr std::chrono::milliseconds kRequestTimeout{8000};
// A larger body counts as no answer from that base: any of the servers asked could otherwise
// make the check hold as much memory as it sends.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;
// Redirects one base may answer before it counts as not answering.
inline constexpr int kMaxRedirects = 8;

// The document as read from a body, or the reader's error.
[[nodiscard]] std::expected<RemoteLatest, json::JsonError> read_remote_latest(std::string_view text);

// White space trimmed, then every leading lower-case "v" removed.
std::string normalize_version(std::string_view version);
// Digit runs of the normalised texts as u64 components (runs too large for 64 bits dropped),
// the shorter list padded with zeros; labels play no part.
std::strong_ordering cmp_version(std::string_view a, std::string_view b);
// a strictly newer than b under cmp_version.
bool is_newer(std::string_view a, std::string_view b);

// On the x86-64 build: the address before its first "?" or "#", ASCII-lower-cased, holds
// "aarch64" and not "universal". Other processors refuse nothing.
bool is_wrong_mac_arch(std::string_view url);

// The platform keys of this build, in the order the artifact choice tries them: the operating
// system, "-", the processor ("linux-x86_64" here).
std::span<const std::string_view> platform_keys();
// The download address for these keys: per key the trimmed "urls" value, else the trimmed "url"
// of its "platforms" entry, a candidate for the wrong processor dropped (a dropped "urls" value
// moves on to the next key, not to that key's "platforms" entry); then the top-level "url".
std::optional<std::string> artifact_url(const RemoteLatest& doc, std::span<const std::string_view> keys);
// artifact_url with platform_keys().
std::optional<std::string> artifact_url(const RemoteLatest& doc);

// The query of the request: "platform" and this build's platform key.
std::pair<std::string_view, std::string_view> latest_query();

// The maker's server base built into the program: the build's sync server base, else the
// built-in default.
std::string built_in_base();
// The bases to ask, in order: `built_in`, then the two settings values when present, then
// `built_in` again unless already listed; each cleaned of white space and trailing "/", empty and
// repeated texts skipped.
std::vector<std::string> probe_bases_from(std::string_view built_in,
                                          const std::optional<std::string>& zorv_server_url,
                                          const std::optional<std::string>& sync_server_url);
// probe_bases_from with built_in_base() and the settings (only the built-in base when the
// settings do not read); never empty.
std::vector<std::string> probe_bases();

// The check for the running `version`: every base asked in order (a plain-http base only when
// it is this machine; others are skipped), the first document kept unless a later one is newer;
// with none, "latest" is "current", nothing is available, "checked" is false and "error" names
// what each base did instead. "download_url" is the artifact only when that is an https address,
// else null. A base's redirect is followed (up to kMaxRedirects) only on the base's host, the port
// unchanged unless it moves up from http to https, and only to addresses the guarded public fetch
// dials (web::public_address_policy: no loopback, private or link-local address, checked at every
// hop); any other redirect counts as that base not answering.
[[nodiscard]] std::expected<UpdateCheck, AppError> check(std::string_view version);

// Test hook: the bases asked instead of probe_bases() (none: probe_bases()), the time-out of
// each base, and the address rule of the redirect hops instead of the public one (none: the public
// one; the caller keeps it alive while checks run).
struct CheckOptions {
  std::vector<std::string> bases;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  const web::AddressPolicy* policy = nullptr;
};
void set_check_options_for_testing(std::optional<CheckOptions> options);

// ---------------------------------------------------------------------------------------------
// The update error log

inline constexpr std::string_view kErrorLogName = "update-error.log";
inline constexpr std::size_t kErrorLogMaxLines = 50;
inline constexpr std::size_t kErrorLogMaxMessageChars = 500;

// Adds "<seconds since the epoch> <msg cut to 500 characters>" to the log, keeping its last 50
// lines (a file that does not read as UTF-8 counts as empty), and replaces the file atomically.
[[nodiscard]] std::expected<void, AppError> append_update_error_log(std::string_view msg);

}  // namespace zorv::app_update

template <> struct zorv::json::Describe<zorv::app_update::RemotePlatform> {
  static void read_json(Reader& r, zorv::app_update::RemotePlatform& out);
  static void write_json(Writer& w, const zorv::app_update::RemotePlatform& v);
};
template <> struct zorv::json::Describe<zorv::app_update::RemoteLatest> {
  static void read_json(Reader& r, zorv::app_update::RemoteLatest& out);
  static void write_json(Writer& w, const zorv::app_update::RemoteLatest& v);
};
template <> struct zorv::json::Describe<zorv::app_update::UpdateCheck> {
  static void read_json(Reader& r, zorv::app_update::UpdateCheck& out);
  static void write_json(Writer& w, const zorv::app_update::UpdateCheck& v);
};
