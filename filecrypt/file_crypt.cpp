/*
 * Decodes protected files into UTF-16 text. The file is read whole under a size bound, then its
 * first 16 bytes, unmasked with the header mask, choose the layout: a case-insensitive match of
 * the magic takes the triple-DES path with an MD5 check, and anything else takes the legacy path,
 * which unmasks every byte and checks a DES MAC. Both paths use the CPlainKeyImporter member for
 * the cipher work and wipe their plain-text buffers before returning.
 */
#include "filecrypt/file_crypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "support/encodings.h"

namespace {

// Reads a regular file of at most maxSize bytes.
bool ReadBoundedFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only a regular file whose fstat size is within maxSize goes on; the count of bytes actually
  // read is checked again below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxSize;
  std::vector<uint8_t> data;
  if (ok) {
    // The size may change under us; read at most one byte beyond the bound to notice.
    data.resize(maxSize + 1);
    size_t used = 0;
    while (used < data.size()) {
      ssize_t n = ::read(fd, data.data() + used, data.size() - used);
      // EINTR retries the read; any other error ends the loop as a failure, and 0 is end of file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    // If the file grew after fstat, the loop fills maxSize + 1 bytes and the read is refused.
    if (used > maxSize) ok = false;
    data.resize(used);
  }
  ::close(fd);
  // out changes only on success.
  if (ok) out.swap(data);
  return ok;
}

// Compares n bytes with ASCII letters folded to lower case; every other byte, including those
// above 127, must match exactly.
bool AsciiEqualNoCase(const uint8_t* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i];
    uint8_t y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The plain text up to its first NUL, from ANSI to UTF-16.
bool AnsiTextToUtf16(const uint8_t* data, size_t length, std::u16string& text) {
  // For example, 10 bytes "ab\0..." give n = 2, and only "ab" is converted.
  const void* nul = std::memchr(data, 0, length);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : length;
  return qx::AnsiToWideText(std::string(reinterpret_cast<const char*>(data), n), text);
}

}  // namespace

QXFileCrypt::QXFileCrypt() {
  // Without readable settings haveKeys_ stays false, and every read of a file over 16 bytes
  // returns 0.
  haveKeys_ = qx::ProtectedFileKeys::FromProcessSettings(keys_);
  m_keyImporter.Init();
}

QXFileCrypt::QXFileCrypt(const qx::ProtectedFileKeys& keys) : keys_(keys), haveKeys_(true) { m_keyImporter.Init(); }

QXFileCrypt::~QXFileCrypt() { m_keyImporter.Release(); }

int QXFileCrypt::ReadProtectedFile(const std::u16string& path, std::u16string& text, std::u16string& error) {
  std::string utf8;
  // A path that can't be converted to UTF-8 fails with text and error untouched.
  if (!qx::WideToUtf8(path, utf8)) return 0;
  return ReadProtectedFile(utf8, text, error);
}

int QXFileCrypt::ReadProtectedFile(const std::string& utf8Path, std::u16string& text, std::u16string& error) {
  std::vector<uint8_t> data;
  if (!ReadBoundedFile(utf8Path, qx::kMaxProtectedFileSize, data)) return 0;
  int r = ReadProtectedData(data.data(), data.size(), text, error);
  // The raw file bytes are wiped once they are decoded.
  OPENSSL_cleanse(data.data(), data.size());
  return r;
}

int QXFileCrypt::ReadProtectedData(const uint8_t* data, size_t length, std::u16string& text, std::u16string& error) {
  // Null data with length 0 passes here and then returns 1 on the next check.
  if (length > qx::kMaxProtectedFileSize || (data == nullptr && length != 0)) return 0;
  if (length <= qx::kProtectedHeaderSize) return 1;
  if (!haveKeys_) return 0;

  uint8_t header[qx::kProtectedHeaderSize];
  // Only a local copy of the header is unmasked, and it is wiped right after the compare.
  for (size_t i = 0; i < sizeof header; ++i) header[i] = data[i] ^ keys_.headerMask[i];
  bool current = AsciiEqualNoCase(header, qx::kProtectedFileMagic, sizeof header);
  OPENSSL_cleanse(header, sizeof header);
  // A header that does not match the magic, which includes one unmasked with the wrong header
  // mask, is read as legacy, so the mismatch shows up as a failed MAC there and not as an error
  // message.
  return current ? ReadCurrent(data, length, text, error) : ReadLegacy(data, length, text);
}

int QXFileCrypt::ReadCurrent(const uint8_t* data, size_t length, std::u16string& text, std::u16string& error) {
  // At least one 8-byte cipher block must follow the 36-byte prefix. A 60-byte file gives n = 24,
  // which is three blocks holding at most 23 plain bytes once the padding is removed.
  if (length < qx::kProtectedCipherOffset + 8) return 0;
  const uint8_t* stored = data + qx::kProtectedDigestOffset;
  uint32_t n = static_cast<uint32_t>(length - qx::kProtectedCipherOffset);
  std::vector<uint8_t> plain(n, 0);
  uint32_t plainLength = 0;
  uint8_t digest[16];
  if (!m_keyImporter.Decrypt3DesMd5(plain.data(), n, &plainLength, data + qx::kProtectedCipherOffset, n,
                                    keys_.tripleDesKey.data(), digest))
    return 0;
  int result = 0;
  // The computed MD5 is compared in constant time with the digest stored at offset 16; only this
  // mismatch sets error.
  if (CRYPTO_memcmp(digest, stored, sizeof digest) != 0) {
    error = kHashValueNotMatch;
  } else if (AnsiTextToUtf16(plain.data(), plainLength, text)) {
    result = 1;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

int QXFileCrypt::ReadLegacy(const uint8_t* data, size_t length, std::u16string& text) {
  std::vector<uint8_t> clear(data, data + length);
  for (uint8_t& b : clear) b ^= keys_.legacyMask;
  char computed[16];
  int result = 0;
  // The MAC is recomputed over the bytes after the header and compared with the first 16 unmasked
  // bytes as text. The compare is case-sensitive, so only upper-case digits match.
  if (m_keyImporter.MacDesHex(clear.data() + qx::kProtectedHeaderSize,
                              static_cast<uint32_t>(length - qx::kProtectedHeaderSize), keys_.desKey.data(),
                              computed) &&
      CRYPTO_memcmp(computed, clear.data(), sizeof computed) == 0 &&
      AnsiTextToUtf16(clear.data() + qx::kProtectedHeaderSize, length - qx::kProtectedHeaderSize, text))
    result = 1;
  OPENSSL_cleanse(clear.data(), clear.size());
  return result;
}
