/*
 * Wraps one OpenSSL digest context, initialised on construction, fed by update and initialised
 * again by hexDigest, so one object can hash several streams in turn.
 */
#include "engine-support/hub/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvane {

struct Sha256::Context {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->digest) throw std::bad_alloc();
  reset();
}

// Defined here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available from OpenSSL");
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->digest, digest, &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3A gives "3a".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  // A finalised context takes no more updates until it is initialised again.
  reset();
  return hex;
}

}  // namespace quorvane
