// Owners of the OpenSSL objects the stack holds: std::unique_ptr with the matching free call.
#pragma once

#include <memory>

#include <openssl/types.h>

struct bio_method_st;

namespace velmora::rtc {

struct OpenSslFree {
  void operator()(X509* p) const noexcept;
  void operator()(EVP_PKEY* p) const noexcept;
  void operator()(SSL_CTX* p) const noexcept;
  void operator()(SSL* p) const noexcept;
  void operator()(BIO* p) const noexcept;
  void operator()(bio_method_st* p) const noexcept;  // BIO_METHOD
  void operator()(BIGNUM* p) const noexcept;
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

}  // namespace velmora::rtc
