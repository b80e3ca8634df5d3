#pragma once
// gtest prints a failed comparison's values. A JSON value is a container to gtest's printer
// detection, which then instantiates its element-by-element printer in every test unit that
// compares one; these overloads, found by argument-dependent lookup, print the compact text instead
// and are compiled once.
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
void PrintTo(const json& value, std::ostream* os);
void PrintTo(const ordered_json& value, std::ostream* os);
NLOHMANN_JSON_NAMESPACE_END
