#include "pkcs11/token.h"

#include "pkcs11/text_fields.h"
#include "base/bytes.h"
#include "base/status.h"

namespace qx::p11 {
namespace {

// The serial field holds 16 characters; the end of a longer serial text is the part that tells keys
// apart.
std::string SerialField(const std::string& serial) {
  constexpr size_t kField = 16;
  return serial.size() <= kField ? serial : serial.substr(serial.size() - kField);
}

bool IsRsa(uint16_t alg) { return alg == kAlgRsaSign || alg == kAlgRsaKeyx; }
bool IsEcc(uint16_t alg) { return alg == kAlgEccSign || alg == kAlgEccKeyx; }

}  // namespace

Token::Token(KeyListEntry k, CK_SLOT_ID s, int codePage)
    : key(std::move(k)),
      slot(s),
      label(KeyTextToUtf8(key.label, codePage)),
      serial(SerialField(KeyTextToUtf8(key.serial, codePage))) {}

void Token::InstallObjects(const std::vector<std::shared_ptr<Object>>& objects, CK_OBJECT_HANDLE& nextHandle) {
  std::map<CK_OBJECT_HANDLE, std::shared_ptr<const Object>> fresh;
  for (const auto& o : objects) {
    auto it = handles_.find(o->identity);
    CK_OBJECT_HANDLE h = it != handles_.end() ? it->second : nextHandle++;
    handles_[o->identity] = h;
    fresh[h] = o;
  }
  objects_ = std::move(fresh);
  objectsLoaded = true;
  objectsStale = false;
}

std::shared_ptr<const Object> Token::FindObject(CK_OBJECT_HANDLE handle) const {
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  return it->second;
}

Outcome LoadPairs(KeyRequests& key, int codePage, std::vector<PairData>& pairs) {
  pairs.clear();
  std::vector<rec::ContainerInfo> containers;
  Outcome o = key.Containers(containers);
  if (!o.ok()) return o;
  for (const rec::ContainerInfo& c : containers) {
    const std::string name = FieldText(c.name, sizeof c.name);
    const bool both = c.sigKey != 0 && c.exKey != 0;
    struct Side {
      uint32_t keySpec;
      uint8_t key, cert;
      uint16_t alg;
    };
    for (const Side& s : {Side{kKeySpecSignature, c.sigKey, c.sigCert, c.sigAlg},
                          Side{kKeySpecExchange, c.exKey, c.exCert, c.exAlg}}) {
      if (s.key == 0 || !(IsRsa(s.alg) || IsEcc(s.alg))) continue;
      PairData p;
      p.container = name;
      p.containerUtf8 = KeyTextToUtf8(name, codePage);
      p.keySpec = s.keySpec;
      p.alg = IsRsa(s.alg) ? KeyAlg::kRsa : KeyAlg::kSm2;
      p.aloneInContainer = !both;
      // A pair the key refuses to show (changed meanwhile by another program) is left out; only a
      // key or manager that stopped answering fails the load.
      o = p.alg == KeyAlg::kRsa ? key.RsaPublicKey(name, s.keySpec, p.modulus) : key.EccPublicKey(name, s.keySpec, p.point);
      if (o.kind == Outcome::Kind::kStatus) continue;
      if (!o.ok()) return o;
      if (s.cert != 0) {
        o = key.Certificate(name, s.keySpec, p.certificate);
        if (o.kind == Outcome::Kind::kStatus) p.certificate.clear();
        else if (!o.ok()) return o;
      }
      pairs.push_back(std::move(p));
    }
  }
  return Outcome{Outcome::Kind::kOk, 0};
}

CK_FLAGS PinFlags(const rec::PinInfo& info) {
  CK_FLAGS f = 0;
  const unsigned tries = info.triesLeft;
  if (tries == 0) return CKF_USER_PIN_LOCKED;
  // The first byte of the PIN information is the key's number of tries.
  if (tries < info.info0) f |= CKF_USER_PIN_COUNT_LOW;
  if (tries == 1) f |= CKF_USER_PIN_FINAL_TRY;
  if (info.defaultPinChanged == 0) f |= CKF_USER_PIN_TO_BE_CHANGED;
  return f;
}

}  // namespace qx::p11
