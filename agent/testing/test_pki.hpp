// A test certificate authority and a server certificate for 127.0.0.1, made in the test.
#pragma once

#include <string>
#include <string_view>

namespace velmora::agent_testing {

struct TestPki {
  std::string ca_pem;           // the CA certificate
  std::string server_cert_pem;  // for IP 127.0.0.1 and DNS localhost, signed by the CA
  std::string server_key_pem;

  // A fresh CA (P-256 keys) and server certificate.
  static TestPki make(std::string_view ca_name = "Velmora Test CA");
};

}  // namespace velmora::agent_testing
