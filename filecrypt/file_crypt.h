#pragma once
// Reader of protected files (the reset script). Two layouts:
//   current: 16 bytes "FileEncrypt_2_0_" XOR the header mask (letter case ignored), the MD5 digest of the
//            plain text, 4 bytes nobody reads, then the plain text under two-key triple DES, ECB, PKCS#5;
//   legacy:  every byte XOR the one-byte legacy mask; 16 upper-case hexadecimal digits of the DES
//            CBC-MAC of the plain text, then the plain text itself.
// The plain text is ANSI; it is handed back as UTF-16, up to its first NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filecrypt/plain_key_importer.h"
#include "filecrypt/protected_file_keys.h"

inline constexpr char16_t kHashValueNotMatch[] = u"HashValue Not Match";

class QXFileCrypt {
 public:
  // Keys from the key settings file; without it every read fails.
  QXFileCrypt();
  explicit QXFileCrypt(const qx::ProtectedFileKeys& keys);
  virtual ~QXFileCrypt();
  QXFileCrypt(const QXFileCrypt&) = delete;
  QXFileCrypt& operator=(const QXFileCrypt&) = delete;

  // 1 on success with the file's text in text; 0 on failure with text untouched. error is set only when
  // the digest of a current-layout file does not match ("HashValue Not Match"), else left as it was.
  // A file of 16 bytes or less succeeds and leaves text as it was. Files over kMaxProtectedFileSize fail.
  int ReadProtectedFile(const std::u16string& path, std::u16string& text, std::u16string& error);
  int ReadProtectedFile(const std::string& utf8Path, std::u16string& text, std::u16string& error);
  // The same on a file's bytes already in memory.
  int ReadProtectedData(const uint8_t* data, size_t length, std::u16string& text, std::u16string& error);

 private:
  int ReadCurrent(const uint8_t* data, size_t length, std::u16string& text, std::u16string& error);
  int ReadLegacy(const uint8_t* data, size_t length, std::u16string& text);

  CPlainKeyImporter m_keyImporter;
  qx::ProtectedFileKeys keys_;
  bool haveKeys_ = false;
};
