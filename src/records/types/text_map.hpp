#pragma once
// zorv::types::TextMap: the map from text keys used by records (a JSON object in their JSON form).
// Lookups take a std::string_view without building a std::string. Writers emit the entries in key
// order, though nothing may depend on the order of a map's entries in a file.

#include <functional>
#include <map>
#include <string>

namespace zorv::types {

template <class T> using TextMap = std::map<std::string, T, std::less<>>;

}  // namespace zorv::types
