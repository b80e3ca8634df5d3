#include "carousel_templates/internal/xml_doc.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace zorv::carousel_templates::xml {

// What the nodes of a parse view: every node's attributes and children in one flat array each,
// and the texts, copied once into a few large chunks.
struct Document::Storage {
  std::vector<Attribute> attributes;
  std::vector<NodeId> children;
  std::vector<std::unique_ptr<char[]>> chunks;
};

const Attribute* Document::attribute(NodeId id, std::string_view local) const {
  for (const Attribute& a : nodes_[id].attributes) {
    if (a.local == local) return &a;
  }
  return nullptr;
}

const Attribute* Document::attribute_ns(NodeId id, std::string_view local,
                                        std::string_view ns) const {
  for (const Attribute& a : nodes_[id].attributes) {
    if (a.local == local && a.ns == ns) return &a;
  }
  return nullptr;
}

namespace {

// Bump allocation of texts into the storage's chunks; a text once placed never moves, so views
// of it stay valid while the storage lives.
class TextArena {
 public:
  // A text larger than a chunk gets a chunk of its own size.
  static constexpr std::size_t kChunk = std::size_t{1} << 16;

  TextArena(std::vector<std::unique_ptr<char[]>>& chunks, std::size_t first) : chunks_(chunks) { grow(first, first); }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > kChunk / 4) {  // a large text (an embedded bitmap) gets a chunk of its own
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      std::memcpy(chunks_.back().get(), s.data(), s.size());
      return {chunks_.back().get(), s.size()};
    }
    if (static_cast<std::size_t>(limit_ - top_) < s.size()) grow(s.size());
    char* at = top_;
    std::memcpy(at, s.data(), s.size());
    top_ += s.size();
    return {at, s.size()};
  }

  // `v` followed by `more`: in place when `v` is the last text placed and there is room.
  void extend(std::string_view& v, std::string_view more) {
    if (more.empty()) return;
    if (v.empty()) {
      v = copy(more);
      return;
    }
    if (v.data() + v.size() == top_ && static_cast<std::size_t>(limit_ - top_) >= more.size()) {
      std::memcpy(top_, more.data(), more.size());
      top_ += more.size();
      v = {v.data(), v.size() + more.size()};
      return;
    }
    const std::size_t n = v.size() + more.size();
    grow(2 * n);
    char* at = top_;
    std::memcpy(at, v.data(), v.size());
    std::memcpy(at + v.size(), more.data(), more.size());
    top_ += n;
    v = {at, n};
  }

 private:
  void grow(std::size_t at_least, std::size_t least_chunk = kChunk) {
    const std::size_t size = std::max(at_least, least_chunk);
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    top_ = chunks_.back().get();
    limit_ = top_ + size;
  }

  std::vector<std::unique_ptr<char[]>>& chunks_;
  char* top_ = nullptr;
  char* limit_ = nullptr;
};

struct Scratch {
  std::vector<std::uint32_t> first_attribute;
  std::vector<NodeId> open;
  std::vector<RawAttribute> raw;
  std::vector<std::uint32_t> next;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The state of one parse, reached from expat's callbacks through the user data pointer.
struct XmlReader {
  XmlReader(std::string_view source, std::vector<Node>& n, Document::Storage& s)
      : text(source), store(s), nodes(n), attributes(s.attributes), arena(s.chunks, std::min(source.size() + 64, TextArena::kChunk)) {
    first_attribute.clear();
    open.clear();
    raw.clear();
  }
  // A thread keeps the working lists of fragments, not of a large document.
  ~XmlReader() {
    constexpr std::size_t kKept = std::size_t{1} << 14;
    if (first_attribute.capacity() > kKept) std::vector<std::uint32_t>().swap(first_attribute);
    if (next.capacity() > kKept) std::vector<std::uint32_t>().swap(next);
    if (open.capacity() > kKept) std::vector<NodeId>().swap(open);
    if (raw.capacity() > kKept) std::vector<RawAttribute>().swap(raw);
  }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  std::string_view text;
  Document::Storage& store;
  std::vector<Node>& nodes;
  std::vector<Attribute>& attributes;
  TextArena arena;
  XML_Parser parser = nullptr;
  // Working lists, kept by the thread from one parse to the next.
  std::vector<std::uint32_t>& first_attribute = scratch().first_attribute;  // per node: its first attribute
  std::vector<NodeId>& open = scratch().open;        // the elements whose end tag is still to come
  std::vector<RawAttribute>& raw = scratch().raw;    // the start tag being read
  std::vector<std::uint32_t>& next = scratch().next;  // finish(): where each node's children go
  std::vector<std::string_view> namespaces;      // the namespace URIs met so far, each copied once
  NodeId text_node = kNoNode;                    // the text node that adjacent character data extends
  bool root_closed = false;
  std::vector<std::string> instruction_targets;
  std::string failure;                           // set by a callback that stopped the parser

  std::size_t event_begin() const {
    return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser));
  }
  std::size_t event_end() const {
    return event_begin() + static_cast<std::size_t>(XML_GetCurrentByteCount(parser));
  }

  std::string at_position(std::string_view what) const {
    return std::string(what) + " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
           ", column " + std::to_string(XML_GetCurrentColumnNumber(parser) + 1);
  }

  void stop(std::string message) {
    if (failure.empty()) failure = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }

  NodeId push_node(NodeKind kind, Range range, NodeId parent) {
    auto id = static_cast<NodeId>(nodes.size());
    Node& n = nodes.emplace_back();
    n.kind = kind;
    n.range = range;
    n.parent = parent;
    first_attribute.push_back(static_cast<std::uint32_t>(attributes.size()));
    return id;
  }

  // A new node under the innermost open element; kNoNode when there is none (outside the root)
  // or the document has as many nodes as an id can name.
  NodeId add(NodeKind kind, Range range) {
    if (open.empty()) return kNoNode;
    if (nodes.size() >= kNoNode) {
      stop("too many nodes");
      return kNoNode;
    }
    return push_node(kind, range, open.back());
  }

  std::string_view namespace_of(std::string_view uri) {
    for (std::string_view known : namespaces) {
      if (known == uri) return known;
    }
    return namespaces.emplace_back(arena.copy(uri));
  }

  // Splits expat's "namespace|local" form; a name without the separator has no namespace.
  // Neither a name nor (expat refuses it) a namespace URI holds the separator.
  void split_name(const XML_Char* name, Text& ns, Text& local) {
    const std::string_view whole(name);
    const std::size_t bar = whole.rfind('|');
    if (bar == std::string_view::npos) {
      local = Text::of(arena.copy(whole));
    } else {
      ns = Text::of(namespace_of(whole.substr(0, bar)));
      local = Text::of(arena.copy(whole.substr(bar + 1)));
    }
  }

  // The attribute and child spans of every node, once all nodes are read.
  void finish() {
    const std::size_t n = nodes.size();
    first_attribute.push_back(static_cast<std::uint32_t>(attributes.size()));
    next.assign(n + 1, 0);
    for (std::size_t i = 1; i < n; ++i) ++next[nodes[i].parent + 1];
    for (std::size_t i = 0; i < n; ++i) next[i + 1] += next[i];
    std::vector<NodeId>& children = store.children;
    children.resize(n == 0 ? 0 : n - 1);
    for (std::size_t i = 1; i < n; ++i) children[next[nodes[i].parent]++] = static_cast<NodeId>(i);
    // next[i] is now the end of node i's children, which begin where node i - 1's end.
    for (std::size_t i = 0; i < n; ++i) {
      Node& node = nodes[i];
      node.attributes = AttributeList(std::span<const Attribute>(attributes.data() + first_attribute[i],
                                                                 first_attribute[i + 1] - first_attribute[i]));
      const std::uint32_t begin = i == 0 ? 0 : next[i - 1];
      node.children = std::span<const NodeId>(children.data() + begin, next[i] - begin);
    }
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<XmlReader*>(data);
  const Range tag{r.event_begin(), r.event_end()};
  r.text_node = kNoNode;
  NodeId id;
  if (r.open.empty()) {
    if (!r.nodes.empty()) {  // expat refuses a second root; never reached
      r.stop("junk after document element");
      return;
    }
    id = r.push_node(NodeKind::Element, tag, kNoNode);
  } else {
    id = r.add(NodeKind::Element, tag);
    if (id == kNoNode) return;
  }
  r.open.push_back(id);

  r.raw.clear();
  if (!scan_start_tag(r.text, tag, r.raw)) {
    r.stop(r.at_position("unreadable start tag"));
    return;
  }
  std::size_t count = 0;
  while (atts[2 * count] != nullptr) ++count;
  if (count != r.raw.size()) {
    r.stop(r.at_position("unreadable start tag"));
    return;
  }
  {
    Node& n = r.nodes[id];
    r.split_name(name, n.ns, n.local);
  }
  for (std::size_t k = 0; k < count; ++k) {
    Attribute& a = r.attributes.emplace_back();
    r.split_name(atts[2 * k], a.ns, a.local);
    a.value = Text::of(r.arena.copy(std::string_view(atts[2 * k + 1])));
    a.whole = r.raw[k].whole;
    a.value_range = r.raw[k].value;
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& r = *static_cast<XmlReader*>(data);
  r.text_node = kNoNode;
  if (r.open.empty()) return;
  r.nodes[r.open.back()].range.end = r.event_end();
  r.open.pop_back();
  if (r.open.empty()) r.root_closed = true;
}

// Character data, CDATA markers included, extends the current text node or starts one.
void extend_text(XmlReader& r, std::string_view chars) {
  const std::size_t begin = r.event_begin();
  const std::size_t end = r.event_end();
  if (r.text_node == kNoNode) {
    r.text_node = r.add(NodeKind::Text, Range{begin, end});
    if (r.text_node == kNoNode) return;
  } else {
    r.nodes[r.text_node].range.end = end;
  }
  Text& text = r.nodes[r.text_node].text;
  std::string_view v = text;
  r.arena.extend(v, chars);
  text = Text::of(v);
}

void XMLCALL on_chars(void* data, const XML_Char* s, int len) {
  extend_text(*static_cast<XmlReader*>(data), std::string_view(s, static_cast<std::size_t>(len)));
}

void XMLCALL on_cdata_edge(void* data) { extend_text(*static_cast<XmlReader*>(data), {}); }

void add_other(XmlReader& r) {
  r.text_node = kNoNode;
  r.add(NodeKind::Other, Range{r.event_begin(), r.event_end()});
}

void XMLCALL on_comment(void* data, const XML_Char*) { add_other(*static_cast<XmlReader*>(data)); }

void XMLCALL on_pi(void* data, const XML_Char* target, const XML_Char*) {
  auto& r = *static_cast<XmlReader*>(data);
  r.instruction_targets.emplace_back(target);
  add_other(r);
}

// Reached as soon as "<!DOCTYPE name" and its identifiers are read, before any internal subset:
// nothing was declared yet, so nothing can have been expanded.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& r = *static_cast<XmlReader*>(data);
  r.stop(r.at_position("document type declarations are not allowed"));
}

// Never reached while declarations are refused; a second guard for entities all the same.
void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  auto& r = *static_cast<XmlReader*>(data);
  r.stop(r.at_position("document type declarations are not allowed"));
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Texts up to this size reuse their thread's parser: creating one costs as much as reading a
// small fragment. A larger text gets a parser of its own, so no thread keeps its buffers.
constexpr std::size_t kReusedParserLimit = std::size_t{1} << 20;

// A parser ready for a new document, and whether it is the thread's own (not to be freed).
// Every parser of a thread hashes names with one random salt, drawn once for the thread:
// the salt stays unknown outside the process, so it guards against crafted collisions as
// well as a salt per parser, without reading the system's entropy for every fragment.
XML_Parser ready_parser(std::size_t text_size, ParserPtr& owned) {
  thread_local ParserPtr reused;
  thread_local const unsigned long salt = [] {
    std::random_device device;
    return (static_cast<unsigned long>(device()) << 32) ^ static_cast<unsigned long>(device());
  }();
  XML_Parser p = nullptr;
  if (text_size <= kReusedParserLimit && reused) {
    if (XML_ParserReset(reused.get(), "UTF-8") == XML_TRUE) p = reused.get();
  }
  if (p == nullptr) {
    ParserPtr fresh(XML_ParserCreateNS("UTF-8", '|'));
    if (!fresh) return nullptr;
    p = fresh.get();
    if (text_size <= kReusedParserLimit) reused = std::move(fresh);
    else owned = std::move(fresh);
  }
  XML_SetHashSalt(p, salt);
  return p;
}

}  // namespace

bool scan_start_tag(std::string_view text, Range tag, std::vector<RawAttribute>& out) {
  std::size_t i = tag.begin + 1;  // past '<'
  const std::size_t end = tag.end;
  while (i < end && !is_blank(text[i]) && text[i] != '/' && text[i] != '>') ++i;  // the name
  for (;;) {
    while (i < end && is_blank(text[i])) ++i;
    if (i >= end) return false;
    if (text[i] == '/' || text[i] == '>') return true;
    const std::size_t name_begin = i;
    while (i < end && !is_blank(text[i]) && text[i] != '=') ++i;
    const std::string_view name = text.substr(name_begin, i - name_begin);
    while (i < end && is_blank(text[i])) ++i;
    if (i >= end || text[i] != '=') return false;
    ++i;
    while (i < end && is_blank(text[i])) ++i;
    if (i >= end || (text[i] != '"' && text[i] != '\'')) return false;
    const char quote = text[i];
    const std::size_t value_begin = ++i;
    i = text.find(quote, i);  // values may be long: embedded bitmaps
    if (i >= end) return false;
    const std::size_t value_end = i++;
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    out.push_back({Range{name_begin, i}, Range{value_begin, value_end}});
  }
}

std::expected<Document, std::string> parse(std::string_view text) {
  // The protocol encoding wins over any declaration: byte ranges are always UTF-8 positions.
  ParserPtr owned;
  XML_Parser parser = ready_parser(text.size(), owned);
  if (parser == nullptr) return std::unexpected(std::string("out of memory"));
  auto storage = std::make_shared<Document::Storage>();
  Document doc;
  std::vector<Node>& nodes = doc.mutable_nodes();
  nodes.reserve(std::min<std::size_t>(text.size() / 32, 256) + 2);  // a fragment's nodes, mostly
  XmlReader r(text, nodes, *storage);
  storage->attributes.reserve(nodes.capacity());
  r.parser = parser;
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, on_start, on_end);
  XML_SetCharacterDataHandler(r.parser, on_chars);
  XML_SetCdataSectionHandler(r.parser, on_cdata_edge, on_cdata_edge);
  XML_SetCommentHandler(r.parser, on_comment);
  XML_SetProcessingInstructionHandler(r.parser, on_pi);
  XML_SetStartDoctypeDeclHandler(r.parser, on_doctype);
  XML_SetEntityDeclHandler(r.parser, on_entity_decl);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // expat takes int lengths: a larger text goes in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t done = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(kPiece, text.size() - done);
    const bool last = done + n == text.size();
    status = XML_Parse(r.parser, text.data() + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    done += n;
    if (status != XML_STATUS_OK || last) break;
  } while (true);

  if (status != XML_STATUS_OK) {
    if (!r.failure.empty()) return std::unexpected(std::move(r.failure));
    const XML_Error code = XML_GetErrorCode(r.parser);
    const char* what = XML_ErrorString(code);
    return std::unexpected(r.at_position(what != nullptr ? what : "unreadable XML"));
  }
  if (!r.failure.empty()) return std::unexpected(std::move(r.failure));
  if (r.nodes.empty() || !r.root_closed) return std::unexpected(std::string("no element found"));

  r.finish();
  doc.set_root(0);
  doc.mutable_instruction_targets() = std::move(r.instruction_targets);
  doc.keep(std::move(storage));
  return doc;
}

}  // namespace zorv::carousel_templates::xml
