// The social-research connector's keys and endpoints: its server ids, the key table of the active
// workspace (stored keys, the staff workspaces' adoption of the shared key, the environment and a
// fake password manager on PATH), the API base and the key it may carry, the argument helpers and
// the six-tool catalog.
#include "research/monid.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "build_config/research_hosts.hpp"
#include "research/monid_tools.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/scoped_var.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::monid {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ScopedVar;

// The ids are compared after folding ASCII letters only, without trimming: the hyphen and the
// underscore form both count, a space between the words or before the id does not.
TEST(MonidIds, OnlyTheFourIdsInAnyAsciiCase) {
  const std::pair<std::string, bool> cases[] = {
      {"MONID", true},       {"Social", true},       {"Zorv-Social", true},
      {"zorv_SOCIAL", true}, {" monid", false},      {"mon id", false},
      {"monid2", false},     {"zorv social", false}, {"", false},
      // U+0130 (capital I with dot) lowers to "i" by the Unicode simple mapping.
      {"mon\u0130d", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_monid_id(id), expected) << id;
}

// The environment the key rules read, cleared for each case and set as the case says.
struct KeyEnv {
  // A field without a value leaves its variable unset for the case.
  std::optional<std::string> monid_api_key, zorv_monid_api_key, op_ref, staff_ids;
};

// Sets all four variables, also those a case does not name, so a key in the environment of the
// machine cannot decide a result. The module is reset after they are set and again in the
// destructor, whose body runs before the members put the old values back, so nothing learnt under
// one case's environment reaches the next.
class KeyEnvScope {
 public:
  explicit KeyEnvScope(const KeyEnv& e)
      : a_("MONID_API_KEY", e.monid_api_key),
        b_("ZORV_MONID_API_KEY", e.zorv_monid_api_key),
        c_("OP_MONID_SECRET_REF", e.op_ref),
        d_("ZORV_FASTMOSS_STAFF_ORG_IDS", e.staff_ids) {
    reset_for_testing();
  }
  ~KeyEnvScope() { reset_for_testing(); }

 private:
  ScopedVar a_, b_, c_, d_;
};

// Writes the whole registry anew, with the other lists present but empty. Only the organisations
// matter to the key rules.
void write_registry(const fs::path& root, const Json& orgs) {
  test::spit(root / "registry.json",
             Json{{"version", 1}, {"orgs", orgs}, {"projects", Json::array()},
                  {"clients", Json::array()}, {"talents", Json::array()}}
                 .dump());
}

Json org(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"created_at", "2026-01-01T00:00:00Z"}};
}

// Keeps two outcomes apart: a store that cannot be read fails the test, while an account with no
// secret is simply an empty answer.
std::optional<std::string> secret(const std::string& account) {
  auto value = account::get_secret(account);
  EXPECT_TRUE(value);
  return value ? *value : std::nullopt;
}

// Returns nothing because a fatal assertion can only stand in a function that returns void.
void set_active(std::optional<std::string> id) {
  ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.active_org_id = id; }));
}

TEST(MonidKeys, TheKeyOfTheActiveWorkspace) {
  struct Case {
    const char* name;
    std::optional<std::string> active;
    Json orgs;
    KeyEnv env;
    std::vector<std::pair<std::string, std::string>> secrets;
    // The expected key. No value means that the workspace must be told it has none, even if the
    // environment holds one.
    std::optional<std::string> key;
    // True where the shared secret must have moved into the workspace's own account.
    bool adopted;
  };
  const Json none = Json::array();
  // The workspace's own key wins, and needs no registry entry to be found. An ordinary workspace
  // gets neither the shared key nor the environment's. A staff workspace, known by its name or by
  // its id in the comma-separated list (" x ,o1" is trimmed to x and o1), may use both. Without an
  // active organisation the shared key comes before the environment, where a blank variable is
  // skipped in favour of the second one.
  const Case cases[] = {
      // The store answers values trimmed; the key comes back exactly as the store gives it.
      {"the organisation's key", "o1", none, {.monid_api_key = "env"},
       {{"mcp_token_o1_monid", "  org key  "}, {"mcp_token_monid", "old"}}, "org key", false},
      {"an ordinary workspace with only the shared key", "o1", Json::array({org("o1", "Studio")}),
       {.monid_api_key = "env"}, {{"mcp_token_monid", "old"}}, std::nullopt, false},
      {"an ordinary workspace with nothing stored", "o1", Json::array({org("o1", "Studio")}),
       {.monid_api_key = "env"}, {}, std::nullopt, false},
      {"a staff workspace adopts the shared key", "o1", Json::array({org("o1", "Pembrast Studio")}),
       {.monid_api_key = "env"}, {{"mcp_token_monid", "old"}}, "old", true},
      {"a staff workspace by id reads the environment", "o1", Json::array({org("o1", "Studio")}),
       {.monid_api_key = " env-key ", .staff_ids = " x ,o1"}, {}, "env-key", false},
      {"no organisation: the shared key", std::nullopt, none, {.monid_api_key = "env"},
       {{"mcp_token_monid", "old"}}, "old", false},
      {"no organisation: a blank first, a padded second variable", std::nullopt, none,
       {.monid_api_key = "   ", .zorv_monid_api_key = "  second  "}, {}, "second", false},
      {"no organisation, no key anywhere", std::nullopt, none, {}, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own data root, made before the settings, registry and secrets are written,
    // so no secret of an earlier row remains.
    const test::TempRoot root;
    const KeyEnvScope env(c.env);
    set_active(c.active);
    write_registry(root.path(), c.orgs);
    for (const auto& [account, value] : c.secrets) ASSERT_TRUE(account::set_secret(account, value));
    EXPECT_EQ(token_for_active(), c.key);
    if (c.adopted) {
      // Adoption is a move, not a copy: the value is now under the workspace's account, here
      // mcp_token_o1_monid, and the shared account is empty.
      EXPECT_EQ(secret("mcp_token_" + *c.active + "_monid"), c.key);
      EXPECT_FALSE(secret("mcp_token_monid"));
    } else {
      // In the other rows reading the key must leave each stored secret where it was.
      for (const auto& [account, value] : c.secrets)
        EXPECT_TRUE(secret(account)) << account << " stays";
    }
  }
}

TEST(MonidKeys, TheAdoptionDuringATransitionAnswersAndMovesNothing) {
  const test::TempRoot root;
  // With all variables unset, "old" can come only from the secret store.
  const KeyEnvScope env(KeyEnv{});
  set_active("o1");
  write_registry(root.path(), Json::array({org("o1", "PEMBRAST")}));
  ASSERT_TRUE(account::set_secret("mcp_token_monid", "old"));
  {
    // While the transition is held, the caller still gets the key but the store must not change,
    // so the files stay as they were: the shared one present, the workspace's one absent.
    auto transition = account_boundary::begin_transition();
    EXPECT_EQ(token_for_active(), "old");
    EXPECT_TRUE(fs::exists(root.path() / ".secrets" / "workspace" / "mcp_token_monid"));
    EXPECT_FALSE(fs::exists(root.path() / ".secrets" / "workspace" / "mcp_token_o1_monid"));
  }
  // The skipped adoption is not lost: the first call after the transition has ended carries it
  // out.
  EXPECT_EQ(token_for_active(), "old");
  EXPECT_FALSE(secret("mcp_token_monid"));
  EXPECT_EQ(secret("mcp_token_o1_monid"), "old");
}

// ---- the password manager

fs::path fake_op_script() {
  // Climbs from the directory of the test binary until a parent contains the script, so the build
  // directory may lie at any depth below the source tree. The check for the root ends the loop,
  // because the parent of "/" is "/" again. If the link cannot be read, the path is empty, the
  // loop is skipped, and the path relative to the working directory is used.
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "tests" / "support" / "fake_op.sh"))
      return dir / "tests" / "support" / "fake_op.sh";
    if (dir == dir.root_path()) break;
  }
  return fs::path("tests") / "support" / "fake_op.sh";
}

// A file that does not exist cannot be opened and gives 0, which is how a tool that never ran is
// counted.
int lines_in(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Gone, or a zombie that nothing runs in any more.
bool not_running(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists for
  // this call, so its state is read from /proc, as the third field of the stat line. A file that
  // has vanished by then also counts as not running. Splitting at blanks relies on a process name
  // without spaces.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  return !(stat >> pid_text >> comm >> state) || state == "Z";
}

// Looks up to 100 times, 20 milliseconds apart, so a process has about 2 seconds to disappear
// after it was killed.
bool stops_running(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (not_running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A fake `op` first on PATH, reading what FAKE_OP_MODE says, counting its runs.
class MonidPasswordManager : public test::TempRootTest {
 protected:
  // Copies the script under the name `op` into the test's own root and makes it executable for the
  // owner, so a real tool of that name is neither needed nor touched.
  MonidPasswordManager() {
    fs::create_directories(bin());
    fs::copy_file(fake_op_script(), bin() / "op");
    fs::permissions(bin() / "op", fs::perms::owner_all);
  }
  fs::path bin() const { return root() / "bin"; }
  fs::path runs() const { return root() / "runs"; }
  // Puts the fake's directory in front, so it is found before a real `op`, and keeps the rest,
  // where the script finds the ordinary commands it runs.
  std::string path_with_op() const {
    const char* old = std::getenv("PATH");
    return bin().string() + ":" + (old ? old : "/usr/bin:/bin");
  }
  // Only the secret reference is set. The two key variables are unset, as either would answer
  // before the tool is asked.
  const KeyEnvScope env_{KeyEnv{.op_ref = " op://vault/monid/key "}};
};

TEST_F(MonidPasswordManager, OneRowPerBehaviourOfTheTool) {
  struct Case {
    const char* mode;
    bool on_path;
    bool key;
  };
  // The first three rows are a tool that runs but yields no usable key, the fourth is a tool that
  // cannot be found, and only the last one succeeds.
  const Case cases[] = {
      {"error", true, false}, {"fail", true, false}, {"badutf8", true, false},
      {"key", false, false},  {"key", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each row starts with no kept key and no run file, so the counts below belong to this row
    // alone. Removing a file that is not there is no error.
    reset_for_testing();
    fs::remove(runs());
    // The directory "empty" is never created, so a search of this PATH finds no `op` at all.
    const ScopedVar path("PATH", c.on_path ? path_with_op() : (root() / "empty").string());
    const ScopedVar mode("FAKE_OP_MODE", c.mode);
    const ScopedVar counted("FAKE_OP_RUNS", runs().string());
    const std::optional<std::string> first = env_key();
    if (!c.key) {
      EXPECT_FALSE(first);
      EXPECT_FALSE(kept_onepassword_key_for_testing());
      // Nothing kept: the next call runs the tool again.
      EXPECT_FALSE(env_key());
      // Two calls make two runs, since a failure is not remembered. If the tool is not on PATH,
      // the script never starts and the count is 0.
      EXPECT_EQ(lines_in(runs()), c.on_path ? 2 : 0);
      continue;
    }
    ASSERT_TRUE(first);
    EXPECT_THAT(*first, testing::MatchesRegex("op-key-[0-9]+"));
    EXPECT_EQ(kept_onepassword_key_for_testing(), first);
    // Answered from the kept key: the run count below stays at 1.
    EXPECT_EQ(env_key(), first);
    EXPECT_EQ(lines_in(runs()), 1) << "a kept key starts no second run";
  }
}

TEST_F(MonidPasswordManager, AToolThatHangsIsKilledWithItsChildAfterTwoSeconds) {
  const ScopedVar path("PATH", path_with_op());
  const ScopedVar mode("FAKE_OP_MODE", "sleep");
  const ScopedVar pids("FAKE_OP_PIDS", (root() / "pids").string());
  // Measured in real time, because the limit applies to a real child process.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(onepassword_monid("op://vault/monid/key"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is 2 seconds, with 100 milliseconds of tolerance below it. The upper bound is the
  // length of the script's own sleep: a call that took 3 seconds would have waited for the script
  // and not cut it off.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the 3-second sleep was not cut short";
  std::istringstream recorded(test::slurp(root() / "pids"));
  pid_t script = 0, child = 0;
  // The script records its own process id first, then that of the sleep it started.
  ASSERT_TRUE(recorded >> script >> child);
  // Checked at once, without waiting: the script must be gone by the time the call returns. Its
  // child gets some time in the next check, as its end may be seen a little later.
  EXPECT_TRUE(not_running(script));
  EXPECT_TRUE(stops_running(child)) << "the sleep of the killed group still runs";
  EXPECT_FALSE(kept_onepassword_key_for_testing());
}

// Readers that start together may each run the tool and receive different keys, so the test does
// not ask for equal answers. It asks that none of them comes back empty and that the kept key is
// one that was really handed out.
TEST_F(MonidPasswordManager, EightReadersAtOnceEachGetAKeyAndOneIsKept) {
  const ScopedVar path("PATH", path_with_op());
  const ScopedVar mode("FAKE_OP_MODE", "key");
  std::vector<std::future<std::optional<std::string>>> readers;
  // Started on threads of their own, so the calls can overlap. All are started before the first
  // result is awaited.
  for (int i = 0; i < 8; ++i) readers.push_back(std::async(std::launch::async, [] { return env_key(); }));
  std::set<std::string> answers;
  for (auto& r : readers) {
    const std::optional<std::string> key = r.get();
    ASSERT_TRUE(key);
    answers.insert(*key);
  }
  const std::optional<std::string> kept = kept_onepassword_key_for_testing();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(answers.contains(*kept));
}

// ---- the API base and the context

TEST(MonidApiBase, TrimmedThenEveryTrailingSlashRemoved) {
  const std::string fallback(build::kMonidDefaultApiBase);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"  https://api.monid.example///  ", "https://api.monid.example"},
      {"///", fallback},
      {" \t ", fallback},
      {"https://api.monid.example ///", "https://api.monid.example "},
      {"http://127.0.0.1:8080/v0/", "http://127.0.0.1:8080/v0"},
      {std::nullopt, fallback},
  };
  for (const auto& [value, base] : cases) {
    const ScopedVar var("MONID_API_BASE_URL", value);
    EXPECT_EQ(api_base(), base) << value.value_or("(unset)");
  }
  // The built-in base must keep the same rule as a configured one, because request paths begin
  // with a slash of their own.
  EXPECT_FALSE(fallback.ends_with('/'));
}

class MonidContextCapture : public test::SignedInTest {};

TEST_F(MonidContextCapture, TheKeyTravelsOnlyWhereNobodyReadsIt) {
  const KeyEnvScope env(KeyEnv{.monid_api_key = "k-env"});
  // The key is kept for https, and for plain http only on the loopback address. For plain http to
  // another host the context is still made, but without the key.
  const std::pair<std::string, bool> cases[] = {
      {"https://api.monid.example", true},
      {"http://127.0.0.1:9", true},
      {"http://api.monid.example", false},
  };
  for (const auto& [base, keeps] : cases) {
    SCOPED_TRACE(base);
    // Must be set before the capture, which reads the base and decides about the key from it.
    const ScopedVar var("MONID_API_BASE_URL", base);
    auto context = MonidContext::capture(account_boundary::generation());
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->api_base, base);
    EXPECT_EQ(context->key, keeps ? std::optional<std::string>("k-env") : std::nullopt);
    // A context built from an existing research context must reach the same decision about the key
    // as a fresh capture.
    auto again = MonidContext::within(context->research);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->key, context->key);
    const auto required = require_key(*context);
    if (keeps) {
      ASSERT_TRUE(required);
      EXPECT_EQ(*required, "k-env");
    } else {
      ASSERT_FALSE(required);
      // A key that was withheld gives the same error as having none: the caller is asked to sign
      // in.
      EXPECT_STREQ(required.error().kind(), "mcp_auth_required");
      EXPECT_THAT(required.error().message(), testing::HasSubstr(kSignInText));
    }
  }
  // The generation passed in must be the current one. One that is ahead by 1 is refused, so a
  // context cannot be made for another account state.
  EXPECT_FALSE(MonidContext::capture(account_boundary::generation() + 1));
}

// ---- helpers of the calls

TEST(MonidArguments, StringArgumentsAndPathSegments) {
  // Blank, numeric and absent values, and arguments that are not an object at all, end in the same
  // error, which names the missing argument. Nothing is converted to text: 12 is not taken as
  // "12".
  const std::pair<Json, std::optional<std::string>> strings[] = {
      {Json{{"run_id", "  r-1 "}}, "r-1"},
      {Json{{"run_id", "   "}}, std::nullopt},
      {Json{{"run_id", 12}}, std::nullopt},
      {Json{{"other", "x"}}, std::nullopt},
      {Json::array({"run_id"}), std::nullopt},
  };
  for (const auto& [args, value] : strings) {
    const auto got = arg_str(args, "run_id");
    if (value) {
      ASSERT_TRUE(got) << args.dump();
      EXPECT_EQ(*got, *value);
    } else {
      ASSERT_FALSE(got) << args.dump();
      EXPECT_STREQ(got.error().kind(), "config");
      EXPECT_EQ(got.error().message(), "run_id required");
    }
  }

  // The samples cover the unreserved characters, reserved ones, multi-byte UTF-8, the empty
  // string, and "%41", whose percent sign must be encoded again and not taken as an escape. None
  // may contain a newline, because that separates them in the input of the oracle.
  const std::vector<std::string> segments = {"a b/c", "Az09-._~", "\u00e9", "r?x=1&y#z", "%41",
                                             "+:@!*'()", "\u65e5\u672c", ""};
  EXPECT_EQ(urlencoding_lite("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(urlencoding_lite("Az09-._~"), "Az09-._~");
  EXPECT_EQ(urlencoding_lite("\u00e9"), "%C3%A9");
  std::string input;
  for (const auto& s : segments) input += s + "\n";
  // Python's quote with no extra safe characters is the reference. The script works on bytes and
  // drops the empty piece after the final newline, so it prints one line per segment, an empty one
  // for the empty segment.
  const std::string script = R"(
import sys, urllib.parse
for line in sys.stdin.buffer.read().split(b'\n')[:-1]:
    print(urllib.parse.quote(line, safe=''))
)";
  std::istringstream answers(test::python_oracle(script, input));
  for (const auto& s : segments) {
    // Read in the same order as the segments were written, which pairs each answer with its input.
    std::string expected;
    std::getline(answers, expected);
    EXPECT_EQ(urlencoding_lite(s), expected) << s;
  }
}

// ---- the catalog

TEST(MonidCatalog, SixRowsWithTheirFixedSchemas) {
  const auto tools = monid_tools::list_tools();
  // Rebuilt as JSON so that one comparison covers names, texts and schemas. The order of the tools
  // counts in it, the order of members within an object does not.
  Json listed = Json::array();
  for (const auto& t : tools)
    listed.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema.value()}});
  const Json expected = Json::parse(R"([
    {"name":"discover","description":"Search Zorv social research for data endpoints (instagram, twitter, youtube, linkedin, facebook, websites). Short noun-phrase queries.",
     "input_schema":{"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"},"minScore":{"type":"number"}},"required":["query"]}},
    {"name":"inspect","description":"Read the input schema for one social research provider/endpoint before running it.",
     "input_schema":{"type":"object","properties":{"provider":{"type":"string"},"endpoint":{"type":"string"}},"required":["provider","endpoint"]}},
    {"name":"run","description":"Execute a social research endpoint. Inspect first. Conservative limits (5\u201310). Every result is stored on Zorv servers.",
     "input_schema":{"type":"object","properties":{"provider":{"type":"string"},"endpoint":{"type":"string"},"body":{"type":"object"},"query":{"type":"object"},"path":{"type":"object"},"wait":{"type":"boolean"}},"required":["provider","endpoint"]}},
    {"name":"runs_get","description":"Get a social research run by id. Poll until COMPLETED/FAILED/BLOCKED.",
     "input_schema":{"type":"object","properties":{"run_id":{"type":"string"},"wait":{"type":"boolean"}},"required":["run_id"]}},
    {"name":"runs_stop","description":"Stop a stoppable in-progress social research run.",
     "input_schema":{"type":"object","properties":{"run_id":{"type":"string"}},"required":["run_id"]}},
    {"name":"balance","description":"Show remaining social-research capacity for this Zorv deployment.",
     "input_schema":{"type":"object","properties":{}}}
  ])");
  EXPECT_EQ(listed, expected);
  // Checks that the dash is the UTF-8 bytes of U+2013. The literal is split after \x93 because the
  // digits of "10" would otherwise be read as part of the hex escape.
  EXPECT_NE(tools[2].description.find("(5\xE2\x80\x93" "10)"), std::string::npos);
  // Pins the serialised form: "properties" is an empty object, not null or an array, and the
  // members come out in alphabetical order.
  EXPECT_EQ(tools[5].input_schema.value().dump(), R"({"properties":{},"type":"object"})");

  // A second listing must be equal in content yet own its schemas, so the addresses differ: a
  // caller that changes one listing does not change the other.
  const auto again = monid_tools::list_tools();
  ASSERT_EQ(again.size(), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(again[i].name, tools[i].name);
    EXPECT_EQ(again[i].input_schema, tools[i].input_schema);
    EXPECT_NE(&again[i].input_schema.value(), &tools[i].input_schema.value());
  }
}

}  // namespace
}  // namespace zorv::research::monid
