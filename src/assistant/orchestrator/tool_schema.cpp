// validate_tool_args: the argument check of a tool call against the tool's input schema.
//
// The schema comes from a user's MCP server and the arguments from the model, so both are outside
// input. The validator's own regular expressions (std::regex, which recurses once per input
// character and so can exhaust the stack on a long string) never see them: before compiling, the
// schema is rewritten so that "pattern", the "date", "time" and "date-time" formats and
// "patternProperties" are evaluated with our SchemaRegex (Boost.Regex), whose matcher is not
// recursive and stops with an error when a match grows past its state limit.
//   - "pattern" and those formats become keywords of our own, checked by custom constraints in
//     place (so they still count inside anyOf, oneOf, not and the like);
//   - "patternProperties" becomes "properties" entries for the property names the arguments
//     actually use: every name that matches a pattern gets the allOf of its "properties" schema
//     and the schemas of the patterns it matches, so "additionalProperties" keeps applying to
//     exactly the names that no property and no pattern covers;
//   - "id" members are dropped and a "$ref" must point into the schema document, since the
//     validator tests identifiers and foreign references with std::regex.
// Nesting is bounded (the schema, and the arguments the validator walks).

// A schema the validator cannot parse must throw (and be reported), never abort the process.
#define VALIJSON_USE_EXCEPTIONS 1

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "llm/sse.hpp"
#include "orchestrator/internal/schema_regex.hpp"
#include "orchestrator/tool_rules.hpp"

namespace zorv::orchestrator {

namespace {

using Json = nlohmann::json;
using internal::SchemaRegex;

constexpr int kMaxSchemaDepth = 64;
constexpr int kMaxArgumentDepth = 128;
constexpr std::size_t kShownErrors = 3;

// Our keywords. Any member of the same name in the incoming schema is removed first.
constexpr const char* kPatternKeyword = "x-zorv-safe-pattern";
constexpr const char* kFormatKeyword = "x-zorv-safe-format";

// Raised while a constraint runs: the pattern could not be matched within the engine's limit.
struct SchemaPatternLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

SchemaRegex schema_compile_pattern(const std::string& pattern) {
  try {
    return SchemaRegex(pattern);
  } catch (const std::exception& e) {
    throw std::runtime_error("invalid pattern \"" + pattern + "\": " + e.what());
  }
}

// True when `re` is found in `s`; a match over the engine's limit ends the check as a whole.
bool schema_search(const std::string& s, const SchemaRegex& re) {
  try {
    return re.search(s);
  } catch (const std::exception& e) {
    throw SchemaPatternLimit(std::string("pattern exceeds the matcher's limit: ") + e.what());
  }
}

class SafePatternConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit SafePatternConstraint(std::shared_ptr<const SchemaRegex> re) : re_(std::move(re)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    if (schema_search(target.asString(), *re_)) return true;
    if (results) {
      results->pushError(context, "Failed to match regex specified by 'pattern' constraint.");
    }
    return false;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) SafePatternConstraint(re_); }
  size_t sizeOf() const override { return sizeof(SafePatternConstraint); }

  std::shared_ptr<const SchemaRegex> re_;
};

class SafePatternBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    auto re = std::make_shared<const SchemaRegex>(schema_compile_pattern(value.asString()));
    return new SafePatternConstraint(std::move(re));
  }
};

bool schema_day_fits(int month, int day) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1];
}

class SafeFormatConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit SafeFormatConstraint(std::string format) : format_(std::move(format)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    const std::string s = target.asString();
    static const SchemaRegex date_re("^([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])$");
    static const SchemaRegex time_re(
        "^([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(\\.[0-9]+)?(([Zz])|([\\+|\\-]([01][0-9]|2["
        "0-3]):[0-5][0-9]))$");
    static const SchemaRegex datetime_re(
        "^([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])[Tt]([01][0-9]|2[0-3]):([0-5][0-9]):([0-"
        "5][0-9]|60)(\\.[0-9]+)?(([Zz])|([\\+|\\-]([01][0-9]|2[0-3]):[0-5][0-9]))$");
    bool ok = false;
    std::string message;
    std::vector<std::string> m;
    try {
      if (format_ == "date") {
        ok = date_re.match(s, &m) && schema_day_fits(std::stoi(m[2]), std::stoi(m[3]));
        message = "String should be a valid date";
      } else if (format_ == "time") {
        ok = time_re.match(s);
        message = "String should be a valid time";
      } else {
        ok = datetime_re.match(s, &m) &&
             schema_day_fits(std::stoi(m[2]), std::stoi(m[3]));
        message = "String should be a valid date-time";
      }
    } catch (const std::exception& e) {
      throw SchemaPatternLimit(std::string("format check exceeds the matcher's limit: ") + e.what());
    }
    if (!ok && results) results->pushError(context, message);
    return ok;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) SafeFormatConstraint(format_); }
  size_t sizeOf() const override { return sizeof(SafeFormatConstraint); }

  std::string format_;
};

class SafeFormatBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    return new SafeFormatConstraint(value.asString());
  }
};

// The deepest nesting of `value`, counted up to `limit` + 1 (never further, so the walk itself
// stays shallow).
int schema_depth_capped(const Json& value, int limit, int depth = 0) {
  if (depth > limit) return depth;
  int deepest = depth;
  if (value.is_structured()) {
    for (const Json& child : value) {
      deepest = std::max(deepest, schema_depth_capped(child, limit, depth + 1));
      if (deepest > limit) break;
    }
  }
  return deepest;
}

void schema_collect_names(const Json& value, std::set<std::string>& names) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      names.insert(key);
      schema_collect_names(child, names);
    }
  } else if (value.is_array()) {
    for (const Json& child : value) schema_collect_names(child, names);
  }
}

// Rewrites one schema document as described at the top of this file; throws std::runtime_error
// with the reason when the schema cannot be checked safely.
class SchemaRewriter {
 public:
  SchemaRewriter(Json& root, const std::set<std::string>& names) : root_(root), names_(names) {}

  void run() { walk(root_, 0); }

 private:
  void walk(Json& node, int depth) {
    if (!node.is_object()) return;
    if (depth > kMaxSchemaDepth) throw std::runtime_error("schema nests too deeply");
    if (!visited_.insert(&node).second) return;

    node.erase(kPatternKeyword);
    node.erase(kFormatKeyword);
    node.erase("id");
    if (const auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
      follow_ref(ref->get<std::string>(), depth);
    }
    if (const auto pattern = node.find("pattern"); pattern != node.end() && pattern->is_string()) {
      schema_compile_pattern(pattern->get<std::string>());
      Json moved = std::move(*pattern);
      node.erase("pattern");
      node[kPatternKeyword] = std::move(moved);
    }
    if (const auto format = node.find("format"); format != node.end() && format->is_string()) {
      const std::string& name = format->get_ref<const std::string&>();
      if (name == "date" || name == "time" || name == "date-time") {
        Json moved = std::move(*format);
        node.erase("format");
        node[kFormatKeyword] = std::move(moved);
      }
    }

    for (const char* key : {"additionalProperties", "additionalItems", "items", "not", "contains",
                            "propertyNames", "if", "then", "else"}) {
      if (const auto it = node.find(key); it != node.end()) walk_schema_or_list(*it, depth + 1);
    }
    // Draft 3 also nests schemas in "extends", "disallow" and "type".
    for (const char* key : {"allOf", "anyOf", "oneOf", "extends", "disallow", "type"}) {
      if (const auto it = node.find(key); it != node.end()) walk_schema_or_list(*it, depth + 1);
    }
    for (const char* key :
         {"properties", "patternProperties", "definitions", "$defs", "dependencies"}) {
      const auto it = node.find(key);
      if (it == node.end() || !it->is_object()) continue;
      for (auto& [name, child] : it->items()) walk(child, depth + 1);
    }
    rewrite_pattern_properties(node);
  }

  void walk_schema_or_list(Json& value, int depth) {
    if (value.is_array()) {
      for (Json& child : value) walk(child, depth);
    } else {
      walk(value, depth);
    }
  }

  void follow_ref(const std::string& ref, int depth) {
    if (!ref.starts_with('#')) {
      throw std::runtime_error("$ref \"" + ref + "\" points outside the schema document");
    }
    // The validator follows a chain of references that lead only to references without end (its
    // own guard needs a schema between them), so such a cycle is refused here. A pointer that
    // does not resolve is left to the compiler, which reports it.
    std::unordered_set<const Json*> chain;
    Json* target = resolve(ref);
    while (target != nullptr && target->is_object()) {
      if (!chain.insert(target).second) throw std::runtime_error("circular $ref \"" + ref + "\"");
      const auto next = target->find("$ref");
      if (next == target->end() || !next->is_string()) break;
      const std::string& next_ref = next->get_ref<const std::string&>();
      if (!next_ref.starts_with('#')) break;  // refused when its own node is walked
      target = resolve(next_ref);
    }
    if (Json* first = resolve(ref)) walk(*first, depth + 1);
  }

  Json* resolve(const std::string& ref) {
    try {
      Json::json_pointer pointer(percent_decode(ref.substr(1)));
      if (root_.contains(pointer)) return &root_.at(pointer);
    } catch (const nlohmann::json::exception&) {
    }
    return nullptr;
  }

  static std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  void rewrite_pattern_properties(Json& node) {
    const auto it = node.find("patternProperties");
    if (it == node.end() || !it->is_object()) return;
    Json patterns = std::move(*it);
    node.erase("patternProperties");
    std::vector<std::pair<SchemaRegex, Json>> compiled;
    for (auto& [pattern, schema] : patterns.items()) {
      compiled.emplace_back(schema_compile_pattern(pattern), std::move(schema));
    }
    Json properties = node.contains("properties") ? node["properties"] : Json::object();
    if (!properties.is_object()) return;  // the compiler reports it
    for (const std::string& name : names_) {
      Json all_of = Json::array();
      for (const auto& [re, schema] : compiled) {
        if (schema_search(name, re)) all_of.push_back(schema);
      }
      if (all_of.empty()) continue;
      if (const auto own = properties.find(name); own != properties.end()) {
        all_of.insert(all_of.begin(), std::move(*own));
      }
      properties[name] = Json{{"allOf", std::move(all_of)}};
    }
    node["properties"] = std::move(properties);
  }

  Json& root_;
  const std::set<std::string>& names_;
  std::unordered_set<const Json*> visited_;
};

valijson::SchemaParser::Version schema_version(const Json& schema) {
  const auto it = schema.find("$schema");
  if (it != schema.end() && it->is_string()) {
    const std::string& uri = it->get_ref<const std::string&>();
    if (uri.find("draft-03") != std::string::npos) return valijson::SchemaParser::kDraft3;
    if (uri.find("draft-04") != std::string::npos) return valijson::SchemaParser::kDraft4;
  }
  return valijson::SchemaParser::kDraft7;
}

std::string schema_error_text(const valijson::ValidationResults::Error& error) {
  std::string path;
  for (const std::string& part : error.context) path += part;
  return path.empty() ? error.description : path + ": " + error.description;
}

void schema_log_uncompilable(std::string_view tool, std::string_view reason) {
  log::logger("zorv_lib::orchestrator")
      ->warn("tool \"{}\" advertises an uncompilable inputSchema ({}), skipping validation", tool,
             reason);
}

}  // namespace

std::optional<std::string> validate_tool_args(const llm::ToolCall& call,
                                              const McpToolTarget& target) {
  const Json& schema = target.input_schema.value();
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  const Json& args = call.arguments.value();

  std::vector<std::string> errors;
  bool valid = true;
  try {
    if (schema_depth_capped(schema, kMaxSchemaDepth) > kMaxSchemaDepth) {
      throw std::runtime_error("schema nests too deeply");
    }
    if (schema_depth_capped(args, kMaxArgumentDepth) > kMaxArgumentDepth) {
      valid = false;
      errors.push_back("<root>: arguments nest deeper than " + std::to_string(kMaxArgumentDepth) +
                       " levels");
    } else {
      std::set<std::string> names;
      schema_collect_names(args, names);
      Json prepared = schema;
      SchemaRewriter(prepared, names).run();

      valijson::SchemaParser parser(schema_version(schema));
      // The parser takes ownership of its builders (it deletes them).
      parser.addConstraintBuilder(kPatternKeyword, std::make_unique<SafePatternBuilder>().release());
      parser.addConstraintBuilder(kFormatKeyword, std::make_unique<SafeFormatBuilder>().release());
      valijson::Schema compiled;
      const valijson::adapters::NlohmannJsonAdapter schema_adapter(prepared);
      parser.populateSchema(schema_adapter, compiled);

      valijson::Validator validator;
      valijson::ValidationResults results;
      const valijson::adapters::NlohmannJsonAdapter args_adapter(args);
      valid = validator.validate(compiled, args_adapter, &results);
      valijson::ValidationResults::Error error;
      while (errors.size() < kShownErrors && results.popError(error)) {
        errors.push_back(schema_error_text(error));
      }
    }
  } catch (const std::exception& e) {
    schema_log_uncompilable(call.name, e.what());
    return std::nullopt;
  }
  if (valid) return std::nullopt;

  std::string joined;
  for (const std::string& error : errors) {
    if (!joined.empty()) joined += "; ";
    joined += error;
  }
  std::string required;
  if (const auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (!name.is_string()) continue;
      required += required.empty() ? " Required fields: [" : ", ";
      required += name.get_ref<const std::string&>();
    }
    if (!required.empty()) required += "].";
  }
  return "Error: the arguments for \"" + call.name + "\" failed schema validation: " + joined +
         "." + required + " Fix the arguments and re-emit the call.";
}

}  // namespace zorv::orchestrator
