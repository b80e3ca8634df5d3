// The research context: what a capture takes from the data root, the checks that prove the
// account and organisation unchanged, waits that end on an account change, and the research
// entity file.
#include "research/research_context.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/org_fixture.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::slurp;
using test::spit;

// Built on each call, so the path follows the data root in force at that moment.
fs::path entity_path() { return fsutil::data_root() / kResearchEntityFile; }

// The text is stored exactly as given, so a case can plant a session that is not JSON or whose
// token has the wrong type. A failed ASSERT_TRUE leaves only this helper: the calling test goes on
// with the failure recorded.
void store_session(const std::string& text) {
  ASSERT_TRUE(account::set_secret_ns_in(fsutil::data_root(), "workspace", kSessionSecret, text));
}

// Settings with no active organisation and a registry whose organisations are `orgs`, so that
// the active organisation is the registry's first.
void registry_orgs(std::initializer_list<const char*> orgs) {
  // Built from an empty registry, so a call replaces the organisations instead of adding to them:
  // {"o2"} after {"o1", "o2"} takes o1 away, and {} leaves none.
  types::Registry r;
  for (const char* id : orgs) r.orgs.push_back(types::Org{id, std::string("Org ") + id, "2026-01-01T00:00:00Z", {}});
  registry::save_registry_unchecked(r);
}

void set_owner(std::string_view owner) { ASSERT_TRUE(identity::set_local_account_owner(owner)); }

// The common start is a signed-in root with owner u-1, organisations o1 and o2 and no active
// organisation chosen, so a capture resolves to o1. The work is done in the constructor because a
// derived fixture captures a context in its own constructor, which runs after this one.
class ResearchContextTest : public test::TempRootTest {
 protected:
  ResearchContextTest() {
    test::sign_in_for_sync();  // loopback http base, token "sync-test-token"
    // EXPECT and not ASSERT: gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id.reset(); }));
    registry_orgs({"o1", "o2"});
    set_owner("u-1");
  }
  // Read anew on each call, since a transition moves it; a test that needs a wrong generation
  // passes gen() - 1 or gen() + 1.
  static std::uint64_t gen() { return account_boundary::generation(); }
  // Success becomes the empty string, so one EXPECT_EQ covers both outcomes in a table of expected
  // errors.
  static std::string message(const std::expected<void, AppError>& r) {
    return r ? "" : r.error().message();
  }
};

// Each row disturbs at most one source, and the capture must still succeed: an unusable token or
// entity becomes nullopt while the other fields keep their values. A token is kept byte for byte
// (" t " stays " t "), whereas the entity is trimmed (" x-1 \n" gives "x-1").
TEST_F(ResearchContextTest, CaptureTakesEachFieldAndToleratesWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> token;
    std::optional<std::string> entity;
  };
  const std::optional<std::string> kToken = "sync-test-token";
  const Case cases[] = {
      {"signed in, no entity", [] {}, kToken, std::nullopt},
      {"signed out", [] { test::sign_out_of_sync(); }, std::nullopt, std::nullopt},
      {"token empty", [] { store_session(R"({"token":""})"); }, std::nullopt, std::nullopt},
      {"token a number", [] { store_session(R"({"token":5})"); }, std::nullopt, std::nullopt},
      {"token absent", [] { store_session(R"({"user_id":"u"})"); }, std::nullopt, std::nullopt},
      {"session not JSON", [] { store_session("t-raw"); }, std::nullopt, std::nullopt},
      {"token with spaces kept", [] { store_session(R"({"token":" t "})"); }, " t ", std::nullopt},
      {"entity only a newline", [] { spit(entity_path(), "\n"); }, kToken, std::nullopt},
      {"entity trimmed", [] { spit(entity_path(), " x-1 \n"); }, kToken, "x-1"},
      {"entity not UTF-8", [] { spit(entity_path(), "x\xff\xfe"); }, kToken, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Session and entity file are put back before arrange, or a row would inherit the damage of
    // the row before it, such as the sign-out of the second row.
    test::sign_in_for_sync();
    std::error_code ec;
    // The error_code form does not throw, and a row may well find no file to remove.
    fs::remove(entity_path(), ec);
    c.arrange();
    const auto context = ResearchContext::capture(gen());
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->session_token, c.token);
    EXPECT_EQ(context->research_entity, c.entity);
    EXPECT_EQ(context->server_base, "http://127.0.0.1:9");
    EXPECT_EQ(context->owner_id, "u-1");
    EXPECT_EQ(context->active_org, "o1");
    // The second gen() is read after the capture, so the row also fails if capturing itself moved
    // the generation on.
    EXPECT_EQ(context->account_generation, gen());
  }
}

// The generation is checked before anything is read: a settings file that cannot be read (the
// server base's source) is not what a stale capture reports.
TEST_F(ResearchContextTest, AStaleGenerationIsRefusedBeforeAnythingIsRead) {
  test::break_settings();
  // The generation is unsigned, so even at 0 the subtraction wraps to a value that differs from
  // the current one.
  const auto context = ResearchContext::capture(gen() - 1);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message(), account_boundary::kRefusal);
  // The control for the check above: it proves that the settings really are unreadable, without
  // which the refusal would say nothing about the order of the checks.
  EXPECT_FALSE(ResearchContext::capture(gen())) << "the broken settings fail a current capture";
}

// An http base on another host costs the capture its token, not its success; https, or http to
// localhost, keeps the token.
TEST_F(ResearchContextTest, ATokenGoesOnlyToHttpsOrThisMachine) {
  test::LogCapture log("research", spdlog::level::warn);
  // The warning is given once and then held back, so that state is cleared first; otherwise an
  // earlier capture in the same process could have used it up.
  reset_unsafe_base_warning_for_testing();
  test::sign_in_for_sync({.server_url = "http://user:pw@research.example.com/"});
  for (int i = 0; i < 2; ++i) {
    const auto context = ResearchContext::capture(gen());
    ASSERT_TRUE(context) << context.error().message();
    // Only the trailing slash is gone. The user and password stay in the base, which is why the
    // log is checked separately for "pw".
    EXPECT_EQ(context->server_base, "http://user:pw@research.example.com");
    EXPECT_EQ(context->session_token, std::nullopt);
  }
  const std::string warned = log.text();
  EXPECT_THAT(warned, testing::HasSubstr("research.example.com"));
  EXPECT_THAT(warned, testing::Not(testing::HasSubstr("pw")));
  // First and last position agree only if the host occurs once. Both would also agree at npos, but
  // the HasSubstr check above has already ruled out a missing host.
  EXPECT_EQ(warned.find("research.example.com"), warned.rfind("research.example.com"))
      << "one warning for two captures: " << warned;

  for (const char* base : {"https://research.example.com", "http://localhost:8080"}) {
    test::sign_in_for_sync({.server_url = base});
    const auto context = ResearchContext::capture(gen());
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->session_token, "sync-test-token") << base;
  }
}

// The function's value comes back as the second half of a pair beside the context, and here that
// value is the number of open writes, which shows that the function ran inside one.
TEST_F(ResearchContextTest, CaptureWithEvaluatesItsFunctionOnceUnderTheWrite) {
  int calls = 0;
  const auto captured = ResearchContext::capture_with(gen(), [&] {
    ++calls;
    return account_boundary::active_writes_for_testing();
  });
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_GE(captured->second, 1u);
  EXPECT_EQ(captured->first.session_token, "sync-test-token");
  // The write ends with the call; holding the returned context does not keep it open.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);

  // A generation ahead of the current one is refused just like one behind it.
  EXPECT_FALSE(ResearchContext::capture_with(gen() + 1, [&] { return ++calls; }));
  EXPECT_EQ(calls, 1) << "not evaluated for a refused capture";
}

// The owner is compared before the organisation, so the row that changes both reports the account
// text. Having no organisation is a state of its own: none at capture and none now is current,
// none and then o9 is stale.
TEST_F(ResearchContextTest, EnsureCurrentComparesOwnerFirstThenOrganisation) {
  struct Case {
    const char* name;
    std::function<void()> before_capture;
    std::function<void()> after_capture;
    std::string error;  // "" for success
  };
  const std::string account(kStaleAccountText), workspace_text(kStaleWorkspaceText);
  const Case cases[] = {
      {"nothing changed", [] {}, [] {}, ""},
      {"owner file changed", [] {}, [] { set_owner("u-2"); }, account},
      {"owner file removed", [] {}, [] { fs::remove(fsutil::data_root() / ".account-owner"); }, account},
      {"organisation record left the registry", [] {}, [] { registry_orgs({"o2"}); }, workspace_text},
      {"both changed", [] {}, [] { set_owner("u-2"); registry_orgs({}); }, account},
      {"no organisation at capture and still none", [] { registry_orgs({}); }, [] {}, ""},
      {"no organisation at capture, one later", [] { registry_orgs({}); }, [] { registry_orgs({"o9"}); },
       workspace_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner and organisations are reset before before_capture runs, since rows leave them changed:
    // "both changed" ends with owner u-2 and an empty registry.
    set_owner("u-1");
    registry_orgs({"o1", "o2"});
    c.before_capture();
    const auto context = ResearchContext::capture(gen());
    ASSERT_TRUE(context) << context.error().message();
    c.after_capture();
    EXPECT_EQ(message(context->ensure_current()), c.error);
    // ensure_current and with_current must give the same verdict, and the body must run once when
    // current and not at all when stale.
    int ran = 0;
    const auto inside = context->with_current([&] { return ++ran; });
    EXPECT_EQ(inside ? "" : inside.error().message(), c.error);
    EXPECT_EQ(ran, c.error.empty() ? 1 : 0);
  }
}

TEST_F(ResearchContextTest, AMovedGenerationFailsEveryCopyAndCopiesKeepTheSeenVersion) {
  const auto context = ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  { auto transition = account_boundary::begin_transition(); }
  // The copy is made after the transition on purpose. Its watch keeps the version its source had
  // seen at capture; had it started from the version at copying, the change would go unnoticed.
  const ResearchContext copy = *context;
  auto watch = copy.generation_watch;
  EXPECT_TRUE(watch.has_changed()) << "the copy counts the publication after its source's capture";
  EXPECT_EQ(message(context->ensure_current()), kStaleAccountText);
  EXPECT_EQ(message(copy.ensure_current()), kStaleAccountText);
  // Stays false because a stale context is refused before the operation is called, not only after
  // it returns.
  bool started = false;
  const auto waited = copy.await_while_current([&](const CancelToken&) -> std::expected<int, AppError> {
    started = true;
    return 1;
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), kStaleAccountText);
  EXPECT_FALSE(started);
}

// The body runs with the write open: a transition that begins meanwhile waits for it, and a
// second write opened inside the body is refused instead of waiting for the transition.
TEST_F(ResearchContextTest, WithCurrentHoldsTheWriteAndANestedOneFailsWhileATransitionWaits) {
  const auto context = ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  // Declared outside the body, because the destructor of a future from std::async waits for its
  // task. Inside the body that would deadlock: the transition waits for the write, and the write
  // ends only when the body does.
  std::future<void> transition;
  const auto outer = context->with_current([&] {
    transition = std::async(std::launch::async, [] { (void)account_boundary::begin_transition(); });
    while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();
    // Reached only once the loop above has seen the transition begin; an earlier nested call would
    // not meet a waiting transition.
    const auto nested = context->with_current([] { return 1; });
    EXPECT_FALSE(nested);
    if (!nested) EXPECT_EQ(nested.error().message(), kStaleAccountText);
    // A wait of zero only polls: timeout means the transition has still not finished while the
    // outer write is open.
    EXPECT_EQ(transition.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    return 7;
  });
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(*outer, 7);
  // Can return now, since the outer write closed with with_current.
  transition.get();
}

// Adds a context captured from the prepared root. It sits in an optional because it can be filled
// only after the base constructor has signed in and set the owner and organisations.
class AwaitWhileCurrent : public ResearchContextTest {
 protected:
  AwaitWhileCurrent() {
    auto captured = ResearchContext::capture(gen());
    EXPECT_TRUE(captured);
    context.emplace(std::move(*captured));
  }
  std::optional<ResearchContext> context;
};

// The transition starts only after the operation has signalled that it runs, so the first check
// passes and the change falls into the wait. The rounds repeat this to vary the timing of the
// threads.
TEST_F(AwaitWhileCurrent, APublicationWhileWaitingEndsTheWaitAndDropsTheLateValue) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // A fresh capture for each round, since the transition of the round before has made older
    // contexts stale, the fixture's included.
    auto captured = ResearchContext::capture(gen());
    ASSERT_TRUE(captured);
    std::promise<void> waiting;
    auto transition = std::async(std::launch::async, [f = waiting.get_future()]() mutable {
      f.wait();
      (void)account_boundary::begin_transition();
    });
    CancelReason seen = CancelReason::None;
    const auto result = captured->await_while_current([&](const CancelToken& token) -> std::expected<int, AppError> {
      waiting.set_value();
      // Five minutes is only an upper bound; the expected reason is Cancelled, so the wait has to
      // be ended by the transition and not by time running out.
      seen = token.wait_for(std::chrono::minutes(5));
      return 42;  // the late value
    });
    transition.get();
    EXPECT_EQ(seen, CancelReason::Cancelled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kStaleAccountText);
  }
}

// Here the transition is complete before the operation returns, so value and change are visible
// together, and the stale error must win over the value 1.
TEST_F(AwaitWhileCurrent, AChangeVisibleWithTheCompletionWins) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto captured = ResearchContext::capture(gen());
    ASSERT_TRUE(captured);
    const auto result = captured->await_while_current([&](const CancelToken&) -> std::expected<int, AppError> {
      // get() returns only if no write is held while the operation runs, as a transition waits for
      // open writes.
      std::async(std::launch::async, [] { (void)account_boundary::begin_transition(); }).get();
      return 1;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kStaleAccountText);
  }
}

// After the operation its own error is passed on first, and the context is checked again only for
// a value. Thus "op failed" survives a change of organisation, while the value 5 is dropped for
// the workspace error.
TEST_F(AwaitWhileCurrent, TheOperationsOwnErrorComesBeforeTheSecondCheck) {
  struct Case {
    const char* name;
    std::function<std::expected<int, AppError>()> op;
    std::string error;
  };
  const Case cases[] = {
      {"a value, nothing changed", [] { return std::expected<int, AppError>(5); }, ""},
      {"its own error while the organisation changed",
       [] {
         registry_orgs({"o2"});
         return std::expected<int, AppError>(std::unexpect, AppError::config("op failed"));
       },
       "op failed"},
      {"a value while the organisation changed",
       [] {
         registry_orgs({"o2"});
         return std::expected<int, AppError>(5);
       },
       std::string(kStaleWorkspaceText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bringing o1 back makes the one shared context current again, so it can serve every row.
    registry_orgs({"o1", "o2"});
    const auto result = context->await_while_current([&](const CancelToken&) { return c.op(); });
    EXPECT_EQ(result ? "" : result.error().message(), c.error);
    if (result) EXPECT_EQ(*result, 5);
  }
}

// The token is cancelled before the call, yet the operation still runs and sees it. A caller's
// cancel is not turned into an error here: the operation decides, and its value true comes back.
TEST_F(AwaitWhileCurrent, TheCallersCancelReachesTheOperation) {
  CancelSource caller;
  caller.cancel();
  const auto result = context->await_while_current(
      [](const CancelToken& token) -> std::expected<bool, AppError> { return token.is_cancelled(); },
      caller.token());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result);
}

// Needs only a data root: the entity file is read and written without a session, an owner or an
// organisation.
class ResearchEntityFile : public test::TempRootTest {};

// The rows share one file and depend on their order: "spaces only" removes the c-9 stored before
// it, and the two absent rows then show that removing a missing file succeeds.
TEST_F(ResearchEntityFile, SetStoresTrimmedAndBlankOrAbsentRemoves) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::string> file;  // none: no file
  };
  const Case cases[] = {
      {"trimmed id", " c-9 \n", "c-9"},
      {"spaces only", "   ", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"removal of a missing file", std::nullopt, std::nullopt},
      {"another id", "c-10", "c-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = set_current_entity_id(c.id ? std::optional<std::string_view>(*c.id) : std::nullopt);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(fs::exists(entity_path()), c.file.has_value());
    if (c.file) EXPECT_EQ(slurp(entity_path()), *c.file);
    EXPECT_EQ(current_entity_id(), c.file);
  }
}

TEST_F(ResearchEntityFile, AFolderInTheFilesPlaceIsAnIoError) {
  // The inner folder matters: std::filesystem::remove deletes an empty folder as readily as a
  // file, so only a filled one makes the removal fail.
  fs::create_directories(entity_path() / "inner");
  // No id takes the removal path and "c-1" the writing path; both must report the same kind of
  // error.
  for (const std::optional<std::string_view> id : {std::optional<std::string_view>(), std::optional<std::string_view>("c-1")}) {
    const auto set = set_current_entity_id(id);
    ASSERT_FALSE(set);
    EXPECT_STREQ(set.error().kind(), "io") << set.error().message();
  }
  EXPECT_TRUE(fs::is_directory(entity_path() / "inner"));
  // Reading is more lenient than writing: a folder in that place counts as no id.
  EXPECT_EQ(current_entity_id(), std::nullopt);
}

// Starting from old-1, the replacement is interrupted at one point after another, and a file that
// exists must hold one id whole, not a mixture or a part.
TEST_F(ResearchEntityFile, AReplaceCutAtAnyStepLeavesTheOldOrTheNewId) {
  test::CrashSweep sweep;
  sweep.setup = [] { spit(entity_path(), "old-1"); };
  sweep.operation = [] { test::ok_or_throw(set_current_entity_id("new-2")); };
  sweep.check = [](const test::CrashPoint& at) {
    const std::optional<std::string> id = current_entity_id();
    if (fs::exists(entity_path())) {
      const std::string bytes = slurp(entity_path());
      EXPECT_TRUE(bytes == "old-1" || bytes == "new-2") << "step " << at.step << ": " << bytes;
    }
    // Only a run that got through to the end owes the new id; after a cut the old one is just as
    // valid.
    if (at.completed) EXPECT_EQ(id, "new-2");
  };
  // Guards against a sweep that passes because there was next to nothing to interrupt.
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace
}  // namespace zorv::research
