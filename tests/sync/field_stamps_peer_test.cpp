// The value texts of field stamps (`v`) against json-stable-stringify 1.3.0 on node
// (tests/peers): nested objects with their members sorted at every depth, arrays, escapes and
// non-ASCII strings, integers and floats with a fraction. Whole-number floats are left out on
// purpose: this side writes 1.0, JavaScript has no such number. Object keys stay within the
// Basic Multilingual Plane below U+E000, where byte order and JavaScript's UTF-16 order agree.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "platform/process.hpp"
#include "support/mcp_peer.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::sync::field_stamps {
namespace {

TEST(FieldStampTexts, ValueTextsAreThoseOfJsonStableStringify) {
  const std::string node = zorv::test::node_path();
  const std::string script = zorv::test::peer_file("stable_stringify_peer.mjs");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(zorv::test::peer_file("node_modules/json-stable-stringify/package.json").empty())
      << "the npm peers are not installed (scripts/setup)";

  const std::vector<std::string> values = {
      R"({"b":{"z":1,"a":[3,{"y":null,"x":true}]},"a":"é","":[]})",
      R"({"zeta":{"ünder":{"ärger":1,"Zebra":2,"apple":3}},"Alpha":[{"b":false,"a":""}]})",
      R"({"ключ":"значение","κλειδί":"τιμή","鍵":"値","é":1,"e":2,"E":3})",
      R"("naïve — 東京 🎬 \u00e9\u0301")",
      R"("\u0001\u001f\"\\/\b\f\n\r\t\u007f\u0080\u2028\u2029\ufeff")",
      R"([[],{},[{}],"",null,true,false])",
      R"([0,-1,42,9007199254740991,-9007199254740991])",
      R"([0.1,2.5,-0.125,1.5e-7,3.14159,123456.789,-2.5e-300])",
      R"({"holds":[{"project_id":"p","from":"2026-01-01","to":"2026-02-01","state":"✓"}]})",
  };
  std::string input;
  for (const std::string& v : values) input += v + "\n";
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = input});
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;

  std::istringstream lines(run->out);
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    // The text the outgoing stamping records for a member with this value.
    StampStore store;
    nlohmann::json payload = nlohmann::json::object();
    payload["f"] = nlohmann::json::parse(v);
    stamp_outgoing(store, "project", "p", payload, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(store.entities.at("project:p").at("f").v, expected);
  }
}

}  // namespace
}  // namespace zorv::sync::field_stamps
