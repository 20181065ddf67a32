#pragma once
// A small XML reader for transaction data: narrow text held in memory, elements indexed once at
// load, navigation by absolute path and by siblings. The text is treated as bytes, so multi-byte
// ANSI text (GBK) passes through as content.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CXmlDoc {
 public:
  CXmlDoc() = default;
  virtual ~CXmlDoc() = default;
  CXmlDoc(const CXmlDoc&) = delete;
  CXmlDoc& operator=(const CXmlDoc&) = delete;

  // Copies and indexes text; true when it is well formed: one root element without a sibling and no
  // problem found. Problems are listed in GetResult(); the loader never gives up on bad input.
  bool LoadDocument(std::string_view text);
  const std::string& GetResult() const { return m_strResult; }
  bool IsWellFormed() const { return m_bWellFormed; }

  // With no path: the next sibling of the current element, or the first child of the parent when
  // there is no current element. With an absolute path (/A/B): from the top, the first A, then the
  // first B among its children, without backtracking; on failure the position is left at the top.
  bool FindElement(const char* path = nullptr);
  bool EnterElement();
  bool LeaveElement();
  // Attribute value of the current element, references decoded; empty when absent.
  std::string GetAttribute(std::string_view name) const;
  // Character data and CDATA contents of the current element; empty when it holds an element.
  std::string GetElementText() const;
  // The current element's name; empty when there is none.
  std::string_view GetTagName() const;

  // Element and attribute names are compared case-sensitively and whitespace is kept as it is; the
  // reader has no options that would change either.
  // Element flags.
  static constexpr uint16_t kFlagIllFormed = 0x0001;
  static constexpr uint16_t kFlagNoEndTag = 0x0002;
  static constexpr uint32_t kSegmentRecords = 65536;

  // One indexed element. Index 0 is the document itself; an index is segment << 16 | slot.
  struct ElemPos {
    uint32_t nStart;        // offset of '<' of the start tag
    uint32_t nStartTagLen;  // up to and including '>'
    uint32_t nLength;       // the whole element, end tag included
    uint32_t iElemParent;
    uint32_t iElemChild;
    uint32_t iElemNext;
    uint16_t nLevel;        // saturates on very deep documents
    uint16_t nFlags;
  };

 private:
  friend class XmlLoader;
  ElemPos& Elem(uint32_t i) { return m_segments[i >> 16][i & 0xFFFF]; }
  const ElemPos& Elem(uint32_t i) const { return m_segments[i >> 16][i & 0xFFFF]; }
  uint32_t AddElem();
  std::string_view NameOf(uint32_t i) const;
  uint32_t FindChildNamed(uint32_t parent, std::string_view name) const;
  void ResetPos();

  std::string m_strDoc;
  std::vector<std::vector<ElemPos>> m_segments;
  uint32_t m_nCount = 0;
  uint32_t m_iPosParent = 0;
  uint32_t m_iPos = 0;
  uint32_t m_iPosChild = 0;
  int m_nNodeType = 0;  // kNodeElement while there is a current element
  bool m_bWellFormed = false;
  bool m_bIllFormed = false;  // a problem was found while loading
  std::string m_strResult;
};

namespace qx {
// Appends n bytes of character data to out with references decoded (one level).
void AppendXmlDecoded(std::string& out, const char* text, size_t n);
}  // namespace qx
