#include "carousel_templates/internal/xml_doc.hpp"

#include <expat.h>

#include <climits>
#include <cstring>
#include <limits>
#include <memory>

namespace zorv::carousel_templates::xml {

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

// The state of one parse, reached from expat's callbacks through the user data pointer.
struct XmlReader {
  std::string_view text;
  XML_Parser parser = nullptr;
  std::vector<Node> nodes;
  std::vector<NodeId> open;        // the elements whose end tag is still to come
  std::vector<std::string> instruction_targets;
  NodeId text_node = kNoNode;      // the text node that adjacent character data extends
  bool root_closed = false;
  std::string failure;             // set by a callback that stopped the parser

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

  // A new node under the innermost open element; kNoNode when there is none (outside the root)
  // or the document has as many nodes as an id can name.
  NodeId add(NodeKind kind, Range range) {
    if (open.empty()) return kNoNode;
    if (nodes.size() >= kNoNode) {
      stop("too many nodes");
      return kNoNode;
    }
    auto id = static_cast<NodeId>(nodes.size());
    Node& n = nodes.emplace_back();
    n.kind = kind;
    n.range = range;
    n.parent = open.back();
    nodes[n.parent].children.push_back(id);
    return id;
  }
};

// Splits expat's "namespace|local" form; a name without the separator has no namespace. Neither
// a name nor (expat refuses it) a namespace URI holds the separator.
void split_name(const XML_Char* name, std::string& ns, std::string& local) {
  const char* bar = std::strrchr(name, '|');
  if (bar == nullptr) {
    ns.clear();
    local.assign(name);
  } else {
    ns.assign(name, bar);
    local.assign(bar + 1);
  }
}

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
    id = 0;
    r.nodes.emplace_back().range = tag;
    r.nodes[0].kind = NodeKind::Element;
  } else {
    id = r.add(NodeKind::Element, tag);
    if (id == kNoNode) return;
  }
  r.open.push_back(id);

  std::vector<RawAttribute> raw;
  if (!scan_start_tag(r.text, tag, raw)) {
    r.stop(r.at_position("unreadable start tag"));
    return;
  }
  std::size_t count = 0;
  while (atts[2 * count] != nullptr) ++count;
  if (count != raw.size()) {
    r.stop(r.at_position("unreadable start tag"));
    return;
  }
  Node& n = r.nodes[id];
  split_name(name, n.ns, n.local);
  n.attributes.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    Attribute& a = n.attributes[k];
    split_name(atts[2 * k], a.ns, a.local);
    a.value.assign(atts[2 * k + 1]);
    a.whole = raw[k].whole;
    a.value_range = raw[k].value;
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
  r.nodes[r.text_node].text.append(chars);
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
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
      XML_ParserCreateNS("UTF-8", '|'));
  if (!parser) return std::unexpected(std::string("out of memory"));
  XmlReader r;
  r.text = text;
  r.parser = parser.get();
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

  Document doc;
  doc.mutable_nodes() = std::move(r.nodes);
  doc.set_root(0);
  doc.mutable_instruction_targets() = std::move(r.instruction_targets);
  return doc;
}

}  // namespace zorv::carousel_templates::xml
