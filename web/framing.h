#pragma once
// The browsers' native messaging frames: a 32-bit length in the machine's byte order, then that many
// bytes of UTF-8 JSON. One message is one request from the page or one answer to it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qx::web {

inline constexpr size_t kFrameHeader = 4;
// Browsers send up to 4 GB to a host; no request of ours comes near 1 MB, so anything longer is
// refused unread.
inline constexpr size_t kMaxRequestBytes = 1u << 20;
// Browsers take at most 1 MB from a host.
inline constexpr size_t kMaxAnswerBytes = 1u << 20;

// Reads up to n bytes into buf: the count read (> 0), 0 at the end of the stream, < 0 on failure.
using ReadFn = std::function<long(uint8_t* buf, size_t n)>;

enum class ReadResult {
  kMessage,   // body holds one message
  kTooLarge,  // the declared length is over kMaxRequestBytes; its bytes were passed over unkept
  kEnd,       // the stream ended between messages
  kCut,       // the stream ended inside a message
  kFailed,    // the stream failed
};

// The length a header declares.
uint32_t DeclaredLength(const uint8_t header[kFrameHeader]);

// Reads the next message. An over-long one is skipped in pieces, never held, so that the next
// message is read in step.
ReadResult ReadMessage(const ReadFn& read, std::string& body, uint32_t& declared);

// The frame of one answer; false when the answer is over kMaxAnswerBytes (frame left empty).
bool FrameAnswer(std::string_view json, std::string& frame);

}  // namespace qx::web
