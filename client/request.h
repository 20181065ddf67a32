#pragma once
// Building requests and reading answers on the client side.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "records/record_layout.h"
#include "base/status.h"

namespace qx::client {

using rec::kHostWindowTitle;
// Exactly 17 characters: the session number follows it in the reply window class.
inline constexpr char kReplyClassPrefix[] = "QXUKEY_CLIENT_WND";
static_assert(sizeof(kReplyClassPrefix) - 1 == rec::kSessionOffsetInClass);

// The reply window class of a session: prefix, session number in decimal, then a non-digit and
// suffix (so that several clients of one session have windows of their own).
std::string ReplyClassName(int32_t session, const std::string& suffix);

// Whether text has the shape of a key's key id, as the manager lists it: hid\vid_0925&pid_1234\ then
// the key's instance name (no '#', '\' or '/'), letter case ignored, short enough for a device path.
bool IsKeyId(const std::string& keyId);
// The shape in words, for messages.
inline constexpr char kKeyIdShape[] = "hid\\vid_0925&pid_1234\\INSTANCE";

// A request record: the header, then the body of its code.
class Request {
 public:
  explicit Request(uint8_t code);
  template <typename Body>
  Request(uint8_t code, const Body& body) : Request(code) {
    Append(&body, sizeof body);
  }
  // A hand-made record, sent as it is apart from what the connection fills in.
  static Request Raw(std::vector<uint8_t> bytes);
  ~Request();
  Request(const Request&) = default;
  Request& operator=(const Request&) = default;

  // false when the key id does not fit its field (the request is left unchanged).
  bool SetKeyId(const std::string& keyId);
  // A note of who asks, which the manager's keypad prompts show beside the name of the program
  // that sends the request (a site and a browser, say); it travels after the body (docs/ipc.md) and
  // replaces an earlier note; an empty text takes the note away. false, with the request unchanged,
  // when the text is longer than rec::kRequesterNoteMax bytes, is not valid UTF-8 or holds a NUL, or
  // when the record with it would be longer than a request may be (a certificate to write).
  bool SetRequesterNote(const std::string& utf8);
  // Adds to the body (before the note, if there is one).
  void Append(const void* data, size_t n);

  uint8_t code() const { return bytes_.empty() ? 0 : bytes_[0]; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  Request() = default;
  std::vector<uint8_t> bytes_;
  size_t noteSize_ = 0;  // the note's block at the end of bytes_
};

// What came back for one request.
struct Answer {
  uint32_t dispatchResult = 0;
  uint32_t tag = 0;
  int32_t senderPid = 0;  // the process that answered, as the system vouches for it
  std::vector<uint8_t> raw;

  // A packed answer record (not the zero bytes of a ping or of dispatch results 1 and 9).
  bool HasRecord() const;
  // The status of the record; kRefused when there is no record.
  Status status() const;
  size_t bodySize() const { return raw.size() > rec::kAnswerBodyOffset ? raw.size() - rec::kAnswerBodyOffset : 0; }
  // Copies the answer body; false when the record is too short for it.
  template <typename Body>
  bool GetBody(Body& out) const {
    if (!HasRecord() || bodySize() < sizeof(Body)) return false;
    std::memcpy(&out, raw.data() + rec::kAnswerBodyOffset, sizeof(Body));
    return true;
  }
};

}  // namespace qx::client
