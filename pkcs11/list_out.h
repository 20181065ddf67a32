#pragma once
// The standard's two-call convention for lists and byte strings: a null buffer asks for the length,
// a short one gets CKR_BUFFER_TOO_SMALL with the length needed.
#include <cstring>
#include <vector>

#include "pkcs11/cryptoki.h"

namespace qx::p11 {

template <typename T>
CK_RV CopyOut(const std::vector<T>& items, T* out, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG have = *count;
  *count = items.size();
  if (out == nullptr) return CKR_OK;
  if (have < items.size()) return CKR_BUFFER_TOO_SMALL;
  if (!items.empty()) std::memcpy(out, items.data(), items.size() * sizeof(T));
  return CKR_OK;
}

}  // namespace qx::p11
