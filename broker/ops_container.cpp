// The request codes of containers, their RSA key pairs and certificates.
#include "broker/op_table.h"
#include "keys/key_operations.h"
#include "keys/ui.h"

namespace qx::ops {
namespace {

using namespace rec;

Status CreateContainer(CKeyContext& ctx, ContainerName& b) { return keyops::CreateContainer(ctx, Text(b.name).s); }

Status DeleteContainer(CKeyContext& ctx, ContainerName& b) { return keyops::DeleteContainer(ctx, Text(b.name).s); }

Status EnumContainers(CKeyContext& ctx, ListQuery& b, ContainerInfo& out) {
  return keyops::EnumContainers(ctx, b.mode, b.index, &out);
}

Status GenRsaKeyPair(CKeyContext& ctx, const Requester& who, RsaKeyGen& b) {
  return keyops::GenRsaKeyPair(ctx, Text(b.name).s, b.keySpec, b.bits, who);
}

Status ExportRsaPublicKey(CKeyContext& ctx, ContainerKey& b, RsaPublicKey& out) {
  return keyops::ExportRsaPublicKey(ctx, Text(b.name).s, b.keySpec, &out);
}

Status WriteCertificate(CKeyContext& ctx, CertificateData& b) {
  Status st = keyops::WriteCertificate(ctx, Text(b.name).s, b.keySpec, b.cert, b.certLength);
  if (st == kOk) ctx.Ui().RebuildKeyTree();
  return st;
}

Status ReadCertificate(CKeyContext& ctx, ContainerKey& b, CertificateOut& out) {
  return keyops::ReadCertificate(ctx, Text(b.name).s, b.keySpec, out.cert, sizeof out.cert, &out.length);
}

Status SetPinCipherKey(CKeyContext& ctx, PinCipherKey& b) {
  return keyops::SetPinCipherKey(ctx, Text(b.name).s, b.modulus, b.bits, b.exponent);
}

constexpr Row kRows[] = {
    MakeRow<ContainerName, None, CreateContainer>(kCreateContainer),
    MakeRow<ContainerName, None, DeleteContainer>(kDeleteContainer),
    MakeRow<ListQuery, ContainerInfo, EnumContainers>(kEnumContainers),
    MakeRow<RsaKeyGen, None, GenRsaKeyPair>(kGenRsaKeyPair),
    MakeRow<ContainerKey, RsaPublicKey, ExportRsaPublicKey>(kExportRsaPublicKey),
    MakeRow<CertificateData, None, WriteCertificate>(kWriteCertificate),
    MakeRow<ContainerKey, CertificateOut, ReadCertificate>(kReadCertificate),
    MakeRow<PinCipherKey, None, SetPinCipherKey>(kSetPinCipherKey),
};

}  // namespace

std::span<const Row> ContainerRows() { return kRows; }

}  // namespace qx::ops
