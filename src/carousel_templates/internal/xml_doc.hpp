#pragma once
// zorv::carousel_templates::xml: the XML reader of template page SVG. One parse gives the whole
// tree with the exact byte range of every node and attribute in the source text, so that
// callers can splice new markup into the source instead of writing the document again.
// Document type declarations are refused before anything is expanded, so no entity ever is.
//
// A Document is a plain value; any thread, several at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::carousel_templates::xml {

// Half-open byte range [begin, end) of the source text.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

enum class NodeKind : std::uint8_t { Element, Text, Other };

struct Attribute {
  std::string local;  // local name, without its prefix
  std::string ns;     // namespace URI; empty when none
  std::string value;  // the value as XML reads it (references replaced, blanks normalised)
  Range whole;        // name="value", first byte of the name to the closing quote
  Range value_range;  // the raw value between the quotes
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

struct Node {
  NodeKind kind = NodeKind::Other;
  std::string local;  // elements: local name
  std::string ns;     // elements: namespace URI, empty when none
  std::vector<Attribute> attributes;  // elements: in document order
  NodeId parent = kNoNode;
  std::vector<NodeId> children;  // in document order
  std::string text;              // text nodes: the character data (CDATA included)
  // Elements: first byte of the start tag to the last byte of the end tag (or of the
  // empty-element tag). Text and other nodes: their bytes in the source.
  Range range;
};

// Nodes are stored in document order: a node's index is its position in a pre-order walk, so
// an element's descendants follow it directly.
class Document {
 public:
  NodeId root() const { return root_; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  std::span<const Node> nodes() const { return nodes_; }
  std::size_t size() const { return nodes_.size(); }

  // The first attribute of `id` whose local name is `local`, in any namespace; nullptr when none.
  const Attribute* attribute(NodeId id, std::string_view local) const;
  // The first attribute with that local name and exactly that namespace URI.
  const Attribute* attribute_ns(NodeId id, std::string_view local, std::string_view ns) const;

  // The targets of every processing instruction in the text, in document order: those inside
  // the root element (which are also nodes) and those before or after it (which are not).
  const std::vector<std::string>& instruction_targets() const { return instruction_targets_; }

  // Building (the reader only).
  std::vector<Node>& mutable_nodes() { return nodes_; }
  void set_root(NodeId id) { root_ = id; }
  std::vector<std::string>& mutable_instruction_targets() { return instruction_targets_; }

 private:
  std::vector<Node> nodes_;
  NodeId root_ = kNoNode;
  std::vector<std::string> instruction_targets_;
};

inline constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
inline constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";

// The attributes of the start tag at `tag` (from its "<" to its ">") in a text the reader
// accepted, namespace declarations left out as the reader leaves them out, in document order:
// each with the range of the whole attribute and of its raw value. False when the tag cannot be
// read that way. For callers that walk a text with expat themselves and splice attributes.
struct RawAttribute {
  Range whole;
  Range value;
};
bool scan_start_tag(std::string_view text, Range tag, std::vector<RawAttribute>& out);

// Parses `text`. Errors are the reader's own text with the line and column where it stopped,
// e.g. "mismatched tag at line 3, column 4"; a document type declaration is "document type
// declarations are not allowed at line L, column C".
[[nodiscard]] std::expected<Document, std::string> parse(std::string_view text);

}  // namespace zorv::carousel_templates::xml
