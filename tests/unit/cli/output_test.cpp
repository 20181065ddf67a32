// The output of qxukey: what the key or a file holds reaches scripts as valid JSON whatever its bytes,
// and reaches a terminal without the control characters that would drive it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/qxukey/cli.h"

namespace {

using qxcli::Output;

TEST(CliOutput, AnyTextIsValidJsonAndHarmlessOnATerminal) {
  struct Case {
    const char* what;
    std::string text;
    std::string json;   // the text a JSON reader gets back
    std::string lines;  // what a terminal gets
  } cases[] = {
      {"markup", "a \"b\" \\c", "a \"b\" \\c", "a \"b\" \\c"},
      {"terminal control", "Zhang\x1b[2J\r\n", "Zhang\x1b[2J\r\n", "Zhang?[2J??"},
      {"delete", "a\x7f", "a\x7f", "a?"},
      {"Chinese", "工资卡", "工资卡", "工资卡"},
      {"not UTF-8", "ab\xff", "ab\xef\xbf\xbd", "ab\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output json(true), text(false);
    json.Text("label", c.text);
    text.Text("label", c.text);
    const nlohmann::json v = nlohmann::json::parse(json.Json(), nullptr, false);
    ASSERT_TRUE(v.is_object()) << json.Json();
    EXPECT_EQ(v.at("label"), c.json);
    EXPECT_EQ(json.Json().find('\x1b'), std::string::npos);
    EXPECT_EQ(text.Lines(), "label: " + c.lines + "\n");
  }
}

TEST(CliOutput, ListsNestAndAlgorithmsStandBesideTheirNumbers) {
  Output item(true);
  item.Algorithm("signature_algorithm", 0x2400, 2048);
  item.Bool("signature_key", true);
  Output out(true);
  out.Number("count", 1);
  out.Items("containers", {item});
  EXPECT_EQ(out.Json(),
            "{\"count\":1,\"containers\":[{\"signature_algorithm\":\"RSA-2048 signature\","
            "\"signature_algorithm_id\":9216,\"signature_key\":true}]}");

  Output textItem(false);
  textItem.Algorithm("exchange_algorithm", 0xBE00, 512);
  Output text(false);
  text.Items("containers", {textItem});
  EXPECT_EQ(text.Lines(), "containers: \n  exchange_algorithm: SM2 exchange (0xBE00)\n\n");
}

}  // namespace
