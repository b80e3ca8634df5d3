#include "memory/guideline_request.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/time.hpp"

namespace zorv::memory {
namespace {

using Json = nlohmann::json;

// 2026-03-14 23:59:59.500 UTC: the local date of most of the world is already the 15th.
SystemTime just_before_utc_midnight() {
  return *timefmt::parse_date_ymd("2026-03-14") + std::chrono::hours(24) -
         std::chrono::milliseconds(500);
}

class GuidelineRequest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_clock(fake_); }
  void TearDown() override { set_clock(previous_); }
  std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>(just_before_utc_midnight());
  std::shared_ptr<Clock> previous_;
};

constexpr std::string_view kAnswersHead =
    "Questionnaire answers (JSON; only answered questions are present):\n";

// The JSON text between the answers head and the line after it.
std::string answers_text_of(const std::string& body) {
  const auto at = body.find(kAnswersHead);
  if (at == std::string::npos) return "<no head>";
  const auto from = at + kAnswersHead.size();
  return body.substr(from, body.find("\n\n", from) - from);
}

TEST_F(GuidelineRequest, KeepsOnlyAnsweredQuestionsWholeAndSorted) {
  struct Case {
    const char* name;
    Json answers;
    std::string expected;  // the JSON text of the answered questions
  };
  const Case cases[] = {
      {"blank answer dropped; text answer and dials object kept with every key",
       Json::parse(R"({"q3":{"answer":"  ","note":"x"},
                       "q1":{"answer":"Bold","weight":2},
                       "q2":{"dials":{"warm":0.7},"answer":5}})"),
       "{\n  \"q1\": {\n    \"answer\": \"Bold\",\n    \"weight\": 2\n  },\n"
       "  \"q2\": {\n    \"answer\": 5,\n    \"dials\": {\n      \"warm\": 0.7\n    }\n  }\n}"},
      {"dials that are not an object with a blank answer",
       Json::parse(R"({"a":{"dials":[1,2],"answer":""},"b":{"dials":"loud","answer":"\t\n"},
                       "c":{"answer":"ok"}})"),
       "{\n  \"c\": {\n    \"answer\": \"ok\"\n  }\n}"},
      {"question values that are not objects", Json::parse(R"({"a":"text","b":[1],"c":null})"),
       "{}"},
      {"answers an array", Json::parse(R"([{"answer":"yes"}])"), "{}"},
      {"answers a string", Json("answer"), "{}"},
      {"answers null", Json(nullptr), "{}"},
      {"empty object", Json::object(), "{}"},
  };
  for (const Case& c : cases) {
    const std::string body = guideline_request_body("Acme", c.answers, "", std::nullopt);
    EXPECT_EQ(answers_text_of(body), c.expected) << c.name;
  }
}

TEST_F(GuidelineRequest, WholeTextWithOnFilePartAndInstruction) {
  const Json answers = Json::parse(R"({"tone":{"answer":"Warm"}})");
  const std::string answers_json = "{\n  \"tone\": {\n    \"answer\": \"Warm\"\n  }\n}";
  const std::string head = "Client: Acme Rope Co\nDate: 2026-03-14\n\n" + std::string(kAnswersHead) +
                           answers_json + "\n";
  const std::string whole = "\nReturn the full markdown document.\n";
  struct Case {
    const char* name;
    std::string on_file;
    std::optional<std::string> section;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing on file, whole document", "", std::nullopt, head + whole},
      {"white space only on file", " \n\t ", std::nullopt, head + whole},
      {"on-file text copied untrimmed", "  Palette: navy\n", std::nullopt,
       head + "\nWhat is already on file about this brand:\n  Palette: navy\n\n" + whole},
      {"one section", "", "Voice",
       head + "\nRedraft ONLY the `## Voice` section. Return exactly that one section (heading "
              "line included), nothing else.\n"},
      {"an empty section is still one section", "x", "",
       head + "\nWhat is already on file about this brand:\nx\n" +
           "\nRedraft ONLY the `## ` section. Return exactly that one section (heading line "
           "included), nothing else.\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(guideline_request_body("Acme Rope Co", answers, c.on_file, c.section), c.expected)
        << c.name;
}

TEST_F(GuidelineRequest, DateIsTheUtcDateAcrossMidnight) {
  const auto date_line = [] {
    const std::string body = guideline_request_body("A", Json::object(), "", std::nullopt);
    const auto first_end = body.find('\n');
    return body.substr(first_end + 1, body.find('\n', first_end + 1) - first_end - 1);
  };
  EXPECT_EQ(date_line(), "Date: 2026-03-14");
  fake_->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(date_line(), "Date: 2026-03-14");
  fake_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(date_line(), "Date: 2026-03-15");
}

}  // namespace
}  // namespace zorv::memory
