// The guides built into the program (served by the documentation search) name only what this
// program has. Every inline code span of a guide is read as follows:
//   - a span that is not one identifier (letters, digits, "_" and "-", words joined by ".") is a
//     literal (a value, a path, a pattern, an example) and is not checked;
//   - an identifier that ends in "_cmd" is a command of the command table;
//   - a dotted identifier is a hook event, unless its last word is a file extension (a file name);
//   - any other identifier is a name the program knows: a command, a hook action type, a built-in
//     server or tool, a key of the hook records, a settings key, or a key or kind of the artifact
//     registry snapshot.
// A code span left open on its line fails the check, and every JSON example of the hooks guide
// must read as a hooks file that a save accepts.

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "first_party_mcp/registry_snapshot.hpp"
#include "first_party_mcp/tables.hpp"
#include "hooks/hook_records.hpp"
#include "json/json.hpp"
#include "types/settings.hpp"
#include "web/docs_index.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

void collect_keys(const Json& value, std::set<std::string>& into) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      into.insert(key);
      collect_keys(member, into);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) collect_keys(element, into);
  }
}

// Every name the third rule accepts, gathered from the program's own tables and records.
std::set<std::string> known_names() {
  std::set<std::string> names;
  for (const CommandSpec& spec : command_table()) names.emplace(spec.name);
  for (const std::string_view type : hooks::known_action_types()) names.emplace(type);
  names.emplace("unknown");
  for (const auto& server : first_party_mcp::BUILTIN_SERVERS) names.emplace(server.id);
  for (const auto& row : first_party_mcp::TOOL_SCOPES) names.emplace(row.tool);

  const hooks::Hook hook{.event = hooks::HookEvent::ToolBefore,
                         .action = {.kind = hooks::HookAction::Kind::InjectGuidance, .text = "t"},
                         .scope = "s",
                         .filter = hooks::HookFilter{.key = "k", .equals = 1}};
  const hooks::Hook webhook{.action = {.kind = hooks::HookAction::Kind::Webhook, .url = "u"}};
  collect_keys(Json::parse(json::to_compact(hooks::HooksState{.hooks = {hook, webhook}, .warning = "w"})), names);
  collect_keys(Json::parse(json::to_compact(hooks::FiringRecord{.detail = Json(1)})), names);
  collect_keys(Json::parse(json::to_compact(types::default_settings())), names);

  const Json snapshot = Json::parse(first_party_mcp::registry_snapshot_text());
  for (const auto& [key, member] : snapshot.items()) names.insert(key);
  for (const Json& artifact : snapshot["artifacts"]) {
    for (const auto& [key, member] : artifact.items()) names.insert(key);
    if (artifact.contains("kind") && artifact["kind"].is_string()) names.insert(artifact["kind"].get<std::string>());
  }
  return names;
}

bool is_identifier(std::string_view span) {
  if (span.empty() || !(std::isalpha(static_cast<unsigned char>(span[0])) || span[0] == '_')) return false;
  bool after_dot = false;
  for (const char c : span) {
    if (c == '.') {
      if (after_dot) return false;
      after_dot = true;
      continue;
    }
    after_dot = false;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return !after_dot;
}

bool is_file_name(std::string_view span) {
  const std::string_view extension = span.substr(span.rfind('.') + 1);
  return extension == "json" || extension == "jsonl" || extension == "md" || extension == "log";
}

// The unknown names of one span, as a message; empty when it passes.
std::string check_span(std::string_view span, const std::set<std::string>& known) {
  if (!is_identifier(span)) return {};
  const std::string name(span);
  if (name.ends_with("_cmd"))
    return find_command(name) ? std::string() : "`" + name + "` is no command of the command table";
  if (name.find('.') != std::string::npos) {
    if (is_file_name(name)) return {};
    const auto events = hooks::known_event_names();
    return std::ranges::find(events, name) != events.end() ? std::string()
                                                           : "`" + name + "` is no hook event";
  }
  return known.contains(name) ? std::string() : "`" + name + "` is no name this program knows";
}

struct Scan {
  std::vector<std::string> faults;
  std::vector<std::string> json_examples;
  std::size_t spans = 0;
};

Scan scan(const std::vector<docs_index::DocEntry>& entries, const std::set<std::string>& known) {
  Scan out;
  for (const auto& entry : entries) {
    const std::string where = entry.anchor + ": ";
    std::vector<std::string> lines = {entry.heading};
    for (std::size_t at = 0; at <= entry.body.size();) {
      const std::size_t end = std::min(entry.body.find('\n', at), entry.body.size());
      lines.emplace_back(entry.body.substr(at, end - at));
      at = end + 1;
    }
    bool fenced = false;
    bool json_fence = false;
    std::string example;
    for (const std::string& line : lines) {
      const std::string_view probe = std::string_view(line).substr(std::min(line.find_first_not_of(" \t"), line.size()));
      if (probe.starts_with("```")) {
        if (fenced && json_fence) out.json_examples.push_back(example);
        fenced = !fenced;
        json_fence = fenced && probe == "```json";
        example.clear();
        continue;
      }
      if (fenced) {
        if (json_fence) example += line + "\n";
        continue;
      }
      if (std::ranges::count(line, '`') % 2 != 0) {
        out.faults.push_back(where + "a code span is left open: " + line);
        continue;
      }
      for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
        const std::size_t close = line.find('`', open + 1);
        ++out.spans;
        if (std::string fault = check_span(std::string_view(line).substr(open + 1, close - open - 1), known);
            !fault.empty())
          out.faults.push_back(where + fault);
        open = close + 1;
      }
    }
  }
  return out;
}

TEST(ShippedGuides, NameOnlyWhatTheProgramHas) {
  const std::set<std::string> known = known_names();
  const Scan found = scan(docs_index::shipped_entries(), known);
  for (const std::string& fault : found.faults) ADD_FAILURE() << fault;
  EXPECT_GT(found.spans, 20u);  // the guides do name things; a scan that finds none is broken

  // The hooks guide's examples are files this program reads and a save accepts.
  ASSERT_FALSE(found.json_examples.empty());
  for (const std::string& example : found.json_examples) {
    SCOPED_TRACE(example);
    const auto file = json::from_text<hooks::HooksFile>(example);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->hooks.empty());
    EXPECT_EQ(hooks::unknown_name_in(Json::parse(example)["hooks"]), std::nullopt);
  }
}

// The rule itself: the names a guide once carried are caught, literals and file names are not.
TEST(ShippedGuides, TheCheckCatchesNamesThatDoNotExist) {
  const std::set<std::string> known = known_names();
  const struct {
    const char* span;
    bool passes;
  } cases[] = {
      {"turn.start", false},     {"turn.end", false},        {"notify", false},
      {"deny", false},           {"tag", false},             {"hooks_frobnicate_cmd", false},
      {"orchestration-prompt", false},
      {"turn.started", true},    {"tool.before", true},      {"inject_guidance", true},
      {"hooks_save_cmd", true},  {"search_docs", true},      {"get_settings", true},
      {"hooks.json", true},      {"registry#<id>", true},    {"{\"type\": \"x\"}", true},
      {"hooks/hooks.log.jsonl", true}, {"2", true},          {"equals", true},
      {"mcp-tool", true},        {"zorv-media", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_span(c.span, known).empty(), c.passes) << c.span;

  const std::vector<docs_index::DocEntry> open = {{"g.md", "H", "g.md#h", "one `open span\n```json\n{\"hooks\":[]}\n```"}};
  const Scan found = scan(open, known);
  ASSERT_EQ(found.faults.size(), 1u);
  EXPECT_NE(found.faults[0].find("left open"), std::string::npos);
  EXPECT_EQ(found.json_examples, (std::vector<std::string>{"{\"hooks\":[]}\n"}));
}

}  // namespace
}  // namespace zorv::app
