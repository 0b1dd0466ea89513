#pragma once
// Owning handles for NSS references. NSS_Shutdown refuses to close while any slot, certificate or
// key reference is still out, so every one of them is released by its owner's destructor.
#include <cert.h>
#include <keyhi.h>
#include <pk11pub.h>

#include <memory>

namespace halvern::platform::nss {

struct SlotFree {
  void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
struct CertFree {
  void operator()(CERTCertificate* cert) const { CERT_DestroyCertificate(cert); }
};
struct CertListFree {
  void operator()(CERTCertList* list) const { CERT_DestroyCertList(list); }
};
struct PrivateKeyFree {
  void operator()(SECKEYPrivateKey* key) const { SECKEY_DestroyPrivateKey(key); }
};
struct PublicKeyFree {
  void operator()(SECKEYPublicKey* key) const { SECKEY_DestroyPublicKey(key); }
};
struct PortFree {
  void operator()(char* text) const { PORT_Free(text); }
};

using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotFree>;
using CertPtr = std::unique_ptr<CERTCertificate, CertFree>;
using CertListPtr = std::unique_ptr<CERTCertList, CertListFree>;
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyFree>;
using PublicKeyPtr = std::unique_ptr<SECKEYPublicKey, PublicKeyFree>;
using PortString = std::unique_ptr<char, PortFree>;

}  // namespace halvern::platform::nss
