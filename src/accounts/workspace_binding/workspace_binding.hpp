#pragma once
// zorv::workspace_binding: the durable binding of a local organisation lineage (its id and the
// creation time the local registry holds for it) on one server to the media identity that the
// server gave for the workspace (its creation time and storage incarnation). Media sync stores
// that identity with every upload and refuses media of another identity.
//
// Owns the records, the bindings file "activity/workspace-media-bindings.json" under the data
// root (a compact JSON array, appended to only by media sync's membership refresh), its
// validation and the lookups for_owner / for_owner_locked. Nothing here writes the file, and a
// file that fails validation blocks every lookup until it is repaired or restored by hand.
//
// Failure: refusals are AppError Config "Workspace media binding: <reason>"; errors of the file
// store, the registry and the account boundary pass through unchanged.
// Threads: any thread. Lock order: the account write, then the registry ownership lock, then
// binding_io(); binding_io() is never held while waiting on the network.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::workspace_binding {

namespace fs = std::filesystem;

// What the server said about one of its workspaces. Equal when all three texts are.
struct WorkspaceMediaIdentity {
  std::string server_url;            // canonical (see server_url())
  std::string canonical_created_at;  // RFC 3339
  std::string storage_incarnation;   // non-nil UUID, lower-case hyphenated
  bool operator==(const WorkspaceMediaIdentity&) const = default;
};

// One entry of the bindings file. Its lineage key is (identity.server_url, org_id,
// local_created_at); no two entries share one.
struct Binding {
  std::uint8_t version = 1;
  std::string org_id;
  std::string local_created_at;  // the registry's created_at text of the organisation
  WorkspaceMediaIdentity identity;
  bool operator==(const Binding&) const = default;
};

// One element of the server's membership list.
struct ServerWorkspace {
  std::string id;
  std::string created_at;
  std::string storage_incarnation;
};

// The two fields of the sync configuration that the lookups read.
struct SyncConfigView {
  std::string_view server_base_url;
  std::uint64_t account_generation = 0;
};

inline constexpr std::string_view kRefusalPrefix = "Workspace media binding: ";

// AppError Config "Workspace media binding: <reason>".
AppError refusal(std::string_view reason);

// Serialises every use of the bindings file in the process (read, append, write).
std::mutex& binding_io();

// data_root()/activity/workspace-media-bindings.json.
fs::path binding_path();

// The raw base URL trimmed of white space and trailing "/" (repeatedly, until neither is left),
// if it parses as an http or https URL without credentials, query, fragment or control
// characters; the text itself is returned, not the parser's serialisation. Plain http is
// accepted only for a loopback host (localhost, 127.0.0.0/8, [::1]): the server is asked with
// a bearer token. Refusals: "invalid server URL", "plain http is allowed only for a loopback
// server".
[[nodiscard]] std::expected<std::string, AppError> server_url(std::string_view raw);

// The organisation id is a safe segment, the time parses as RFC 3339, and the current registry
// holds exactly one organisation of that id, created at exactly that text.
[[nodiscard]] std::expected<void, AppError> validate_owner(std::string_view org_id,
                                                           std::string_view local_created_at);
[[nodiscard]] std::expected<void, AppError> validate_identity(
    const WorkspaceMediaIdentity& identity);
// Flushes the folder of the file and the folder above it.
[[nodiscard]] std::expected<void, AppError> durable_evidence(const fs::path& path);
// Every binding of the file in file order, after checking each entry (version, org id, time,
// identity, lineage unique). No file and no backup: empty. No file while backups exist: Io.
[[nodiscard]] std::expected<std::vector<Binding>, AppError> load(const fs::path& path);

// The identity bound to the lineage on the configured server, or none. The caller holds an
// account write for config.account_generation and the registry ownership lock.
[[nodiscard]] std::expected<std::optional<WorkspaceMediaIdentity>, AppError> for_owner_locked(
    SyncConfigView config, std::string_view org_id, std::string_view local_created_at);
// The same, opening the account write and taking the registry ownership lock itself.
[[nodiscard]] std::expected<std::optional<WorkspaceMediaIdentity>, AppError> for_owner(
    SyncConfigView config, std::string_view org_id, std::string_view local_created_at);

inline constexpr std::size_t kMembershipBodyCap = 4194304;
inline constexpr std::chrono::seconds kMembershipTimeout{20};

// Asks the server for the signed-in account's workspaces (GET "<canonical>/workspaces", no lock
// held while it waits, no redirect followed), checks the owner before and after, finds the one
// membership entry of the organisation, validates its identity and records the binding when
// none is stored for the lineage (one stored with another identity is refused). Answers the
// identity. `cancel` ends the request (the account changed): "account changed during
// membership lookup". Network errors for the request and a refused status; Json for a body
// that is not a list of workspaces; refusals as above; the file store's errors.
[[nodiscard]] std::expected<WorkspaceMediaIdentity, AppError> refresh_for_owner(
    SyncConfigView config, std::string_view token, std::string_view org_id,
    std::string_view local_created_at, const CancelToken& cancel);

// A UUID in hyphenated, 32-digit, braced or URN form (any letter case), as its 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
// The 16 bytes as a lower-case hyphenated UUID (36 characters).
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

namespace detail {
// Object form of a strict record: every listed key exactly once, no other key.
void read_strict(json::Reader& r, WorkspaceMediaIdentity& out);
void read_strict(json::Reader& r, Binding& out);
}  // namespace detail

}  // namespace zorv::workspace_binding

// ---- JSON forms ----
// Binding and WorkspaceMediaIdentity are strict: every key required, unknown and repeated keys
// fail, no null; the array form needs every value. ServerWorkspace ignores unknown keys.

template <> struct zorv::json::Describe<zorv::workspace_binding::WorkspaceMediaIdentity> {
  using T = zorv::workspace_binding::WorkspaceMediaIdentity;
  static constexpr std::string_view name = "WorkspaceMediaIdentity";
  static constexpr auto fields = ::zorv::json::field_table(
      field("server_url", &T::server_url), field("canonical_created_at", &T::canonical_created_at),
      field("storage_incarnation", &T::storage_incarnation));
  static void read_json(Reader& r, T& out) { zorv::workspace_binding::detail::read_strict(r, out); }
};

template <> struct zorv::json::Describe<zorv::workspace_binding::Binding> {
  using T = zorv::workspace_binding::Binding;
  static constexpr std::string_view name = "Binding";
  static constexpr auto fields = ::zorv::json::field_table(
      field("version", &T::version), field("org_id", &T::org_id),
      field("local_created_at", &T::local_created_at), field("identity", &T::identity));
  static void read_json(Reader& r, T& out) { zorv::workspace_binding::detail::read_strict(r, out); }
};

template <> struct zorv::json::Describe<zorv::workspace_binding::ServerWorkspace> {
  using T = zorv::workspace_binding::ServerWorkspace;
  static constexpr std::string_view name = "ServerWorkspace";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("created_at", &T::created_at),
      field("storage_incarnation", &T::storage_incarnation));
};
