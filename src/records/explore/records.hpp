#pragma once
// zorv::explore records: the inspiration vault's item, collection, saved search and the vault
// document itself, each with its one JSON form (vault file, command arguments and results, the
// journal's snapshot, sync payloads).
//
// Writers put every key in field order every time, an absent optional as null, floats in their
// shortest f32 form ("120.0", "0.083333336"). Readers match keys exactly, skip keys they do not
// define (the next write leaves them out), refuse a repeated key, take the positional form (values
// in field order, never written) and read a list all or nothing. `hue` and `color_hist` refuse a
// number that is no finite f32, so a read record never holds a value its writer could only write
// as null.
//
// Read and write them with the record layer's entry points: json::from_text / from_value,
// json::to_compact / to_pretty, and json::to_value for the sync paths (keys sorted by name).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace zorv::explore {

// One saved inspiration image.
struct ExploreItem {
  std::string id;
  std::string path;  // the image file: absolute, or relative to the explore root
  std::string name;
  std::optional<std::string> thumb_path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> content_hash;
  std::optional<float> hue;  // degrees, finite
  std::optional<std::string> color_hex;
  std::optional<std::vector<float>> color_hist;  // absent: colour still to be measured
  std::string created_at;  // RFC 3339 text, never parsed here
  std::optional<std::string> updated_at;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
  std::optional<std::string> client_id;
  std::optional<std::string> project_id;
  std::vector<std::string> collection_ids;
  std::vector<std::string> tags;
  std::optional<std::string> caption;
  std::optional<std::string> category;
  std::optional<std::string> mirror_status;
  std::optional<std::string> mirror_key;

  bool operator==(const ExploreItem&) const = default;
};

// A named group of items; membership is held by the items' collection_ids.
struct ExploreCollection {
  std::string id;
  std::string name;
  std::optional<std::string> client_id;
  std::optional<std::string> project_id;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> kind;
  std::optional<std::string> query;
  bool shared_with_org = false;
  std::optional<std::string> description;

  bool operator==(const ExploreCollection&) const = default;
};

// A search text kept under a name; never leaves the installation.
struct ExploreSavedSearch {
  std::string id;
  std::string name;
  std::string query;
  std::optional<std::string> client_id;
  std::optional<std::string> project_id;
  std::string created_at;

  bool operator==(const ExploreSavedSearch&) const = default;
};

// The whole vault document. The store writes version 2 whatever this holds.
struct ExploreVault {
  std::uint32_t version = 2;
  std::vector<ExploreItem> items;
  std::vector<ExploreCollection> collections;
  std::vector<ExploreSavedSearch> saved_searches;

  bool operator==(const ExploreVault&) const = default;
};

}  // namespace zorv::explore

// The field tables live in records.cpp; these hooks follow them exactly.
template <> struct zorv::json::Describe<zorv::explore::ExploreItem> {
  static void read_json(Reader& r, zorv::explore::ExploreItem& out);
  static void write_json(Writer& w, const zorv::explore::ExploreItem& v);
};
template <> struct zorv::json::Describe<zorv::explore::ExploreCollection> {
  static void read_json(Reader& r, zorv::explore::ExploreCollection& out);
  static void write_json(Writer& w, const zorv::explore::ExploreCollection& v);
};
template <> struct zorv::json::Describe<zorv::explore::ExploreSavedSearch> {
  static void read_json(Reader& r, zorv::explore::ExploreSavedSearch& out);
  static void write_json(Writer& w, const zorv::explore::ExploreSavedSearch& v);
};
template <> struct zorv::json::Describe<zorv::explore::ExploreVault> {
  static void read_json(Reader& r, zorv::explore::ExploreVault& out);
  static void write_json(Writer& w, const zorv::explore::ExploreVault& v);
};
