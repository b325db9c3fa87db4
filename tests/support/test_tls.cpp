/*
 * Builds EC keys and X.509 certificates in memory with OpenSSL and writes them out as PEM files
 * for TLS tests. Constructing the authority creates a self-signed root, whose key and certificate
 * stay in memory to sign each server certificate issued later. Both kinds follow one order:
 * generate the key, fill in the certificate, add extensions, sign, write. The files sit in the
 * authority's temporary directory, so the returned paths are usable only while the authority
 * object lives.
 */
#include "support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace brimvane::testsupport {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Pkey newKey() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// For a self-signed certificate, pass the same object as cert and issuer. X509_add_ext stores a
// copy, so the extension created here is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself, as a root does.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

void writePem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "fopen");
    bool ok = PEM_write_X509(f, cert) == 1;
    // Closed before the result is checked, because check may throw and would leak the handle.
    std::fclose(f);
    check(ok, "PEM_write_X509");
}

void writePem(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "fopen");
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM_write_PrivateKey");
}

}  // namespace

struct TestCertificateAuthority::Keys {
    Pkey key;
    Cert cert;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->cert = makeCert(keys_->key.get(), name, nullptr, nullptr, 1);
    X509* cert = keys_->cert.get();
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set in makeCert; the "keyid" extension of issued certificates is
    // copied from this one.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    sign(cert, keys_->key.get());
    ca_.certFile = dir_.file("ca.pem");
    ca_.keyFile = dir_.file("ca-key.pem");
    writePem(ca_.certFile, cert);
    writePem(ca_.keyFile, keys_->key.get());
}

// Defined here because destroying the unique_ptr needs the complete Keys type.
TestCertificateAuthority::~TestCertificateAuthority() = default;

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddresses) {
    // Keeps serials and file names distinct within this authority: the first call gives serial 101
    // and server-1.pem.
    ++issued_;
    Pkey key = newKey();
    std::string cn = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses.front()) : dnsNames.front();
    Cert cert = makeCert(key.get(), cn, keys_->cert.get(), keys_->key.get(), 100 + issued_);
    std::string san;
    for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
    // Comes after the last extension, since the signature covers them all.
    sign(cert.get(), keys_->key.get());
    TlsIdentity id{dir_.file("server-" + std::to_string(issued_) + ".pem"),
                   dir_.file("server-" + std::to_string(issued_) + "-key.pem")};
    writePem(id.certFile, cert.get());
    writePem(id.keyFile, key.get());
    return id;
}

}  // namespace brimvane::testsupport
