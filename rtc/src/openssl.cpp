/*
 * Gives each OpenSSL handle type one overload that calls its matching free function, so smart
 * pointers can use the struct as their deleter. OpenSSL's free functions accept null, so an empty
 * handle needs no check here.
 */
#include "rtc/openssl.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::rtc {

void OpenSslFree::operator()(X509* p) const noexcept {
  X509_free(p);
}
void OpenSslFree::operator()(EVP_PKEY* p) const noexcept {
  EVP_PKEY_free(p);
}
void OpenSslFree::operator()(SSL_CTX* p) const noexcept {
  SSL_CTX_free(p);
}
void OpenSslFree::operator()(SSL* p) const noexcept {
  SSL_free(p);
}
void OpenSslFree::operator()(BIO* p) const noexcept {
  BIO_free(p);
}
void OpenSslFree::operator()(bio_method_st* p) const noexcept {
  BIO_meth_free(p);
}
void OpenSslFree::operator()(BIGNUM* p) const noexcept {
  BN_free(p);
}

}  // namespace velmora::rtc
