#pragma once
// Moving records in and out of the dispatcher: unpack (check the length, copy header and body out of
// the request, decrypt PIN blocks) and pack (header echo, status, answer body).
#include <cstring>

#include "records/record_layout.h"
#include "base/status.h"

namespace qx::rec {

// Checks a body that has been copied out of a request: lengths and sizes beyond their fields give
// kScardInvalidValue, PIN blocks are decrypted in place (kRefused when one cannot be). Every other
// body passes as it is.
Status FinishBody(PinBlock& b);
Status FinishBody(PinChange& b);
Status FinishBody(CertificateData& b);
Status FinishBody(RsaData& b);
Status FinishBody(PinCipherKey& b);
Status FinishBody(RandomLength& b);
Status FinishBody(EccKeyPair& b);
Status FinishBody(EccSignatureCheck& b);
Status FinishBody(EccData& b);
Status FinishBody(SymmetricJob& b);
Status FinishBody(EccCipherIn& b);
Status FinishBody(TransactionText& b);
template <typename Body>
Status FinishBody(Body&) {
  return kOk;
}

// Decrypts one PIN block in place with the PIN transport key: length 0 passes unchanged; a cipher
// length that is not a multiple of 8 or above 48, or a declared PIN longer than 50 bytes or than the
// plain text, is refused (kRefused) and the block is left as it was.
Status DecryptPinBlock(PinBlock& block, const uint8_t key[16]);
// The same with the process's PIN transport key; kRefused when the key settings cannot be read.
Status DecryptPinBlock(PinBlock& block);

// Wipes memory that held a PIN or a PIN block.
void Wipe(void* p, size_t n);

// Copies the header and the body of a request. kRefused (nothing written) when the request is
// shorter than header and body or an output is missing; otherwise the result of FinishBody, and
// header and body are written only when it is kOk.
template <typename Body>
Status Unpack(const uint8_t* request, size_t length, RequestHeader* header, Body* body) {
  if (request == nullptr || header == nullptr || body == nullptr || length < kMinRequest<Body>) return kRefused;
  Body copy;
  std::memcpy(&copy, request + kHeaderSize, sizeof(Body));
  Status st = FinishBody(copy);
  if (st == kOk) {
    std::memcpy(header, request, kHeaderSize);
    std::memcpy(body, &copy, sizeof(Body));
  }
  Wipe(&copy, sizeof(Body));
  return st;
}

// Header ‖ status ‖ body (body may be null with bodySize 0). When *length (the capacity of out) is
// at least the total, writes it, sets *length and returns kOk; otherwise kRefused, nothing changed.
Status PackRaw(const RequestHeader& header, Status status, const void* body, size_t bodySize, uint8_t* out,
               uint32_t* length);

template <typename Body>
Status Pack(const RequestHeader& header, Status status, const Body& body, uint8_t* out, uint32_t* length) {
  return PackRaw(header, status, &body, sizeof(Body), out, length);
}
inline Status PackNoBody(const RequestHeader& header, Status status, uint8_t* out, uint32_t* length) {
  return PackRaw(header, status, nullptr, 0, out, length);
}

}  // namespace qx::rec
