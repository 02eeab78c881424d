#pragma once
// Owners for the OpenSSL objects the program makes and frees.
#include <openssl/evp.h>

#include "util/handle.hpp"

namespace orvalis::openssl {

// A cipher context (AES-256-GCM here), freed with its owner.
using CipherCtx = Handle<EVP_CIPHER_CTX*, EVP_CIPHER_CTX_free>;

// A message digest context, freed with its owner.
using DigestCtx = Handle<EVP_MD_CTX*, EVP_MD_CTX_free>;

}  // namespace orvalis::openssl
