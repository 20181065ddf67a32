#include "client/request.h"

#include <openssl/crypto.h>

#include "base/bytes.h"
#include "platform/hid.h"
#include "platform/hid_parse.h"
#include "records/requester_note.h"

namespace qx::client {

std::string ReplyClassName(int32_t session, const std::string& suffix) {
  return std::string(kReplyClassPrefix) + std::to_string(session) + "_" + suffix;
}

bool IsKeyId(const std::string& keyId) {
  // The dispatcher turns a key id into a device path by these rules; the path must fit its field.
  std::string path = "\\\\?\\";
  for (char c : keyId) path.push_back(c == '\\' ? '#' : c);
  path += std::string("#") + hid::kHidInterfaceClass;
  std::string instance;
  return path.size() < rec::kNameField && hid::InstanceOfDevicePath(path, instance) &&
         hid::EqualsNoCase(path, hid::MakeDevicePath(hid::kKeyVendor, hid::kKeyProduct, instance));
}

Request::Request(uint8_t code) : bytes_(rec::kHeaderSize, 0) { bytes_[0] = code; }

Request::~Request() {
  // Requests may carry PIN blocks.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Request Request::Raw(std::vector<uint8_t> bytes) {
  Request r;
  r.bytes_ = std::move(bytes);
  return r;
}

bool Request::SetKeyId(const std::string& keyId) {
  if (bytes_.size() < rec::kHeaderSize || keyId.size() + 1 > rec::kNameField) return false;
  return CopyToField(reinterpret_cast<char*>(bytes_.data()) + offsetof(rec::RequestHeader, keyId), rec::kNameField,
                     keyId);
}

bool Request::SetRequesterNote(const std::string& utf8) {
  std::string block;
  if (!utf8.empty()) {
    block = rec::RequesterNoteBlock(utf8);
    if (block.empty() || bytes_.size() - noteSize_ + block.size() > rec::kMaxRequest) return false;
  }
  bytes_.resize(bytes_.size() - noteSize_);
  bytes_.insert(bytes_.end(), block.begin(), block.end());
  noteSize_ = block.size();
  return true;
}

void Request::Append(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end() - static_cast<std::ptrdiff_t>(noteSize_), p, p + n);
}

bool Answer::HasRecord() const { return dispatchResult == rec::kDispatchRan && raw.size() >= rec::kAnswerBodyOffset; }

Status Answer::status() const {
  if (!HasRecord()) return kRefused;
  Status st = 0;
  std::memcpy(&st, raw.data() + rec::kStatusOffset, sizeof st);
  return st;
}

}  // namespace qx::client
