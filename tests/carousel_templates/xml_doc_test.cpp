// The page XML reader: byte ranges against Python's expat binding and an independent scan of the
// source, refusal of document type declarations, damaged input, and splicing by those ranges.
#include "carousel_templates/internal/xml_doc.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/internal/splice.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates {
namespace {

using xml::NodeKind;
using xml::Range;

// Each one exercises a part of the syntax whose byte positions are easy to get wrong.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = {
      // Declaration, prolog comment, default and prefixed namespaces, blanks and single quotes
      // around "=", character and entity references, multi-byte UTF-8 in text.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- leading comment -->\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "viewBox=\"0 0 10 10\">\n"
      "  <defs><linearGradient id=\"g\"><stop offset=\"0\"/></linearGradient></defs>\n"
      "  <rect id = 'r1' fill= \"url(#g)\" width ='4'/>\n"
      "  <use xlink:href=\"#r1\"/>\n"
      "  <text><tspan id=\"t\">Caf&#xE9; &amp; &lt;b&gt; \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"
      "</tspan></text>\n</svg>\n<!-- trailing -->",
      // CDATA beside text, comments and processing instructions inside elements.
      "<root><a><![CDATA[<not> & markup]]>tail</a><!--c--><?pi data?><b>x<!--in-->y</b>"
      "<c><![CDATA[]]></c></root>",
      // References, blanks and the other quote inside values; ">" inside a value.
      "<r a=\"1 &amp; 2\" b='say \"hi\"' c=\"x&#10;y&#9;z\" d=\"line\nbreak\tend\" e=\"a>b\" "
      "f='&apos;&quot;&#x1F600;' g=\"\"/>",
      // Prefixes, a prefix bound again, an undeclared default namespace.
      "<p:root xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" q:attr=\"v\" plain=\"w\"><q:child p:x=\"1\"/>"
      "<plain xmlns=\"\">t</plain><p:e xmlns:p=\"urn:other\" p:y='2'/></p:root>",
      // A byte order mark, CRLF line ends inside and between tags.
      "\xEF\xBB\xBF<a>\r\n<b c=\"1\"\r\n d='2'/>\r\n</a>",
      // Blanks before ">" and "/>", end tags with trailing blanks, deep nesting.
      "<a ><b  /><c></c ><d\n/><e><f><g><h>deep</h></g></f></e></a\n>",
      // Multi-byte names and values.
      "<donn\xC3\xA9""es cl\xC3\xA9=\"valeur \xC3\xBC\">\xC3\xBC<x\xC3\xA9/></donn\xC3\xA9""es>",
      // A declared encoding other than UTF-8: the text is read as UTF-8 all the same, so byte
      // ranges stay positions in these bytes.
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b=\"\xC3\xA9\">\xC3\xA9</a>",
      // An empty root element and nothing else.
      "<svg/>",
  };
  return docs;
}

// Python's expat binding, as independent as an oracle of the same library gets: element starts
// from its CurrentByteIndex, tag ends and attribute ranges from a scan of the source bytes.
constexpr const char* kOracle = R"(
import json, re, sys
from xml.parsers import expat
ATTR = re.compile(rb'([^\s=/>]+)\s*=\s*("[^"]*"|\'[^\']*\')')
def tag_end(src, i):
    q = None
    while True:
        c = src[i:i+1]
        if q:
            if c == q: q = None
        elif c in (b'"', b"'"): q = c
        elif c == b'>': return i + 1
        i += 1
result = []
for doc in json.load(sys.stdin):
    src = doc.encode('utf-8')
    p = expat.ParserCreate('UTF-8', '|')
    p.ordered_attributes = True
    els, stack = [], []
    def start(name, attrs):
        b = p.CurrentByteIndex
        e = tag_end(src, b)
        raw = []
        for m in ATTR.finditer(src, b + 1, e):
            n = m.group(1)
            if n == b'xmlns' or n.startswith(b'xmlns:'): continue
            raw.append([m.start(), m.end(), m.start(2) + 1, m.end(2) - 1])
        names = []
        for k in range(0, len(attrs), 2):
            ns, _, local = attrs[k].rpartition('|')
            names.append([local, ns, attrs[k + 1]])
        ns, _, local = name.rpartition('|')
        el = {'local': local, 'ns': ns, 'begin': b, 'content_begin': e,
              'empty': src[e - 2:e] == b'/>', 'attrs': names, 'raw': raw, 'text': ''}
        els.append(el)
        stack.append(el)
    def end(name):
        el = stack.pop()
        i = p.CurrentByteIndex
        el['end'] = el['content_begin'] if el['empty'] else tag_end(src, i)
        el['content_end'] = el['content_begin'] if el['empty'] else i
    def chars(data):
        if stack: stack[-1]['text'] += data
    p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, chars
    p.Parse(src, True)
    result.append(els)
print(json.dumps(result))
)";

// What must hold of any tree the reader hands out, whatever the input.
void expect_sound_tree(const xml::Document& doc, std::string_view text) {
  ASSERT_GT(doc.size(), 0U);
  EXPECT_EQ(doc.root(), 0U);
  EXPECT_EQ(doc.node(0).parent, xml::kNoNode);
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    ASSERT_LE(n.range.begin, n.range.end);
    ASSERT_LE(n.range.end, text.size());
    if (n.kind == NodeKind::Element) {
      ASSERT_LT(n.range.begin + 1, n.range.end);
      EXPECT_EQ(text[n.range.begin], '<');
      EXPECT_EQ(text[n.range.end - 1], '>');
      for (const xml::Attribute& a : n.attributes) {
        EXPECT_LT(n.range.begin, a.whole.begin);
        EXPECT_LE(a.value_range.begin, a.value_range.end);
        EXPECT_LT(a.value_range.end, a.whole.end);
        EXPECT_LE(a.whole.end, n.range.end);
        EXPECT_EQ(text[a.whole.end - 1], text[a.value_range.begin - 1]) << "quotes around the value";
      }
    } else {
      EXPECT_TRUE(n.children.empty());
    }
    // Children follow their parent in document order and tile its content without gaps.
    for (std::size_t k = 0; k < n.children.size(); ++k) {
      const xml::Node& c = doc.node(n.children[k]);
      EXPECT_GT(n.children[k], id);
      EXPECT_EQ(c.parent, id);
      EXPECT_LT(n.range.begin, c.range.begin);
      EXPECT_LT(c.range.end, n.range.end);
      if (k > 0) {
        EXPECT_EQ(doc.node(n.children[k - 1]).range.end, c.range.begin);
      }
    }
  }
}

TEST(XmlDoc, RangesAndValuesMatchPythonExpatAndTheSource) {
  const nlohmann::json docs = corpus();
  const nlohmann::json oracle = nlohmann::json::parse(test::python_oracle(kOracle, docs.dump()));
  ASSERT_EQ(oracle.size(), corpus().size());
  for (std::size_t d = 0; d < corpus().size(); ++d) {
    const std::string& text = corpus()[d];
    SCOPED_TRACE(text);
    auto doc = xml::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    expect_sound_tree(*doc, text);
    std::vector<xml::NodeId> elements;
    for (xml::NodeId id = 0; id < doc->size(); ++id) {
      if (doc->node(id).kind == NodeKind::Element) elements.push_back(id);
    }
    const nlohmann::json& want = oracle[d];
    ASSERT_EQ(elements.size(), want.size());
    for (std::size_t e = 0; e < elements.size(); ++e) {
      const xml::Node& n = doc->node(elements[e]);
      const nlohmann::json& w = want[e];
      SCOPED_TRACE(w.dump());
      EXPECT_EQ(n.local, w["local"].get<std::string>());
      EXPECT_EQ(n.ns, w["ns"].get<std::string>());
      EXPECT_EQ(n.range, (Range{w["begin"].get<std::size_t>(), w["end"].get<std::size_t>()}));
      if (!n.children.empty()) {
        EXPECT_EQ(doc->node(n.children.front()).range.begin, w["content_begin"].get<std::size_t>());
        EXPECT_EQ(doc->node(n.children.back()).range.end, w["content_end"].get<std::size_t>());
      } else {
        EXPECT_EQ(w["content_begin"], w["content_end"]);
      }
      std::string own_text;
      for (xml::NodeId c : n.children) {
        if (doc->node(c).kind == NodeKind::Text) own_text += doc->node(c).text;
      }
      EXPECT_EQ(own_text, w["text"].get<std::string>());
      ASSERT_EQ(n.attributes.size(), w["attrs"].size());
      ASSERT_EQ(n.attributes.size(), w["raw"].size());
      for (std::size_t a = 0; a < n.attributes.size(); ++a) {
        const xml::Attribute& at = n.attributes[a];
        EXPECT_EQ(at.local, w["attrs"][a][0].get<std::string>());
        EXPECT_EQ(at.ns, w["attrs"][a][1].get<std::string>());
        EXPECT_EQ(at.value, w["attrs"][a][2].get<std::string>());
        const auto& raw = w["raw"][a];
        EXPECT_EQ(at.whole, (Range{raw[0].get<std::size_t>(), raw[1].get<std::size_t>()}));
        EXPECT_EQ(at.value_range, (Range{raw[2].get<std::size_t>(), raw[3].get<std::size_t>()}));
      }
    }
  }
}

TEST(XmlDoc, TextCommentAndInstructionNodesKeepTheirBytes) {
  const std::string text = "<a>one<!--c--><?p x?>t&amp;w<![CDATA[<c>]]>o<b/></a>";
  auto doc = xml::parse(text);
  ASSERT_TRUE(doc) << doc.error();
  const xml::Node& a = doc->node(doc->root());
  ASSERT_EQ(a.children.size(), 5U);
  struct Want {
    NodeKind kind;
    std::string_view bytes, text;
  };
  const Want want[] = {
      {NodeKind::Text, "one", "one"},
      {NodeKind::Other, "<!--c-->", ""},
      {NodeKind::Other, "<?p x?>", ""},
      // Text on both sides of a CDATA section is one node, the section's markers included.
      {NodeKind::Text, "t&amp;w<![CDATA[<c>]]>o", "t&w<c>o"},
      {NodeKind::Element, "<b/>", ""},
  };
  for (std::size_t k = 0; k < a.children.size(); ++k) {
    const xml::Node& n = doc->node(a.children[k]);
    EXPECT_EQ(n.kind, want[k].kind) << k;
    EXPECT_EQ(text.substr(n.range.begin, n.range.end - n.range.begin), want[k].bytes) << k;
    EXPECT_EQ(n.text, want[k].text) << k;
  }
  // Instructions around the root have no node, but their targets are listed with the others.
  auto around = xml::parse("<?a x?><!--c--><r><?b?></r><?c y?>");
  ASSERT_TRUE(around) << around.error();
  EXPECT_EQ(around->instruction_targets(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(around->size(), 2U);
  EXPECT_EQ(doc->instruction_targets(), std::vector<std::string>{"p"});

  // Lookups by local name take any namespace; the namespaced lookup only its own.
  auto linked = xml::parse(
      "<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\"><use xlink:href=\"#a\" href=\"#b\"/></svg>");
  ASSERT_TRUE(linked) << linked.error();
  ASSERT_NE(linked->attribute(1, "href"), nullptr);
  EXPECT_EQ(linked->attribute(1, "href")->value, "#a");
  ASSERT_NE(linked->attribute_ns(1, "href", ""), nullptr);
  EXPECT_EQ(linked->attribute_ns(1, "href", "")->value, "#b");
  EXPECT_EQ(linked->attribute_ns(1, "href", xml::kXlinkNamespace)->value, "#a");
  EXPECT_EQ(linked->attribute(1, "id"), nullptr);
}

TEST(XmlDoc, RefusesDocumentTypesAndReportsWhereParsingStopped) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      // The entity is declared but never expanded: the declaration stops the parse first.
      {"<!DOCTYPE svg [<!ENTITY x \"boom\">]><svg>&x;</svg>",
       "document type declarations are not allowed at line 1, column 15"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE svg SYSTEM \"http://example.invalid/x.dtd\">\n<svg/>",
       "document type declarations are not allowed at line 2, column 52"},
      // Entity expansion bombs never get as far as a declaration.
      {"<!DOCTYPE l [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><l>&b;</l>",
       "document type declarations are not allowed at line 1, column 13"},
      // A namespace URI may not hold the separator of expanded names, so names split at it
      // unambiguously.
      {"<r xmlns:q=\"urn:q|x\"/>", "syntax error at line 1, column 1"},
      {"<svg>\n  <g>\n</svg>", "mismatched tag at line 3, column 3"},
      {"<svg>&nbsp;</svg>", "undefined entity at line 1, column 6"},
      {"<svg a=\"1\" a=\"2\"/>", "duplicate attribute at line 1, column 12"},
      {"<p:svg/>", "unbound prefix at line 1, column 1"},
      {"<a/><b/>", "junk after document element at line 1, column 5"},
      {"", "no element found at line 1, column 1"},
      {"<svg>", "no element found at line 1, column 6"},
      {"<svg>\xFF</svg>", "not well-formed (invalid token) at line 1, column 6"},
  };
  for (const Case& c : cases) {
    auto doc = xml::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
}

TEST(XmlDoc, DamagedDocumentsGiveAnErrorOrASoundTree) {
  std::mt19937 rng(212);
  for (const std::string& text : corpus()) {
    std::uniform_int_distribution<std::size_t> pos(0, text.size());
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
      const std::string cut = text.substr(0, pos(rng));
      auto doc = xml::parse(cut);
      if (doc) expect_sound_tree(*doc, cut);

      std::string flipped = text;
      for (int k = 0; k < 1 + round % 3; ++k) {
        flipped[std::min(pos(rng), text.size() - 1)] = static_cast<char>(byte(rng));
      }
      auto flipped_doc = xml::parse(flipped);
      if (flipped_doc) expect_sound_tree(*flipped_doc, flipped);
    }
  }
}

TEST(XmlDoc, LargeAndManyTextsStayReadableInACopyOfTheTree) {
  // Texts larger than the reader's chunks, a text node read in many pieces (references split it)
  // that outgrows its chunk, and enough small names and values to fill several chunks; then the
  // tree is read through a copy made before the parsed document went away.
  const std::string big(20000, 'a');
  std::string pieces, read;
  for (int i = 0; i < 9000; ++i) {  // more than a chunk holds
    pieces += "abcdefgh&amp;";
    read += "abcdefgh&";
  }
  std::string small;
  for (int i = 0; i < 3000; ++i) small += "<g id=\"g" + std::to_string(i) + "\" class=\"c\"/>";
  const std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"" + big + "\"/><text>" + pieces +
                           "</text>" + small + "</svg>";
  xml::Document copy;
  {
    auto doc = xml::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    copy = *doc;
  }
  ASSERT_EQ(copy.size(), 3004U);  // the root, the image, the text and its text node, 3000 groups
  EXPECT_EQ(copy.attribute(1, "href")->value, big);
  const xml::Node& t = copy.node(copy.node(2).children.front());
  ASSERT_EQ(t.kind, NodeKind::Text);
  EXPECT_EQ(t.text, read);
  EXPECT_EQ(copy.node(copy.size() - 1).local, "g");
  EXPECT_EQ(copy.node(copy.size() - 1).ns, xml::kSvgNamespace);
  EXPECT_EQ(copy.attribute(static_cast<xml::NodeId>(copy.size() - 1), "id")->value, "g2999");
  EXPECT_EQ(copy.node(0).children.size(), 3002U);
}

TEST(Splice, ReplacesRangesFromTheLargestStartDown) {
  struct Case {
    const char* name;
    std::vector<Splice> splices;
    std::string want;
  };
  const std::string source = "0123456789";
  const Case cases[] = {
      {"none", {}, "0123456789"},
      {"given out of order", {{{1, 3}, "ab"}, {{8, 10}, ""}, {{4, 5}, "XYZ"}}, "0ab3XYZ567"},
      {"touching ranges", {{{0, 5}, "a"}, {{5, 10}, "b"}}, "ab"},
      {"insertion before a replacement at the same start", {{{2, 4}, "R"}, {{2, 2}, "I"}}, "01IR456789"},
      // Two insertions at one position keep their given order in the sort, so the second one
      // given is applied last and lands in front.
      {"two insertions at one position", {{{3, 3}, "a"}, {{3, 3}, "b"}}, "012ba3456789"},
      {"at both ends", {{{10, 10}, "]"}, {{0, 0}, "["}}, "[0123456789]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_splices(source, c.splices), c.want) << c.name;
  }
}

TEST(Splice, ReplacingAnElementByItsRangeKeepsTheRestByteForByte) {
  const std::string text = "<svg a = 'x'>\n  <tspan id=\"t\">Old &amp; text</tspan><!--keep-->\n</svg>";
  auto doc = xml::parse(text);
  ASSERT_TRUE(doc) << doc.error();
  const xml::Node& tspan = doc->node(doc->node(0).children[1]);
  ASSERT_EQ(tspan.local, "tspan");
  const xml::Node& content = doc->node(tspan.children[0]);
  const xml::Attribute& a = doc->node(0).attributes[0];
  const std::string out = apply_splices(
      text, {{content.range, "New"}, {a.value_range, "y"}, {tspan.attributes[0].whole, "id=\"u\""}});
  EXPECT_EQ(out, "<svg a = 'y'>\n  <tspan id=\"u\">New</tspan><!--keep-->\n</svg>");
}

#ifndef NDEBUG
TEST(SpliceDeathTest, OverlappingRangesAreAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(apply_splices("0123456789", {{{1, 4}, "a"}, {{3, 6}, "b"}}), "overlapping splices");
  EXPECT_DEATH(apply_splices("0123456789", {{{2, 2}, "a"}, {{2, 5}, "b"}}), "overlapping splices");
  EXPECT_DEATH(apply_splices("0123", {{{2, 9}, "a"}}), "splice outside the source");
}
#endif

}  // namespace
}  // namespace zorv::carousel_templates
