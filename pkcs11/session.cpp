#include "pkcs11/session.h"

#include <openssl/crypto.h>

namespace qx::p11 {

void CryptoOp::Reset() {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  if (!held.empty()) OPENSSL_cleanse(held.data(), held.size());
  *this = CryptoOp();
}

}  // namespace qx::p11
