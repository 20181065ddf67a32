#include "support/xml_doc.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <unordered_map>

static_assert(sizeof(CXmlDoc::ElemPos) == 28, "element record layout");
static_assert(offsetof(CXmlDoc::ElemPos, nLevel) == 24, "element record layout");

namespace {

constexpr int kNodeNone = 0;
constexpr int kNodeElement = 1;
constexpr size_t kResultCap = 999;
constexpr size_t kResultNameCap = 100;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool EndsName(unsigned char c) { return IsSpace(c) || c == '/' || c == '>' || c == '='; }

size_t NameLength(const char* p, size_t avail) {
  size_t n = 0;
  while (n < avail && !EndsName(static_cast<unsigned char>(p[n]))) ++n;
  return n;
}

}  // namespace

// Builds the element index in one pass over the text, with an explicit stack of open elements so
// that the depth of a document costs memory in proportion to its size and never stack.
class XmlLoader {
 public:
  explicit XmlLoader(CXmlDoc& doc) : d_(doc), text_(doc.m_strDoc.data()), n_(doc.m_strDoc.size()) {}

  void Run() {
    open_.push_back({0, 0, {}});
    size_t pos = 0;
    while (pos < n_) {
      const char* lt = static_cast<const char*>(std::memchr(text_ + pos, '<', n_ - pos));
      if (lt == nullptr) break;
      size_t p = static_cast<size_t>(lt - text_);
      size_t next = Tag(p);
      if (next == 0) break;  // the text ended inside a tag
      pos = next;
    }
    CloseDownTo(0, static_cast<uint32_t>(n_));
    CXmlDoc::ElemPos& root = d_.Elem(0);
    root.nLength = static_cast<uint32_t>(n_);
    if (root.iElemChild == 0 && n_ != 0) Problem("no_root_element", {}, 0);
  }

 private:
  struct Open {
    uint32_t elem;
    uint32_t lastChild;
    std::string_view name;
  };

  bool At(size_t p, const char* s) const {
    size_t k = std::strlen(s);
    return p + k <= n_ && std::memcmp(text_ + p, s, k) == 0;
  }
  size_t Find(size_t from, const char* s) const {
    if (from > n_) return std::string_view::npos;
    size_t r = std::string_view(text_ + from, n_ - from).find(s);
    return r == std::string_view::npos ? r : r + from;
  }

  // Every problem makes the document ill-formed, not only the unended and lone tags: transaction
  // data that needed repair is never shown as if it were whole.
  void Problem(const char* name, std::string_view tagname, size_t offset, const char* type = nullptr) {
    d_.m_bIllFormed = true;
    std::string& r = d_.m_strResult;
    if (r.size() > kResultCap) return;
    r += '<';
    r += name;
    if (type) {
      r += " type=\"";
      r += type;
      r += '"';
    }
    if (!tagname.empty()) {
      r += " tagname=\"";
      const size_t nameStart = r.size();
      for (char c : tagname) {
        if (r.size() - nameStart >= kResultNameCap) break;
        if (c == '&') r += "&amp;";
        else if (c == '<') r += "&lt;";
        else if (c == '"') r += "&quot;";
        else r += c;
      }
      r += '"';
    }
    r += " offset=\"" + std::to_string(offset) + "\"/>";
  }

  // Handles the tag at p (text_[p] == '<'); returns where scanning goes on, 0 at an unended tag.
  size_t Tag(size_t p) {
    if (p + 1 >= n_) return Unterminated(p, "tag");
    unsigned char c = static_cast<unsigned char>(text_[p + 1]);
    if (c == '?') return Skip(p, p + 2, "?>", "processing_instruction");
    if (c == '!') return Exclamation(p);
    if (c == '/') return EndTag(p);
    if (IsNameStart(c)) return StartTag(p);
    Problem("first_tag_syntax", {}, p);
    return p + 1;
  }

  size_t Unterminated(size_t p, const char* type) {
    Problem("unterminated_tag_syntax", {}, p, type);
    return 0;
  }

  size_t Skip(size_t p, size_t from, const char* terminator, const char* type) {
    size_t end = Find(from, terminator);
    if (end == std::string_view::npos) return Unterminated(p, type);
    return end + std::strlen(terminator);
  }

  size_t Exclamation(size_t p) {
    if (At(p, "<!--")) return Skip(p, p + 4, "-->", "comment");
    if (At(p, "<!-")) {
      Problem("comment_tag_syntax", {}, p);
      return p + 2;
    }
    if (At(p, "<![")) {
      if (At(p, "<![CDATA[")) return Skip(p, p + 9, "]]>", "cdata_section");
      if (p + 3 >= n_) return Unterminated(p, "cdata_section");
      Problem("cdata_section_syntax", {}, p);
      return p + 2;
    }
    if (At(p, "<!D")) {
      if (At(p, "<!DOCTYPE") && p + 9 < n_ && (IsSpace(static_cast<unsigned char>(text_[p + 9])) || text_[p + 9] == '>'))
        return Doctype(p);
      if (p + 9 >= n_ && std::memcmp(text_ + p, "<!DOCTYPE", n_ - p) == 0) return Unterminated(p, "document_type");
      Problem("doctype_tag_syntax", {}, p);
      return p + 2;
    }
    if (p + 2 >= n_) return Unterminated(p, "tag");
    Problem("exclamation_tag_syntax", {}, p);
    return p + 2;
  }

  size_t Doctype(size_t p) {
    bool inSubset = false;
    char quote = 0;
    for (size_t i = p + 9; i < n_; ++i) {
      char c = text_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        inSubset = true;
      } else if (c == ']') {
        inSubset = false;
      } else if (c == '>' && !inSubset) {
        return i + 1;
      }
    }
    return Unterminated(p, "document_type");
  }

  // End of a start tag ('>' outside quotes), or npos.
  size_t TagEnd(size_t from) const {
    size_t i = from;
    while (i < n_) {
      const char* hit = static_cast<const char*>(std::memchr(text_ + i, '>', n_ - i));
      size_t gt = hit ? static_cast<size_t>(hit - text_) : n_;
      size_t q = i;
      while (q < gt && text_[q] != '"' && text_[q] != '\'') ++q;
      if (q == gt) return hit ? gt : std::string_view::npos;
      const char* close = static_cast<const char*>(std::memchr(text_ + q + 1, text_[q], n_ - q - 1));
      if (close == nullptr) return std::string_view::npos;
      i = static_cast<size_t>(close - text_) + 1;
    }
    return std::string_view::npos;
  }

  size_t StartTag(size_t p) {
    size_t gt = TagEnd(p + 1);
    if (gt == std::string_view::npos) return Unterminated(p, "start_tag");
    Open& parent = open_.back();
    uint32_t e = d_.AddElem();
    CXmlDoc::ElemPos& el = d_.Elem(e);
    el.nStart = static_cast<uint32_t>(p);
    el.nStartTagLen = static_cast<uint32_t>(gt + 1 - p);
    el.nLength = el.nStartTagLen;
    el.iElemParent = parent.elem;
    el.iElemChild = 0;
    el.iElemNext = 0;
    el.nLevel = static_cast<uint16_t>(std::min<size_t>(open_.size(), std::numeric_limits<uint16_t>::max()));
    el.nFlags = 0;
    if (parent.elem == 0 && d_.Elem(0).iElemChild != 0) Problem("root_has_sibling", d_.NameOf(e), p);
    Append(parent, e);
    if (text_[gt - 1] != '/' || gt - 1 == p) {
      std::string_view name(text_ + p + 1, NameLength(text_ + p + 1, gt - p - 1));
      open_.push_back({e, 0, name});
      if (tracking_) ++openNames_[name];
    }
    return gt + 1;
  }

  void Append(Open& parent, uint32_t e) {
    if (parent.lastChild == 0) d_.Elem(parent.elem).iElemChild = e;
    else d_.Elem(parent.lastChild).iElemNext = e;
    parent.lastChild = e;
  }

  size_t EndTag(size_t p) {
    const char* hit = static_cast<const char*>(std::memchr(text_ + p, '>', n_ - p));
    if (hit == nullptr) return Unterminated(p, "end_tag");
    size_t gt = static_cast<size_t>(hit - text_);
    std::string_view name(text_ + p + 2, NameLength(text_ + p + 2, gt - p - 2));
    size_t depth = open_.size() - 1;
    if (depth == 0 || open_.back().name != name) {
      // Only a mismatch pays for the table of open names, which keeps every end tag's search short.
      if (!tracking_) {
        tracking_ = true;
        for (size_t k = 1; k < open_.size(); ++k) ++openNames_[open_[k].name];
      }
      auto it = openNames_.find(name);
      if (it == openNames_.end() || it->second == 0) {
        Problem("lone_end_tag", name, p);
        return gt + 1;
      }
      while (open_[depth].name != name) --depth;
    }
    CloseDownTo(depth, static_cast<uint32_t>(p));
    uint32_t e = open_.back().elem;
    CXmlDoc::ElemPos& el = d_.Elem(e);
    el.nLength = static_cast<uint32_t>(gt + 1 - el.nStart);
    Pop();
    return gt + 1;
  }

  void Pop() {
    if (tracking_) --openNames_[open_.back().name];
    open_.pop_back();
  }

  // Ends every element open above stack level depth at offset end: each is reported, marked as
  // having no end tag, and its children move up to follow it. Outermost first, so that each child
  // moves only once however deep the chain.
  void CloseDownTo(size_t depth, uint32_t end) {
    for (size_t k = depth + 1; k < open_.size(); ++k) {
      Open& keeper = open_[depth];
      Open& o = open_[k];
      CXmlDoc::ElemPos& el = d_.Elem(o.elem);
      Problem("unended_start_tag", o.name, el.nStart);
      el.nFlags |= CXmlDoc::kFlagNoEndTag | CXmlDoc::kFlagIllFormed;
      el.nLength = end - el.nStart;
      uint32_t first = el.iElemChild;
      if (first != 0) {
        el.iElemChild = 0;
        el.iElemNext = first;
        for (uint32_t c = first; c != 0; c = d_.Elem(c).iElemNext) {
          d_.Elem(c).iElemParent = keeper.elem;
          if (d_.Elem(c).nLevel > 0) --d_.Elem(c).nLevel;
        }
        keeper.lastChild = o.lastChild;
      }
      // The element's own children list is now empty; later children of the keeper follow on.
      o.lastChild = 0;
    }
    while (open_.size() > depth + 1) Pop();
  }

  CXmlDoc& d_;
  const char* text_;
  size_t n_;
  std::vector<Open> open_;
  bool tracking_ = false;
  std::unordered_map<std::string_view, uint32_t> openNames_;
};

uint32_t CXmlDoc::AddElem() {
  uint32_t i = m_nCount++;
  uint32_t seg = i >> 16;
  if (seg == m_segments.size()) {
    m_segments.emplace_back();
    size_t want = seg == 0 ? std::min<size_t>(m_strDoc.size() / 64 + 8, kSegmentRecords) : kSegmentRecords;
    m_segments.back().reserve(want);
  }
  m_segments[seg].push_back(ElemPos{});
  return i;
}

bool CXmlDoc::LoadDocument(std::string_view text) {
  m_segments.clear();
  m_nCount = 0;
  m_strResult.clear();
  m_bIllFormed = false;
  m_bWellFormed = false;
  ResetPos();
  // Offsets are 32-bit; a longer text is refused before anything is copied.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    m_strDoc.clear();
    return false;
  }
  m_strDoc.assign(text.data(), text.size());
  AddElem();  // the document itself
  XmlLoader(*this).Run();
  const ElemPos& top = Elem(0);
  m_bWellFormed = top.iElemChild != 0 && Elem(top.iElemChild).iElemNext == 0 && !m_bIllFormed;
  return m_bWellFormed;
}

void CXmlDoc::ResetPos() {
  m_iPosParent = 0;
  m_iPos = 0;
  m_iPosChild = 0;
  m_nNodeType = kNodeNone;
}

std::string_view CXmlDoc::NameOf(uint32_t i) const {
  const ElemPos& el = Elem(i);
  return std::string_view(m_strDoc.data() + el.nStart + 1, NameLength(m_strDoc.data() + el.nStart + 1, el.nStartTagLen - 1));
}

std::string_view CXmlDoc::GetTagName() const {
  if (!m_bWellFormed || m_iPos == 0) return {};
  return NameOf(m_iPos);
}

uint32_t CXmlDoc::FindChildNamed(uint32_t parent, std::string_view name) const {
  for (uint32_t c = Elem(parent).iElemChild; c != 0; c = Elem(c).iElemNext)
    if (NameOf(c) == name) return c;
  return 0;
}

bool CXmlDoc::FindElement(const char* path) {
  if (!m_bWellFormed) return false;
  if (path == nullptr || *path == '\0') {
    uint32_t next = m_iPos ? Elem(m_iPos).iElemNext : Elem(m_iPosParent).iElemChild;
    if (next == 0) return false;
    m_iPos = next;
    m_iPosChild = 0;
    m_nNodeType = kNodeElement;
    return true;
  }
  ResetPos();
  if (*path != '/') return false;
  std::string_view rest(path + 1);
  uint32_t found = 0, parent = 0;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty()) return false;
    found = FindChildNamed(parent, name);
    if (found == 0) return false;
    if (slash == std::string_view::npos) break;
    parent = found;
    rest.remove_prefix(slash + 1);
  }
  m_iPosParent = Elem(found).iElemParent;
  m_iPos = found;
  m_iPosChild = 0;
  m_nNodeType = kNodeElement;
  return true;
}

bool CXmlDoc::EnterElement() {
  if (!m_bWellFormed || m_iPos == 0) return false;
  m_iPosParent = m_iPos;
  m_iPos = m_iPosChild;
  m_iPosChild = 0;
  m_nNodeType = m_iPos ? kNodeElement : kNodeNone;
  return true;
}

bool CXmlDoc::LeaveElement() {
  if (!m_bWellFormed || m_iPosParent == 0) return false;
  m_iPosChild = m_iPos;
  m_iPos = m_iPosParent;
  m_iPosParent = Elem(m_iPos).iElemParent;
  m_nNodeType = kNodeElement;
  return true;
}

std::string CXmlDoc::GetAttribute(std::string_view name) const {
  std::string value;
  if (!m_bWellFormed || m_iPos == 0 || name.empty()) return value;
  const ElemPos& el = Elem(m_iPos);
  const char* p = m_strDoc.data() + el.nStart;
  const size_t end = el.nStartTagLen - 1;  // the closing '>'
  size_t i = 1 + NameLength(p + 1, end - 1);
  while (i < end) {
    while (i < end && (IsSpace(static_cast<unsigned char>(p[i])) || p[i] == '/')) ++i;
    size_t nameLen = NameLength(p + i, end - i);
    if (nameLen == 0) {
      ++i;  // stray character ('=' without a name)
      continue;
    }
    std::string_view attr(p + i, nameLen);
    i += nameLen;
    while (i < end && IsSpace(static_cast<unsigned char>(p[i]))) ++i;
    size_t vStart = i, vLen = 0;
    if (i < end && p[i] == '=') {
      ++i;
      while (i < end && IsSpace(static_cast<unsigned char>(p[i]))) ++i;
      if (i < end && (p[i] == '"' || p[i] == '\'')) {
        char q = p[i++];
        vStart = i;
        while (i < end && p[i] != q) ++i;
        vLen = i - vStart;
        if (i < end) ++i;
      } else {
        vStart = i;
        while (i < end && !IsSpace(static_cast<unsigned char>(p[i])) && p[i] != '/') ++i;
        vLen = i - vStart;
      }
    }
    if (attr == name) {
      qx::AppendXmlDecoded(value, p + vStart, vLen);
      return value;
    }
  }
  return value;
}

std::string CXmlDoc::GetElementText() const {
  std::string text;
  if (!m_bWellFormed || m_iPos == 0) return text;
  const ElemPos& el = Elem(m_iPos);
  if (el.iElemChild != 0 || el.nLength <= el.nStartTagLen) return text;
  const char* doc = m_strDoc.data();
  size_t p = el.nStart + el.nStartTagLen;
  size_t end = el.nStart + el.nLength;
  if (!(el.nFlags & kFlagNoEndTag)) {
    std::string_view whole(doc + p, end - p);
    size_t lt = whole.rfind("</");
    if (lt != std::string_view::npos) end = p + lt;
  }
  while (p < end) {
    const char* hit = static_cast<const char*>(std::memchr(doc + p, '<', end - p));
    size_t lt = hit ? static_cast<size_t>(hit - doc) : end;
    qx::AppendXmlDecoded(text, doc + p, lt - p);
    if (lt >= end) break;
    std::string_view rest(doc + lt, end - lt);
    auto skipTo = [&](size_t from, std::string_view terminator) {
      size_t t = rest.find(terminator, from);
      return t == std::string_view::npos ? end : lt + t + terminator.size();
    };
    if (rest.starts_with("<![CDATA[")) {
      size_t t = rest.find("]]>", 9);
      size_t stop = t == std::string_view::npos ? rest.size() : t;
      text.append(doc + lt + 9, stop - 9);
      p = t == std::string_view::npos ? end : lt + t + 3;
    } else if (rest.starts_with("<!--")) {
      p = skipTo(4, "-->");
    } else if (rest.starts_with("<?")) {
      p = skipTo(2, "?>");
    } else {
      p = skipTo(1, ">");
    }
  }
  return text;
}
