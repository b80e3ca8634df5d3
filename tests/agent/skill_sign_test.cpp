// The signed skill manifest: the embedded manifest, the script that makes it, keys from the
// environment and the secret store, signature checks and the partition of installed skills.
#include "agent/skill_sign.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "store/fsutil_test_util.hpp"
#include "support/temp_root.hpp"

namespace zorv::agent::skill_sign {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every byte is the same, so two different fills give two different keys.
SigningKey key_of(std::uint8_t fill) {
  SigningKey k;
  k.fill(fill);
  return k;
}

// The text form of a key, as the environment variable, the secret store and the script's standard
// input take it.
std::string hex_of(const SigningKey& k) { return hash::hex_encode(hash::ByteSpan(k.data(), k.size())); }

// The lower-level hash functions make the expected signature, so it does not come from the code
// under test.
std::string sign(const SigningKey& k, std::string_view message) {
  const auto mac = hash::hmac_sha256(hash::ByteSpan(k.data(), k.size()), hash::bytes_of(message));
  return hash::hex_encode(hash::ByteSpan(mac.data(), mac.size()));
}

// With only an id this yields a published entry that verifies. Overriding the digest alone still
// gives a matching signature, since the default is made from the digest in use, so a broken entry
// needs its signature set as well.
struct SkillEntry {
  std::string id;
  std::string state = "published";
  std::optional<std::string> sha256;      // default: SHA-256 of the id
  std::optional<std::string> signature;   // default: signed under the manifest's key
};

// A manifest in the shipped layout, signed under `k`.
std::string make_manifest(const SigningKey& k, const std::vector<SkillEntry>& entries) {
  Json skills = Json::object();
  for (const auto& e : entries) {
    // The digest comes first because the signature covers it. For "a.pub" the signed text is
    // "zorv-skill-v1|a.pub|published|" followed by the SHA-256 of "a.pub".
    const std::string sha = e.sha256.value_or(hash::sha256_hex(e.id));
    const std::string sig =
        e.signature.value_or(sign(k, "zorv-skill-v1|" + e.id + "|" + e.state + "|" + sha));
    skills[e.id] = Json{{"state", e.state}, {"sha256", sha}, {"signature", sig}};
  }
  // Version 1 with hmac-sha256 is the pair parse_manifest accepts; ParseErrors shows a change to
  // either being refused.
  return Json{{"version", 1},
              {"algorithm", "hmac-sha256"},
              {"document", "zorv-skill-v1|<id>|<state>|<content_sha256>"},
              {"signedAt", "2026-01-01T00:00:00.000Z"},
              {"skills", skills}}
      .dump(2);
}

Manifest parsed(const std::string& text) {
  auto m = parse_manifest(text);
  // The error is streamed only when the check fails, which is the one case where m.error() may be
  // read. The test then goes on with an empty manifest.
  EXPECT_TRUE(m.has_value()) << m.error();
  return m ? *m : Manifest{};
}

types::InstalledSkill installed(std::string id, bool enabled = true) {
  types::InstalledSkill s;
  s.id = std::move(id);
  s.version = "1";
  s.enabled = enabled;
  return s;
}

// Keeps the order, so comparing the ids also checks how the skills are ordered.
std::vector<std::string> ids_of(const std::vector<types::InstalledSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id);
  return out;
}

// The source tree, found from this program's place in the build tree.
std::optional<fs::path> source_root() {
  std::error_code ec;
  // If the link cannot be read, the path is empty and the loop does not run, so the caller gets
  // nullopt and skips its test.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "scripts" / "skill-manifest")) return dir;
    // The parent of the root is the root itself, so without this stop the walk would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

TEST(SkillManifest, TheEmbeddedManifestListsThe84PublishedSkills) {
  auto m = parse_manifest(embedded_manifest_text());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->size(), 84u);
  // The manifest is ordered by id, so its two ends together with the size catch an entry added or
  // lost at either end.
  EXPECT_EQ(m->begin()->first, "community.brand-guardrails");
  EXPECT_EQ(m->rbegin()->first, "zorv.why-it-lands");
  for (const char* id : {"zorv.storyboard-from-script", "zorv.fastmoss", "zorv.monid-web",
                         "community.soft-film-look", "zorv.cinematic-35mm"})
    EXPECT_TRUE(m->contains(id)) << id;
  for (const auto& [id, entry] : *m) {
    EXPECT_EQ(entry.state, Lifecycle::Published) << id;
    EXPECT_EQ(entry.sha256, hash::sha256_hex(id)) << id;  // no registry text: the id's digest
    // An HMAC-SHA-256 is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(entry.signature.size(), 64u) << id;
    // Without a key the signature is not consulted and the published state alone makes the skill
    // active.
    EXPECT_EQ(activation_for_with(*m, std::nullopt, id), SkillActivation::Active) << id;
  }
  EXPECT_EQ(table(), *m);
  // Shipped without a key: an arbitrary key proves nothing against it.
  EXPECT_FALSE(accepted_key(*m, key_of(0x11)));
}

// Runs the real script through the shell, then reads its output with the parser under test, so the
// two must agree on layout, digests and signed text.
TEST(SkillManifest, TheScriptSignsUnderTheKeyFromStandardInput) {
  const auto root = source_root();
  if (!root) GTEST_SKIP() << "source tree not found";
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  test::TempRoot tmp;
  const fs::path registry = tmp.path() / "registry.json";
  const fs::path out = tmp.path() / "manifest.json";
  // One artifact has a text and the other only blanks, to cover both ways of choosing a digest.
  test::spit(registry, R"({"artifacts":[{"id":"zorv.deck-copy","kind":"skill","text":"Deck copy rules"},)"
                       R"({"id":"zorv.fastmoss","text":"   "}]})");
  const SigningKey k = key_of(0x5a);
  // The leading blank and the line feed around the key check that the script trims its input.
  const std::string cmd = "printf ' %s\\n' " + hex_of(k) + " | node '" +
                          (*root / "scripts" / "skill-manifest").string() + "' --registry '" +
                          registry.string() + "' --out '" + out.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Manifest m = parsed(test::slurp(out));
  // The registry names two skills and the manifest still lists 84: the registry supplies texts,
  // not the list of skills.
  ASSERT_EQ(m.size(), 84u);
  EXPECT_EQ(m.at("zorv.deck-copy").sha256, hash::sha256_hex(std::string_view("Deck copy rules")));
  // A text of blanks counts as none, so the digest falls back to that of the id.
  EXPECT_EQ(m.at("zorv.fastmoss").sha256, hash::sha256_hex(std::string_view("zorv.fastmoss")));
  EXPECT_EQ(accepted_key(m, k), k);
  for (const auto& [id, entry] : m)
    EXPECT_EQ(activation_for_with(m, k, id), SkillActivation::Active) << id;
  // No key on standard input: refused, nothing written.
  const fs::path none = tmp.path() / "none.json";
  // Three digits fall short of the 64 a key needs.
  const std::string bad = "printf 'abc' | node '" + (*root / "scripts" / "skill-manifest").string() +
                          "' --out '" + none.string() + "' 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);
  EXPECT_FALSE(fs::exists(none));
}

TEST(SkillManifest, ParseErrors) {
  const SigningKey k = key_of(1);
  // The message quotes both version and algorithm, whichever of them is wrong.
  EXPECT_EQ(parse_manifest(R"({"version":2,"algorithm":"hmac-sha256","skills":{}})").error(),
            "skill-lifecycle manifest: unsupported version 2 / algorithm hmac-sha256");
  EXPECT_EQ(parse_manifest(R"({"version":1,"algorithm":"ed25519","skills":{}})").error(),
            "skill-lifecycle manifest: unsupported version 1 / algorithm ed25519");
  // In turn: no skills, a repeated top-level key, text after the closing brace, and an entry
  // without a signature. A repeated top-level key is an error, unlike the repeated skill id
  // further down.
  for (const char* text :
       {R"({"version":1,"algorithm":"hmac-sha256"})",
        R"({"version":1,"version":1,"algorithm":"hmac-sha256","skills":{}})",
        R"({"version":1,"algorithm":"hmac-sha256","skills":{}} x)",
        R"({"version":1,"algorithm":"hmac-sha256","skills":{"a":{"state":"published","sha256":"x"}}})"}) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_TRUE(m.error().starts_with("skill-lifecycle manifest: ")) << m.error();
  }
  auto unknown = parse_manifest(
      R"({"version":1,"algorithm":"hmac-sha256","skills":{"a":{"state":"live","sha256":"x","signature":"y"}}})");
  ASSERT_FALSE(unknown.has_value());
  // The message for an unknown state has to name the four accepted ones.
  for (const char* state : {"draft", "reviewed", "published", "archived"})
    EXPECT_NE(unknown.error().find(state), std::string::npos) << unknown.error();
  // A repeated skill id keeps its last entry; other keys are ignored.
  auto last = parse_manifest(
      R"({"version":1,"algorithm":"hmac-sha256","extra":true,"skills":{)"
      R"("a":{"state":"draft","sha256":"1","signature":"2"},)"
      R"("a":{"state":"reviewed","sha256":"3","signature":"4","note":"n"}}})");
  ASSERT_TRUE(last.has_value()) << last.error();
  // All three fields come from the second entry, so the two are not merged, and the extra "note"
  // does no harm.
  EXPECT_EQ(last->at("a"), (Attestation{Lifecycle::Reviewed, "3", "4"}));
  (void)k;
}

TEST(SkillManifest, KeysAndSignatures) {
  const SigningKey k = key_of(0x42);
  const std::string good_sha = hash::sha256_hex(std::string_view("skill.good"));
  const std::string upper_sig =
      text::to_ascii_uppercase(sign(k, "zorv-skill-v1|skill.upper|published|" + good_sha));
  // Each odd entry differs in one respect. For skill.other-state the signature covers "draft"
  // while the entry says published; for skill.other-digest it covers the digest "00". The
  // signature of skill.upper is valid but upper-case with blanks around it. In skill.stray-space
  // the stored digest ends in a blank that the signed text lacks.
  const Manifest m = parsed(make_manifest(
      k, {{.id = "skill.good", .sha256 = good_sha},
          {.id = "skill.reviewed", .state = "reviewed"},
          {.id = "skill.draft", .state = "draft"},
          {.id = "skill.archived", .state = "archived"},
          {.id = "skill.other-state",
           .signature = sign(k, "zorv-skill-v1|skill.other-state|draft|" +
                                    hash::sha256_hex(std::string_view("skill.other-state")))},
          {.id = "skill.other-digest", .signature = sign(k, "zorv-skill-v1|skill.other-digest|published|00")},
          {.id = "skill.upper", .sha256 = good_sha, .signature = "  " + upper_sig + "\n"},
          {.id = "skill.stray-space", .sha256 = good_sha + " ",
           .signature = sign(k, "zorv-skill-v1|skill.stray-space|published|" + good_sha)}}));
  // The key is accepted although some entries do not verify under it, so one bad entry does not
  // discard the key. A key that matches none is refused, and an empty manifest can prove no key at
  // all.
  EXPECT_EQ(accepted_key(m, k), k);
  EXPECT_FALSE(accepted_key(m, key_of(0x43)));
  EXPECT_FALSE(accepted_key(Manifest{}, k));
  EXPECT_FALSE(accepted_key(m, std::nullopt));

  // The expected outcome twice: with the key, where state and signature both count, and without
  // it, where the state decides alone.
  struct Row {
    const char* id;
    SkillActivation with_key;
    SkillActivation without_key;
  };
  // The signed text is rebuilt from the entry, so skill.other-state fails with the key and passes
  // without it. A valid signature does not lift a draft or archived skill. Ids are case-sensitive.
  // An id starting with "custom." is active without an entry, while "custom" without the dot is
  // treated as an unknown skill.
  const std::vector<Row> rows = {
      {"skill.good", SkillActivation::Active, SkillActivation::Active},
      {"skill.reviewed", SkillActivation::Reviewed, SkillActivation::Reviewed},
      {"skill.draft", SkillActivation::Inactive, SkillActivation::Inactive},
      {"skill.archived", SkillActivation::Inactive, SkillActivation::Inactive},
      {"skill.other-state", SkillActivation::Inactive, SkillActivation::Active},
      {"skill.other-digest", SkillActivation::Inactive, SkillActivation::Active},
      {"skill.upper", SkillActivation::Active, SkillActivation::Active},
      {"skill.stray-space", SkillActivation::Inactive, SkillActivation::Active},
      {"skill.missing", SkillActivation::Inactive, SkillActivation::Inactive},
      {"SKILL.GOOD", SkillActivation::Inactive, SkillActivation::Inactive},
      {"custom.mine", SkillActivation::Active, SkillActivation::Active},
      {"custom", SkillActivation::Inactive, SkillActivation::Inactive},
      {"Custom.mine", SkillActivation::Inactive, SkillActivation::Inactive},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(activation_for_with(m, k, r.id), r.with_key) << r.id;
    EXPECT_EQ(activation_for_with(m, std::nullopt, r.id), r.without_key) << r.id;
  }
  // With nothing listed, custom skills stay active and others do not.
  EXPECT_EQ(activation_for_with(Manifest{}, std::nullopt, "custom.mine"), SkillActivation::Active);
  EXPECT_EQ(activation_for_with(Manifest{}, std::nullopt, "skill.good"), SkillActivation::Inactive);
  EXPECT_FALSE(verify_document(k, "m", "zz"));
  // Dropping two digits leaves 31 of the 32 bytes. A shortened signature must be refused, not
  // matched as a prefix.
  EXPECT_FALSE(verify_document(k, "m", sign(k, "m").substr(2)));
  EXPECT_TRUE(verify_document(k, "m", sign(k, "m")));
}

TEST(SkillManifest, PartitionKeepsTheInstalledOrderAndIgnoresEnabled) {
  const SigningKey k = key_of(7);
  const Manifest m = parsed(make_manifest(
      k, {{.id = "a.pub"}, {.id = "b.rev", .state = "reviewed"}, {.id = "c.draft", .state = "draft"}}));
  // Listed in neither id order nor manifest order, so a partition that sorted or walked the
  // manifest would fail. custom.z and a.pub are disabled and still have to land in shaping.
  const std::vector<types::InstalledSkill> skills = {
      installed("c.draft"), installed("custom.z", false), installed("b.rev"),
      installed("unknown.x"), installed("a.pub", false), installed("custom.a")};
  const auto parts = partition_installed_with(m, k, skills);
  // Published, reviewed and custom skills shape the prompt; the draft and the unlisted one are
  // withheld.
  EXPECT_EQ(ids_of(parts.shaping),
            (std::vector<std::string>{"custom.z", "b.rev", "a.pub", "custom.a"}));
  EXPECT_EQ(ids_of(parts.withheld), (std::vector<std::string>{"c.draft", "unknown.x"}));
  // Index 2 is a.pub, which was installed disabled.
  EXPECT_FALSE(parts.shaping[2].enabled);  // copies of the records, unchanged
}

class SkillKeyTest : public test::TempRootTest {
 protected:
  // A failed ASSERT leaves this helper alone and the test carries on, though it is marked as
  // failed.
  void put_secret(const std::string& value) {
    ASSERT_TRUE(account::set_secret_ns_in(root(), "workspace", "skill-signing", value).has_value());
  }
};

TEST_F(SkillKeyTest, CandidateFromTheEnvironmentElseTheSecretStore) {
  const SigningKey env_key = key_of(0xa1);
  const SigningKey secret_key = key_of(0xb2);
  const std::string env_hex = hex_of(env_key);
  {
    // Neither source holds a key yet. This has to run before put_secret, since the stored secret
    // stays for the rest of the test.
    test::EnvScope env("ZORV_SKILL_KEY", std::nullopt);
    EXPECT_FALSE(candidate_key());
  }
  // The stored key may carry blanks and upper-case digits, just like the one in the environment.
  put_secret("  " + text::to_ascii_uppercase(hex_of(secret_key)) + "  ");
  struct Row {
    const char* name;
    std::optional<std::string> env;
    SigningKey want;
  };
  // The first three spell the same key in different ways. The next three are malformed: 63 digits,
  // 66 digits (33 bytes) and 64 characters with a "g" among them. A malformed variable counts as
  // unset and gives way to the secret.
  const std::vector<Row> rows = {
      {"env_with_blanks", "  " + env_hex + "  ", env_key},
      {"env_with_line_feed", env_hex + "\n", env_key},
      {"upper_case_env", text::to_ascii_uppercase(env_hex), env_key},
      {"odd_63_digits", env_hex.substr(0, 63), secret_key},
      {"too_long_66_digits", env_hex + "00", secret_key},
      {"non_hex", env_hex.substr(0, 63) + "g", secret_key},
      {"unset", std::nullopt, secret_key},
  };
  for (const auto& r : rows) {
    // Set afresh for each row; nullopt leaves the variable unset.
    test::EnvScope env("ZORV_SKILL_KEY", r.env);
    EXPECT_EQ(candidate_key(), r.want) << r.name;
  }
  // With the variable unset and the stored value one byte short, no source is left.
  put_secret(hex_of(secret_key).substr(0, 62));  // 31 bytes
  test::EnvScope env("ZORV_SKILL_KEY", std::nullopt);
  EXPECT_FALSE(candidate_key());
}

TEST_F(SkillKeyTest, WithoutAKeyEveryShippedSkillShapesThePrompt) {
  test::EnvScope env("ZORV_SKILL_KEY", std::nullopt);
  // Called after every change of the variable, so that the next verification_key() works from the
  // new value.
  reset_verification_key_for_testing();
  EXPECT_FALSE(verification_key());
  std::vector<types::InstalledSkill> skills;
  for (const auto& [id, entry] : table()) skills.push_back(installed(id));
  skills.push_back(installed("custom.mine"));
  skills.push_back(installed("zorv.not-shipped"));
  const auto parts = partition_installed(skills);
  // The 84 shipped skills plus custom.mine.
  EXPECT_EQ(parts.shaping.size(), 85u);
  EXPECT_EQ(ids_of(parts.withheld), std::vector<std::string>{"zorv.not-shipped"});
  // A wrong key configured later changes nothing: it proves itself on no entry.
  test::EnvScope wrong("ZORV_SKILL_KEY", hex_of(key_of(0x33)));
  reset_verification_key_for_testing();
  // The key is well formed, so it does become a candidate, but no shipped signature matches it.
  // Were it used regardless, all 84 shipped skills would fail their check and be withheld.
  EXPECT_FALSE(verification_key());
  EXPECT_EQ(partition_installed(skills).shaping.size(), 85u);
  // Leaves no key state from this environment to the next test.
  reset_verification_key_for_testing();
}

}  // namespace
}  // namespace zorv::agent::skill_sign
