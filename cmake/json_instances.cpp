// The members of nlohmann::json and nlohmann::ordered_json, compiled once for the whole program
// (cmake/pch.hpp declares them extern everywhere else).
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
