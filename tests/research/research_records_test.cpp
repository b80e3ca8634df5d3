// The research payload records (social enrichment jobs and social captures): their stored forms,
// the reading rules, and the request bodies the outbox drain posts.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "research/monid_jobs.hpp"
#include "research/monid_persist.hpp"

namespace zorv::research {
namespace {

using Json = nlohmann::json;
using monid_jobs::MonidJobRequest;
using monid_persist::MonidCapture;

// A capture with its four optional members (platform, handle, run_id, zorv_client_id) filled in.
// Tests copy it and clear members to reach the null forms, so a changed value here must be changed
// in the expected texts too.
MonidCapture full_capture() {
  MonidCapture c;
  c.platform = "instagram";
  c.provider = "apify";
  c.endpoint = "instagram/profile";
  c.handle = "studio.nine";
  // The keys are given out of order on purpose: nlohmann::json sorts object keys, so the written
  // form has "limit" before "username".
  c.args = Json::parse(R"({"username":"studio.nine","limit":3})");
  c.args_hash = std::string(64, 'a');
  c.response = Json::parse(R"({"id":"run-1","items":[{"n":1.5},null,true]})");
  c.http_ok = true;
  c.run_id = "run-1";
  c.zorv_client_id = "c7";
  return c;
}

TEST(ResearchRecords, WrittenFormsKeepTheirKeyOrderAndReadBack) {
  const MonidJobRequest job{"instagram", "studio.nine", "c7"};
  const std::string job_text = json::to_compact(job);
  EXPECT_EQ(job_text, R"({"platform":"instagram","handle":"studio.nine","zorv_client_id":"c7"})");
  // Comparing the read result directly with the record also covers failure, because an expected
  // that holds an error never equals a value.
  EXPECT_EQ(json::from_text<MonidJobRequest>(job_text), job);

  const MonidCapture capture = full_capture();
  const std::string text = json::to_compact(capture);
  // The record's own members come in a fixed order that is not alphabetical, while the keys inside
  // args are sorted.
  EXPECT_EQ(text,
            R"({"platform":"instagram","provider":"apify","endpoint":"instagram/profile",)"
            R"("handle":"studio.nine","args":{"limit":3,"username":"studio.nine"},"args_hash":")" +
                std::string(64, 'a') +
                R"(","response":{"id":"run-1","items":[{"n":1.5},null,true]},"http_ok":true,)"
                R"("run_id":"run-1","zorv_client_id":"c7"})");
  EXPECT_EQ(json::from_text<MonidCapture>(text), capture);

  // Cleared optionals are written as null, not left out, and null reads back as an empty optional,
  // so the round trip still compares equal.
  MonidCapture bare = capture;
  bare.platform.reset();
  bare.handle.reset();
  bare.run_id.reset();
  bare.zorv_client_id.reset();
  const std::string bare_text = json::to_compact(bare);
  EXPECT_NE(bare_text.find(R"("platform":null,)"), std::string::npos) << bare_text;
  EXPECT_NE(bare_text.find(R"("run_id":null,"zorv_client_id":null})"), std::string::npos) << bare_text;
  EXPECT_EQ(json::from_text<MonidCapture>(bare_text), bare);
}

// Returns "" for a successful read, the same mark the table uses for rows that must succeed. It is
// a template because a row's job flag picks the record type.
template <class T>
std::string read_error(const std::string& text) {
  auto read = json::from_text<T>(text);
  return read ? std::string() : read.error().message();
}

TEST(ResearchRecords, ReadsFailNamingTheMemberOrTolerateWhatTheFormAllows) {
  const std::string hash = std::string(64, 'b');
  // Ends in a comma, so a row must append at least one more member and the closing brace. It
  // leaves out the optional members, which rows built on it may therefore lack.
  const std::string capture_head = R"({"provider":"p","endpoint":"e","args":{},)";
  struct Case {
    const char* name;
    bool job;
    std::string text;
    std::string error;  // "" when the read succeeds
  };
  // Required members must be present and a repeated one is an error, not a case of the last value
  // winning. Unknown keys are skipped whatever their value. "response" may be null but not absent:
  // the last row passes where the one before it fails.
  const Case cases[] = {
      {"job without zorv_client_id", true, R"({"platform":"x","handle":"h"})",
       "missing field `zorv_client_id`"},
      {"job with handle twice", true, R"({"platform":"x","handle":"h","handle":"i","zorv_client_id":"c"})",
       "duplicate field `handle`"},
      {"job with a number for a handle", true, R"({"platform":"x","handle":5,"zorv_client_id":"c"})",
       "invalid type"},
      {"job with an extra key", true, R"({"platform":"x","handle":"h","zorv_client_id":"c","more":[1]})", ""},
      {"capture without args_hash", false, capture_head + R"("response":1,"http_ok":true})",
       "missing field `args_hash`"},
      {"capture with endpoint twice", false,
       R"({"provider":"p","endpoint":"e","endpoint":"f","args":{},"args_hash":")" + hash +
           R"(","response":1,"http_ok":true})",
       "duplicate field `endpoint`"},
      {"capture without response", false, capture_head + R"("args_hash":")" + hash + R"(","http_ok":true})",
       "missing field `response`"},
      {"capture without the optional members, with an extra one", false,
       capture_head + R"("args_hash":")" + hash + R"(","response":null,"http_ok":false,"extra":{"a":1}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error =
        c.job ? read_error<MonidJobRequest>(c.text) : read_error<MonidCapture>(c.text);
    // The empty case needs its own branch, since find("") succeeds on any text and would hide an
    // unexpected error. Other rows look for a part of the message, which may say more around it.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // Reads the last row's text again, this time to see what the absent members became.
  const auto tolerated = json::from_text<MonidCapture>(
      capture_head + R"("args_hash":")" + hash + R"(","response":null,"http_ok":false,"extra":{"a":1}})");
  ASSERT_TRUE(tolerated);
  EXPECT_EQ(tolerated->platform, std::nullopt);
  EXPECT_EQ(tolerated->handle, std::nullopt);
  EXPECT_EQ(tolerated->run_id, std::nullopt);
  EXPECT_EQ(tolerated->zorv_client_id, std::nullopt);
  EXPECT_TRUE(tolerated->response.is_null());
  // The unknown key is dropped on reading, so it does not return when the record is written again.
  EXPECT_EQ(json::to_compact(*tolerated).find("extra"), std::string::npos);
}

TEST(ResearchRecords, LargeNestedArgumentsAndResponsesComeBackUnchanged) {
  MonidCapture capture = full_capture();
  Json nested = Json::array({"leaf", 1, -2, 3.25, nullptr, false});
  // Each turn wraps the previous value in one more object, so the leaf array ends up 100 levels
  // deep under an outermost "level" of 99.
  for (int depth = 0; depth < 100; ++depth) nested = Json{{"level", depth}, {"inner", nested}};
  Json items = Json::array();
  // Twenty thousand items with a two-byte letter in each text make the response large as well as
  // deep.
  for (int i = 0; i < 20000; ++i) items.push_back({{"i", i}, {"text", "caption \xC3\xBC " + std::to_string(i)}});
  capture.args = nested;
  capture.response = Json{{"items", items}, {"nested", nested}};
  const auto back = json::from_text<MonidCapture>(json::to_compact(capture));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(json::json_equal(back->args, capture.args));
  EXPECT_TRUE(json::json_equal(back->response, capture.response));
}

TEST(ResearchRecords, RequestBodies) {
  const MonidJobRequest job{"website", "studio.com", "c7"};
  // The job body's keys come out sorted, with the idempotency key and workspace among the record's
  // members.
  EXPECT_EQ(json::dump_compact(monid_jobs::body_json(job, "d-1", std::string("o1"))),
            R"({"handle":"studio.com","idempotency_key":"d-1","platform":"website",)"
            R"("workspace_id":"o1","zorv_client_id":"c7"})");
  // A missing workspace is sent as null; the key itself stays in the body.
  EXPECT_EQ(json::dump_compact(monid_jobs::body_json(job, "d-1", std::nullopt)),
            R"({"handle":"studio.com","idempotency_key":"d-1","platform":"website",)"
            R"("workspace_id":null,"zorv_client_id":"c7"})");

  MonidCapture capture = full_capture();
  capture.platform.reset();
  capture.handle.reset();
  capture.run_id.reset();
  capture.zorv_client_id.reset();
  const auto body = monid_persist::body_json(capture, "d-2", std::nullopt);
  // Unlike the job body, this one keeps the record's member order and puts the idempotency key and
  // workspace last.
  EXPECT_EQ(json::dump_compact(body),
            R"({"platform":null,"provider":"apify","endpoint":"instagram/profile","handle":null,)"
            R"("args":{"limit":3,"username":"studio.nine"},"args_hash":")" +
                std::string(64, 'a') +
                R"(","response":{"id":"run-1","items":[{"n":1.5},null,true]},"http_ok":true,)"
                R"("run_id":null,"zorv_client_id":null,"idempotency_key":"d-2","workspace_id":null})");
  // The other workspace case: a given id is passed through as a string.
  EXPECT_EQ(monid_persist::body_json(full_capture(), "d-3", std::string("o2"))["workspace_id"], "o2");
}

}  // namespace
}  // namespace zorv::research
