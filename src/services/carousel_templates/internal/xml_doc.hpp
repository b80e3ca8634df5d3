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
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::carousel_templates::xml {

// Half-open byte range [begin, end) of the source text.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

enum class NodeKind : std::uint8_t { Element, Text, Other };

// A read-only text of the tree. The reader makes it a view into the document's own storage
// (valid while the Document, or a copy of it, lives); one assigned a std::string or a literal
// keeps its own copy, so a tree built by hand owns its texts.
class Text : public std::string_view {
 public:
  Text() = default;
  Text& operator=(std::string_view s) { return own(std::string(s)); }
  Text& operator=(const char* s) { return own(std::string(s)); }
  Text& operator=(const std::string& s) { return own(std::string(s)); }
  Text& operator=(std::string&& s) { return own(std::move(s)); }
  operator std::string() const { return std::string(view()); }  // NOLINT: reads as a std::string
  std::string_view view() const { return *this; }

  // A view of text that outlives this one (the reader's storage).
  static Text of(std::string_view stored) {
    Text t;
    t.std::string_view::operator=(stored);
    return t;
  }

  friend std::string operator+(const Text& a, std::string_view b) { return join(a, b); }
  friend std::string operator+(std::string_view a, const Text& b) { return join(a, b); }
  friend std::string operator+(const Text& a, const Text& b) { return join(a, b); }
  friend std::string operator+(const Text& a, char b) { return join(a, std::string_view(&b, 1)); }
  friend std::string operator+(char a, const Text& b) { return join(std::string_view(&a, 1), b); }

 private:
  Text& own(std::string s) {
    own_ = std::make_shared<const std::string>(std::move(s));
    std::string_view::operator=(*own_);
    return *this;
  }
  static std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }
  std::shared_ptr<const std::string> own_;  // set only when the text is not a view
};

struct Attribute {
  Text local;         // local name, without its prefix
  Text ns;            // namespace URI; empty when none
  Text value;         // the value as XML reads it (references replaced, blanks normalised)
  Range whole;        // name="value", first byte of the name to the closing quote
  Range value_range;  // the raw value between the quotes
};

// The attributes of an element: a view into the document's storage, or (once something is
// pushed, as when a tree is built by hand) a list of its own.
class AttributeList {
 public:
  AttributeList() = default;
  explicit AttributeList(std::span<const Attribute> stored) : data_(stored.data()), size_(stored.size()) {}
  AttributeList(const AttributeList& o) : data_(o.data_), size_(o.size_), own_(o.own_) { repoint(o); }
  AttributeList(AttributeList&& o) noexcept : data_(o.data_), size_(o.size_), own_(std::move(o.own_)) {}
  AttributeList& operator=(const AttributeList& o) {
    if (this != &o) {
      own_ = o.own_;
      data_ = o.data_;
      size_ = o.size_;
      repoint(o);
    }
    return *this;
  }
  AttributeList& operator=(AttributeList&& o) noexcept {
    data_ = o.data_;
    size_ = o.size_;
    own_ = std::move(o.own_);
    return *this;
  }

  const Attribute* begin() const { return data_; }
  const Attribute* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Attribute& operator[](std::size_t k) const { return data_[k]; }
  const Attribute& front() const { return data_[0]; }
  const Attribute& back() const { return data_[size_ - 1]; }

  void push_back(Attribute a) {
    if (own_.empty() || data_ != own_.data()) own_.assign(begin(), end());
    own_.push_back(std::move(a));
    data_ = own_.data();
    size_ = own_.size();
  }

 private:
  void repoint(const AttributeList& o) {
    if (!o.own_.empty() && o.data_ == o.own_.data()) data_ = own_.data();
  }
  const Attribute* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<Attribute> own_;
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

struct Node {
  NodeKind kind = NodeKind::Other;
  Text local;                 // elements: local name
  Text ns;                    // elements: namespace URI, empty when none
  AttributeList attributes;   // elements: in document order
  NodeId parent = kNoNode;
  std::span<const NodeId> children;  // in document order
  Text text;                  // text nodes: the character data (CDATA included)
  // Elements: first byte of the start tag to the last byte of the end tag (or of the
  // empty-element tag). Text and other nodes: their bytes in the source.
  Range range;
};

// Nodes are stored in document order: a node's index is its position in a pre-order walk, so
// an element's descendants follow it directly. Copies share the parsed texts, attributes and
// child lists, which never change.
class Document {
 public:
  struct Storage;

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

  // Building (the reader, or a test's tree by hand).
  std::vector<Node>& mutable_nodes() { return nodes_; }
  void set_root(NodeId id) { root_ = id; }
  std::vector<std::string>& mutable_instruction_targets() { return instruction_targets_; }
  void keep(std::shared_ptr<const Storage> storage) { storage_ = std::move(storage); }

 private:
  std::vector<Node> nodes_;
  NodeId root_ = kNoNode;
  std::vector<std::string> instruction_targets_;
  std::shared_ptr<const Storage> storage_;  // what the nodes' views point into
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
