#include "pkcs11/verify.h"

#include <openssl/crypto.h>

#include "client/pin_block.h"

namespace qx::p11 {

PinRequest::PinRequest(Module& m, std::shared_ptr<Token> token) : m_(m), token_(std::move(token)) {
  std::lock_guard<std::mutex> lock(m_.mu);
  ++token_->pinRequests;
}

PinRequest::~PinRequest() {
  std::lock_guard<std::mutex> lock(m_.mu);
  --token_->pinRequests;
}

CK_RV VerifyOnKey(Module& m, const std::shared_ptr<Token>& token, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                  bool factoryPinCheck) {
  // The PIN goes to the key as an encrypted block and is wiped with it; the module keeps no copy.
  rec::PinBlock block{};
  if (pin != nullptr) {
    if (pinLen < kMinPinLength || pinLen > kMaxPinLength) return CKR_PIN_LEN_RANGE;
    const bool sealed = m.settings.havePinKey && client::EncryptPinBlock(pin, pinLen, m.settings.pinKey.data(), block);
    if (!sealed) {
      OPENSSL_cleanse(&block, sizeof block);
      return CKR_FUNCTION_FAILED;
    }
  }
  Outcome o;
  rec::PinInfo info{};
  {
    PinRequest busy(m, token);
    KeyRequests key(m.link(), token->key.keyId);
    o = key.VerifyPin(block, nullptr);
    OPENSSL_cleanse(&block, sizeof block);
    if (o.ok() && factoryPinCheck) o = key.PinInfo(info);
  }
  if (!o.ok()) return m.Failed(token, o, Purpose::kLogin);
  std::lock_guard<std::mutex> lock(m.mu);
  if (!token->present) return CKR_DEVICE_REMOVED;
  if (factoryPinCheck) {
    token->pinInfo = info;
    token->havePinInfo = true;
    if (info.defaultPinChanged == 0) return CKR_PIN_EXPIRED;
  }
  token->verificationFresh = true;
  return CKR_OK;
}

CK_RV RefreshPinState(Module& m, const std::shared_ptr<Token>& token) {
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (token->pinRequests > 0) return CKR_OK;
  }
  rec::PinInfo pin{};
  Outcome o;
  {
    PinRequest busy(m, token);
    o = KeyRequests(m.link(), token->key.keyId).PinInfo(pin);
  }
  // A key busy elsewhere keeps the PIN state it last showed.
  if (!o.ok()) return m.Failed(token, o, Purpose::kRead) == CKR_DEVICE_REMOVED ? CKR_TOKEN_NOT_PRESENT : CKR_OK;
  std::lock_guard<std::mutex> lock(m.mu);
  token->pinInfo = pin;
  token->havePinInfo = true;
  return CKR_OK;
}

}  // namespace qx::p11
