#include "tools/registry.hpp"

#include <set>
#include <string>
#include <utility>

#define VALIJSON_USE_EXCEPTIONS 1
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>

#include "first_party_mcp/tables.hpp"
#include "tools/catalogs.hpp"
#include "tools/registry_search.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

std::string registry_fixture_doc(const std::string& artifacts_text) {
  return R"({"generatedAt":"2026-01-01T00:00:00.000Z","counts":{},"targets":{},"artifacts":)" +
         artifacts_text + "}";
}

TEST(ShippedRegistry, ParsesAndCoversTheRegistryBackedRowsOneToOne) {
  const auto& typed = artifacts();
  const auto& raw = raw_artifacts();
  ASSERT_EQ(typed.size(), raw.size());

  std::set<std::pair<std::string, std::string>> listed;
  std::set<std::string> ids;
  for (const RegistryArtifact& a : typed) {
    EXPECT_TRUE(ids.insert(a.id).second) << "repeated id " << a.id;
    if (a.kind != "mcp-tool") continue;
    ASSERT_TRUE(a.server) << a.id;
    EXPECT_TRUE(listed.emplace(*a.server, a.title).second) << a.id;
    EXPECT_FALSE(a.description.empty()) << a.id;
    EXPECT_TRUE(a.schema.value().is_object()) << a.id;
  }
  std::set<std::pair<std::string, std::string>> expected;
  for (const ToolScopeRow& row : TOOL_SCOPES) {
    if (row.server == "zorv-fs" || row.server == "zorv-apps") continue;
    if (row.tool == "dispatch_coding_agent" || row.tool == "run_local_shell") continue;
    expected.emplace(row.server, row.tool);
  }
  EXPECT_EQ(expected.size(), 146u);
  EXPECT_EQ(listed, expected);
  for (const Json& a : raw) {
    if (a["kind"] == "mcp-tool") {
      EXPECT_EQ(a["status"], "live") << a["id"];
    }
  }
}

TEST(ShippedRegistry, CountsAndTargetsFollowTheArtifactsAndTechniquesStayVisible) {
  const Json doc = Json::parse(embedded_snapshot_text());
  Json counted = Json::object();
  for (const Json& a : doc["artifacts"]) {
    const std::string kind = a["kind"];
    counted[kind] = counted.value(kind, 0) + 1;
    // The accounting filter hides an artifact from the agent: a technique it catches could not be found.
    if (kind == "workflow") {
      EXPECT_FALSE(contains_forbidden_customer_accounting(a)) << a["id"];
    }
  }
  EXPECT_EQ(doc["counts"], counted);
  EXPECT_EQ(doc["targets"], counted);
}

TEST(ShippedRegistry, EveryOfferedSchemaCompiles) {
  for (const BuiltinServer& server : BUILTIN_SERVERS) {
    auto tools = list_tools(server.id);
    ASSERT_TRUE(tools) << server.id;
    for (const McpTool& tool : *tools) {
      valijson::Schema compiled;
      valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
      const valijson::adapters::NlohmannJsonAdapter adapter(tool.input_schema.value());
      EXPECT_NO_THROW(parser.populateSchema(adapter, compiled)) << server.id << " " << tool.name;
      EXPECT_EQ(tool.input_schema.value().value("type", ""), "object") << tool.name;
    }
  }
}

TEST(RegistryViews, TypedViewDefaultsAndFailures) {
  auto read = artifacts_from_text(registry_fixture_doc(
      R"([{"id":"a","kind":"tool","title":"A","role":"x"},)"
      R"(["b","template","B","cat",["t"],"d",{"type":"object"},null,{"k":1},null,"ref"]])"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  const RegistryArtifact& a = (*read)[0];
  EXPECT_EQ(a.category, "");
  EXPECT_TRUE(a.tags.empty());
  EXPECT_EQ(a.description, "");
  EXPECT_TRUE(a.schema.value().is_null());
  EXPECT_FALSE(a.server || a.template_ || a.graph || a.source_ref);
  const RegistryArtifact& b = (*read)[1];
  EXPECT_EQ(b.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(b.template_->value(), (Json{{"k", 1}}));
  EXPECT_EQ(b.source_ref, "ref");

  const std::pair<std::string, std::string_view> failures[] = {
      {"{", kSnapshotParseFailure},
      {registry_fixture_doc(R"([{"id":"a","kind":"tool"}])"), kSnapshotDecodeFailure},
      {registry_fixture_doc(R"([{"id":"a","kind":"tool","title":"A","title":"B"}])"),
       kSnapshotDecodeFailure},
      {R"({"artifacts":null})", kSnapshotDecodeFailure},
      {R"({"counts":{}})", kSnapshotDecodeFailure},
  };
  for (const auto& [text, message] : failures) {
    auto failed = artifacts_from_text(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().message(), message) << text;
  }
}

TEST(RegistryViews, RawViewMarksServedToolsLiveAndKeepsEveryMember) {
  auto raw = raw_artifacts_from_text(registry_fixture_doc(R"([
    {"id":"1","kind":"mcp-tool","title":"list_files","server":"zorv-design","binding":"mcp"},
    {"id":"2","kind":"mcp-tool","title":"list_files","server":"zorv-design","status":"reference"},
    {"id":"3","kind":"mcp-tool","title":"list_files","server":"zorv-design","status":""},
    {"id":"4","kind":"mcp-tool","title":"list_files","server":"zorv-media"},
    {"id":"5","kind":"tool","title":"list_files","server":"zorv-design"},
    {"id":"6","kind":"prompt","title":"P","role":"system","text":"t","steps":[1],"preview":"p"},
    7])"));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 7u);
  EXPECT_EQ((*raw)[0]["status"], "live");
  EXPECT_EQ((*raw)[0]["binding"], "mcp");
  EXPECT_EQ((*raw)[1]["status"], "reference");
  EXPECT_EQ((*raw)[2]["status"], "live");
  EXPECT_FALSE((*raw)[3].contains("status"));
  EXPECT_FALSE((*raw)[4].contains("status"));
  EXPECT_EQ((*raw)[5], (Json{{"id", "6"}, {"kind", "prompt"}, {"title", "P"}, {"role", "system"},
                             {"text", "t"}, {"steps", {1}}, {"preview", "p"}}));
  EXPECT_EQ((*raw)[6], 7);

  auto empty = raw_artifacts_from_text(R"({"artifacts":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(raw_artifacts_from_text("[1,"));
}

TEST(RegistryViews, AFailedFirstUseIsTriedAgain) {
  replace_snapshot_for_testing(std::string("{"));
  EXPECT_THROW(artifacts(), AppError);
  EXPECT_THROW(raw_artifacts(), AppError);
  replace_snapshot_for_testing(registry_fixture_doc(R"([{"id":"a","kind":"tool","title":"A"}])"));
  EXPECT_EQ(artifacts().size(), 1u);
  EXPECT_EQ(raw_artifacts().size(), 1u);
  replace_snapshot_for_testing(std::nullopt);
  EXPECT_GT(artifacts().size(), 1u);
}

}  // namespace
}  // namespace zorv::first_party_mcp
