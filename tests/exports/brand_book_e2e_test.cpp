// export_brand_book through `zorv invoke` against a running instance: a client made with
// create_client and given facts with upsert_profile_fact_cmd, then the tool called with
// mcp_call_tool_cmd: the receipt's sections follow the facts and pdfinfo reads the file at the
// reported path.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "platform/process.hpp"

namespace zorv::app::brand_book_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class BrandBookEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the instance
    // would still be started.
    if (IsSkipped()) return;
    start_instance();
  }
};

TEST_F(BrandBookEndToEnd, FactsBecomeTheBooksSections) {
  // The project supplies both the file id for the export and the organisation the client is
  // created in.
  const Json created = invoke_ok("create_project", {{"title", "Brand refresh"}});
  const std::string project = created.value("id", "");
  ASSERT_FALSE(project.empty()) << created;
  const Json client = invoke_ok("create_client", {{"name", "Nightjar Coffee"},
                                                  {"monogram", "N"},
                                                  {"color", "#1f2a44"},
                                                  {"orgId", created.value("org_id", "")}});
  const std::string client_id = client.value("id", "");
  ASSERT_FALSE(client_id.empty()) << client;
  invoke_ok("upsert_profile_fact_cmd",
            {{"entityId", client_id}, {"key", "Brand Essence"}, {"value", "Coffee for people who work at night"}});
  invoke_ok("upsert_profile_fact_cmd", {{"entityId", client_id}, {"key", "palette_primary"}, {"value", "#1F2A44"}});
  invoke_ok("upsert_profile_fact_cmd", {{"entityId", client_id}, {"key", "roast_notes"}, {"value", "dark, smoky"}});

  // The client is named in lower case instead of by id; the receipt must carry the real id. The
  // account generation is asked of the running instance just for this call.
  const Json answer = invoke_ok("mcp_call_tool_cmd",
                                {{"serverId", "zorv-design"},
                                 {"name", "export_brand_book"},
                                 {"arguments", {{"fileId", project}, {"clientId", "nightjar coffee"}}},
                                 {"expectedAccountGeneration", invoke_ok("account_generation_cmd")}});
  // A tool can fail inside a successful call, so isError is checked before the content is read.
  // The text item is itself JSON and needs a second parse.
  ASSERT_TRUE(answer.contains("content") && !answer.value("isError", false)) << answer;
  const Json r = Json::parse(answer["content"][0]["text"].get<std::string>());
  EXPECT_EQ(r["clientId"], client_id);
  // Each fact opens its own section; roast_notes lands in the last one.
  EXPECT_EQ(r["sectionsIncluded"], Json({"Positioning", "Colour", "Other essentials"})) << r;
  // The client's own colour has the same hex value as the palette fact, and one swatch is
  // reported.
  EXPECT_EQ(r["colourSwatches"], 1);
  EXPECT_EQ(r["entries"], 3);
  const fs::path path = r["path"].get<std::string>();
  // The file name uses the stored spelling, not the lower-case argument.
  EXPECT_EQ(path.filename(), "Nightjar Coffee - brand book.pdf");
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(r["bytes"], fs::file_size(path));
  process::Options opts;
  opts.args = {path.string()};
  const auto info = process::run("pdfinfo", opts);
  // The message tells a pdfinfo that could not be run from one that ran and failed.
  ASSERT_TRUE(info && info->ok()) << (info ? info->err : info.error().message());
  // The padding follows pdfinfo's column layout, and the newline keeps a count of 1 from matching
  // 12.
  EXPECT_NE(info->out.find("Pages:           " + std::to_string(r["pages"].get<int>()) + "\n"), std::string::npos)
      << info->out;
  EXPECT_NE(info->out.find("595 x 842 pts (A4)"), std::string::npos) << info->out;
}

}  // namespace
}  // namespace zorv::app::brand_book_e2e
