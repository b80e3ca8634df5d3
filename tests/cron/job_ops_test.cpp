// The job operations over the store on disk: creation with its checks and the identical job
// returned instead of a second one (also at the cap), patches member by member, deletion, the
// fire log, the job list with the registry's running flag and watch counts, the content hash
// against Python's JSON, the events each change sends (and those it must not), threads racing on
// one store, an account transition refusing everything, and crash sweeps over the writes.

#include "cron/job_ops.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "cron/fire_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "sync/config.hpp"

namespace zorv::cron::job_ops_test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using test::message_of;

// Runs the job operations against a store in a temporary root, with the clock and the system zone
// fixed so that every expected time is an exact string. A typical test creates a job from
// weekly_digest(), changes one thing, and compares the returned job with the store read back from
// disk and with the events a window listener collected. Refusals are read as text through
// message_of and must leave the store's bytes and the event count as they were. Clock, zone, fire
// registry and sync app are set outside the fixture's own members, so it installs them before each
// test and undoes that afterwards.
constexpr const char* kNow = "2030-03-01T10:00:00+00:00";
// Used for jobs without a zone. Tokyo is nine hours ahead of UTC and has no daylight saving, so a
// job read in the wrong zone shows a clearly different next fire.
constexpr const char* kSystemZone = "Asia/Tokyo";

// The parse result is dereferenced without a check, so the text must be valid RFC 3339.
SystemTime at(std::string_view text) { return *timefmt::parse_rfc3339(text); }

Schedule cron_schedule(std::string expr) { return Schedule{Schedule::Cron{std::move(expr)}}; }
Schedule every(std::uint64_t ms) { return Schedule{Schedule::EveryMs{ms}}; }
// The text is passed on as written; tests rely on create_job to trim it and turn it into UTC.
Schedule once(std::string at) { return Schedule{Schedule::FireAt{std::move(at)}}; }

// The baseline most tests start from: Fridays at 17:30 in New York. Expected next fires, hashes
// and deduplication results depend on these exact values, so a change here shifts many
// expectations.
CronJobInput weekly_digest() {
  return CronJobInput{.name = "Weekly digest",
                      .prompt = "Summarise the week",
                      .schedule = cron_schedule("30 17 * * 5"),
                      .timezone = "America/New_York",
                      .scope_id = "project-1",
                      .thread_id = "reports"};
}

// Builds the expected text through AppError itself, so the tests compare with whatever message()
// makes of the status and the text instead of repeating that format.
std::string rejected(std::string_view code_text, std::uint16_t status = 400) {
  return AppError::client(status, std::string(code_text)).message();
}

// One received event, with whether the store lock could be taken while it was being delivered. The
// flag starts false, so an event that never recorded it fails the check.
struct Event {
  Json payload;
  bool store_lock_free = false;
};

// Tests count events straight after an operation returns, without waiting, so they rely on the
// listener having run by then.
class JobOpsTest : public test::TempRootTest {
 protected:
  JobOpsTest() {
    // The replaced zone and clock are kept so that the destructor can put them back for later
    // tests.
    previous_zone_ = replace_system_zone(kSystemZone);
    previous_clock_ = set_clock(clock_);
    reset_fire_registry_for_testing();
    sync::reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(kCronEvent), [this](std::string_view, std::string_view payload) {
      // The operations send their events with store_lock released.
      const bool free = store_lock().try_lock();
      // The lock was taken only to probe it, and must be given back at once or the next operation
      // would block on it.
      if (free) store_lock().unlock();
      // Operations run on several threads in the racing tests, so the list of events has a mutex
      // of its own.
      std::lock_guard lock(events_mu_);
      events_.push_back({Json::parse(payload), free});
    });
    // From here on the operations have an app to send their events through. The listener is
    // already in place, so the first event is not missed.
    sync::spawn(app_.handle());
  }
  // The app is detached first, so nothing more is sent through it while the clock and the zone are
  // put back and the members are destroyed.
  ~JobOpsTest() override {
    sync::reset_app_for_testing();
    reset_fire_registry_for_testing();
    set_clock(previous_clock_);
    replace_system_zone(previous_zone_);
  }

  // Returns a copy made under the lock, so a test can index and compare it without holding the
  // mutex.
  std::vector<Event> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::size_t event_count() { return events().size(); }

  // A store that fails to load is reported as a failure and replaced with an empty one, so the
  // calling test goes on; expect follow-up failures after the first message.
  CronStore stored() {
    auto s = load_store(store_path());
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(CronStore{});
  }
  // The assertion leaves only this helper, not the calling test, when the write fails.
  void put(const CronStore& store) { ASSERT_TRUE(write_store(store_path(), store)); }
  std::string store_bytes() { return test::slurp(store_path()); }

  // A job changed in the file by hand.
  template <class F> void edit_job(std::string_view id, F&& change) {
    // Loading and saving are separate steps, so use this only while no other thread changes the
    // store. It goes around the checks of create_job and patch_job, which lets tests store states
    // those would refuse. An unknown id changes no job, but the file is still written.
    CronStore s = stored();
    for (auto& j : s.jobs)
      if (j.id == id) change(j);
    put(s);
  }

  // Time moves only when a test advances it, so created_at and updated_at can be compared with
  // kNow as text.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(at(kNow));
  std::shared_ptr<Clock> previous_clock_;
  std::optional<std::string> previous_zone_;
  // Declared before app_, which is constructed from it; members are destroyed in reverse order, so
  // the runtime also outlives the application.
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex events_mu_;
  std::vector<Event> events_;
};

TEST_F(JobOpsTest, ANewJobIsCheckedNormalisedSavedAndAnnounced) {
  CronJobInput input = weekly_digest();
  input.name = "  Weekly digest \n";
  // Runs of blanks and tabs inside the expression shrink to one space, besides the trimming at
  // both ends.
  input.schedule = cron_schedule("  30   17 * *\t5 ");
  input.thread_id = "  reports  ";
  const CreatedJob created = create_job(input);
  EXPECT_FALSE(created.deduped);
  const CronJob& job = created.job;
  // An id is eight lowercase hex digits.
  EXPECT_EQ(job.id.size(), 8U);
  EXPECT_EQ(job.id.find_first_not_of("0123456789abcdef"), std::string::npos) << job.id;
  EXPECT_EQ(job.name, "Weekly digest");
  EXPECT_EQ(job.schedule, cron_schedule("30 17 * * 5"));
  EXPECT_EQ(job.timezone, "America/New_York");
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(job.scope_id, "project-1");
  EXPECT_EQ(job.thread_id, "reports");
  // The hash is taken over the normalised values: the trimmed thread and the schedule as stored,
  // not as typed. Padding in the input therefore cannot make a second job.
  EXPECT_EQ(job.content_hash, content_hash("project-1", "reports", "Summarise the week",
                                           job.schedule, job.timezone));
  EXPECT_EQ(job.humanized, humanize_schedule(job.schedule, job.timezone));
  // Friday 2030-03-01, 17:30 in New York is 22:30 UTC (daylight saving starts on the 10th).
  EXPECT_EQ(job.next_fire_at, "2030-03-01T22:30:00+00:00");
  EXPECT_EQ(job.created_at, kNow);
  EXPECT_EQ(job.updated_at, kNow);
  EXPECT_FALSE(job.last_fire_at);
  EXPECT_EQ(job.consecutive_failures, 0U);
  EXPECT_TRUE(job.fire_log.empty());
  EXPECT_FALSE(job.pending_fire);
  // Compares whole jobs, so any member that was returned but not saved, or saved differently,
  // fails here.
  EXPECT_EQ(stored().jobs, std::vector<CronJob>{job});

  const auto sent = events();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].payload, (Json{{"kind", "job-updated"}, {"jobId", job.id}, {"ts", kNow}}));
  EXPECT_TRUE(sent[0].store_lock_free);
}

TEST_F(JobOpsTest, TheThreadIsGeneralWhenBlankAndMustBeOneSafeSegment) {
  // The refusal for " x..y " quotes the text without its blanks, so trimming comes before the
  // segment check. The expected messages come from safe_segment itself, which create_job must pass
  // on unchanged.
  const struct {
    std::optional<std::string> thread;
    std::string expected;  // the job's thread, or the refusal
  } cases[] = {
      {std::nullopt, "general"},
      {"", "general"},
      {" \t ", "general"},
      {"a/b", fsutil::safe_segment("a/b").error().message()},
      {"..", fsutil::safe_segment("..").error().message()},
      {" x..y ", fsutil::safe_segment("x..y").error().message()},
  };
  int n = 0;
  for (const auto& c : cases) {
    CronJobInput input = weekly_digest();
    input.thread_id = c.thread;
    // Each case gets its own prompt. The three blank threads all become "general", and with one
    // prompt the second and third would be returned as the first job.
    input.prompt = "prompt " + std::to_string(n++);
    std::string got;
    try {
      got = create_job(input).job.thread_id;
    } catch (const AppError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.thread.value_or("(none)");
  }
  // Only the three blank cases were saved and announced; the three refusals left neither a job nor
  // an event.
  EXPECT_EQ(stored().jobs.size(), 3U);
  EXPECT_EQ(event_count(), 3U);
}

TEST_F(JobOpsTest, AnIdenticalJobIsReturnedInsteadOfASecondOne) {
  const CronJob first = create_job(weekly_digest()).job;
  const struct {
    const char* what;
    // Each case changes a fresh copy of the baseline, so cases do not build on each other. Prompt,
    // thread and expression are normalised before comparing, but the scope is taken as it is,
    // which is why a padded scope makes a new job.
    void (*change)(CronJobInput&);
    bool identical;
  } cases[] = {
      {"another name", [](CronJobInput& i) { i.name = "Something else"; }, true},
      {"padded prompt", [](CronJobInput& i) { i.prompt = "\n  Summarise the week \t"; }, true},
      {"padded thread", [](CronJobInput& i) { i.thread_id = " reports "; }, true},
      {"spaced expression", [](CronJobInput& i) { i.schedule = cron_schedule(" 30  17 * * 5"); }, true},
      {"another thread", [](CronJobInput& i) { i.thread_id = "general"; }, false},
      {"another zone", [](CronJobInput& i) { i.timezone = "Europe/Berlin"; }, false},
      {"no zone", [](CronJobInput& i) { i.timezone.reset(); }, false},
      {"padded scope", [](CronJobInput& i) { i.scope_id = " project-1"; }, false},
      {"another prompt", [](CronJobInput& i) { i.prompt = "Summarise the month"; }, false},
  };
  // Holds every id seen so far, so a new job must differ from all the earlier ones and not only
  // from the first.
  std::set<std::string> ids{first.id};
  for (const auto& c : cases) {
    CronJobInput input = weekly_digest();
    c.change(input);
    const std::size_t events_before = event_count();
    const std::string bytes_before = store_bytes();
    const CreatedJob got = create_job(input);
    EXPECT_EQ(got.deduped, c.identical) << c.what;
    if (c.identical) {
      // The stored job comes back untouched: a different name in the request is not applied to it.
      EXPECT_EQ(got.job, first) << c.what;
      EXPECT_EQ(store_bytes(), bytes_before) << c.what;
      EXPECT_EQ(event_count(), events_before) << c.what;
    } else {
      EXPECT_TRUE(ids.insert(got.job.id).second) << c.what;
      EXPECT_EQ(event_count(), events_before + 1) << c.what;
    }
  }
  // The first job and the five cases that are not identical.
  EXPECT_EQ(stored().jobs.size(), 6U);
  // A disabled job is still the answer for its content.
  patch_job(first.id, CronPatchInput{.enabled = false});
  const CreatedJob again = create_job(weekly_digest());
  EXPECT_TRUE(again.deduped);
  EXPECT_FALSE(again.job.enabled);
}

TEST_F(JobOpsTest, IntervalsAndInstantsAreIdenticalAfterNormalising) {
  CronJobInput a = weekly_digest();
  // One second is below the shortest interval and is raised to 60'000 ms. The request for a minute
  // further down therefore has the same content, and the first fire is one minute after 10:00.
  a.schedule = every(1000);
  const CronJob interval = create_job(a).job;
  a.schedule = every(60'000);
  EXPECT_TRUE(create_job(a).deduped);
  EXPECT_EQ(interval.next_fire_at, "2030-03-01T10:01:00+00:00");

  // 10:00 at +01:00 is 09:00 UTC. Instants are stored in UTC, so the padded "Z" form of the same
  // moment finds this job again.
  a.schedule = once("2030-03-02T10:00:00+01:00");
  const CronJob instant = create_job(a).job;
  EXPECT_EQ(instant.schedule, once("2030-03-02T09:00:00+00:00"));
  EXPECT_EQ(instant.next_fire_at, "2030-03-02T09:00:00+00:00");
  a.schedule = once(" 2030-03-02T09:00:00Z ");
  EXPECT_EQ(create_job(a).job.id, instant.id);
}

TEST_F(JobOpsTest, TheCapRefusesANewJobButStillReturnsAnIdenticalOne) {
  CronStore full;
  for (int i = 0; i < 64; ++i) {
    CronJobInput input = weekly_digest();
    // Different prompts keep the 64 jobs from being merged into one.
    input.prompt = "prompt " + std::to_string(i);
    full.jobs.push_back(create_job(input).job);
  }
  const std::string bytes = store_bytes();
  const std::size_t events_before = event_count();

  CronJobInput more = weekly_digest();
  more.prompt = "one too many";
  EXPECT_EQ(message_of([&] { create_job(more); }),
            rejected("too_many_jobs: 64 jobs is the cap \u2014 delete one first."));
  // The look for an identical job has to come before the cap check, or a full store would refuse
  // this request. The prompt is trimmed to "prompt 9", which is index 9 because jobs keep their
  // order of creation, and the new name is ignored.
  CronJobInput tenth = weekly_digest();
  tenth.prompt = "  prompt 9";
  tenth.name = "renamed";
  const CreatedJob got = create_job(tenth);
  EXPECT_TRUE(got.deduped);
  EXPECT_EQ(got.job, full.jobs[9]);
  EXPECT_EQ(store_bytes(), bytes);
  EXPECT_EQ(event_count(), events_before);
}

TEST_F(JobOpsTest, NamesAndPromptsAreCountedInCharactersAfterTrimming) {
  // Eighty of these are 320 bytes, so a limit counted in bytes would refuse a name that has to
  // pass.
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, one character
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string bad_name = rejected("invalid_name: a job needs a name (1\u201380 chars).");
  const std::string bad_prompt =
      rejected("invalid_prompt: a job needs a prompt (1\u20138000 chars).");
  // The limits are tried at the last accepted and the first refused length. Blanks at the ends do
  // not count towards the length, and U+3000, the ideographic space, is trimmed like a blank, so a
  // name made only of such characters is empty.
  const struct {
    std::string name;
    std::string prompt;
    std::string error;  // empty: accepted
  } cases[] = {
      {times("n", 80), "p", ""},
      {times("n", 81), "p", bad_name},
      {times(smile, 80), "p", ""},
      {times(smile, 81), "p", bad_name},
      {"  " + times("n", 80) + "\n", "p", ""},
      {"", "p", bad_name},
      {" \t\u3000", "p", bad_name},
      {"n", times("p", 8000), ""},
      {"n", times("p", 8001), bad_prompt},
      {"n", times(smile, 8000), ""},
      {"n", times(smile, 8001), bad_prompt},
      {"n", "\n\n", bad_prompt},
      {"", "", bad_name},  // the name first
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.name.size()) + "/" + std::to_string(c.prompt.size());
    EXPECT_EQ(message_of([&] { validate_name_prompt(c.name, c.prompt); }),
              c.error.empty() ? "(no error)" : c.error)
        << what;
    // Through create: a refusal saves nothing and sends nothing.
    CronJobInput input = weekly_digest();
    input.name = c.name;
    input.prompt = c.prompt;
    const std::size_t before = event_count();
    const auto jobs_before = stored().jobs.size();
    const std::string got = message_of([&] { create_job(input); });
    if (c.error.empty()) {
      // Several accepted cases share the prompt "p", and the name is not part of a job's content,
      // so later ones return the first such job. That is why no job count is checked here.
      EXPECT_EQ(got, "(no error)") << what;
    } else {
      EXPECT_EQ(got, c.error) << what;
      EXPECT_EQ(event_count(), before) << what;
      EXPECT_EQ(stored().jobs.size(), jobs_before) << what;
    }
  }
  // Only the ends are trimmed; the blank inside the name stays.
  const NamePrompt np = validate_name_prompt(" a b ", "\tc\n");
  EXPECT_EQ(np.name, "a b");
  EXPECT_EQ(np.prompt, "c");
}

TEST_F(JobOpsTest, ZonesAreComparedExactlyAndRefusalsWriteNothing) {
  // A zone is neither trimmed nor matched without regard to case, unlike names and threads, which
  // are trimmed. An empty string is refused too: having no zone is expressed by leaving the member
  // unset.
  const struct {
    std::string zone;
    bool known;
  } cases[] = {{"Europe/Berlin", true}, {"europe/berlin", false}, {" Europe/Berlin", false},
               {"Europe/Berlin ", false}, {"Mars/Olympus", false}, {"", false},
               {"../../etc/passwd", false}, {"UTC", true}};
  for (const auto& c : cases) {
    CronJobInput input = weekly_digest();
    input.timezone = c.zone;
    const std::string got = message_of([&] { create_job(input); });
    if (c.known) {
      EXPECT_EQ(got, "(no error)") << c.zone;
    } else {
      EXPECT_EQ(got, rejected("invalid_timezone: \"" + c.zone +
                              "\" is not an IANA timezone name (e.g. \"Europe/Berlin\")."))
          << c.zone;
    }
  }
  // Berlin and UTC were accepted. They are two jobs and not one because the zone is part of the
  // content.
  EXPECT_EQ(stored().jobs.size(), 2U);
  EXPECT_EQ(event_count(), 2U);
  // The schedule's own refusals come through unchanged.
  CronJobInput input = weekly_digest();
  input.schedule = cron_schedule("0 9 * *");
  EXPECT_EQ(message_of([&] { create_job(input); }),
            rejected("invalid_cron: expected a 5-field expression (minute hour day-of-month "
                     "month day-of-week), got 4 field(s)."));
  // An instant equal to the current time already counts as past.
  input.schedule = once(kNow);
  EXPECT_EQ(message_of([&] { create_job(input); }),
            rejected("invalid_fire_at: the instant is in the past \u2014 a one-shot job needs a "
                     "future time."));
  EXPECT_EQ(event_count(), 2U);
}

TEST_F(JobOpsTest, PatchesApplyEachMemberAndKeepWhatTheyDoNotTouch) {
  const CronJob job = create_job(weekly_digest()).job;
  // Moves the clock so that updated_at can be told apart from created_at. All the next fires below
  // are counted from 10:01.
  clock_->advance(std::chrono::minutes(1));
  const std::string later = timefmt::rfc3339(clock_->now_utc());

  // A rename keeps the hash, the words and the next fire.
  const CronJob renamed = patch_job(job.id, CronPatchInput{.name = "  Friday digest "});
  EXPECT_EQ(renamed.name, "Friday digest");
  // The name is not hashed, so a rename cannot change which request finds this job.
  EXPECT_EQ(renamed.content_hash, job.content_hash);
  EXPECT_EQ(renamed.humanized, job.humanized);
  EXPECT_EQ(renamed.next_fire_at, job.next_fire_at);
  EXPECT_EQ(renamed.updated_at, later);
  EXPECT_EQ(renamed.created_at, job.created_at);

  // A new prompt changes the hash: a create with the old prompt is a new job, not this one.
  const CronJob reprompted = patch_job(job.id, CronPatchInput{.prompt = " Summarise the month "});
  EXPECT_EQ(reprompted.prompt, "Summarise the month");
  EXPECT_EQ(reprompted.content_hash,
            content_hash("project-1", "reports", "Summarise the month", job.schedule, job.timezone));
  // This puts a second job in the store, where it stays for the rest of the test.
  const CreatedJob old_content = create_job(weekly_digest());
  EXPECT_FALSE(old_content.deduped);
  EXPECT_NE(old_content.job.id, job.id);
  // The patched job is now found by its new prompt, so deduplication follows the content as
  // patched and not as first created.
  EXPECT_TRUE(create_job(CronJobInput{.name = "x", .prompt = "Summarise the month",
                                      .schedule = cron_schedule("30 17 * * 5"),
                                      .timezone = "America/New_York", .scope_id = "project-1",
                                      .thread_id = "reports"})
                  .deduped);

  // The zone removed: the computer's own zone reads the schedule from now on.
  const CronJob local = patch_job(job.id, CronPatchInput{.timezone = std::optional<std::string>()});
  // An empty optional given as the member removes the zone, while a patch that leaves the member
  // out, like the rename above, keeps it.
  EXPECT_FALSE(local.timezone);
  EXPECT_TRUE(local.humanized.ends_with(" (system time)")) << local.humanized;
  // 17:30 in Tokyo on Friday 2030-03-01 is 08:30 UTC, already past at 10:01: the next Friday.
  EXPECT_EQ(local.next_fire_at, "2030-03-08T08:30:00+00:00");
  EXPECT_EQ(local.content_hash, content_hash("project-1", "reports", "Summarise the month",
                                             job.schedule, std::nullopt));

  // A new schedule: normalised, described, and the next fire from now.
  const CronJob hourly = patch_job(job.id, CronPatchInput{.schedule = every(10)});
  // The shortest interval holds for patches as well: 10 ms becomes 60'000 ms, and the next fire is
  // 10:01 plus one minute.
  EXPECT_EQ(hourly.schedule, every(60'000));
  EXPECT_EQ(hourly.humanized, "every 1 minute");
  EXPECT_EQ(hourly.next_fire_at, "2030-03-01T10:02:00+00:00");
  // A patch leaves the job in its place in the list, ahead of the second job created above.
  EXPECT_EQ(stored().jobs[0], hourly);

  // Refusals change nothing.
  const std::string bytes = store_bytes();
  const std::size_t sent = event_count();
  EXPECT_EQ(message_of([&] { patch_job(job.id, CronPatchInput{.timezone = "berlin"}); }),
            rejected("invalid_timezone: \"berlin\" is not an IANA timezone name (e.g. "
                     "\"Europe/Berlin\")."));
  // The name is acceptable, but the blank prompt refuses the whole patch; the byte comparison
  // below shows that the name was not saved either.
  EXPECT_EQ(message_of([&] { patch_job(job.id, CronPatchInput{.name = "ok", .prompt = " "}); }),
            rejected("invalid_prompt: a job needs a prompt (1\u20138000 chars)."));
  // Five well-formed fields, but 30 February does not exist, so the search for a next fire finds
  // nothing.
  EXPECT_EQ(message_of([&] { patch_job(job.id, CronPatchInput{.schedule = cron_schedule("0 0 30 2 *")}); }),
            rejected("invalid_cron: \"0 0 30 2 *\" never fires (CronScheduler time search limit "
                     "exceeded.)."));
  EXPECT_EQ(message_of([&] { patch_job("nope", CronPatchInput{}); }),
            rejected("cron_not_found: no job \"nope\".", 404));
  EXPECT_EQ(store_bytes(), bytes);
  EXPECT_EQ(event_count(), sent);
}

TEST_F(JobOpsTest, EnablingResetsFailuresAndReplacesOnlyASpentNextFire) {
  const CronJob job = create_job(weekly_digest()).job;
  // A next fire is kept only if it can be read and lies after the current time; one equal to now
  // is spent. The replacement is computed from the schedule: Friday 17:30 in New York, which is
  // 22:30 UTC.
  const struct {
    const char* what;
    std::optional<std::string> next_before;
    std::optional<std::string> next_after;
  } cases[] = {
      {"future", "2030-04-01T00:00:00+00:00", "2030-04-01T00:00:00+00:00"},
      {"missing", std::nullopt, "2030-03-01T22:30:00+00:00"},
      {"past", "2030-02-01T00:00:00+00:00", "2030-03-01T22:30:00+00:00"},
      {"exactly now", kNow, "2030-03-01T22:30:00+00:00"},
      {"unreadable", "soon", "2030-03-01T22:30:00+00:00"},
  };
  for (const auto& c : cases) {
    // Sets the starting state again for each case, since the previous case left the job enabled
    // with its failures cleared.
    edit_job(job.id, [&](CronJob& j) {
      j.enabled = false;
      j.consecutive_failures = 5;
      j.next_fire_at = c.next_before;
    });
    // Disabling keeps the next fire (and the failures) as they are.
    const CronJob off = patch_job(job.id, CronPatchInput{.enabled = false});
    EXPECT_EQ(off.next_fire_at, c.next_before) << c.what;
    EXPECT_EQ(off.consecutive_failures, 5U) << c.what;
    const CronJob on = patch_job(job.id, CronPatchInput{.enabled = true});
    EXPECT_TRUE(on.enabled) << c.what;
    EXPECT_EQ(on.consecutive_failures, 0U) << c.what;
    EXPECT_EQ(on.next_fire_at, c.next_after) << c.what;
  }
}

TEST_F(JobOpsTest, AnEmptyPatchSavesANewUpdateTimeAndAnnouncesIt) {
  const CronJob job = create_job(weekly_digest()).job;
  clock_->advance(std::chrono::milliseconds(1500));
  const CronJob same = patch_job(job.id, CronPatchInput{});
  // Starts from the original job and changes one member, so the comparison fails if an empty patch
  // touches anything besides updated_at.
  CronJob expected = job;
  expected.updated_at = "2030-03-01T10:00:01.500+00:00";
  EXPECT_EQ(same, expected);
  EXPECT_EQ(stored().jobs, std::vector<CronJob>{expected});
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].payload,
            (Json{{"kind", "job-updated"}, {"jobId", job.id}, {"ts", expected.updated_at}}));
  EXPECT_TRUE(sent[1].store_lock_free);
}

TEST_F(JobOpsTest, AStoredScheduleThatNoLongerPassesFailsTheRecomputation) {
  const CronJob job = create_job(weekly_digest()).job;
  // Minute 61 is written straight to the file, since create_job would refuse it. The missing next
  // fire is what makes enabling compute a new one and so read the broken expression.
  edit_job(job.id, [](CronJob& j) {
    j.schedule = cron_schedule("61 * * * *");
    j.next_fire_at.reset();
    j.enabled = false;
  });
  const std::string bytes = store_bytes();
  try {
    patch_job(job.id, CronPatchInput{.enabled = true});
    ADD_FAILURE() << "enabled";
  } catch (const AppError& e) {
    // The stored data is at fault here and not the request, so the error is of the Config kind
    // instead of a client refusal.
    const auto* config = e.get<app_error::Config>();
    ASSERT_TRUE(config) << e.message();
    EXPECT_TRUE(config->text.starts_with("cron: stored expression \"61 * * * *\" no longer parses: "))
        << config->text;
  }
  EXPECT_EQ(store_bytes(), bytes);
  // A rename does not need the schedule.
  EXPECT_EQ(patch_job(job.id, CronPatchInput{.name = "still here"}).name, "still here");
}

TEST_F(JobOpsTest, DeleteRemovesTheJobAndAnUnknownIdChangesNothing) {
  const CronJob a = create_job(weekly_digest()).job;
  CronJobInput other = weekly_digest();
  other.prompt = "other";
  const CronJob b = create_job(other).job;
  const std::string bytes = store_bytes();
  // The result tells whether a job was removed. An id that is not found is no error, but it must
  // not rewrite the file or send an event.
  EXPECT_FALSE(delete_job("nope"));
  EXPECT_FALSE(delete_job(""));
  EXPECT_EQ(store_bytes(), bytes);
  EXPECT_EQ(event_count(), 2U);

  EXPECT_TRUE(delete_job(a.id));
  EXPECT_EQ(stored().jobs, std::vector<CronJob>{b});
  const auto sent = events();
  ASSERT_EQ(sent.size(), 3U);
  // A deletion is announced with the same kind as a change, so a receiver cannot tell from the
  // payload that the job is gone.
  EXPECT_EQ(sent[2].payload, (Json{{"kind", "job-updated"}, {"jobId", a.id}, {"ts", kNow}}));
  EXPECT_TRUE(sent[2].store_lock_free);
  EXPECT_FALSE(delete_job(a.id));
  EXPECT_EQ(event_count(), 3U);
}

TEST_F(JobOpsTest, GetAndTheFireLogReadNewestFirstWithinTheLimit) {
  const CronJob job = create_job(weekly_digest()).job;
  // The log is stored oldest first, with the newest record at the end, and job_runs returns it in
  // reverse.
  edit_job(job.id, [](CronJob& j) {
    for (int i = 0; i < 50; ++i)
      j.fire_log.push_back(FireRecord{.id = "fire-" + std::to_string(10'000'000 + i),
                                      .fired_at = kNow, .finished_at = kNow, .outcome = "ok"});
  });
  const CronJob read = get_job(job.id);
  ASSERT_EQ(read.fire_log.size(), 50U);
  auto ids = [](const std::vector<FireRecord>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  // Without a limit the whole log of 50 records is returned.
  const auto all = ids(job_runs(job.id, std::nullopt));
  ASSERT_EQ(all.size(), 50U);
  EXPECT_EQ(all.front(), "fire-10000049");
  EXPECT_EQ(all.back(), "fire-10000000");
  // Zero is a real limit that gives no records; it does not stand for "no limit".
  EXPECT_TRUE(job_runs(job.id, 0).empty());
  EXPECT_EQ(ids(job_runs(job.id, 2)), (std::vector<std::string>{"fire-10000049", "fire-10000048"}));
  EXPECT_EQ(ids(job_runs(job.id, 100)), all);
  // The largest possible limit must be cut to the length of the log without wrapping round.
  EXPECT_EQ(ids(job_runs(job.id, std::numeric_limits<std::uint64_t>::max())), all);
  EXPECT_EQ(message_of([&] { job_runs("nope", 1); }),
            rejected("cron_not_found: no job \"nope\".", 404));
  EXPECT_EQ(message_of([&] { get_job("nope"); }), rejected("cron_not_found: no job \"nope\".", 404));
  EXPECT_EQ(get_job_in(store_path(), job.id), read);
  // The one event comes from the creation; reading sends none.
  EXPECT_EQ(event_count(), 1U);
}

TEST_F(JobOpsTest, TheListShowsRunningFiresAndTheActiveWatchesOnThem) {
  const CronJob a = create_job(weekly_digest()).job;
  CronJobInput other = weekly_digest();
  other.prompt = "other";
  const CronJob b = create_job(other).job;
  auto views = list_jobs();
  ASSERT_EQ(views.size(), 2U);
  EXPECT_EQ(views[0].job, a);
  EXPECT_EQ(views[1].job, b);
  EXPECT_FALSE(views[0].running);
  EXPECT_EQ(views[0].watch_count, 0U);

  auto output = std::make_shared<agent::FireOutput>();
  // Registered under the id of the first job, which is how the list links a fire to its job.
  register_fire("fire-aaaaaaaa", std::make_shared<FireHandle>(FireHandle{
                                     a.id, a.scope_id, a.thread_id, output,
                                     std::make_shared<std::atomic<bool>>(false)}));
  CronStore s = stored();
  // The job_id of a watch holds the id of the fire it is attached to here, not the id of a cron
  // job.
  auto watch = [](std::string id, std::string fire, std::string state) {
    return WatchRecord{.id = std::move(id), .job_id = std::move(fire), .scope_id = "project-1",
                       .thread_id = "general", .patterns = {"x"}, .quiet_timeout_ms = 180000,
                       .state = std::move(state), .created_at = kNow, .last_activity_at = kNow};
  };
  // Two of the five count for the first job: watch-3 is completed, and the last two name ids that
  // are not registered fires of this job.
  s.watches = {watch("watch-1", "fire-aaaaaaaa", "active"), watch("watch-2", "fire-aaaaaaaa", "active"),
               watch("watch-3", "fire-aaaaaaaa", "completed"),
               watch("watch-4", "fire-bbbbbbbb", "active"), watch("watch-5", "ds-1", "active")};
  put(s);
  views = list_jobs();
  EXPECT_TRUE(views[0].running);
  EXPECT_EQ(views[0].watch_count, 2U);
  EXPECT_FALSE(views[1].running);
  EXPECT_EQ(views[1].watch_count, 0U);
  // A finished fire is no longer running, but its watches still count while it is registered.
  output->finish("ok");
  views = list_jobs();
  EXPECT_FALSE(views[0].running);
  EXPECT_EQ(views[0].watch_count, 2U);
  EXPECT_EQ(event_count(), 2U);
}

TEST_F(JobOpsTest, TheContentHashIsPythonsSortedCompactJson) {
  // The zero byte is appended as a character, because a string built from a literal would end at
  // it. The "z" behind it shows whether the hash covers what follows.
  const std::string controls = std::string("a\x01\x1f\b\t\n\f\r\x7f") + '\0' + "z";
  const std::vector<std::string> prompts = {
      "plain", controls, "say \"hi\" \\ then /", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xE2\x80\x94"};
  // The largest 64-bit value must be written with all its digits; passing through a floating-point
  // number would change them and so the hash.
  const std::vector<Schedule> schedules = {cron_schedule("30 17 * * 5"), every(60'000),
                                           every(18'446'744'073'709'551'615ULL),
                                           once("2030-01-01T08:00:00.5+00:00")};
  std::string lines;
  std::vector<std::string> ours;
  for (const auto& prompt : prompts) {
    for (const auto& schedule : schedules) {
      for (const std::optional<std::string>& zone :
           {std::optional<std::string>(), std::optional<std::string>("Europe/Berlin")}) {
        const Json doc{{"scope_id", "project-\xC3\xA9"}, {"thread_id", "general"},
                       {"prompt", prompt}, {"schedule", json::to_value(schedule)},
                       {"timezone", zone ? Json(*zone) : Json(nullptr)}};
        // Non-ASCII characters are escaped and line breaks inside a prompt become \n, so each
        // document is one line on the script's input. Python parses it and writes its own form, so
        // the escaping used here does not affect the hash.
        lines += doc.dump(-1, ' ', true) + "\n";
        ours.push_back(content_hash("project-\xC3\xA9", "general", prompt, schedule, zone));
      }
    }
  }
  const std::string python = test::python_oracle(R"(
import hashlib, json, sys
for line in sys.stdin:
    doc = json.loads(line)
    text = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)", lines);
  std::vector<std::string> theirs;
  // Cuts the output into one hash for each line; text after the last line break is ignored.
  for (std::size_t i = 0, j; i < python.size(); i = j + 1) {
    j = python.find('\n', i);
    if (j == std::string::npos) break;
    theirs.push_back(python.substr(i, j - i));
  }
  // Four prompts, four schedules and two zones give 32 hashes, compared in the order in which they
  // were sent.
  EXPECT_EQ(ours, theirs);
  // The byte form of the stored hashes:
  // {"prompt":"p","schedule":{"kind":"every_ms","ms":60000},"scope_id":"s","thread_id":"t","timezone":null}
  EXPECT_EQ(content_hash("s", "t", "p", every(60'000), std::nullopt),
            "9dfea63f0f324ab2f59e1d43bdcb512293888a843fbb6e76f2d0722c583d5ea0");
}

TEST_F(JobOpsTest, EightThreadsCreatingOneJobMakeOneJob) {
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<CreatedJob> results(8);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // All threads wait until the eighth has arrived, so that the creates start as close together
      // as possible.
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      results[i] = create_job(weekly_digest());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored().jobs.size(), 1U);
  const std::string id = stored().jobs.at(0).id;
  int deduped = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.job.id, id);
    deduped += r.deduped ? 1 : 0;
  }
  // One thread made the job and the other seven were given it, so looking for an identical job and
  // saving a new one must happen as one step.
  EXPECT_EQ(deduped, 7);
  EXPECT_EQ(event_count(), 1U);
}

TEST_F(JobOpsTest, CreatesRacingDeletesLeaveAStoreThatReads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // All 100 creates ask for the same content, so each one either makes the job again after a
      // delete or gets the existing one.
      for (int n = 0; n < 25; ++n) (void)create_job(weekly_digest());
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The job may already be gone when its turn comes, as the other deleting thread works from
        // its own list; the result is therefore not checked.
        for (const auto& v : list_jobs()) (void)delete_job(v.job.id);
      }
    });
  }
  // The four creating threads end by themselves. The two deleting ones run until stop is set, so
  // it has to be set before they are joined.
  for (int i = 0; i < 4; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
  auto loaded = load_store(store_path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // One job or none, depending on whether a create or a delete came last.
  EXPECT_LE(loaded->jobs.size(), 1U);
  const auto json_text = test::slurp(store_path());
  EXPECT_TRUE(json::from_text<CronStore>(json_text));
}

TEST_F(JobOpsTest, AnAccountTransitionRefusesEveryOperationAndNothingIsWritten) {
  const CronJob job = create_job(weekly_digest()).job;
  const auto before = test::file_tree(store_path().parent_path());
  const std::size_t sent = event_count();
  // This write is open while the transition begins on its own thread, so the calls below are tried
  // while the transition is still under way.
  auto held = account_boundary::begin_current_write();
  ASSERT_TRUE(held);
  std::thread transition([] { (void)account_boundary::begin_transition(); });
  while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();

  CronJobInput other = weekly_digest();
  other.prompt = "other";
  const std::string refusal = AppError::config(account_boundary::kRefusal).message();
  EXPECT_EQ(message_of([&] { create_job(other); }), refusal);
  // This request would normally return the existing job without writing, yet it is refused as
  // well, just like the calls below that only read.
  EXPECT_EQ(message_of([&] { create_job(weekly_digest()); }), refusal);
  EXPECT_EQ(message_of([&] { patch_job(job.id, CronPatchInput{.name = "x"}); }), refusal);
  EXPECT_EQ(message_of([&] { delete_job(job.id); }), refusal);
  EXPECT_EQ(message_of([&] { get_job(job.id); }), refusal);
  EXPECT_EQ(message_of([&] { list_jobs(); }), refusal);
  EXPECT_EQ(message_of([&] { job_runs(job.id, std::nullopt); }), refusal);
  // Released before the join, so that a transition waiting for this write can finish.
  held->release();
  transition.join();
  EXPECT_EQ(test::file_tree(store_path().parent_path()), before);
  EXPECT_EQ(event_count(), sent);
  // Once the transition has ended the operations work again, and the job is as it was.
  EXPECT_EQ(get_job(job.id), job);
}

TEST_F(JobOpsTest, ACrashDuringCreatePatchOrDeleteLeavesTheOldOrTheNewStore) {
  sync::reset_app_for_testing();  // the children send nothing
  const CronJob seed = create_job(weekly_digest()).job;
  const CronStore old_store = stored();
  const std::string old_bytes = store_bytes();

  // Each operation comes with a test that recognises its finished result, so the sweep can tell a
  // complete new store from a half-made one.
  const struct {
    const char* what;
    std::function<void()> operation;
    std::function<bool(const CronStore&)> is_new;
  } cases[] = {
      {"create",
       [] {
         CronJobInput other = weekly_digest();
         other.prompt = "other";
         (void)create_job(other);
       },
       [&](const CronStore& s) {
         return s.jobs.size() == 2 && s.jobs[0] == seed && s.jobs[1].prompt == "other";
       }},
      {"patch", [&] { (void)patch_job(seed.id, CronPatchInput{.name = "patched"}); },
       [&](const CronStore& s) { return s.jobs.size() == 1 && s.jobs[0].name == "patched"; }},
      {"delete", [&] { (void)delete_job(seed.id); },
       [](const CronStore& s) { return s.jobs.empty(); }},
  };
  for (const auto& c : cases) {
    test::CrashSweep sweep;
    // Writes the same starting bytes back, so that a run does not begin with what an earlier one
    // left behind.
    sweep.setup = [&] { test::spit(store_path(), old_bytes); };
    sweep.operation = c.operation;
    sweep.check = [&](const test::CrashPoint& p) {
      auto loaded = load_store(store_path());
      // The assertion leaves only this check, but it does so before the store is dereferenced
      // below.
      ASSERT_TRUE(loaded) << c.what << " step " << p.step;
      EXPECT_TRUE(*loaded == old_store || c.is_new(*loaded))
          << c.what << " step " << p.step << ": " << test::slurp(store_path());
      // An operation that ran to its end must show its result; the old store is acceptable only
      // after a crash.
      if (p.completed) EXPECT_TRUE(c.is_new(*loaded)) << c.what;
    };
    // A sweep that reports zero would prove nothing about crashes, so it counts as a failure.
    EXPECT_GT(test::run_crash_sweep(sweep), 0U) << c.what;
  }
}

}  // namespace
}  // namespace zorv::cron::job_ops_test
