#pragma once
// zorv::types board graph records: the data of a workflow node on a board (BoardNodeData, under a
// node item's "node" key), the edge that wires one node's output port to another's input port
// (BoardEdge), and the port table that derives a node's ports from its kind (port_specs).
//
// Plain data: the records accept any text and check nothing; the operations that make nodes and
// add edges keep the values sound. Node data keys are camel case ("nodeKind"), edge keys snake
// case ("from_port"). JSON forms through zorv::json (object or positional array; unknown keys
// skipped and lost on the next write); the field tables live in board_node.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "types/free_json.hpp"

namespace zorv::types {

struct BoardNodeData {
  std::string nodeKind;                  // "generation", "transform", "input", "output" in use
  std::optional<std::string> label;      // the node's title
  std::optional<std::string> state;      // run state: "idle", "queued", "running", "done", "error"
  std::optional<std::string> model;      // engine or model id of a generation node
  std::optional<std::string> prompt;
  std::optional<FreeJson> params;        // any JSON value (an object in practice); null: absent
  std::optional<std::string> transformId;
  std::optional<std::string> inputType;  // "image" or "text" on input nodes
  std::optional<std::string> ioType;     // "image" or "text" on output nodes
  bool operator==(const BoardNodeData&) const = default;
};

struct BoardEdge {
  std::string id;
  std::string from;       // item id whose output port the edge leaves
  std::string from_port;  // "out:image", "out:text"
  std::string to;         // item id whose input port the edge enters
  std::string to_port;    // "in:text", "in:image", "in:params"
  bool operator==(const BoardEdge&) const = default;
};

// One port of a node: its id as edges name it ("in:image") and its type ("image", "text",
// "params"). Both views point at static text and stay valid for the life of the program.
struct PortSpec {
  std::string_view id;
  std::string_view port_type;
  bool operator==(const PortSpec&) const = default;
};

struct NodePorts {
  std::vector<PortSpec> inputs;   // in the order of the port table
  std::vector<PortSpec> outputs;
  bool operator==(const NodePorts&) const = default;
};

// The ports of a node by its `nodeKind` (and, for an input node, an `inputType` of exactly
// "text"); any other kind has none. Never fails. The one port table of the system: the node
// tools and the board renderer both call this.
NodePorts port_specs(const BoardNodeData& node);

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::BoardNodeData> {
  static void read_json(Reader& r, zorv::types::BoardNodeData& out);
  static void write_json(Writer& w, const zorv::types::BoardNodeData& v);
};

template <> struct zorv::json::Describe<zorv::types::BoardEdge> {
  static void read_json(Reader& r, zorv::types::BoardEdge& out);
  static void write_json(Writer& w, const zorv::types::BoardEdge& v);
};
