// Certificates made at test time: keys never live in the repository.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <filesystem>
#include <cerrno>
#include <memory>

#include "base/atomic_file.h"

#include "testing/site/site.h"

namespace vox::standin::site {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 long serial, bool ca, const std::string& san) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = addExt(cert.get(), signer, NID_basic_constraints,
                   ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  ok = ok && addExt(cert.get(), signer, NID_key_usage,
                    ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!ca) ok = ok && addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) ok = ok && addExt(cert.get(), signer, NID_subject_alt_name, san);
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

Result<std::unique_ptr<TestPKI>> TestPKI::Make(const std::vector<std::string>& dnsNames,
                                               const std::vector<std::string>& ips) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return Error::New("pki: ключ не создан");
  CertPtr ca = makeCert("vox test CA", caKey.get(), nullptr, caKey.get(), 1, true, "");
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  CertPtr leaf = ca ? makeCert("vox test site", key.get(), ca.get(), caKey.get(), 2, false, san)
                    : nullptr;
  if (!leaf) return Error::New("pki: сертификат не подписан");
  BioPtr caBio(BIO_new(BIO_s_mem())), certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!caBio || !certBio || !keyBio || PEM_write_bio_X509(caBio.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(certBio.get(), leaf.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Error::New("pki: PEM не записан");
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "vox-pki-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return PathError("mkdtemp", tmpl, errno);
  std::unique_ptr<TestPKI> out(new TestPKI);
  out->dir_ = tmpl;
  out->caFile = tmpl + "/ca.pem";
  out->certFile = tmpl + "/cert.pem";
  out->keyFile = tmpl + "/key.pem";
  VOX_RETURN_IF_ERROR(WriteFileAtomic(out->caFile, drain(caBio.get())));
  VOX_RETURN_IF_ERROR(WriteFileAtomic(out->certFile, drain(certBio.get())));
  VOX_RETURN_IF_ERROR(WriteFileAtomic(out->keyFile, drain(keyBio.get())));
  return out;
}

TestPKI::~TestPKI() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vox::standin::site
