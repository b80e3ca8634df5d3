/*
 * Ties a local organisation to the storage identity a server reports for it, and keeps that tie in
 * a JSON file. A lookup checks the account generation and the registry owner, then loads and
 * validates the whole file and searches it for the lineage. A refresh does the same lookup, asks
 * the server for the membership list with no lock held, takes the locks again, repeats the owner
 * check and appends a binding if the lineage has none. An existing binding is never replaced by a
 * different identity. Locks are taken in the order account write, registry ownership,
 * binding_io().
 */
#include "workspace_binding/workspace_binding.hpp"

#include <set>

#include "core/text.hpp"
#include "net/http.hpp"
#include "core/time.hpp"
#include "net/url.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::workspace_binding {

namespace {

// These texts are the reasons given to refusal(), which puts the common prefix before them.
constexpr std::string_view kInvalidUrl = "invalid server URL";
constexpr std::string_view kPlainHttp = "plain http is allowed only for a loopback server";
constexpr std::string_view kBadTimestamp = "missing or invalid creation timestamp";
constexpr std::string_view kOwnerChanged = "local workspace owner changed";
constexpr std::string_view kBadVersion = "unsupported stored evidence version";
constexpr std::string_view kNoncanonicalUrl = "noncanonical server URL in stored evidence";
constexpr std::string_view kBadIncarnation = "missing or invalid storage incarnation";
constexpr std::string_view kNoncanonicalIncarnation = "noncanonical storage incarnation";
constexpr std::string_view kDuplicateLineage = "duplicate local workspace lineage";
constexpr std::string_view kNoEvidenceDir = "missing evidence directory";
constexpr std::string_view kAccountChanged = "account changed before binding lookup";
constexpr std::string_view kSessionRequired = "authenticated session required";
constexpr std::string_view kLookupAccountChanged = "account changed during membership lookup";
constexpr std::string_view kTooLarge = "workspace membership response is too large";
constexpr std::string_view kNotMember = "workspace is not in authenticated membership";
constexpr std::string_view kDuplicateMember = "duplicate workspace in authenticated membership";
constexpr std::string_view kIdentityChanged =
    "server identity changed for an already bound local workspace";

// Tests the form only. The text itself is what gets stored and compared, so two spellings of the
// same instant remain different values.
bool is_rfc3339(std::string_view s) { return timefmt::parse_rfc3339(s).has_value(); }

// Steps by code point, so the bytes of a multi-byte character are not judged one by one.
// next_code_point moves `pos` forward, which is what ends the loop.
bool has_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (text::is_control(text::next_code_point(s, pos))) return true;
  }
  return false;
}

// Returns -1 for a character that is no hex digit, so that callers can tell it from the value 0.
// For example 'c' gives 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Reads a record in array or object form, using the field table of T for names and readers. The
// object form tracks which fields have appeared, so that unknown, repeated and missing keys all
// fail. The code after each json::fail relies on it not returning: a negative `found` would
// otherwise become a huge index.
template <class T>
void read_strict_record(json::Reader& r, T& out) {
  const json::detail::RecordOps& ops = json::detail::record_ops<T>();
  r.read_struct(
      ops.expecting, [&](json::Seq& s) { json::read_elements(s, out); },
      [&](json::Map& m) {
        // One flag per field, at the same index as in the table.
        std::vector<bool> seen(ops.fields.size(), false);
        std::string_view key;
        while (m.next_key(key)) {
          const int found = ops.find(key, 0);
          if (found < 0) {
            std::string msg = "unknown field `" + std::string(key) + "`, expected one of ";
            for (std::size_t i = 0; i < ops.fields.size(); ++i) {
              if (i) msg += ", ";
              msg += "`" + std::string(ops.fields[i].key) + "`";
            }
            json::fail(std::move(msg));
          }
          const auto i = static_cast<std::size_t>(found);
          if (seen[i]) json::fail(json::msg::duplicate_field(ops.fields[i].key));
          seen[i] = true;
          ops.fields[i].read(m.value(), &out);
        }
        // Runs after the last key, since keys may come in any order. The first absent field in
        // table order is the one reported.
        for (std::size_t i = 0; i < ops.fields.size(); ++i) {
          if (!seen[i]) json::fail(json::msg::missing_field(ops.fields[i].key));
        }
      });
}

}  // namespace

namespace detail {
void read_strict(json::Reader& r, WorkspaceMediaIdentity& out) { read_strict_record(r, out); }
void read_strict(json::Reader& r, Binding& out) { read_strict_record(r, out); }
}  // namespace detail

// For example, kInvalidUrl becomes "Workspace media binding: invalid server URL".
AppError refusal(std::string_view reason) {
  return AppError::config(std::string(kRefusalPrefix) + std::string(reason));
}

// The function-local static is constructed once, even when threads make the first call together.
// The mutex is not recursive, so a holder must not call for_owner_locked or refresh_for_owner,
// which lock it themselves.
std::mutex& binding_io() {
  static std::mutex m;
  return m;
}

fs::path binding_path() {
  return fsutil::data_root() / "activity" / "workspace-media-bindings.json";
}

std::string format_uuid(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    // 32 digits and 4 hyphens make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0xF];
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s) {
  // The URN prefix has 9 characters, so 9 + 36 = 45, and braces make 36 + 2 = 38. What is left
  // after either is stripped must still pass the hyphenated form below.
  if (s.size() == 45 && text::to_ascii_lowercase(s.substr(0, 9)) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at its place and a hyphen anywhere else.
      if (hyphen_place != (s[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  // Both accepted lengths leave exactly 32 characters in `digits`, so the index 2 * i + 1 stays in
  // range. The pair "4f" gives 4 << 4 | 15 = 79.
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

std::expected<std::string, AppError> server_url(std::string_view raw) {
  // Trimming and slash removal alternate until neither changes anything, so that the result is
  // its own canonical form ("https://h/ " and "https://h /" included).
  std::string_view s = raw;
  while (true) {
    std::string_view t = text::trim(s);
    while (t.ends_with('/')) t.remove_suffix(1);
    if (t.size() == s.size()) break;
    s = t;
  }
  auto parsed = url::parse(s);
  if (!parsed) return std::unexpected(refusal(kInvalidUrl));
  const url::Url& u = *parsed;
  const bool https = u.scheme() == "https";
  if ((!https && u.scheme() != "http") || u.host().empty() || !u.username().empty() ||
      !u.password().empty() || u.query() || u.fragment() || has_control(s)) {
    return std::unexpected(refusal(kInvalidUrl));
  }
  if (!url::carries_bearer_safely(u)) return std::unexpected(refusal(kPlainHttp));
  // Returns the trimmed text with its letter case kept. Bindings are matched on this exact text,
  // so two spellings of one address count as two servers.
  return std::string(s);
}

std::expected<void, AppError> validate_owner(std::string_view org_id,
                                             std::string_view local_created_at) {
  if (auto ok = fsutil::safe_segment(org_id); !ok) return ok;
  if (!is_rfc3339(local_created_at)) return std::unexpected(refusal(kBadTimestamp));
  auto registry = workspace::neighbours::load_registry_current();
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto& orgs = registry->orgs;
  // The end test must come first, as it guards both the dereference and std::next. The search then
  // goes on behind the first match, so a second organisation with the same id is refused even if
  // the first one fits. The creation time has to match as text: "Z" and "+00:00" differ.
  auto first = std::find_if(orgs.begin(), orgs.end(), [&](const auto& o) { return o.id == org_id; });
  if (first == orgs.end() || first->created_at != local_created_at ||
      std::any_of(std::next(first), orgs.end(), [&](const auto& o) { return o.id == org_id; })) {
    return std::unexpected(refusal(kOwnerChanged));
  }
  return {};
}

std::expected<void, AppError> validate_identity(const WorkspaceMediaIdentity& identity) {
  auto canonical = server_url(identity.server_url);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Canonicalising a canonical URL changes nothing, so any difference shows that the stored text
  // was not in that form, for instance because of a trailing slash.
  if (*canonical != identity.server_url) return std::unexpected(refusal(kNoncanonicalUrl));
  if (!is_rfc3339(identity.canonical_created_at)) return std::unexpected(refusal(kBadTimestamp));
  auto uuid = parse_uuid(identity.storage_incarnation);
  if (!uuid) return std::unexpected(refusal(kBadIncarnation));
  const bool nil = std::all_of(uuid->begin(), uuid->end(), [](std::uint8_t b) { return b == 0; });
  // parse_uuid accepts several spellings. Formatting the bytes again and comparing admits just the
  // lower-case hyphenated one, so identities can be compared as plain strings. The all-zero UUID
  // is refused as well.
  if (nil || format_uuid(*uuid) != identity.storage_incarnation) {
    return std::unexpected(refusal(kNoncanonicalIncarnation));
  }
  return {};
}

// Flushing the file's folder makes the file's name in it durable, and flushing the folder above
// does the same for the "activity" folder, which may be new too.
std::expected<void, AppError> durable_evidence(const fs::path& path) {
  if (auto ok = fsutil::sync_parent_directory(path); !ok) return ok;
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(refusal(kNoEvidenceDir));
  return fsutil::sync_parent_directory(dir);
}

// Takes no lock itself; the callers here hold binding_io(). One bad entry fails the whole load, so
// refresh_for_owner cannot write back a list that was only partly valid.
std::expected<std::vector<Binding>, AppError> load(const fs::path& path) {
  auto loaded = fsutil::load_current_or_err(
      path, [](std::string_view bytes) -> std::expected<std::vector<Binding>, AppError> {
        auto parsed = json::from_text<std::vector<Binding>>(bytes);
        if (!parsed) return std::unexpected(parsed.error().to_app_error());
        return std::move(*parsed);
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<Binding> bindings = std::move(*loaded).value_or(std::vector<Binding>{});

  // The keys are views into the strings of `bindings`, so the vector must not be changed while the
  // set is in use.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> lineages;
  for (const Binding& b : bindings) {
    if (b.version != 1) return std::unexpected(refusal(kBadVersion));
    if (auto ok = fsutil::safe_segment(b.org_id); !ok) return std::unexpected(std::move(ok.error()));
    if (!is_rfc3339(b.local_created_at)) return std::unexpected(refusal(kBadTimestamp));
    if (auto ok = validate_identity(b.identity); !ok) return std::unexpected(std::move(ok.error()));
    // The server is part of the key: the same organisation and time may appear once for each
    // server, but not twice for one.
    if (!lineages.emplace(b.identity.server_url, b.org_id, b.local_created_at).second) {
      return std::unexpected(refusal(kDuplicateLineage));
    }
  }
  return bindings;
}

std::expected<std::optional<WorkspaceMediaIdentity>, AppError> for_owner_locked(
    SyncConfigView config, std::string_view org_id, std::string_view local_created_at) {
  // A configuration taken under an earlier account is refused before the registry or the bindings
  // file is read.
  if (config.account_generation != account_boundary::generation()) {
    return std::unexpected(refusal(kAccountChanged));
  }
  auto canonical = server_url(config.server_base_url);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (auto ok = validate_owner(org_id, local_created_at); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  std::lock_guard io(binding_io());
  const fs::path path = binding_path();
  auto bindings = load(path);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  for (const Binding& b : *bindings) {
    if (b.org_id == org_id && b.local_created_at == local_created_at &&
        b.identity.server_url == *canonical) {
      // A match is returned only after the folders are flushed, so callers do not build on a
      // binding whose directory entry could still be lost in a crash.
      if (auto ok = durable_evidence(path); !ok) return std::unexpected(std::move(ok.error()));
      return b.identity;
    }
  }
  // No binding is a normal answer, not an error. refresh_for_owner is what creates one.
  return std::nullopt;
}

std::expected<std::optional<WorkspaceMediaIdentity>, AppError> for_owner(
    SyncConfigView config, std::string_view org_id, std::string_view local_created_at) {
  auto write = account_boundary::begin_write(config.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // Declared after the write, so released before it.
  auto ownership = workspace::neighbours::lock_registry_ownership();
  return for_owner_locked(config, org_id, local_created_at);
}

namespace {

// validate_owner under an account write for the configuration's generation and the registry
// ownership lock, both released before this answers.
std::expected<void, AppError> validate_owner_guarded(std::uint64_t generation,
                                                     std::string_view org_id,
                                                     std::string_view local_created_at) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  auto ownership = workspace::neighbours::lock_registry_ownership();
  return validate_owner(org_id, local_created_at);
}

// Called without locks because it can wait for up to kMembershipTimeout. The caller must therefore
// check the owner again before it uses the answer.
std::expected<std::vector<ServerWorkspace>, AppError> fetch_membership(
    std::string_view canonical, std::string_view token, std::uint64_t generation,
    const CancelToken& cancel) {
  std::optional<http::Client> client;
  // The optional lets the client be built inside the try block and used after it. An exception
  // from its construction becomes a network error.
  try {
    http::ClientOptions opts;
    opts.total_timeout = kMembershipTimeout;
    // A 3xx is the answer: the bearer token never follows a redirect.
    opts.follow_redirects = false;
    client.emplace(std::move(opts));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::network(e.what()));
  }
  http::Request req;
  req.url = std::string(canonical) + "/workspaces";
  req.headers = {{"Authorization", "Bearer " + std::string(token), true}};
  // A cancelled token and a new account generation count as the same event, and both are reported
  // as an account change.
  auto changed = [&] { return cancel.is_cancelled() || account_boundary::generation() != generation; };
  auto sent = client->send(std::move(req), cancel);
  // Tested before the transport error, so a request that ended through cancellation reports the
  // account change and not a network failure.
  if (changed()) return std::unexpected(refusal(kLookupAccountChanged));
  if (!sent) return std::unexpected(AppError::network(sent.error().text));
  const int status = sent->status();
  if (status < 200 || status > 299) {
    return std::unexpected(AppError::network("Workspace membership could not be verified (HTTP " +
                                             std::to_string(status) + ")"));
  }
  // The cap of 4194304 bytes is 4 MiB. Reading the body can take time as well, so the account is
  // checked once more afterwards.
  auto body = sent->read_all(kMembershipBodyCap);
  if (changed()) return std::unexpected(refusal(kLookupAccountChanged));
  if (!body) {
    // A body over the cap is a refusal (Config), while other read failures are network errors.
    if (body.error().kind == http::HttpErrorKind::TooLarge) return std::unexpected(refusal(kTooLarge));
    return std::unexpected(AppError::network(body.error().text));
  }
  auto parsed = json::from_text<std::vector<ServerWorkspace>>(*body);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  return std::move(*parsed);
}

}  // namespace

std::expected<WorkspaceMediaIdentity, AppError> refresh_for_owner(
    SyncConfigView config, std::string_view token, std::string_view org_id,
    std::string_view local_created_at, const CancelToken& cancel) {
  auto canonical = server_url(config.server_base_url);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (text::trim(token).empty()) return std::unexpected(refusal(kSessionRequired));
  // Just the failure matters here. A changed account, a wrong owner or an invalid bindings file
  // stops the call before the token is sent. A binding that is found does not end it, because the
  // server's answer is still compared with it below.
  if (auto found = for_owner(config, org_id, local_created_at); !found) {
    return std::unexpected(std::move(found.error()));
  }
  if (auto ok = validate_owner_guarded(config.account_generation, org_id, local_created_at); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  auto members = fetch_membership(*canonical, token, config.account_generation, cancel);
  if (!members) return std::unexpected(std::move(members.error()));

  // The account and the registry may have changed during the request, so both locks are taken
  // again and the owner is checked anew. They are then held until the binding is stored.
  auto write = account_boundary::begin_write(config.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  auto ownership = workspace::neighbours::lock_registry_ownership();
  if (auto ok = validate_owner(org_id, local_created_at); !ok) return std::unexpected(std::move(ok.error()));
  const ServerWorkspace* match = nullptr;
  // The loop goes on after a match to detect a second entry. Even two identical entries are
  // refused, so the result never depends on the order of the list.
  for (const ServerWorkspace& w : *members) {
    if (w.id != org_id) continue;
    if (match) return std::unexpected(refusal(kDuplicateMember));
    match = &w;
  }
  if (!match) return std::unexpected(refusal(kNotMember));
  WorkspaceMediaIdentity identity{*canonical, match->created_at, match->storage_incarnation};
  // The creation time and incarnation come straight from the server. Storing a malformed one would
  // make load() reject the whole file from then on, so they are validated first.
  if (auto ok = validate_identity(identity); !ok) return std::unexpected(std::move(ok.error()));

  // Held from load to save, so that two refreshes cannot both read the old list and lose one of
  // the appended entries.
  std::lock_guard io(binding_io());
  const fs::path path = binding_path();
  auto bindings = load(path);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  auto same_lineage = [&](const Binding& b) {
    return b.identity.server_url == identity.server_url && b.org_id == org_id &&
           b.local_created_at == local_created_at;
  };
  auto bound = std::find_if(bindings->begin(), bindings->end(), same_lineage);
  if (bound != bindings->end()) {
    // The server and lineage are equal here, so a mismatch means another creation time or storage
    // incarnation. The stored binding stays and the call is refused.
    if (bound->identity != identity) return std::unexpected(refusal(kIdentityChanged));
  } else {
    // The 1 is the version that load() accepts. The complete list is written back, not just the
    // new entry.
    bindings->push_back(Binding{1, std::string(org_id), std::string(local_created_at), identity});
    if (auto saved = fsutil::save_current_with_backup(path, json::to_compact(*bindings)); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  // Runs for an existing binding too, so a call repeated after a failed flush tries the flush
  // again before it answers.
  if (auto ok = durable_evidence(path); !ok) return std::unexpected(std::move(ok.error()));
  return identity;
}

}  // namespace zorv::workspace_binding
