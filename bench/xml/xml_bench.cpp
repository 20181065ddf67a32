// Load plus a walk of every element with one attribute read: CXmlDoc against pugixml and tinyxml2,
// on a transaction document of about 2 KB and on a generated document of about 1 MB.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "support/xml_doc.h"

namespace {

std::string TransactionDocument() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SignData>\n  <TradeType name=\"跨行转账汇款\"/>\n  <Fields>\n";
  const char* labels[] = {"付款账号:", "付款人:", "收款账号:", "收款人:", "收款银行:", "金额:", "币种:", "用途:"};
  for (int i = 0; xml.size() < 1900; ++i) {
    xml += "    <Field name=\"";
    xml += labels[i % 8];
    xml += "\">6222 0212 3456 7890 " + std::to_string(1000 + i) + " &amp; 张三</Field>\n";
  }
  xml += "  </Fields>\n</SignData>\n";
  return xml;
}

std::string LargeDocument() {
  std::string xml = "<?xml version=\"1.0\"?>\n<Batch id=\"b1\">\n";
  for (int i = 0; xml.size() < (1u << 20); ++i) {
    xml += "  <Record name=\"r" + std::to_string(i) + "\" kind=\"transfer\">\n";
    xml += "    <Amount name=\"amount\" currency=\"CNY\">" + std::to_string(i * 37 % 100000) + ".00</Amount>\n";
    xml += "    <Party name=\"payee\"><Account name=\"acct\">6222021234567890</Account>"
           "<Holder name=\"holder\">&lt;Zhang San&gt;</Holder></Party>\n";
    xml += "    <Note name=\"note\"><![CDATA[salary <March>]]></Note>\n  </Record>\n";
  }
  xml += "</Batch>\n";
  return xml;
}

const std::string& Doc(int which) {
  static const std::string small = TransactionDocument();
  static const std::string large = LargeDocument();
  return which == 0 ? small : large;
}

void LabelSize(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_CXmlDoc(benchmark::State& state) {
  const std::string& text = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CXmlDoc doc;
    bool ok = doc.LoadDocument(text);
    size_t elements = 0, bytes = 0;
    while (true) {
      if (doc.FindElement()) {
        ++elements;
        bytes += doc.GetAttribute("name").size();
        doc.EnterElement();
      } else if (!doc.LeaveElement()) {
        break;
      }
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(elements + bytes);
  }
  LabelSize(state, text);
}

void BM_Pugixml(benchmark::State& state) {
  const std::string& text = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result ok = doc.load_buffer(text.data(), text.size());
    size_t elements = 0, bytes = 0;
    std::vector<pugi::xml_node> stack{doc.first_child()};
    while (!stack.empty()) {
      pugi::xml_node n = stack.back();
      stack.pop_back();
      for (; n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        ++elements;
        bytes += std::string(n.attribute("name").value()).size();
        if (n.first_child()) stack.push_back(n.first_child());
      }
    }
    benchmark::DoNotOptimize(static_cast<bool>(ok));
    benchmark::DoNotOptimize(elements + bytes);
  }
  LabelSize(state, text);
}

void BM_Tinyxml2(benchmark::State& state) {
  const std::string& text = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLError ok = doc.Parse(text.data(), text.size());
    size_t elements = 0, bytes = 0;
    std::vector<const tinyxml2::XMLElement*> stack{doc.FirstChildElement()};
    while (!stack.empty()) {
      const tinyxml2::XMLElement* e = stack.back();
      stack.pop_back();
      for (; e; e = e->NextSiblingElement()) {
        ++elements;
        const char* v = e->Attribute("name");
        bytes += std::string(v ? v : "").size();
        if (e->FirstChildElement()) stack.push_back(e->FirstChildElement());
      }
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(elements + bytes);
  }
  LabelSize(state, text);
}

}  // namespace

// Argument 0: the 2 KB transaction document; 1: the 1 MB document.
BENCHMARK(BM_CXmlDoc)->Arg(0)->Arg(1);
BENCHMARK(BM_Pugixml)->Arg(0)->Arg(1);
BENCHMARK(BM_Tinyxml2)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
