/*
 * Turns a KeyState into the checksummed text of a state file and back, and writes files so that a
 * crash leaves either the old or the new copy. SerializeState writes the magic line, the
 * hex-encoded name, serial and PIN record, one line per file and a closing SHA-256 line over
 * everything before it. ParseState checks that closing line before reading any record and builds a
 * fresh KeyState that replaces out only when it is complete. SaveStateFile and LoadStateFile put
 * these around WriteFileAtomic and a bounded read, and wipe the text, which holds the PIN record
 * and all file contents.
 */
#include "emulator/state_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulator/emu_crypto.h"

namespace qx::emu {
namespace {

constexpr const char* kMagic = "QXUKEY-EMU-STATE 1";
// Upper bound on a whole state file; LoadStateFile stops reading a little past it, and ParseState
// then refuses the text.
constexpr size_t kMaxStateFile = 4 * 1024 * 1024;
// Largest size a file record may declare; since content is padded up to the declared size, this
// caps what one line can allocate.
constexpr size_t kMaxFileData = 64 * 1024;

// Used both to write the closing line and to check it, so both sides must hash exactly the same
// bytes.
std::string Sha256Hex(const std::string& text) {
  uint8_t d[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  return ToHex(d, sizeof d);
}

// Name and serial are stored as hex of their bytes, so spaces or newlines in them cannot break the
// line format.
std::string TextHex(const std::string& s) { return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Accepts only a string of at most 10 characters that strtoul consumes fully, without overflow,
// and whose value is at most max; "00FF" in base 16 gives 255, while "12x" or "" fail and leave
// out unchanged.
bool ParseNumber(const std::string& s, unsigned long max, unsigned long& out, int base = 10) {
  if (s.empty() || s.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, base);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

// Fills out only when s decodes to exactly N bytes, so a short or long salt or hash is refused
// rather than padded.
template <size_t N>
bool HexArray(const std::string& s, std::array<uint8_t, N>& out) {
  ByteBuffer b;
  if (!FromHex(s, b) || b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}

}  // namespace

std::string SerializeState(const KeyState& s) {
  std::ostringstream o;
  o << kMagic << "\n";
  o << "name " << TextHex(s.name) << "\n";
  o << "serial " << TextHex(s.serial) << "\n";
  o << "pin " << ToHex(s.pin.salt.data(), s.pin.salt.size()) << " " << ToHex(s.pin.hash.data(), s.pin.hash.size())
    << " " << unsigned(s.pin.maxTries) << " " << unsigned(s.pin.triesLeft) << "\n";
  // Example: a file of size 3 holding 41 00 00 is written as "file 0001 <kind> 3 41"; an all-zero
  // file is written with "-", and ParseState restores the zeros from the size.
  for (const auto& [id, f] : s.files) {
    // Trailing zero bytes are implied by the size.
    size_t used = f.data.size();
    while (used > 0 && f.data[used - 1] == 0) --used;
    char head[64];
    std::snprintf(head, sizeof head, "file %04X %u %zu ", id, unsigned(f.kind), f.data.size());
    o << head << (used ? ToHex(f.data.data(), used) : std::string("-")) << "\n";
  }
  // The checksum covers every byte up to and including the newline before "end ", which is exactly
  // the body that ParseState cuts off.
  std::string body = o.str();
  return body + "end " + Sha256Hex(body) + "\n";
}

bool ParseState(const std::string& text, KeyState& out, std::string& error) {
  if (text.size() > kMaxStateFile) {
    error = "too large";
    return false;
  }
  // The last "end " in the text is taken as the closing line; it must start a line, or the file
  // counts as cut short.
  size_t endPos = text.rfind("end ");
  if (text.compare(0, std::strlen(kMagic), kMagic) != 0) {
    error = "not a key state file (bad first line)";
    return false;
  }
  if (endPos == std::string::npos || (endPos > 0 && text[endPos - 1] != '\n')) {
    error = "cut short (no closing line)";
    return false;
  }
  std::string body = text.substr(0, endPos);
  // Skips "end " itself; trailing line-end characters are dropped before the comparison.
  std::string sum = text.substr(endPos + 4);
  while (!sum.empty() && (sum.back() == '\n' || sum.back() == '\r')) sum.pop_back();
  if (sum != Sha256Hex(body)) {
    error = "damaged (checksum does not match)";
    return false;
  }
  // Records go into a fresh state, so out is left untouched on every failure.
  KeyState s;
  bool havePin = false;
  std::istringstream in(body);
  std::string line;
  // Skips the magic line, which is already checked; lineNo counts it, so error messages match the
  // file's own line numbers.
  std::getline(in, line);
  int lineNo = 1;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    auto bad = [&](const char* what) {
      error = "line " + std::to_string(lineNo) + ": " + what;
      return false;
    };
    if (tag == "name" || tag == "serial") {
      std::string hex;
      ls >> hex;
      ByteBuffer b;
      // Decoded text is limited to 256 bytes; a later name or serial line replaces an earlier one.
      if (!FromHex(hex, b) || b.size() > 256) return bad("bad text");
      (tag == "name" ? s.name : s.serial).assign(b.begin(), b.end());
    } else if (tag == "pin") {
      std::string salt, hash, maxT, left;
      ls >> salt >> hash >> maxT >> left;
      unsigned long m = 0, l = 0;
      // maxTries must be 1 to 15 and triesLeft at most maxTries, so both fit their uint8_t fields.
      if (!HexArray(salt, s.pin.salt) || !HexArray(hash, s.pin.hash) || !ParseNumber(maxT, 15, m) || m == 0 ||
          !ParseNumber(left, m, l))
        return bad("bad PIN record");
      s.pin.maxTries = static_cast<uint8_t>(m);
      s.pin.triesLeft = static_cast<uint8_t>(l);
      havePin = true;
    } else if (tag == "file") {
      std::string id, kind, size, hex;
      ls >> id >> kind >> size >> hex;
      unsigned long fid = 0, k = 0, n = 0;
      // Ids are read as hex, as SerializeState writes them; kind must be 0 to 4 and size at most
      // kMaxFileData.
      if (!ParseNumber(id, 0xFFFF, fid, 16) || !ParseNumber(kind, 4, k) || !ParseNumber(size, kMaxFileData, n))
        return bad("bad file record");
      EmuFile f;
      f.kind = static_cast<FileKind>(k);
      ByteBuffer b;
      // Content may be shorter than the declared size and is zero-padded back to it, which undoes
      // the trimming in SerializeState; longer content is refused.
      if (hex != "-" && (!FromHex(hex, b) || b.size() > n)) return bad("bad file content");
      b.resize(n, 0);
      if (f.kind == FileKind::kRecords && n % kRecordLength != 0) return bad("bad record file size");
      f.data = std::move(b);
      if (!s.files.emplace(static_cast<uint16_t>(fid), std::move(f)).second) return bad("file listed twice");
    } else {
      return bad("unknown entry");
    }
  }
  // A PIN line and a valid name are required; the serial may be absent.
  if (!havePin || !ValidKeyName(s.name)) {
    error = "incomplete (name or PIN missing)";
    return false;
  }
  // These five system files must exist whatever else the state holds.
  for (uint16_t must : {kFileMaster, kFileApplication, kFilePinState, kFileLabel, kFileIndex}) {
    if (!s.files.count(must)) {
      error = "incomplete (a system file is missing)";
      return false;
    }
  }
  out = std::move(s);
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode, std::string& error) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary file sits next to path, so the rename stays on one file system and replaces path
  // in a single step.
  std::string tmpl = path + ".tmp.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Interrupted writes are retried; a zero-length or failed write ends the loop.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close, which may change it, so the message shows the first failure.
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  // On any failure the temporary file is removed and path keeps its old content.
  if (!ok) {
    ::unlink(tmpl.c_str());
    error = path + ": cannot write: " + std::strerror(saved);
    return false;
  }
  // Flushing the folder makes the rename itself durable; a failure here is ignored because the new
  // file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool SaveStateFile(const std::string& path, const KeyState& state, std::string& error) {
  std::string text = SerializeState(state);
  bool ok = WriteFileAtomic(path, text, 0600, error);
  // The text holds the PIN salt and hash and all file contents, so it is wiped whatever the result
  // of the write.
  Wipe(text.data(), text.size());
  return ok;
}

bool LoadStateFile(const std::string& path, KeyState& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "state file " + path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  // Reads in 64 KiB chunks, keeps the final partial chunk, and stops once the text exceeds
  // kMaxStateFile.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
    if (text.size() > kMaxStateFile) break;
  }
  std::string why;
  bool ok = ParseState(text, out, why);
  Wipe(text.data(), text.size());
  if (!ok) error = "state file " + path + " is corrupt: " + why;
  return ok;
}

bool EnsureStateFolder(const std::string& dir, std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // EEXIST is tolerated in case another process created the folder in the meantime; stat is then
    // retried.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = dir + ": cannot create: " + std::strerror(errno);
      return false;
    }
    if (::stat(dir.c_str(), &st) != 0) {
      error = dir + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + ": not a folder";
    return false;
  }
  // The folder must belong to the effective user; any group or other permission bits are removed,
  // and a failure to remove them refuses the folder.
  if (st.st_uid != ::geteuid()) {
    error = dir + ": belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    error = dir + ": open to other users and cannot be closed";
    return false;
  }
  return true;
}

}  // namespace qx::emu
