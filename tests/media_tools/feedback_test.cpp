// submit_feedback against a fake feedback endpoint on 127.0.0.1 with a signed-in data root: the
// line written and the request sent (method, path, bearer token, content type, body), the
// statuses that count as uploaded, no retry, signed out, a configuration of another account
// generation, the argument refusals writing nothing, and two equal calls giving two lines.
#include "media_tools/feedback.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/error_text.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "sync/config.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp::feedback_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test starts signed in with server_ as the sync server, so a submission appends to
// feedback.jsonl under the test's data root and then reaches server_. A test queues its reply, or
// sets a fallback that answers any number of requests, before it submits, and afterwards compares
// the lines in the file with the requests the server recorded.
class FeedbackTest : public test::TempRootTest {
 protected:
  // server_ is a member, so it is already built when this body runs and its URL can go into the
  // sign-in.
  FeedbackTest() {
    workspace::install_settings_services();
    test::SyncSignIn s;
    s.server_url = server_.url("");
    test::sign_in_for_sync(s);
  }
  static fs::path file() { return fsutil::data_root() / "feedback.jsonl"; }
  // A missing file counts as no lines. Json::parse throws on a line that is not whole JSON, so a
  // torn line fails the test here.
  static std::vector<Json> lines() {
    std::vector<Json> out;
    if (!fs::exists(file())) return out;
    std::istringstream in(test::slurp(file()));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Reads the generation at the call, so the account check passes; the refusal test calls the
  // handler directly with a generation one higher.
  static Json submit(const Json& args) { return h_submit_feedback(args, account_boundary::generation()); }

  test::FakeHttpServer server_;
};

TEST_F(FeedbackTest, TheLineAndTheRequest) {
  server_.push(test::FakeResponse::text(204, ""));
  // Padding on both sides shows the trimming: "  praise " is stored and sent as "praise", and the
  // message loses its leading space and its trailing space and newline.
  const Json result = submit({{"kind", "  praise "}, {"message", " Love the \u00e9diteur \n"}});
  EXPECT_EQ(result, Json({{"path", file().string()}, {"recorded", true}, {"uploaded", true}}));

  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  const std::string raw = test::slurp(file());
  // The raw text is checked because parsing would lose the key order, kind and message first, then
  // source and ts.
  EXPECT_TRUE(raw.starts_with(R"({"kind":"praise","message":"Love the )")) << raw;
  EXPECT_NE(raw.find(R"(,"source":"zorv-media","ts":")"), std::string::npos) << raw;
  EXPECT_TRUE(timefmt::parse_rfc3339(written[0]["ts"].get<std::string>())) << raw;

  ASSERT_EQ(server_.requests().size(), 1u);
  const test::RecordedRequest r = server_.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/feedback");
  EXPECT_EQ(r.header("Authorization"), "Bearer sync-test-token");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The request carries just the kind and the message; source and ts stay in the local line. The
  // accented letter goes out as itself, not as a JSON escape.
  EXPECT_EQ(r.body, "{\"kind\":\"praise\",\"message\":\"Love the \u00e9diteur\"}");
}

TEST_F(FeedbackTest, OnlyA2xxCountsAndNothingIsRetried) {
  struct Case {
    int status;
    bool uploaded;
  };
  // 199 and 200 sit on either side of the lower edge, 299 and 302 around the upper one.
  for (const Case& c : {Case{200, true}, Case{299, true}, Case{204, true}, Case{401, false}, Case{500, false},
                        Case{302, false}, Case{199, false}}) {
    // The server keeps its requests across the cases, so the count is taken before each one.
    const std::size_t before = server_.requests().size();
    auto reply = test::FakeResponse::text(c.status, "no");
    // The redirect points back at this server, so following it would show up as a second request.
    if (c.status == 302) reply = test::FakeResponse::redirect(302, server_.url("/elsewhere"));
    server_.push(reply);
    EXPECT_EQ(submit({{"kind", "bug"}, {"message", "m"}})["uploaded"], c.uploaded) << c.status;
    EXPECT_EQ(server_.requests().size(), before + 1) << c.status << ": one request, no retry, no redirect";
  }
  // Seven cases give seven lines: a failed upload does not take the local line away.
  EXPECT_EQ(lines().size(), 7u);
}

TEST_F(FeedbackTest, TheBaseLosesItsTrailingSlashes) {
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, ""); });
  // The first base loses all three slashes, the second keeps its /api prefix and loses the last
  // slash, and the third has none to lose. Joining without the trimming would give "////feedback"
  // for the first.
  for (const std::string& base : {server_.url("///"), server_.url("/api/"), server_.url("")}) {
    EXPECT_TRUE(try_upload_product_feedback(sync::SyncConfig{base, "t", 1}, "{}")) << base;
  }
  const auto r = server_.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].path, "/feedback");
  EXPECT_EQ(r[1].path, "/api/feedback");
  EXPECT_EQ(r[2].path, "/feedback");
  // Nothing usable: no request.
  EXPECT_FALSE(try_upload_product_feedback(std::nullopt, "{}"));
  // A token of blanks counts as no token, so the request count below stays at three.
  EXPECT_FALSE(try_upload_product_feedback(sync::SyncConfig{server_.url(""), " \t", 1}, "{}"));
  EXPECT_EQ(server_.requests().size(), 3u);
  // A server that is not there.
  const auto closed_port = test::closed_loopback_port();
  // A refused connection comes back as false, not as an exception.
  EXPECT_FALSE(try_upload_product_feedback(
      sync::SyncConfig{"http://127.0.0.1:" + std::to_string(closed_port.port()), "t", 1}, "{}"));
}

TEST_F(FeedbackTest, SignedOutOrAnotherGenerationUploadsNothing) {
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, ""); });
  test::sign_out_of_sync();
  // The fallback would have answered 200, so false here means that no request was made; the line
  // is written all the same.
  EXPECT_EQ(submit({{"kind", "bug"}, {"message", "m"}})["uploaded"], false);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(lines().size(), 1u);

  // The configuration belongs to the generation it was read under, not to this call's.
  test::SyncSignIn s;
  s.server_url = server_.url("");
  test::sign_in_for_sync(s);
  const auto config = sync::config();
  ASSERT_TRUE(config);
  // A generation one higher stands for a call made under another account: the configuration is
  // dropped, while the matching generation gets it back unchanged.
  EXPECT_EQ(feedback_upload_config(config, config->account_generation + 1), std::nullopt);
  EXPECT_EQ(feedback_upload_config(config, config->account_generation), config);
  EXPECT_EQ(feedback_upload_config(std::nullopt, config->account_generation), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
}

// A message of the longest length is kept whole; the file moves aside before a line would take
// it past 2 MiB, and only the newest three old files stay.
TEST_F(FeedbackTest, LongestMessagesAndTheFileRollsOver) {
  test::sign_out_of_sync();  // only the file is under test
  std::string longest;  // 16000 characters of two bytes each
  // That makes 32000 bytes, which passes because the limit counts characters.
  for (int i = 0; i < 16000; ++i) longest += "\u00e9";
  // A line is a little over 32000 bytes, so 2 MiB holds 65 of them. 300 lines fill four files and
  // leave 40 in the current one; with the oldest file dropped, 3 * 65 + 40 = 235 lines remain,
  // inside the bounds checked below.
  for (int i = 0; i < 300; ++i) (void)submit({{"kind", "bug"}, {"message", longest}});
  std::vector<fs::path> old;
  std::size_t kept_lines = 0;
  for (const auto& entry : fs::directory_iterator(fsutil::data_root())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("feedback.jsonl")) continue;
    EXPECT_LE(fs::file_size(entry.path()), kFeedbackLogCapBytes) << name;
    if (name != "feedback.jsonl") old.push_back(entry.path());
    std::istringstream in(test::slurp(entry.path()));
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(Json::parse(line)["message"], longest);
      ++kept_lines;
    }
  }
  EXPECT_EQ(old.size(), kFeedbackLogRotationsKept);
  EXPECT_GT(kept_lines, 190u);
  EXPECT_LT(kept_lines, 300u) << "the oldest files are gone";
}

TEST_F(FeedbackTest, RefusalsWriteNothingAndEqualCallsWriteTwoLines) {
  const std::string kind = "request rejected (400): " + std::string(kFeedbackNeedsKind);
  const std::string message = "request rejected (400): " + std::string(kFeedbackNeedsMessage);
  struct Case {
    Json args;
    std::string error;
  };
  // The kind is checked before the message, so the empty object, which lacks both, gets the kind's
  // error. A number or null counts as missing. The last case has 16001 characters, one over the
  // limit.
  const std::vector<Case> cases = {
      {Json::object(), kind},
      {{{"kind", "   "}, {"message", "m"}}, kind},
      {{{"kind", 1}, {"message", "m"}}, kind},
      {{{"kind", "bug"}}, message},
      {{{"kind", "bug"}, {"message", " \n"}}, message},
      {{{"kind", "bug"}, {"message", nullptr}}, message},
      {{{"kind", "bug"}, {"message", std::string(16000, 'x') + "\u00e9"}},
       "request rejected (400): " + std::string(kFeedbackTooLong)},
  };
  for (const Case& c : cases) EXPECT_EQ(test::message_of([&] { (void)submit(c.args); }), c.error) << c.args;
  // The arguments are good, so the refusal can come from the generation alone.
  EXPECT_EQ(test::message_of([] { (void)h_submit_feedback({{"kind", "bug"}, {"message", "m"}},
                                                          account_boundary::generation() + 1); }),
            account_boundary::kRefusal);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(server_.requests().empty());

  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, ""); });
  (void)submit({{"kind", "bug"}, {"message", "same"}});
  (void)submit({{"kind", "bug"}, {"message", "same"}});
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  // The messages are compared and not the whole lines, because the times may differ.
  EXPECT_EQ(written[0]["message"], written[1]["message"]);
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace zorv::first_party_mcp::feedback_test
