#include "types/board_node.hpp"

#include <tuple>

namespace zorv::types {

namespace {

struct BoardNodeDataTable {
  using T = BoardNodeData;
  static constexpr std::string_view name = "BoardNodeData";
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("nodeKind", &T::nodeKind),
      json::field("label", &T::label, json::Default(), json::OmitWhenAbsent()),
      json::field("state", &T::state, json::Default(), json::OmitWhenAbsent()),
      json::field("model", &T::model, json::Default(), json::OmitWhenAbsent()),
      json::field("prompt", &T::prompt, json::Default(), json::OmitWhenAbsent()),
      json::field("params", &T::params, json::Default(), json::OmitWhenAbsent()),
      json::field("transformId", &T::transformId, json::Default(), json::OmitWhenAbsent()),
      json::field("inputType", &T::inputType, json::Default(), json::OmitWhenAbsent()),
      json::field("ioType", &T::ioType, json::Default(), json::OmitWhenAbsent()));
};

struct BoardEdgeTable {
  using T = BoardEdge;
  static constexpr std::string_view name = "BoardEdge";
  static constexpr auto fields =
      ::zorv::json::field_table(json::field("id", &T::id), json::field("from", &T::from),
                      json::field("from_port", &T::from_port), json::field("to", &T::to),
                      json::field("to_port", &T::to_port));
};

constexpr PortSpec kPortInText{"in:text", "text"};
constexpr PortSpec kPortInImage{"in:image", "image"};
constexpr PortSpec kPortInParams{"in:params", "params"};
constexpr PortSpec kPortOutImage{"out:image", "image"};
constexpr PortSpec kPortOutText{"out:text", "text"};

}  // namespace

NodePorts port_specs(const BoardNodeData& node) {
  const std::string_view kind = node.nodeKind;
  if (kind == "input") {
    const bool text = node.inputType && *node.inputType == "text";
    return {{}, {text ? kPortOutText : kPortOutImage}};
  }
  if (kind == "output") return {{kPortInImage}, {}};
  if (kind == "transform") return {{kPortInImage, kPortInParams}, {kPortOutImage}};
  if (kind == "generation") return {{kPortInText, kPortInImage, kPortInParams}, {kPortOutImage}};
  return {};
}

}  // namespace zorv::types

namespace zorv::json {

void Describe<types::BoardNodeData>::read_json(Reader& r, types::BoardNodeData& out) {
  read_table<types::BoardNodeDataTable>(r, out);
}
void Describe<types::BoardNodeData>::write_json(Writer& w, const types::BoardNodeData& v) {
  write_table<types::BoardNodeDataTable>(w, v);
}

void Describe<types::BoardEdge>::read_json(Reader& r, types::BoardEdge& out) {
  read_table<types::BoardEdgeTable>(r, out);
}
void Describe<types::BoardEdge>::write_json(Writer& w, const types::BoardEdge& v) {
  write_table<types::BoardEdgeTable>(w, v);
}

}  // namespace zorv::json
