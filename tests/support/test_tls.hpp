#pragma once
// Throw-away TLS material for loopback servers in tests.

#include <string>
#include <vector>

namespace zorv::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate (P-256) for the given host names and 127.0.0.1; it is its own
// certificate authority, so a client can trust exactly it.
TestCertificate make_test_certificate(const std::vector<std::string>& dns_names = {"localhost"});

}  // namespace zorv::test
