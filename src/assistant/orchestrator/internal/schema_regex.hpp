#pragma once
// SchemaRegex: the regular expressions of tool schemas ("pattern", "patternProperties", the
// date and time formats), in ECMAScript syntax on Boost.Regex, whose matcher is not recursive
// and gives up with an error once a match has taken more than its state limit.
//
// The matcher is a unit of its own so that it can be compiled optimised in every build: a
// hostile pattern runs it to its limit, which unoptimised takes seconds, while the schema check
// around it stays a plain unit. Boost's headers stay in the .cpp.

#include <memory>
#include <string>
#include <vector>

namespace zorv::orchestrator::internal {

// An expression may be shared by threads once built; none of its members changes it.
class SchemaRegex {
 public:
  // Throws std::runtime_error with the engine's reason when `pattern` does not compile.
  explicit SchemaRegex(const std::string& pattern);
  ~SchemaRegex();
  SchemaRegex(SchemaRegex&&) noexcept;
  SchemaRegex& operator=(SchemaRegex&&) noexcept;

  // True when the expression is found in `s`. Throws std::runtime_error with the engine's
  // reason when the matcher gives up.
  bool search(const std::string& s) const;
  // True when the expression matches the whole of `s`; then `groups` (may be null) holds the
  // text of each group, the whole match first. Throws as search() does.
  bool match(const std::string& s, std::vector<std::string>* groups = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::orchestrator::internal
