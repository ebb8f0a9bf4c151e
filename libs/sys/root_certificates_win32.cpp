#include "sys/root_certificates.hpp"

#include "sys/internal/win32.hpp"
#include <wincrypt.h>

#include "sys/internal/windows_text.hpp"

namespace moltravine::sys {

std::expected<SystemRoots, std::string> system_root_certificates() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return std::unexpected("CertOpenSystemStoreW(ROOT) failed: " + internal::last_error_text());
  SystemRoots roots;
  // Each call frees the context it is given and hands out the next; the walk ends with none.
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context;
       context = CertEnumCertificatesInStore(store, context)) {
    if (!(context->dwCertEncodingType & X509_ASN_ENCODING) || !context->pbCertEncoded) continue;
    roots.der.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return roots;
}

}  // namespace moltravine::sys
