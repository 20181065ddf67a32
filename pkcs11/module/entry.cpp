// The one symbol the module exports.
#include "pkcs11/api.h"

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return qx::p11::api::GetFunctionList(list);
}
