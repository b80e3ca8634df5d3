// The job record's reader and writer and the worker's result line.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec_sandbox/job.hpp"
#include "json/json.hpp"

namespace zorv::exec_sandbox {
namespace {

using nlohmann::json;

// Pins the text forms of a job and of the worker's result line. read_job gets hand-written JSON
// and gives a Job or an error with a text and a position; write_job is held to an exact string and
// then read back; result_line is compared byte for byte. The tests share no state, so a change to
// a key, its order or an error text shows up here as a plain mismatch.
TEST(JobTest, ReadsAnyKeyOrderAndIgnoresUnknownKeys) {
  const auto job = read_job(
      R"(  {"budget_ms":2000,"extra":{"deep":[1]},"planner_posts":[{"id":"a"}],"now":null,)"
      R"("project_id":"p9","script":"1+1","board":{"items":[]},"looks_error":"boom"} )"
      "\n\t");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->script, "1+1");
  EXPECT_EQ(job->project_id, "p9");
  EXPECT_EQ(job->board, json::parse(R"({"items":[]})"));
  EXPECT_FALSE(job->board_error);
  EXPECT_FALSE(job->looks);
  EXPECT_EQ(job->looks_error, "boom");
  EXPECT_EQ(job->planner_posts, json::parse(R"([{"id":"a"}])"));
  EXPECT_FALSE(job->now);
  EXPECT_EQ(job->budget_ms, 2000u);

  // Null and missing are two different things for planner_posts: null is accepted and stays a JSON
  // null, while leaving the key out is refused in the next test. Empty texts and a budget of 0
  // pass the reader too.
  const auto nulls = read_job(R"({"script":"","project_id":"","board":null,"looks":null,)"
                              R"("planner_posts":null,"budget_ms":0})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->board);
  EXPECT_TRUE(nulls->planner_posts.is_null());
}

TEST(JobTest, RefusesWhatIsNoJob) {
  const std::string full =
      R"("script":"1","project_id":"p","planner_posts":[],"budget_ms":2000)";
  struct Case {
    std::string text;
    std::string starts;
  };
  // `full` holds the four required keys without braces, so each text built on it fails only
  // through what is added. A second `now` is refused although that key may be absent.
  for (const Case& c : std::vector<Case>{
           {R"({"project_id":"p","planner_posts":[],"budget_ms":2000})", "missing field `script`"},
           {R"({"script":"1","planner_posts":[],"budget_ms":2000})", "missing field `project_id`"},
           {R"({"script":"1","project_id":"p","budget_ms":2000})", "missing field `planner_posts`"},
           {R"({"script":"1","project_id":"p","planner_posts":[]})", "missing field `budget_ms`"},
           {"{" + full + R"(,"script":"2"})", "duplicate field `script`"},
           {"{" + full + R"(,"now":"a","now":"b"})", "duplicate field `now`"},
           {"{" + full + "} x", "trailing characters"},
           {"{" + full + "}{}", "trailing characters"},
           {R"({"script":"1","project_id":"p","planner_posts":[],"budget_ms":-1})", "invalid value"},
           {R"({"script":1,"project_id":"p","planner_posts":[],"budget_ms":2000})", "invalid type"},
           {"", "EOF while parsing"},
       }) {
    const auto job = read_job(c.text);
    ASSERT_FALSE(job) << c.text;
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // text is left open.
    EXPECT_EQ(job.error().text.rfind(c.starts, 0), 0u) << c.text << " -> " << job.error().message();
    EXPECT_NE(job.error().line, 0u) << "a position: " << job.error().message();
  }
}

TEST(JobTest, WritesEveryKeyInDeclaredOrder) {
  Job job;
  job.script = "zorv.now()";
  job.project_id = "p9";
  job.planner_posts = json::array();
  job.budget_ms = 2000;
  // Unset fields are written as null, not left out.
  EXPECT_EQ(write_job(job),
            R"j({"script":"zorv.now()","project_id":"p9","board":null,"board_error":null,)j"
            R"j("looks":null,"looks_error":null,"planner_posts":[],"now":null,"budget_ms":2000})j");
  job.board = json::parse(R"({"b":1,"a":[true]})");
  job.board_error = "e";
  job.looks = json::array({1});
  job.looks_error = "l";
  job.now = "t";
  const auto back = read_job(write_job(job));
  ASSERT_TRUE(back);
  EXPECT_EQ(write_job(*back), write_job(job));
  EXPECT_EQ(back->board, job.board);
}

TEST(JobTest, TheResultLineInItsFourForms) {
  // The value went in as z, a and comes out as a, z: objects inside the line have sorted keys.
  EXPECT_EQ(result_line(Success{json::parse(R"({"z":1,"a":"x"})"), {"one", "[info] two"}}),
            "ZORV-EXEC-RESULT {\"logs\":[\"one\",\"[info] two\"],\"ok\":true,"
            "\"result\":{\"a\":\"x\",\"z\":1}}\n");
  EXPECT_EQ(result_line(Success{nullptr, {}}),
            "ZORV-EXEC-RESULT {\"logs\":[],\"ok\":true,\"result\":null}\n");
  EXPECT_EQ(result_line(Timeout{}), "ZORV-EXEC-RESULT {\"kind\":\"timeout\",\"ok\":false}\n");
  // The quotes and the line feed in the message are escaped, which keeps the result on one line.
  EXPECT_EQ(result_line(ScriptError{"Error: \"q\"\n"}),
            "ZORV-EXEC-RESULT {\"kind\":\"script_error\",\"message\":\"Error: \\\"q\\\"\\n\","
            "\"ok\":false}\n");
  EXPECT_EQ(result_line(TooLarge{70002}),
            "ZORV-EXEC-RESULT {\"kind\":\"output_too_large\",\"ok\":false,\"size\":70002}\n");
}

}  // namespace
}  // namespace zorv::exec_sandbox
