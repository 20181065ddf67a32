/*
 * Produces protected-file bytes in either layout, as the inverse of QXFileCrypt's reader, and
 * writes them to disk in one step. EncodeProtectedFile checks the text first, then EncodeCurrent
 * or EncodeLegacy builds the bytes in memory. WriteProtectedFile writes those bytes to a fresh
 * temporary file beside the target and renames it over the target only after a full write, sync
 * and close.
 */
#include "filecrypt/protected_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "filecrypt/plain_key_importer.h"

namespace qx {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool EncodeCurrent(const std::string& plain, const ProtectedFileKeys& keys, ByteBuffer& out) {
  // Sized for the worst case, since PKCS#5 adds 1 to 8 bytes: 10 plain bytes become 16 cipher
  // bytes and a 52-byte file. Bytes 32–35 stay zero.
  ByteBuffer file(kProtectedCipherOffset + plain.size() + 8, 0);
  for (size_t i = 0; i < kProtectedHeaderSize; ++i)
    file[i] = static_cast<uint8_t>(kProtectedFileMagic[i]) ^ keys.headerMask[i];
  unsigned int mdLength = 0;
  if (EVP_Digest(plain.data(), plain.size(), file.data() + kProtectedDigestOffset, &mdLength, EVP_md5(), nullptr) != 1 ||
      mdLength != 16)
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n1 = 0;
  int n2 = 0;
  uint8_t* cipher = file.data() + kProtectedCipherOffset;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, keys.tripleDesKey.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n1, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n1, &n2) != 1)
    return false;
  // Shrinks the buffer to the real cipher length.
  file.resize(kProtectedCipherOffset + static_cast<size_t>(n1 + n2));
  out.swap(file);
  return true;
}

bool EncodeLegacy(const std::string& plain, const ProtectedFileKeys& keys, ByteBuffer& out) {
  ByteBuffer file(kProtectedHeaderSize, 0);
  // The plain text follows 16 placeholder bytes that later take the MAC.
  file.insert(file.end(), plain.begin(), plain.end());
  // An empty text makes a 16-byte file, which the reader accepts without looking at it.
  if (!plain.empty()) {
    CPlainKeyImporter importer;
    char code[16];
    if (!importer.MacDesHex(file.data() + kProtectedHeaderSize, static_cast<uint32_t>(plain.size()),
                            keys.desKey.data(), code))
      return false;
    // The MAC is stored as upper-case hexadecimal text; after that the whole file, header
    // included, is masked.
    std::memcpy(file.data(), code, sizeof code);
  }
  for (uint8_t& b : file) b ^= keys.legacyMask;
  out.swap(file);
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop can't spin forever.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool EncodeProtectedFile(const std::string& plain, ProtectedLayout layout, const ProtectedFileKeys& keys,
                         ByteBuffer& out, std::string& error) {
  if (plain.find('\0') != std::string::npos) {
    error = "the text holds a NUL byte; the reader would stop there";
    return false;
  }
  // The bound counts the 36-byte prefix and 8 bytes of worst-case padding, and it applies to both
  // layouts.
  if (plain.size() + kProtectedCipherOffset + 8 > kMaxProtectedFileSize) {
    error = "the text is too long for a protected file (at most " + std::to_string(kMaxProtectedFileSize) +
            " bytes of file)";
    return false;
  }
  bool ok = layout == ProtectedLayout::kCurrent ? EncodeCurrent(plain, keys, out) : EncodeLegacy(plain, keys, out);
  if (!ok) error = "the cryptographic library failed";
  return ok;
}

bool WriteProtectedFile(const std::string& path, const std::string& plain, ProtectedLayout layout,
                        const ProtectedFileKeys& keys, std::string& error) {
  ByteBuffer file;
  if (!EncodeProtectedFile(plain, layout, keys, file, error)) return false;
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp replaces the six X's in place and creates the file with owner-only permissions, which
  // is why fchmod follows.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // fsync runs before the rename so that the name never points at data that isn't yet on disk.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, file.data(), file.size()) && ::fsync(fd) == 0;
  // errno is saved here because close and unlink can overwrite it.
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  // The temporary file sits in the same directory, so the rename replaces the target in one step;
  // if it fails, the old file stays.
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    error = path + ": " + std::strerror(savedErrno);
  }
  return ok;
}

}  // namespace qx
