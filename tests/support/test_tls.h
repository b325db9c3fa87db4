// Certificates made at test time: a test certificate authority and server
// identities signed by it (EC P-256, valid for a day), written as PEM files
// into a temporary directory. Make a CA trusted for the code under test with
// ScopedEnv("SSL_CERT_FILE", ca.certFile()). Creation fails the test with an
// exception; the objects are read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brimvane::testsupport {

struct TlsIdentity {
    std::string certFile;  // PEM certificate (the chain's leaf)
    std::string keyFile;   // PEM private key
};

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& name = "Brimvane Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certFile() const { return ca_.certFile; }
    // A server identity for the DNS names and IPv4 addresses given.
    TlsIdentity issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses = {});

private:
    struct Keys;
    TempDir dir_;
    TlsIdentity ca_;
    std::unique_ptr<Keys> keys_;
    int issued_ = 0;
};

}  // namespace brimvane::testsupport
