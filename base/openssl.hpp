// Owners of OpenSSL objects and the text of OpenSSL's error queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::ossl {

// One owner per OpenSSL type: Owned<X509>, Owned<EVP_PKEY>…
template <class T>
struct Free;
#define VELMORA_OSSL_FREE(T, fn)           \
  template <>                              \
  struct Free<T> {                         \
    void operator()(T* p) const { fn(p); } \
  };
VELMORA_OSSL_FREE(BIO, BIO_free)
VELMORA_OSSL_FREE(BIO_METHOD, BIO_meth_free)
VELMORA_OSSL_FREE(BIGNUM, BN_free)
VELMORA_OSSL_FREE(X509, X509_free)
VELMORA_OSSL_FREE(X509_STORE, X509_STORE_free)
VELMORA_OSSL_FREE(EVP_PKEY, EVP_PKEY_free)
VELMORA_OSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
VELMORA_OSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
VELMORA_OSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free)
VELMORA_OSSL_FREE(SSL_CTX, SSL_CTX_free)
VELMORA_OSSL_FREE(SSL, SSL_free)
#undef VELMORA_OSSL_FREE

template <class T>
using Owned = std::unique_ptr<T, Free<T>>;

// Takes the oldest queued error as text and clears the queue; `fallback` when none is queued.
std::string error_text(std::string_view fallback);

// Every queued error, oldest first, joined by "; ", and clears the queue; `fallback` when none.
std::string all_errors_text(std::string_view fallback);

}  // namespace velmora::ossl
