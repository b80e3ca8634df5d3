/*
 * Tests how a local organisation is tied to a server workspace's identity: canonicalising the
 * server address, checking stored evidence, loading the bindings file, looking a binding up for an
 * owner, and refreshing it from the server's membership list. The tests build on one another's
 * fixtures: a temporary data root, then a fake registry with a recorded ownership lock, then a
 * fake HTTP server whose answer each test sets. Lookups and refreshes read the same registry and
 * the same bindings file, so a test arranges those first, makes the call, and then compares the
 * error text and often the file itself. A refusal is expected to leave the file as it was, and
 * account writes opened by a call are expected to be closed once it returns.
 */
#include "workspace_binding/workspace_binding.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/fake_http.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"

namespace zorv::workspace_binding {
namespace {

using test::ScopedNeighbourServices;
using test::TempRootTest;
using workspace::Fallible;
using workspace::NeighbourServices;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Written with milliseconds and a numeric offset, so that other spellings of the same instant,
// such as one ending in `Z`, differ as text. The owner tests depend on that difference.
constexpr std::string_view kOrgCreated = "2026-01-02T03:04:05.000+00:00";

// Builds the full message of a refusal raised by the module itself. Errors passed on from
// elsewhere, such as those starting with `io:` or `json:`, are compared without this prefix.
std::string reason(std::string_view r) { return std::string(kRefusalPrefix) + std::string(r); }

// Puts raw bytes in place without leaving a backup, unlike `save_current_with_backup`. Tests use
// it for content that a normal save would not produce.
void write_file(const fs::path& p, std::string_view bytes) {
  // An output stream does not create missing directories, so without this the write would fail
  // silently on a fresh data root.
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the caller loads them. Binary mode keeps line endings untouched.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The defaults form an identity that passes `validate_identity`, so a test changes just the part
// it wants refused. The creation time is fixed here and has to be overwritten by hand.
WorkspaceMediaIdentity identity(std::string url = "https://sync.example.com",
                                std::string incarnation = std::string(kUuid)) {
  return {std::move(url), "2025-12-01T00:00:00Z", std::move(incarnation)};
}

// The defaults give a valid version 1 entry whose organisation and creation time match the first
// organisation in the `LookupTest` registry.
Binding binding(std::string org = "org-a", std::string created = std::string(kOrgCreated),
                WorkspaceMediaIdentity id = identity()) {
  return Binding{1, std::move(org), std::move(created), std::move(id)};
}

// ---- server_url ----

TEST(ServerUrlTest, CanonicalFormsAndRefusals) {
  // A row with an empty `canonical` expects a refusal, and `error` then holds the message without
  // its prefix.
  struct Case {
    std::string_view raw;
    std::string_view canonical;  // empty: refused with `error`
    std::string_view error = "";
  };
  const std::string_view invalid = "invalid server URL";
  const std::string_view plain = "plain http is allowed only for a loopback server";
  // The canonical form drops outer whitespace, including the UTF-8 no-break and em spaces, and
  // trailing slashes, even when they alternate as in `.com / /`. Letter case and an explicit
  // `:443` are kept. Plain http depends on the host being loopback: `127.1` passes, while
  // `127.example.com` merely starts alike and is refused. A bare `?` or `#` is refused even with
  // nothing after it. The literal ending in `\x85` is split because the following `b` would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"https://sync.example.com", "https://sync.example.com"},
      {"  https://sync.example.com//  ", "https://sync.example.com"},
      {"\xC2\xA0https://Sync.Example.COM/api/\xE2\x80\x83", "https://Sync.Example.COM/api"},
      {"HTTPS://sync.example.com:443/", "HTTPS://sync.example.com:443"},
      {"https://sync.example.com:8443/a/b/", "https://sync.example.com:8443/a/b"},
      {"https://sync.example.com / /", "https://sync.example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.1", "http://127.1"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://sync.example.com", "", plain},
      {"http://127.example.com", "", plain},
      {"http://10.0.0.1", "", plain},
      {"ftp://sync.example.com", "", invalid},
      {"wss://sync.example.com", "", invalid},
      {"sync.example.com", "", invalid},
      {"", "", invalid},
      {" / ", "", invalid},
      {"https://user@sync.example.com", "", invalid},
      {"https://user:pw@sync.example.com", "", invalid},
      {"https://:pw@sync.example.com", "", invalid},
      {"https://sync.example.com?", "", invalid},
      {"https://sync.example.com/?a=1", "", invalid},
      {"https://sync.example.com#", "", invalid},
      {"https://sync.example.com/#top", "", invalid},
      {"https://sync.exa\tmple.com", "", invalid},
      {"https://sync.example.com/a\nb", "", invalid},
      {"https://sync.example.com/a\xC2\x85" "b", "", invalid},
      {"https://sync.example.com/\x7F", "", invalid},
      {"https://", "", invalid},
  };
  for (const auto& c : cases) {
    auto got = server_url(c.raw);
    if (c.canonical.empty()) {
      // The value is streamed only when the assertion fails, which is exactly when `got` holds
      // one, so the dereference is valid.
      ASSERT_FALSE(got.has_value()) << c.raw << " -> " << *got;
      EXPECT_EQ(got.error().message(), reason(c.error)) << c.raw;
      EXPECT_STREQ(got.error().kind(), "config");
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.canonical) << c.raw;
      // The canonical form is its own canonical form.
      EXPECT_EQ(server_url(*got).value_or("refused"), *got) << c.raw;
    }
  }
}

// ---- validate_identity ----

TEST(ValidateIdentityTest, StoredEvidenceMustBeCanonical) {
  // Separates two kinds of bad incarnation. Text that can be read as a UUID but is not in
  // lowercase hyphenated form is noncanonical, as is the nil UUID; text that cannot be read as one
  // is missing or invalid. The last row still has 36 characters, but one hyphen has moved to the
  // end, so checking length alone would not catch it.
  struct Case {
    WorkspaceMediaIdentity id;
    std::string_view error;  // empty: accepted
  };
  WorkspaceMediaIdentity bad_time = identity();
  bad_time.canonical_created_at = "2025-12-01";
  const Case cases[] = {
      {identity(), ""},
      {identity("https://sync.example.com/"), "noncanonical server URL in stored evidence"},
      {identity(" https://sync.example.com"), "noncanonical server URL in stored evidence"},
      {identity("ftp://sync.example.com"), "invalid server URL"},
      {identity("http://sync.example.com"), "plain http is allowed only for a loopback server"},
      {bad_time, "missing or invalid creation timestamp"},
      {identity("https://sync.example.com", "0F8FAD5B-D9CB-469F-A165-70867728950E"),
       "noncanonical storage incarnation"},
      {identity("https://sync.example.com", "{0f8fad5b-d9cb-469f-a165-70867728950e}"),
       "noncanonical storage incarnation"},
      {identity("https://sync.example.com", "0f8fad5bd9cb469fa16570867728950e"),
       "noncanonical storage incarnation"},
      {identity("https://sync.example.com", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
       "noncanonical storage incarnation"},
      {identity("https://sync.example.com", "00000000-0000-0000-0000-000000000000"),
       "noncanonical storage incarnation"},
      {identity("https://sync.example.com", "not-a-uuid"), "missing or invalid storage incarnation"},
      {identity("https://sync.example.com", ""), "missing or invalid storage incarnation"},
      {identity("https://sync.example.com", "0f8fad5b-d9cb-469f-a165-70867728950g"),
       "missing or invalid storage incarnation"},
      {identity("https://sync.example.com", "0f8fad5b-d9cb-469f-a16570867728950e-"),
       "missing or invalid storage incarnation"},
  };
  for (const auto& c : cases) {
    auto got = validate_identity(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.id.server_url << " " << c.id.storage_incarnation;
    } else {
      ASSERT_FALSE(got.has_value()) << c.id.server_url << " " << c.id.storage_incarnation;
      // Address errors from `server_url` come through unchanged. The noncanonical message is for
      // an address that is acceptable but not already in its canonical form, such as one with a
      // trailing slash.
      EXPECT_EQ(got.error().message(), reason(c.error));
    }
  }
}

// ---- load: malformed and stale evidence ----

class BindingFileTest : public TempRootTest {
 protected:
  fs::path path() const { return binding_path(); }
};

TEST_F(BindingFileTest, PathIsUnderActivity) {
  EXPECT_EQ(binding_path(), fsutil::data_root() / "activity" / "workspace-media-bindings.json");
}

// A file that was never written counts as an empty list, not as an error. This holds only while no
// backups exist; `MissingFileWithBackupsIsStaleEvidence` covers the other case.
TEST_F(BindingFileTest, NoFileOrAnEmptyListGivesNoBindings) {
  auto none = load(path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  write_file(path(), "[]");
  auto empty = load(path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(BindingFileTest, WrittenFormReadsBackInFileOrder) {
  // Three entries share `org-a` and are still distinct, because they differ in server address or
  // local creation time. The order is deliberately unsorted, so a load that sorted the entries
  // would fail the comparison.
  const std::vector<Binding> list = {
      binding("org-b"), binding("org-a"),
      binding("org-a", std::string(kOrgCreated), identity("https://other.example.com")),
      binding("org-a", "2026-02-02T00:00:00Z")};
  const std::string text = json::to_compact(list);
  // Spells out the first entry byte for byte, which pins field names, field order and the absence
  // of spaces. A change here would also change what existing files must look like.
  const std::string first =
      std::string(R"([{"version":1,"org_id":"org-b","local_created_at":")") +
      std::string(kOrgCreated) +
      R"(","identity":{"server_url":"https://sync.example.com","canonical_created_at":)"
      R"("2025-12-01T00:00:00Z","storage_incarnation":")" +
      std::string(kUuid) + R"("}},)";
  EXPECT_TRUE(text.starts_with(first)) << text;
  write_file(path(), text);
  auto loaded = load(path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, list);
}

// One bad entry makes the whole load fail, even when a valid entry comes before it; no partial
// list is returned.
TEST_F(BindingFileTest, MalformedEvidenceFailsTheWholeLoad) {
  const std::string good = json::to_compact(binding());
  const std::string id = json::to_compact(identity());
  struct Case {
    std::string text;
    std::string kind;
    std::string message;  // prefix
  };
  // The kind shows which stage refused. Version 2 parses and is then rejected as unsupported, a
  // `config` error, while 300 is already rejected as a value during parsing, a `json` error. The
  // final two rows show what makes a duplicate: the same organisation, creation time and server
  // address collide even if the incarnation differs, so one lineage cannot hold two identities for
  // a server.
  const Case cases[] = {
      {R"([{"version":2,"org_id":"org-a","local_created_at":"2026-01-01T00:00:00Z","identity":)" +
           id + "}]",
       "config", reason("unsupported stored evidence version")},
      {R"([{"version":300,"org_id":"org-a","local_created_at":"2026-01-01T00:00:00Z","identity":)" +
           id + "}]",
       "json", "json: invalid value: integer `300`"},
      {R"([{"version":1,"org_id":"org-a","local_created_at":"2026-01-01T00:00:00Z","extra":0,)"
       R"("identity":)" + id + "}]",
       "json", "json: unknown field `extra`, expected one of `version`, `org_id`"},
      {R"([{"version":1,"org_id":"org-a","local_created_at":"2026-01-01T00:00:00Z"}])", "json",
       "json: missing field `identity`"},
      {R"([{"version":1,"org_id":"org-a","org_id":"org-a","local_created_at":"x","identity":)" +
           id + "}]",
       "json", "json: duplicate field `org_id`"},
      {R"([{"version":1,"org_id":null,"local_created_at":"2026-01-01T00:00:00Z","identity":)" +
           id + "}]",
       "json", "json: invalid type: null"},
      {R"([{"version":1,"org_id":"org-a","local_created_at":"2026-01-01T00:00:00Z","identity":)"
       R"({"server_url":"https://h","canonical_created_at":"2026-01-01T00:00:00Z",)"
       R"("storage_incarnation":"0f8fad5b-d9cb-469f-a165-70867728950e","x":1}}])",
       "json", "json: unknown field `x`"},
      {R"([[1,"org-a","2026-01-01T00:00:00Z"]])", "json", "json: invalid length 3"},
      {R"({"version":1})", "json", "json: invalid type: map"},
      {"[" + good + ",", "json", "json: EOF while parsing"},
      {R"([{"version":1,"org_id":"../x","local_created_at":"2026-01-01T00:00:00Z","identity":)" +
           id + "}]",
       "io", "io: Invalid name: \"../x\""},
      {R"([{"version":1,"org_id":"org-a","local_created_at":"yesterday","identity":)" + id + "}]",
       "config", reason("missing or invalid creation timestamp")},
      {"[" + good + "," + json::to_compact(binding("org-a", std::string(kOrgCreated),
                                                   identity("https://sync.example.com/"))) +
           "]",
       "config", reason("noncanonical server URL in stored evidence")},
      {"[" + good + "," + good + "]", "config", reason("duplicate local workspace lineage")},
      {"[" + good + "," +
           json::to_compact(binding("org-a", std::string(kOrgCreated),
                                    identity("https://sync.example.com",
                                             "00000000-0000-0000-0000-000000000001"))) +
           "]",
       "config", reason("duplicate local workspace lineage")},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    auto loaded = load(path());
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_STREQ(loaded.error().kind(), c.kind.c_str()) << c.text;
    // Only the start of the message is compared, since parser errors continue with further detail
    // after it.
    EXPECT_TRUE(loaded.error().message().starts_with(c.message))
        << c.text << "\n  got: " << loaded.error().message();
  }
}

// An entry, and the identity inside it, may be an array with the values in field order. The length
// must still fit: the three-value array in the malformed cases is refused.
TEST_F(BindingFileTest, PositionalEntriesAreAccepted) {
  write_file(path(), R"([[1,"org-a","2026-01-01T00:00:00Z",["https://h","2026-01-01T00:00:00Z",)"
                     R"("0f8fad5b-d9cb-469f-a165-70867728950e"]]])");
  auto loaded = load(path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].identity.server_url, "https://h");
}

TEST_F(BindingFileTest, MissingFileWithBackupsIsStaleEvidence) {
  // Saving even once leaves a backup, as the next assertion confirms. Removing just the main file
  // then imitates lost evidence.
  ASSERT_TRUE(fsutil::save_current_with_backup(path(), json::to_compact(std::vector{binding()})));
  ASSERT_FALSE(fsutil::newest_backups(path()).empty());
  fs::remove(path());
  auto loaded = load(path());
  ASSERT_FALSE(loaded.has_value());
  // Treating this as an empty list would forget earlier bindings and let a different server
  // identity be recorded as if it were the first.
  EXPECT_EQ(loaded.error().message(),
            "io: " + path().string() + " is missing while older safety evidence exists");
}

// Server entries tolerate extra keys such as `name`, whereas stored bindings refuse them. Repeated
// keys and missing fields are refused in both.
TEST(ServerWorkspaceTest, IgnoresUnknownKeysButNotRepeats) {
  auto list = json::from_text<std::vector<ServerWorkspace>>(
      R"([{"id":"org-a","created_at":"t","storage_incarnation":"u","name":"A"},["org-b","t2","u2"]])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[1].id, "org-b");
  EXPECT_FALSE(json::from_text<ServerWorkspace>(R"({"id":"a","id":"b","created_at":"t",)"
                                                R"("storage_incarnation":"u"})")
                   .has_value());
  EXPECT_FALSE(json::from_text<ServerWorkspace>(R"({"id":"a","created_at":"t"})").has_value());
}

// ---- owners and lookups ----

types::Org org(std::string id, std::string created) {
  types::Org o;
  o.id = std::move(id);
  o.name = "Org";
  o.created_at = std::move(created);
  return o;
}

// Supplies a registry and an ownership lock under the test's control. Tests edit `registry_`
// directly to imitate an organisation being recreated, duplicated or unreadable.
class LookupTest : public TempRootTest {
 protected:
  LookupTest() {
    NeighbourServices services;
    // Reads the member at call time, so a change made by a test is seen by the next owner check.
    services.load_registry_current = [this] { return registry_; };
    services.lock_registry_ownership = [this] {
      // Notes how many account writes are open at the moment the lock is requested. A value of 1
      // shows that the write was opened first, which is the required order.
      writes_when_locked_.push_back(account_boundary::active_writes_for_testing());
      // The mutex stays locked until the last copy of this shared pointer is gone. It is not
      // recursive, so a call must release it before the same thread asks again.
      return std::make_shared<std::unique_lock<std::mutex>>(ownership_);
    };
    installed_.emplace(std::move(services));
    types::Registry r;
    // `org-a` must stay at index 0, because later tests change its creation time through
    // `orgs[0]`.
    r.orgs = {org("org-a", std::string(kOrgCreated)), org("org-b", "2026-03-03T00:00:00Z")};
    registry_ = r;
  }

  // Takes the current account generation on each call, so the view is valid unless a test alters
  // it or the account changes afterwards.
  SyncConfigView config(std::string_view base = "https://sync.example.com") const {
    return SyncConfigView{base, account_boundary::generation()};
  }

  // Also leaves a backup behind, which the test for missing evidence relies on. A failed assertion
  // in here returns from this helper, not from the calling test.
  void store(const std::vector<Binding>& list) {
    ASSERT_TRUE(fsutil::save_current_with_backup(binding_path(), json::to_compact(list)));
  }

  Fallible<types::Registry> registry_;
  std::mutex ownership_;
  std::vector<std::size_t> writes_when_locked_;
  // Declared last so that it is destroyed first. The installed callbacks use the members above and
  // must be withdrawn before those go away.
  std::optional<ScopedNeighbourServices> installed_;
};

TEST_F(LookupTest, ValidateOwnerComparesTheRegistryTextExactly) {
  struct Case {
    std::string_view org_id;
    std::string_view created;
    std::string_view error;  // empty: accepted
  };
  // The second and third rows name the same instant as the registry in different text and are
  // refused, because times are compared as strings. A malformed time or name gets its own error
  // instead of the owner-changed one.
  const Case cases[] = {
      {"org-a", kOrgCreated, ""},
      {"org-a", "2026-01-02T03:04:05.000Z", "Workspace media binding: local workspace owner changed"},
      {"org-a", "2026-01-02T03:04:05Z", "Workspace media binding: local workspace owner changed"},
      {"org-c", kOrgCreated, "Workspace media binding: local workspace owner changed"},
      {"org-a", "not a time", "Workspace media binding: missing or invalid creation timestamp"},
      {"a/b", kOrgCreated, "io: Invalid name: \"a/b\""},
  };
  for (const auto& c : cases) {
    auto got = validate_owner(c.org_id, c.created);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.org_id << " " << c.created;
    } else {
      ASSERT_FALSE(got.has_value()) << c.org_id << " " << c.created;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // An id that occurs twice is refused even when both carry the time.
  registry_->orgs.push_back(org("org-a", std::string(kOrgCreated)));
  EXPECT_EQ(validate_owner("org-a", kOrgCreated).error().message(),
            reason("local workspace owner changed"));

  // A failure to load the registry reaches the caller with its own message, with no module prefix
  // added.
  registry_ = std::unexpected(AppError::config("registry broke"));
  EXPECT_EQ(validate_owner("org-a", kOrgCreated).error().message(), "registry broke");
}

TEST_F(LookupTest, WithoutARegistryStoreTheOwnerCannotBeConfirmed) {
  // Removes the fake services in the middle of the test, so no registry loader is installed. The
  // check must then fail instead of accepting the owner.
  installed_.reset();
  auto got = validate_owner("org-a", kOrgCreated);
  ASSERT_FALSE(got.has_value());
  EXPECT_STREQ(got.error().kind(), "config");
}

TEST_F(LookupTest, NoBindingsFileGivesNone) {
  auto got = for_owner(config(), "org-a", kOrgCreated);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two levels of result: the call succeeded, and the optional inside it is empty. The lookup must
  // not create the file either.
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fs::exists(binding_path()));
}

TEST_F(LookupTest, FindsTheBindingOfTheLineageOnTheConfiguredServer) {
  const WorkspaceMediaIdentity other_server = identity("https://other.example.com");
  // The wanted entry comes last, behind one with another organisation and one with another server,
  // so matching on a single field would return the wrong binding.
  store({binding("org-b"), binding("org-a", std::string(kOrgCreated), other_server),
         binding("org-a")});

  for (std::string_view base : {"https://sync.example.com", "  https://sync.example.com/ ",
                                "https://sync.example.com///"}) {
    auto got = for_owner(config(base), "org-a", kOrgCreated);
    ASSERT_TRUE(got.has_value()) << base << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << base;
    EXPECT_EQ(**got, identity()) << base;
  }
  EXPECT_EQ(*for_owner(config("https://other.example.com"), "org-a", kOrgCreated), other_server);

  // Letter case makes another server text.
  auto upper = for_owner(config("https://SYNC.example.com"), "org-a", kOrgCreated);
  ASSERT_TRUE(upper.has_value());
  EXPECT_FALSE(upper->has_value());

  // The account write is open whenever the ownership lock is taken.
  for (std::size_t writes : writes_when_locked_) EXPECT_EQ(writes, 1u);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(LookupTest, ARecreatedOrganisationIsANewLineage) {
  store({binding("org-a")});
  // The same organisation id with a new creation time is a different owner. The old time no longer
  // matches the registry, and the new time finds no binding, although the file still holds one for
  // `org-a`.
  registry_->orgs[0].created_at = "2026-06-06T00:00:00Z";
  EXPECT_EQ(for_owner(config(), "org-a", kOrgCreated).error().message(),
            reason("local workspace owner changed"));
  auto fresh = for_owner(config(), "org-a", "2026-06-06T00:00:00Z");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->has_value());
}

TEST_F(LookupTest, RefusalsBeforeTheFileIsRead) {
  // Stores a binding that would match, so a lookup that skipped one of the checks below would
  // succeed and fail the test.
  store({binding("org-a")});
  SyncConfigView stale = config();
  stale.account_generation += 1;
  // The two entry points word a stale account differently: `for_owner` gives the account
  // boundary's own refusal, while `for_owner_locked` reports the change itself.
  EXPECT_EQ(for_owner(stale, "org-a", kOrgCreated).error().message(),
            account_boundary::kRefusal);
  EXPECT_EQ(for_owner_locked(stale, "org-a", kOrgCreated).error().message(),
            reason("account changed before binding lookup"));
  EXPECT_EQ(for_owner(config("http://sync.example.com"), "org-a", kOrgCreated).error().message(),
            reason("plain http is allowed only for a loopback server"));
  EXPECT_EQ(for_owner(config("sync.example.com"), "org-a", kOrgCreated).error().message(),
            reason("invalid server URL"));
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(LookupTest, DamagedOrStaleEvidenceBlocksLookups) {
  store({binding("org-a")});
  fs::remove(binding_path());
  auto missing = for_owner(config(), "org-a", kOrgCreated);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().ends_with("is missing while older safety evidence exists"));

  write_file(binding_path(), R"([{"version":2}])");
  // Asks for `org-b`, which the damaged entry does not mention. Bad evidence blocks lookups for
  // unrelated owners too, since the load fails as a whole. The kind is `json` because the entry
  // fails to parse before its version is judged.
  auto bad = for_owner(config(), "org-b", "2026-03-03T00:00:00Z");
  ASSERT_FALSE(bad.has_value());
  EXPECT_STREQ(bad.error().kind(), "json");
  // Nothing repaired or rewritten.
  std::ifstream in(binding_path());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, R"([{"version":2}])");
}

// ---- the membership refresh ----

class RefreshTest : public LookupTest {
 protected:
  RefreshTest() {
    server.set_fallback([this](const test::RecordedRequest&) {
      // The handler and the test body share `answer`, so both hold `mu` while touching it.
      std::lock_guard lk(mu);
      return answer;
    });
    set_members(nlohmann::json::array({member("org-b"), member("org-a")}).dump());
  }
  // Carries an extra `name` key, so each normal refresh also shows that unknown server keys are
  // ignored. The server's creation time differs from the local one on purpose; the two are not
  // expected to match.
  static nlohmann::json member(std::string id, std::string incarnation = std::string(kUuid)) {
    return {{"id", std::move(id)}, {"created_at", "2025-12-01T00:00:00Z"},
            {"storage_incarnation", std::move(incarnation)}, {"name", "ignored"}};
  }
  // Replaces the whole response, so a redirect set earlier does not carry over.
  void set_members(std::string body, int status = 200) {
    std::lock_guard lk(mu);
    answer = test::FakeResponse::text(status, std::move(body));
  }
  SyncConfigView view() const { return SyncConfigView{base, account_boundary::generation()}; }
  std::expected<WorkspaceMediaIdentity, AppError> refresh(std::string_view token = "tok-1",
                                                          const CancelToken& cancel = CancelToken::never()) {
    return refresh_for_owner(view(), token, "org-a", kOrgCreated, cancel);
  }
  std::string file_bytes() {
    std::ifstream in(binding_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::mutex mu;
  test::FakeResponse answer;
  test::FakeHttpServer server;  // after what its handler reaches
  // Must follow `server`, whose address it reads during initialisation. The added slash makes each
  // refresh canonicalise the address; the recorded identity has none.
  std::string base = server.url("") + "/";
};

TEST_F(RefreshTest, RecordsTheBindingOnceAndAsksTheServerEveryTime) {
  auto first = refresh();
  ASSERT_TRUE(first) << first.error().message();
  const WorkspaceMediaIdentity expected{server.url(""), "2025-12-01T00:00:00Z", std::string(kUuid)};
  EXPECT_EQ(*first, expected);
  // The answer listed two workspaces, but just the requested one is stored.
  EXPECT_EQ(load(binding_path()).value(), (std::vector<Binding>{Binding{1, "org-a", std::string(kOrgCreated), expected}}));
  const std::string written = file_bytes();
  EXPECT_EQ(written.find('\n'), std::string::npos);  // compact

  auto second = refresh();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(file_bytes(), written);
  EXPECT_EQ(for_owner(view(), "org-a", kOrgCreated).value(), expected);

  const auto requests = server.requests();
  // Two refreshes make two requests, while the `for_owner` call between them and this check makes
  // none: it answers from the file.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // A single slash, although the configured base ends in one.
  EXPECT_EQ(requests[0].target, "/workspaces");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  // The owner check ran under the account write and the ownership lock.
  for (std::size_t writes : writes_when_locked_) EXPECT_EQ(writes, 1u);
}

TEST_F(RefreshTest, EveryRefusalLeavesTheBindingsAsTheyWere) {
  test::FakeHttpServer elsewhere;
  // Pads a valid list with spaces up to exactly `kMembershipBodyCap` bytes. JSON allows trailing
  // whitespace, so size is the sole thing under test: this body is accepted, and one more space is
  // refused.
  const std::string cap_body = [] {
    std::string body = nlohmann::json::array({member("org-a")}).dump();
    return body + std::string(kMembershipBodyCap - body.size(), ' ');
  }();
  struct Case {
    std::string name;
    std::string body;
    int status = 200;
    // When left empty, only the error kind is checked, not the message.
    std::string error;
    std::string kind = "config";
  };
  const Case cases[] = {
      {"missing", nlohmann::json::array({member("org-b")}).dump(), 200,
       reason("workspace is not in authenticated membership")},
      {"duplicated", nlohmann::json::array({member("org-a"), member("org-a")}).dump(), 200,
       reason("duplicate workspace in authenticated membership")},
      {"one byte over the cap", cap_body + " ", 200, reason("workspace membership response is too large")},
      {"nil incarnation", nlohmann::json::array({member("org-a", "00000000-0000-0000-0000-000000000000")}).dump(),
       200, reason("noncanonical storage incarnation")},
      {"not a list", R"({"id":"org-a"})", 200, "", "json"},
      {"a key twice", R"([{"id":"org-a","id":"org-a","created_at":"x","storage_incarnation":"y"}])", 200, "", "json"},
      {"refused", "no", 403, "network: Workspace membership could not be verified (HTTP 403)", "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_members(c.body, c.status);
    auto got = refresh();
    ASSERT_FALSE(got);
    EXPECT_STREQ(got.error().kind(), c.kind.c_str()) << got.error().message();
    if (!c.error.empty()) EXPECT_EQ(got.error().message(), c.error);
    // Holds because no refresh has succeeded yet. These cases must therefore run before the
    // accepted one below.
    EXPECT_FALSE(fs::exists(binding_path()));
  }
  // Exactly at the cap: accepted.
  set_members(cap_body);
  // Also writes the first binding, which the changed-identity check at the end needs.
  ASSERT_TRUE(refresh());

  // A redirect is the answer: the token does not follow it.
  {
    // The inner scope releases `mu` before the refresh. The handler takes the same mutex, so
    // holding it across the call would block the answer.
    std::lock_guard lk(mu);
    answer = test::FakeResponse::redirect(302, elsewhere.url("/workspaces"));
  }
  auto redirected = refresh();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), "network: Workspace membership could not be verified (HTTP 302)");
  EXPECT_TRUE(elsewhere.requests().empty());

  // A bound lineage whose server now answers another identity.
  set_members(nlohmann::json::array({member("org-a", "1f8fad5b-d9cb-469f-a165-70867728950e")}).dump());
  const std::string before = file_bytes();
  auto changed = refresh();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), reason("server identity changed for an already bound local workspace"));
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(RefreshTest, TheOwnerIsCheckedBeforeAndAfterTheRequestAndTheSessionFirst) {
  // A token made of spaces counts as no session and is refused before a request is sent.
  auto blank = refresh("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), reason("authenticated session required"));
  // The same instant as before in shorter text, which is enough for the owner to count as changed.
  // The request list checked below shows that this refusal also comes before any network traffic.
  registry_->orgs[0].created_at = "2026-01-02T03:04:05Z";
  auto gone = refresh();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), reason("local workspace owner changed"));
  EXPECT_TRUE(server.requests().empty());

  // The organisation is recreated while the server answers.
  registry_->orgs[0].created_at = std::string(kOrgCreated);
  server.set_fallback([this](const test::RecordedRequest&) {
    // Changes the registry before the answer is returned. The first owner check has already passed
    // by then, so only a second check after the response can notice it and keep the binding from
    // being written.
    registry_->orgs[0].created_at = "2026-05-05T00:00:00Z";
    std::lock_guard lk(mu);
    return answer;
  });
  auto recreated = refresh();
  ASSERT_FALSE(recreated);
  EXPECT_EQ(recreated.error().message(), reason("local workspace owner changed"));
  EXPECT_FALSE(fs::exists(binding_path()));
}

TEST_F(RefreshTest, AnAccountChangeDuringTheRequestEndsIt) {
  // The answer is slow; the account changes meanwhile.
  {
    std::lock_guard lk(mu);
    answer.stall_before_headers = std::chrono::milliseconds(300);
  }
  // Waits until the request has arrived before starting the transition. Otherwise the account
  // could change before the lookup began, and a different refusal would be tested.
  std::thread transition([&] {
    (void)server.wait_for_requests(1, std::chrono::seconds(10));
    auto t = account_boundary::begin_transition();
  });
  auto slow = refresh_for_owner(view(), "tok", "org-a", kOrgCreated, CancelToken::never());
  // Joined before the assertions, because `ASSERT_FALSE` may leave the test early and destroying a
  // joinable thread ends the process.
  transition.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), reason("account changed during membership lookup"));

  // A request that would never answer ends with the token.
  {
    std::lock_guard lk(mu);
    answer.stall_before_headers = test::kForever;
  }
  CancelSource cancel;
  // The request count runs over the whole test, so 2 means the second refresh has reached the
  // server.
  std::thread stop([&] {
    (void)server.wait_for_requests(2, std::chrono::seconds(10));
    cancel.cancel();
  });
  // `view()` is built anew and carries the generation after the transition, so what ends this call
  // is the cancelled token. It is reported with the same message as an account change.
  auto ended = refresh_for_owner(view(), "tok", "org-a", kOrgCreated, cancel.token());
  stop.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), reason("account changed during membership lookup"));
  EXPECT_FALSE(fs::exists(binding_path()));
  // The current answer is set to stall forever, so the server is stopped here, while the members
  // its handler uses still exist.
  server.stop();
}

}  // namespace
}  // namespace zorv::workspace_binding
