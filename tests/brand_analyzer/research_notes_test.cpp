// The research notes of a brand analysis against a fake research service on 127.0.0.1: the
// sections, their order and headings, when the captures and creator reads are sent, the wait on
// a fake clock while the service has nothing yet, the signed-out pass, and the account fence
// (a change during a pause, a watch that moved before the start).

#include "brand_analyzer/research_notes.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brand_analyzer/brand_records.hpp"
#include "core/clock_wait.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/signed_in.hpp"

namespace zorv::brand_analyzer {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using Targets = std::vector<std::string>;

// The tests pass the client id "c+1". Its plus sign must arrive as %2B, in the path here and in
// the query of kCaptures, because answers are looked up by the exact request target.
constexpr const char* kCommerce = "/brelm/clients/c%2B1/commerce";
constexpr const char* kSocial = "/brelm/clients/c%2B1/social";
constexpr const char* kCaptures = "/brelm/monid/captures?zorv_client_id=c%2B1";

// Signs in against a local server whose replies come from answers_, so a test scripts replies with
// answer() and then compares the recorded requests. Waiting code goes through drive(), which
// leaves the fake time it used in elapsed_.
class ResearchNotesTest : public test::TempRootTest {
 protected:
  // The order matters: the context is captured last, so it carries the session of the sign-in and
  // the address of this server.
  ResearchNotesTest() {
    test::sign_in_for_sync({.token = "brelm-token", .server_url = server_.url("")});
    // A target without a scripted answer gets 200 with an empty object, which counts as an answer
    // without content rather than as a failure.
    server_.set_fallback([this](const test::RecordedRequest& request) {
      std::lock_guard lock(mu_);
      auto it = answers_.find(request.target);
      return it == answers_.end() ? FakeResponse::text(200, "{}") : it->second;
    });
    context_.emplace(capture());
  }
  // Stops the server while every member still exists, since its fallback reaches them through
  // `this`.
  ~ResearchNotesTest() override { server_.stop(); }

  // Binds the context to the account generation current at the call. A failed capture throws
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  static research::ResearchContext capture() {
    auto captured = research::ResearchContext::capture(account_boundary::generation());
    if (!captured) throw std::runtime_error(captured.error().message());
    return std::move(*captured);
  }
  // Replaces any earlier answer for the target, so one test can change a reply between passes.
  void answer(const std::string& target, FakeResponse response) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(response);
  }
  void answer_json(const std::string& target, const std::string& json) {
    answer(target, FakeResponse::text(200, json));
  }
  // Covers every request since the fixture was built, in recorded order. Tests that check a single
  // pass cut off the earlier ones by count.
  Targets targets() const {
    Targets out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  // Runs `op` on its own thread, moving the fake clock by each pause as soon as the pause
  // begins; `at_pause` is told the fake time passed so far at each one and answers whether the
  // clock moves on.
  template <class Op>
  auto drive(Op op, std::function<bool(std::chrono::nanoseconds)> at_pause = {}) {
    const MonoTime start = clock_.fake->now_mono();
    // Read before the thread starts: if the first pause were already counted here, the loop would
    // take it for handled and never end it.
    std::uint64_t handled = clock_waits_begun();
    auto result = std::async(std::launch::async, std::move(op));
    // The 1 ms is real time and only sets how often the loop looks for a new pause; it adds
    // nothing to the fake clock.
    while (result.wait_for(1ms) != std::future_status::ready) {
      const std::uint64_t begun = clock_waits_begun();
      // The count of begun waits tells a new pause from one already handled, so a pause whose
      // thread has not woken yet is not advanced twice. It is marked handled even when at_pause
      // holds the clock, so each pause is reported once.
      if (begun > handled && clock_waits_active() > 0) {
        handled = begun;
        if (!at_pause || at_pause(clock_.fake->now_mono() - start)) {
          // The step is fixed, so `op` must pause for kNotesPause. Time moves before clock_moved()
          // announces it, so that a woken wait finds the new time.
          clock_.fake->advance(kNotesPause);
          clock_moved();
        }
      }
    }
    // Taken before get(), which rethrows whatever `op` threw, so elapsed_ is set in that case too.
    elapsed_ = clock_.fake->now_mono() - start;
    return result.get();
  }

  test::InstalledFakeClock clock_;  // before the sign-in: its expiry comes from this clock
  std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
  FakeHttpServer server_;
  // Optional because the capture has to wait for the sign-in in the constructor body.
  std::optional<research::ResearchContext> context_;
  std::chrono::nanoseconds elapsed_{0};
};

TEST_F(ResearchNotesTest, SectionsComeInOrderUnderTheirHeadings) {
  answer_json(kCommerce, R"({"market":"UK","shop":{"name":"Northwind"}})");
  answer_json(kSocial, R"({"capture_count":2,"profiles":[{"platform":"instagram","handle":"northwind"}]})");
  answer_json("/brelm/suggest-creators?q=Northwind%20%26%20Co&limit=8",
              R"({"suggestions":[{"name":"Ana","platform":"tiktok","handle":"ana","niche":"food"}]})");
  // The surrounding blanks and the newline are trimmed before the name is sent, and the inner
  // space and ampersand are escaped as %20 and %26.
  const PulledNotes pass = pull_notes(*context_, "c+1", "  Northwind & Co\n");
  EXPECT_TRUE(pass.answered);
  EXPECT_EQ(pass.notes,
            "Zorv shop data (Creator Brelm):\nmarket=UK\nshop=Northwind\n\n"
            "Social research (Creator Brelm):\ncaptures=2\ninstagram @northwind\n\n"
            "Creator Brelm identities:\nAna (tiktok ana) food");
  // The captures target is absent because the social read gave a usable reply.
  EXPECT_EQ(targets(), (Targets{kCommerce, kSocial, "/brelm/suggest-creators?q=Northwind%20%26%20Co&limit=8"}));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer brelm-token");

  // A section without content is left out, and the others keep their single blank line.
  answer_json(kCommerce, "{}");
  EXPECT_EQ(pull_notes(*context_, "c+1", "Northwind & Co").notes,
            "Social research (Creator Brelm):\ncaptures=2\ninstagram @northwind\n\n"
            "Creator Brelm identities:\nAna (tiktok ana) food");
}

TEST_F(ResearchNotesTest, TheCapturesAreReadOnlyWhenTheSocialReadGaveNoReply) {
  struct Case {
    const char* name;
    FakeResponse social;
    bool captures_read;
    std::string notes;
    bool answered;
  };
  const std::string from_captures = "Social research (Creator Brelm):\nx @northwind reels";
  // Commerce fails in every row, so `answered` rests on the other reads: on the captures in the
  // first two rows, on the social reply itself in the third. That reply is valid though empty, so
  // the captures are not asked.
  const Case cases[] = {
      {"social fails", FakeResponse::text(500, "{}"), true, from_captures, true},
      {"social is no JSON", FakeResponse::text(200, "<html>"), true, from_captures, true},
      {"social answers an empty result", FakeResponse::text(200, R"({"profiles":[]})"), false, "", true},
  };
  answer(kCommerce, FakeResponse::text(503, "down"));
  answer_json(kCaptures, R"([{"platform":"x","handle":"northwind","endpoint":"reels"}])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kSocial, c.social);
    const std::size_t before = server_.requests().size();
    // A name of one byte keeps the creator read out of the expected targets.
    const PulledNotes pass = pull_notes(*context_, "c+1", "N");
    EXPECT_EQ(pass.notes, c.notes);
    EXPECT_EQ(pass.answered, c.answered);
    const Targets all = targets();
    const Targets sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(sent, c.captures_read ? (Targets{kCommerce, kSocial, kCaptures}) : (Targets{kCommerce, kSocial}));
  }
  // Nothing answered at all: the pass is unanswered.
  answer(kSocial, FakeResponse::text(500, "{}"));
  answer(kCaptures, FakeResponse::text(404, "{}"));
  // The empty name rules out a creator read, which the fallback would have answered with 200. That
  // leaves three failed reads: 503, 500 and 404.
  EXPECT_FALSE(pull_notes(*context_, "c+1", "").answered);
}

TEST_F(ResearchNotesTest, TheCreatorReadNeedsATrimmedNameOfTwoBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> creators_target;
  };
  // The length is counted in bytes after trimming: " a " leaves one byte and sends nothing, while
  // the single character U+00E9 is two bytes in UTF-8, C3 A9, and is sent.
  const Case cases[] = {
      {" a ", std::nullopt},
      {"", std::nullopt},
      {"\u00e9", "/brelm/suggest-creators?q=%C3%A9&limit=8"},
      {" ab\t", "/brelm/suggest-creators?q=ab&limit=8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    (void)pull_notes(*context_, "c+1", c.name);
    const Targets all = targets();
    const Targets sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    Targets expected{kCommerce, kSocial};
    if (c.creators_target) expected.push_back(*c.creators_target);
    EXPECT_EQ(sent, expected);
  }
}

TEST_F(ResearchNotesTest, SignedOutIsOnePassWithoutReadsOrPause) {
  test::sign_out_of_sync();
  // A new capture is needed, since context_ was taken while signed in and still holds that
  // session.
  const research::ResearchContext signed_out = capture();
  ASSERT_FALSE(signed_out.session_token);
  int pauses = 0;
  const std::string notes = drive(
      [&] { return notes_for_brand_wait(signed_out, "c+1", "Northwind", kNotesLongestWait, kNotesPause); },
      [&](std::chrono::nanoseconds) { return ++pauses, true; });
  EXPECT_EQ(notes, "");
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(elapsed_, 0ns);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ResearchNotesTest, AnAnsweringServiceWithNothingYetIsAskedEveryPauseUntilTheLongestWait) {
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<std::size_t> reads_at_pause;
  const std::string notes = drive(
      [&] { return notes_for_brand_wait(*context_, "c+1", "Northwind", kNotesLongestWait, kNotesPause); },
      [&](std::chrono::nanoseconds at) {
        pauses.push_back(at);
        reads_at_pause.push_back(server_.requests().size());
        return true;
      });
  EXPECT_EQ(notes, "");
  // Passes at 0, 3, ..., 36 s: the one that ends at 36 s is the last.
  ASSERT_EQ(pauses.size(), 12u);
  // Pause i begins at i times 3 s, after i + 1 passes of three reads each: commerce, social and
  // creators. The third pause, for example, begins at 6 s with 9 requests recorded.
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i], kNotesPause * static_cast<int>(i)) << i;
    EXPECT_EQ(reads_at_pause[i], 3 * (i + 1)) << i;
  }
  EXPECT_EQ(elapsed_, kNotesLongestWait);
  // Twelve pauses separate thirteen passes, which makes 39 requests.
  EXPECT_EQ(server_.requests().size(), 13u * 3u);

  // Content in the third pass ends the wait with it.
  const std::size_t before = server_.requests().size();
  server_.set_fallback([this, before](const test::RecordedRequest& request) {
    // The first two passes make six reads, so the seventh is the commerce read of the third pass.
    // The count already includes the request being answered; otherwise the content would come one
    // pass later.
    if (request.target == kCommerce && server_.requests().size() > before + 6)
      return FakeResponse::text(200, R"({"market":"DE"})");
    return FakeResponse::text(200, "{}");
  });
  const std::string later = drive(
      [&] { return notes_for_brand_wait(*context_, "c+1", "Northwind", kNotesLongestWait, kNotesPause); });
  EXPECT_EQ(later, "Zorv shop data (Creator Brelm):\nmarket=DE");
  // Two pauses lie before the third pass, so 6 s have gone by. That pass still completes its three
  // reads, hence nine requests in all.
  EXPECT_EQ(elapsed_, 2 * kNotesPause);
  EXPECT_EQ(server_.requests().size(), before + 9);
}

TEST_F(ResearchNotesTest, TheAnalysisWaitEndsAtOnceOnAnAccountSwitchDuringAPause) {
  BrandInput input;
  input.name = "Northwind";
  // Declared outside the callback because the destructor of a future from std::async blocks until
  // its task ends, which would hold up the driving loop.
  std::future<void> transition;
  const auto notes = drive([&] { return research_notes_wait(*context_, "c+1", input); },
                           [&](std::chrono::nanoseconds) {
                             // The clock stays: only the switch can end this pause.
                             if (!transition.valid())
                               transition = std::async(std::launch::async,
                                                       [] { (void)account_boundary::begin_transition(); });
                             return false;
                           });
  transition.get();
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().message(), research::kStaleAccountText);
  // The three reads belong to the pass before the pause.
  EXPECT_EQ(server_.requests().size(), 3u) << "no read after the switch";
  EXPECT_EQ(elapsed_, 0ns);
}

TEST_F(ResearchNotesTest, TheAnalysisWaitRefusesAWatchThatMovedBeforeAnyRead) {
  // Saved so that the number can be put back after the transition. The generation then matches the
  // context again, and only its watch can reveal the change.
  const std::uint64_t generation = account_boundary::generation();
  { auto moved = account_boundary::begin_transition(); }
  // The generation is back where the context was captured, but its watch saw a publication.
  account_boundary::set_generation_for_testing(generation);
  BrandInput input;
  input.name = "Northwind";
  // With content ready, a pass would return notes at once, so the error and the empty request list
  // show that the refusal comes first.
  answer_json(kCommerce, R"({"market":"UK"})");
  const auto notes = research_notes_wait(*context_, "c+1", input);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().message(), research::kStaleAccountText);
  EXPECT_TRUE(server_.requests().empty());

  // A fresh context under the same generation gets its notes.
  const auto fresh = research_notes_wait(capture(), "c+1", input);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, "Zorv shop data (Creator Brelm):\nmarket=UK");

  // The caller's own cancel is told apart from an account change.
  CancelSource stop;
  // Cancelled before the call and paired with a fresh capture, so the account gives no reason to
  // stop. The cancel surfaces as an exception, the account change as a returned error.
  stop.cancel();
  EXPECT_THROW((void)research_notes_wait(capture(), "c+1", input, stop.token()), Cancelled);
}

}  // namespace
}  // namespace zorv::brand_analyzer
