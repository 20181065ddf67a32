// Any text as a document: the loader indexes it without reading outside it, and every element it
// lets us reach can be read; the problem list stays bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/xml_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CXmlDoc doc;
  bool ok = doc.LoadDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc.GetResult().size() > 999 + 400) __builtin_trap();
  if (!ok) {
    if (doc.FindElement() || doc.FindElement("/a")) __builtin_trap();
    return 0;
  }
  size_t steps = 0;
  while (steps++ <= size) {
    if (doc.FindElement()) {
      if (doc.GetTagName().empty()) __builtin_trap();
      (void)doc.GetAttribute("name");
      (void)doc.GetElementText();
      doc.EnterElement();
    } else if (!doc.LeaveElement()) {
      break;
    }
  }
  // Every element is visited once on the way down: at most one per '<' of the text.
  if (steps > size + 1) __builtin_trap();
  (void)doc.FindElement("/SignData/Fields");
  return 0;
}
