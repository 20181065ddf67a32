#pragma once
// Writes protected files that QXFileCrypt reads: for the people who prepare reset scripts and for tests.
#include <string>

#include "filecrypt/protected_file_keys.h"
#include "base/bytes.h"

namespace qx {

enum class ProtectedLayout { kCurrent, kLegacy };

// The file bytes of plain (ANSI text). Refused (false, error set): a NUL in the text, since the reader
// stops at the first one, and a text that would make the file larger than kMaxProtectedFileSize.
bool EncodeProtectedFile(const std::string& plain, ProtectedLayout layout, const ProtectedFileKeys& keys,
                         ByteBuffer& out, std::string& error);

// Encodes and writes to path through a temporary file beside it, so that a reader never sees half a file.
bool WriteProtectedFile(const std::string& path, const std::string& plain, ProtectedLayout layout,
                        const ProtectedFileKeys& keys, std::string& error);

}  // namespace qx
