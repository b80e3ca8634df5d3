// export_estimate through `zorv invoke` against a running instance: a client made with
// create_client and given billing facts with upsert_profile_fact_cmd, then the tool called with
// mcp_call_tool_cmd: the contact lines come from those facts and pdfinfo reads a Letter page.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "platform/process.hpp"

namespace zorv::app::estimate_export_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives the estimate export through the tool-call command of a started instance, so argument
// passing, stored client data and the PDF on disk are checked together. The test creates a project
// and a client, and the ids they return feed the later calls. The tool's answer is then compared
// with hand-worked values, and its path is handed to pdfinfo.
class EstimateExportEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check an
    // instance would still be started.
    if (IsSkipped()) return;
    start_instance();
  }

};

TEST_F(EstimateExportEndToEnd, BillingFactsReachTheQuote) {
  const std::string project = invoke_ok("create_project", {{"title", "Autumn pitch"}}).value("id", "");
  ASSERT_FALSE(project.empty());
  const Json client = invoke_ok("create_client", {{"name", "Acme & Co."}, {"monogram", "A"}, {"color", "#336699"}});
  const std::string client_id = client.value("id", "");
  ASSERT_FALSE(client_id.empty()) << client;
  invoke_ok("upsert_profile_fact_cmd", {{"entityId", client_id}, {"key", "billing_email"}, {"value", "ap@acme.test"}});
  // The line break in the value must come out as one space: the expected contact line is "Address:
  // 1 High St Leeds".
  invoke_ok("upsert_profile_fact_cmd", {{"entityId", client_id}, {"key", "Address"}, {"value", "1 High St\nLeeds"}});

  const Json answer = invoke_ok(
      "mcp_call_tool_cmd",
      {{"serverId", "zorv-design"},
       {"name", "export_estimate"},
       {"arguments",
        {{"fileId", project},
         {"clientId", client_id},
         {"currency", "EUR"},
         {"lineItems",
          {{{"description", "Studio day"}, {"quantity", 2}, {"unit", "days"}, {"unit_price", "1450.00"}},
           {{"description", "Retouching"}, {"quantity", "12.5"}, {"unit", "hours"}, {"unit_price", 95}}}},
         {"tax_rate", 20},
         {"tax_label", "VAT"},
         {"pageSize", "letter"}}},
       {"expectedAccountGeneration", invoke_ok("account_generation_cmd")}});
  ASSERT_TRUE(answer.contains("content") && !answer.value("isError", false)) << answer;
  // The tool's result is JSON text inside the first content block, so it needs a second parse.
  const Json result = Json::parse(answer["content"][0]["text"].get<std::string>());
  EXPECT_EQ(result["groundedFrom"]["contactLines"], Json({"Email: ap@acme.test", "Address: 1 High St Leeds"}));
  // 2 x 1450.00 + 12.5 x 95 = 4087.50, and 20% tax of 817.50 gives 4905.00.
  EXPECT_EQ(result["total"], "EUR 4,905.00");
  const fs::path path = result["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "Acme___Co_-estimate.pdf");
  process::Options opts;
  opts.args = {path.string()};
  const auto info = process::run("pdfinfo", opts);
  ASSERT_TRUE(info && info->ok()) << (info ? info->err : info.error().message());
  EXPECT_NE(info->out.find("Pages:           1"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("612 x 792 pts (letter)"), std::string::npos) << info->out;
}

}  // namespace
}  // namespace zorv::app::estimate_export_e2e
