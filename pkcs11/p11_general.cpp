// General-purpose functions: start, stop and what the library is.
#include <cstring>

#include "pkcs11/api.h"
#include "pkcs11/module.h"
#include "pkcs11/text_fields.h"

namespace qx::p11::api {

CK_RV Initialize(CK_VOID_PTR initArgs) {
  try {
    return StartModule(initArgs);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  try {
    return StopModule(reserved);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV GetInfo(CK_INFO_PTR info) {
  return Guard([&](Module&) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    PadField(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    info->flags = 0;
    PadField(info->libraryDescription, sizeof info->libraryDescription, kLibraryDescription);
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

}  // namespace qx::p11::api
