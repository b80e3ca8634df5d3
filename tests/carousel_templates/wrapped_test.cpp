// A fragment wrapped into a document of its own, parsed, spliced and cut back out.
#include "carousel_templates/internal/wrapped.hpp"

#include <string>

#include <gtest/gtest.h>

#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/xml_doc.hpp"

namespace zorv::carousel_templates {
namespace {

TEST(WrappedFragment, ParsesWithBothNamespacesAndCutsBackOut) {
  struct Case {
    const char* name;
    std::string defs;
    std::string markup;
  };
  const Case cases[] = {
      {"no definitions", "", R"(<g fill="red"><image xlink:href="#a"/><rect id="a"/></g>)"},
      {"after the definitions", R"(<defs><linearGradient id="lg"/></defs>)",
       R"~(<g fill="url(#lg)"><image xlink:href="#a"/><rect id="a"/></g>)~"},
  };
  for (const Case& c : cases) {
    const std::string doc_text = wrapped::wrap(c.markup, c.defs);
    ASSERT_EQ(doc_text.size(), 83 + c.defs.size() + c.markup.size() + 6) << c.name;
    auto doc = xml::parse(doc_text);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    const xml::Node& root = doc->node(doc->root());
    EXPECT_EQ(root.ns, xml::kSvgNamespace) << c.name;

    // Positions in the parsed document are positions in the wrapped text: splice the rect's
    // id and the image's link, then cut the fragment out again.
    std::vector<Splice> splices;
    for (xml::NodeId id = 0; id < doc->size(); ++id) {
      const xml::Node& n = doc->node(id);
      if (n.kind != xml::NodeKind::Element) continue;
      if (n.local == "image") {
        const xml::Attribute* href = doc->attribute_ns(id, "href", xml::kXlinkNamespace);
        ASSERT_NE(href, nullptr) << c.name;
        splices.push_back({href->value_range, "#b"});
      }
      if (n.local == "rect") splices.push_back({doc->attribute(id, "id")->value_range, "b"});
    }
    ASSERT_EQ(splices.size(), 2U) << c.name;
    const std::string edited = apply_splices(doc_text, splices);
    std::string want = c.markup;
    want.replace(want.find("#a"), 2, "#b");
    want.replace(want.find("\"a\""), 3, "\"b\"");
    EXPECT_EQ(wrapped::unwrap(edited, c.defs.size()), want) << c.name;
    EXPECT_EQ(wrapped::unwrap(edited, c.defs.size()).data() - edited.data(),
              static_cast<std::ptrdiff_t>(wrapped::fragment_begin(c.defs.size())))
        << c.name;
  }
}

TEST(WrappedFragment, EmptyAndTooShort) {
  EXPECT_EQ(wrapped::wrap(""), std::string(wrapped::kOpenTag) + "</svg>");
  EXPECT_EQ(wrapped::unwrap(wrapped::wrap("")), "");
  EXPECT_EQ(wrapped::unwrap(wrapped::wrap("", "<defs/>"), 7), "");
  // Definitions longer than what is there: nothing, rather than a view past the end.
  EXPECT_EQ(wrapped::unwrap(wrapped::wrap("<g/>"), 10), "");
  EXPECT_EQ(wrapped::unwrap("<svg/>"), "");
}

}  // namespace
}  // namespace zorv::carousel_templates
