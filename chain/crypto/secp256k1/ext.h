/* Small C helpers over libsecp256k1. Each returns 1 for success and 0 for failure. */
#ifndef CORVEX_CHAIN_CRYPTO_SECP256K1_EXT_H_
#define CORVEX_CHAIN_CRYPTO_SECP256K1_EXT_H_

#include <secp256k1.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A context for signing and verification. */
secp256k1_context* secp256k1_context_create_sign_verify(void);

/* Recovers the uncompressed 65-byte public key from a 65-byte R||S||V signature
 * (V the recovery id, 0..3) over a 32-byte hash. */
int secp256k1_ext_ecdsa_recover(const secp256k1_context* ctx, unsigned char* pubkey_out,
                                const unsigned char* sigdata, const unsigned char* msgdata);

/* Verifies a 64-byte compact signature (lower-S only) over a 32-byte hash against a
 * compressed or uncompressed public key. */
int secp256k1_ext_ecdsa_verify(const secp256k1_context* ctx, const unsigned char* sigdata,
                               const unsigned char* msgdata, const unsigned char* pubkeydata,
                               size_t pubkeylen);

/* Re-encodes a public key: compressed when outlen is 33, uncompressed (65) otherwise. */
int secp256k1_ext_reencode_pubkey(const secp256k1_context* ctx, unsigned char* out, size_t outlen,
                                  const unsigned char* pubkeydata, size_t pubkeylen);

/* Sets the context's illegal-argument callback, as secp256k1_context_set_illegal_callback
 * does, and keeps it for the argument checks of the functions below (the library offers no
 * way to reach a context's callback from outside). A null fun restores the default, which
 * prints the message and aborts. Call it before the context is shared between threads; up
 * to 16 contexts are remembered. */
void secp256k1_ext_context_set_illegal_callback(secp256k1_context* ctx,
                                                void (*fun)(const char* message, void* data),
                                                const void* data);

/* point (64 bytes, x||y big-endian) = point * scalar (32 bytes big-endian), in constant
 * time. The point must lie on the curve and the scalar in [1, n-1]; otherwise 0 and the
 * point is left as it was.
 * A null point or scalar is reported to the context's illegal-argument callback ("point !=
 * NULL", "scalar != NULL") and gives 0. */
int secp256k1_ext_scalar_mul(const secp256k1_context* ctx, unsigned char* point,
                             const unsigned char* scalar);

#ifdef __cplusplus
}
#endif

#endif
