// The XML reader: tolerant loading with its problem list, navigation, attributes, text, references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/xml_doc.h"

namespace {

struct LoadCase {
  const char* name;
  std::string text;
  bool wellFormed;
  const char* problem;  // expected in the result text; nullptr: the result text stays empty
};

std::vector<LoadCase> LoadCases() {
  return {
      {"plain_document", "<a x='1'><b/>text</a>", true, nullptr},
      {"prolog_doctype_comments_cdata",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE a [ <!ELEMENT a ANY> <!ATTLIST a x CDATA \">\"> ]>\n"
       "<!-- c < > --><a><![CDATA[ <not/> a tag ]]><?pi x?></a><!-- tail -->",
       true, nullptr},
      {"gbk_content_passes", "<a n=\"\xD6\xD0\">\xCE\xC4\xBA\xBA</a>", true, nullptr},
      {"quoted_greater_than_in_attribute", "<a x=\"1>2\" y='/>'/>", true, nullptr},
      {"root_with_sibling", "<a/><b/>", false, "<root_has_sibling tagname=\"b\""},
      {"empty_text", "", false, nullptr},
      {"text_without_element", "hello", false, "<no_root_element"},
      {"unended_start_tag", "<a><b><c/></a>", false, "<unended_start_tag tagname=\"b\""},
      {"unended_at_end_of_text", "<a><b/>", false, "<unended_start_tag tagname=\"a\""},
      {"lone_end_tag", "<a></b></a>", false, "<lone_end_tag tagname=\"b\""},
      {"end_tag_outside_root", "<a/></a>", false, "<lone_end_tag tagname=\"a\""},
      {"first_tag_syntax", "<a>1 < 2</a>", false, "<first_tag_syntax"},
      {"exclamation_tag_syntax", "<a><!x></a>", false, "<exclamation_tag_syntax"},
      {"comment_tag_syntax", "<a><!-x></a>", false, "<comment_tag_syntax"},
      {"cdata_section_syntax", "<a><![x]></a>", false, "<cdata_section_syntax"},
      {"doctype_tag_syntax", "<!DOCTYPX a><a/>", false, "<doctype_tag_syntax"},
      {"unterminated_start_tag", "<a><b x='>", false, "type=\"start_tag\""},
      {"unterminated_end_tag", "<a></a", false, "type=\"end_tag\""},
      {"unterminated_comment", "<a/><!-- x", false, "type=\"comment\""},
      {"unterminated_cdata", "<a><![CDATA[x", false, "type=\"cdata_section\""},
      {"unterminated_pi", "<?xml version", false, "type=\"processing_instruction\""},
      {"unterminated_doctype", "<!DOCTYPE a [ <!ENTITY x \">\"> ]", false, "type=\"document_type\""},
      {"lone_less_than_at_end", "<a/><", false, "type=\"tag\""},
  };
}

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class XmlLoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(XmlLoadTest, ResultAndProblemList) {
  const LoadCase& c = GetParam();
  CXmlDoc doc;
  EXPECT_EQ(doc.LoadDocument(c.text), c.wellFormed);
  if (c.problem) EXPECT_NE(doc.GetResult().find(c.problem), std::string::npos) << doc.GetResult();
  else EXPECT_EQ(doc.GetResult(), "");
  if (!c.wellFormed) {
    EXPECT_FALSE(doc.FindElement());
    EXPECT_FALSE(doc.FindElement("/a"));
    EXPECT_EQ(doc.GetAttribute("x"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlLoadTest, testing::ValuesIn(LoadCases()),
                         [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

const char* kTransaction =
    "<SignData><TradeType name=\"transfer\"/><Fields>"
    "<Field name=\"A\">1</Field><Field name=\"B\">2</Field><Other name=\"C\"/></Fields>"
    "<Fields><Field name=\"late\">x</Field></Fields></SignData>";

TEST(XmlNavigation, SiblingIterationVisitsEachChildOnceInOrder) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadDocument(kTransaction));
  ASSERT_TRUE(doc.FindElement("/SignData/Fields"));
  ASSERT_TRUE(doc.EnterElement());
  std::vector<std::string> seen;
  while (doc.FindElement()) seen.push_back(std::string(doc.GetTagName()) + ":" + doc.GetAttribute("name") + "=" + doc.GetElementText());
  EXPECT_EQ(seen, (std::vector<std::string>{"Field:A=1", "Field:B=2", "Other:C="}));
  EXPECT_FALSE(doc.FindElement());
  // Leaving returns to Fields; its next sibling is the second Fields.
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetTagName(), "Fields");
  ASSERT_TRUE(doc.FindElement());
  EXPECT_EQ(doc.GetTagName(), "Fields");
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement());
  EXPECT_EQ(doc.GetAttribute("name"), "late");
  ASSERT_TRUE(doc.LeaveElement());
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetTagName(), "SignData");
  EXPECT_FALSE(doc.LeaveElement());
}

TEST(XmlNavigation, AbsolutePaths) {
  struct {
    const char* doc;
    const char* path;
    bool found;
    const char* attr;  // attribute "v" of the found element
  } cases[] = {
      {"<A><B v='1'/><B v='2'/></A>", "/A/B", true, "1"},
      {"<signdata><Fields/></signdata>", "/SignData/Fields", false, ""},   // names are case-sensitive
      {"<r><A/><A><B v='x'/></A></r>", "/r/A/B", false, ""},              // no backtracking
      {"<r><A v='1'/></r>", "/r", true, ""},
      {"<r><A v='1'/></r>", "/r/A/", false, ""},
      {"<r><A v='1'/></r>", "r/A", false, ""},
      {"<r><A v='1'/></r>", "//A", false, ""},
      {"<r><A v='1'/></r>", "/", false, ""},
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    ASSERT_TRUE(doc.LoadDocument(c.doc)) << c.doc;
    EXPECT_EQ(doc.FindElement(c.path), c.found) << c.doc << " " << c.path;
    EXPECT_EQ(doc.GetAttribute("v"), c.attr) << c.doc << " " << c.path;
    if (!c.found) {
      // A failed path leaves the position at the top: the next search without path finds the root.
      ASSERT_TRUE(doc.FindElement());
      EXPECT_EQ(doc.GetTagName().substr(0, 1), std::string_view(c.doc + 1, 1)) << c.path;
    }
  }
}

TEST(XmlNavigation, FailedSiblingSearchKeepsPosition) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadDocument("<r><a v='1'/></r>"));
  ASSERT_TRUE(doc.FindElement("/r/a"));
  EXPECT_FALSE(doc.FindElement());
  EXPECT_EQ(doc.GetAttribute("v"), "1");
  EXPECT_FALSE(CXmlDoc().EnterElement());
}

struct TextCase {
  const char* name;
  std::string xml;
  std::string text;     // of the root element
  std::string attrV;    // its attribute v
};

std::vector<TextCase> TextCases() {
  return {
      {"one_level_only", "<a v='&amp;lt;'>&amp;lt;</a>", "&lt;", "&lt;"},
      {"capitals_fold", "<a v='&AMP;'>&AMP;&Lt;</a>", "&<", "&"},
      {"hex_reference_to_utf8", "<a v='&#x4E2D;'>&#x4e2d;</a>", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"decimal_and_four_byte", "<a>&#20013;&#x1F600;&#X41;</a>", "\xE4\xB8\xAD\xF0\x9F\x98\x80" "A", ""},
      {"undecodable_copied", "<a>&#0;&#x110000;&#;&#x;&#12a;&unknown;&;</a>", "&#0;&#x110000;&#;&#x;&#12a;&unknown;&;", ""},
      {"semicolon_within_nine", "<a>&thetasym;&thetasyms;a & b;</a>", "\xCF\x91&thetasyms;a & b;", ""},
      {"xml_names_and_apos", "<a v=\"&quot;&apos;\">&lt;&gt;&amp;&apos;&quot;</a>", "<>&'\"", "\"'"},
      {"case_twins_keep_their_spelling", "<a>&Oslash;&oslash;&rArr;&rarr;&Prime;&prime;&OSLASH;</a>",
       "\xC3\x98\xC3\xB8\xE2\x87\x92\xE2\x86\x92\xE2\x80\xB3\xE2\x80\xB2\xC3\x98", ""},
      {"cdata_mixed_with_text", "<a>a<![CDATA[<b>]]>c</a>", "a<b>c", ""},
      {"cdata_is_literal", "<a><![CDATA[&amp;]]>&amp;</a>", "&amp;&", ""},
      {"comment_and_pi_skipped", "<a>x<!-- y -->z<?p q?>!</a>", "xz!", ""},
      {"element_with_child_has_no_text", "<a>x<b/>y</a>", "", ""},
      {"empty_element", "<a v=''/>", "", ""},
      {"empty_pair", "<a></a>", "", ""},
      {"whitespace_kept", "<a v=' 1  2 '> x\n y </a>", " x\n y ", " 1  2 "},
      {"gbk_bytes_unharmed", "<a v='\xD6\xD0'>\xCE\xC4&amp;\xBA\xBA</a>", "\xCE\xC4&\xBA\xBA", "\xD6\xD0"},
      {"attribute_name_exact", "<a vv='1' V='2' v = \"3\"/>", "", "3"},
  };
}

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class XmlTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(XmlTextTest, TextAndAttributeDecoded) {
  const TextCase& c = GetParam();
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadDocument(c.xml)) << doc.GetResult();
  ASSERT_TRUE(doc.FindElement("/a"));
  EXPECT_EQ(qx::ToHex(reinterpret_cast<const uint8_t*>(doc.GetElementText().data()), doc.GetElementText().size()),
            qx::ToHex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
  EXPECT_EQ(doc.GetAttribute("v"), c.attrV);
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlTextTest, testing::ValuesIn(TextCases()),
                         [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

TEST(XmlIndex, ElementsBeyondOneSegmentStayAddressable) {
  const int count = 70000;
  std::string xml = "<r>";
  for (int i = 0; i < count; ++i) xml += "<e v='" + std::to_string(i) + "'/>";
  xml += "<last v='end'/></r>";
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadDocument(xml));
  ASSERT_TRUE(doc.FindElement("/r/last"));
  EXPECT_EQ(doc.GetAttribute("v"), "end");
  ASSERT_TRUE(doc.FindElement("/r"));
  ASSERT_TRUE(doc.EnterElement());
  int seen = 0;
  std::string lastV;
  while (doc.FindElement()) {
    if (doc.GetTagName() == "e") {
      ASSERT_EQ(doc.GetAttribute("v"), std::to_string(seen));
      ++seen;
    }
  }
  EXPECT_EQ(seen, count);
}

TEST(XmlIndex, DeepDocumentsNeedNoRecursion) {
  const int depth = 200000;
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<d>";
  for (int i = 0; i < depth; ++i) close += "</d>";
  CXmlDoc doc;
  EXPECT_TRUE(doc.LoadDocument(open + "<leaf v='1'/>" + close));
  // Never closed: every element is unended and the chain is flattened, each child moved once.
  EXPECT_FALSE(doc.LoadDocument(open));
  EXPECT_NE(doc.GetResult().find("unended_start_tag"), std::string::npos);
  // A long run of end tags that match nothing.
  EXPECT_FALSE(doc.LoadDocument("<r>" + open + "<x>" + std::string(depth, ' ') + close + "</x></r>"));
}

TEST(XmlLoad, ResultTextIsCapped) {
  // Many short entries, and entries whose names grow when escaped.
  for (const std::string& endTag : {std::string("</nothing-here>"), "</" + std::string(300, '"') + ">"}) {
    std::string xml = "<r>";
    for (int i = 0; i < 5000; ++i) xml += endTag;
    xml += "</r>";
    CXmlDoc doc;
    EXPECT_FALSE(doc.LoadDocument(xml));
    EXPECT_GT(doc.GetResult().size(), 999u);
    EXPECT_LT(doc.GetResult().size(), 1200u) << endTag;
  }
}

TEST(XmlLoad, ProblemNamesAreEscapedInTheResult) {
  CXmlDoc doc;
  EXPECT_FALSE(doc.LoadDocument("<a></b\"&c></a>"));
  EXPECT_NE(doc.GetResult().find("tagname=\"b&quot;&amp;c\""), std::string::npos) << doc.GetResult();
}

TEST(XmlLoad, ReloadForgetsThePreviousDocument) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadDocument("<a v='1'><b/></a>"));
  ASSERT_TRUE(doc.FindElement("/a/b"));
  EXPECT_FALSE(doc.LoadDocument("<a/><a/>"));
  EXPECT_FALSE(doc.FindElement("/a"));
  ASSERT_TRUE(doc.LoadDocument("<c v='2'/>"));
  EXPECT_EQ(doc.GetResult(), "");
  EXPECT_EQ(doc.GetTagName(), "");  // a new load starts at the top, with no current element
  ASSERT_TRUE(doc.FindElement());
  EXPECT_EQ(doc.GetAttribute("v"), "2");
}

}  // namespace
