#include "chain/crypto/secp256k1/ext.h"

#include <pthread.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The illegal-argument callbacks set through secp256k1_ext_context_set_illegal_callback.
 * The library keeps its copy inside the opaque context, out of reach of code outside it, so
 * the argument checks here look theirs up in this table. A handful of contexts exist in a
 * process (one in production); the table is read only on the failure path. */
#define EXT_MAX_CONTEXTS 16

struct ext_callback {
  const secp256k1_context* ctx;
  void (*fun)(const char* message, void* data);
  void* data;
};

static struct ext_callback ext_callbacks[EXT_MAX_CONTEXTS];
static pthread_mutex_t ext_callbacks_mu = PTHREAD_MUTEX_INITIALIZER;

void secp256k1_ext_context_set_illegal_callback(secp256k1_context* ctx,
                                                void (*fun)(const char* message, void* data),
                                                const void* data) {
  size_t i, free_slot = EXT_MAX_CONTEXTS;
  secp256k1_context_set_illegal_callback(ctx, fun, data);
  pthread_mutex_lock(&ext_callbacks_mu);
  for (i = 0; i < EXT_MAX_CONTEXTS; i++) {
    if (ext_callbacks[i].ctx == ctx) {
      ext_callbacks[i].ctx = NULL;
    }
    if (ext_callbacks[i].ctx == NULL && free_slot == EXT_MAX_CONTEXTS) {
      free_slot = i;
    }
  }
  if (fun != NULL && free_slot < EXT_MAX_CONTEXTS) {
    ext_callbacks[free_slot].ctx = ctx;
    ext_callbacks[free_slot].fun = fun;
    ext_callbacks[free_slot].data = (void*)data;
  }
  pthread_mutex_unlock(&ext_callbacks_mu);
}

/* Reports an illegal argument the way the library does: the context's callback, or, for a
 * context without one, the library's default (print and abort). */
static void ext_illegal(const secp256k1_context* ctx, const char* message) {
  size_t i;
  struct ext_callback cb = {NULL, NULL, NULL};
  pthread_mutex_lock(&ext_callbacks_mu);
  for (i = 0; i < EXT_MAX_CONTEXTS; i++) {
    if (ext_callbacks[i].ctx == ctx) {
      cb = ext_callbacks[i];
      break;
    }
  }
  pthread_mutex_unlock(&ext_callbacks_mu);
  if (cb.fun != NULL) {
    cb.fun(message, cb.data);
    return;
  }
  fprintf(stderr, "[libsecp256k1] illegal argument: %s\n", message);
  abort();
}

secp256k1_context* secp256k1_context_create_sign_verify(void) {
  return secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
}

int secp256k1_ext_ecdsa_recover(const secp256k1_context* ctx, unsigned char* pubkey_out,
                                const unsigned char* sigdata, const unsigned char* msgdata) {
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey pubkey;
  size_t outlen = 65;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, sigdata, sigdata[64])) {
    return 0;
  }
  if (!secp256k1_ecdsa_recover(ctx, &pubkey, &sig, msgdata)) {
    return 0;
  }
  return secp256k1_ec_pubkey_serialize(ctx, pubkey_out, &outlen, &pubkey,
                                       SECP256K1_EC_UNCOMPRESSED);
}

int secp256k1_ext_ecdsa_verify(const secp256k1_context* ctx, const unsigned char* sigdata,
                               const unsigned char* msgdata, const unsigned char* pubkeydata,
                               size_t pubkeylen) {
  secp256k1_ecdsa_signature sig;
  secp256k1_pubkey pubkey;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, sigdata)) {
    return 0;
  }
  if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, pubkeydata, pubkeylen)) {
    return 0;
  }
  return secp256k1_ecdsa_verify(ctx, &sig, msgdata, &pubkey);
}

int secp256k1_ext_reencode_pubkey(const secp256k1_context* ctx, unsigned char* out, size_t outlen,
                                  const unsigned char* pubkeydata, size_t pubkeylen) {
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, pubkeydata, pubkeylen)) {
    return 0;
  }
  unsigned int flag = outlen == 33 ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED;
  return secp256k1_ec_pubkey_serialize(ctx, out, &outlen, &pubkey, flag);
}

/* The ECDH "hash" that hands back the product's affine x||y instead of hashing it. */
static int copy_xy(unsigned char* output, const unsigned char* x32, const unsigned char* y32,
                   void* data) {
  (void)data;
  memcpy(output, x32, 32);
  memcpy(output + 32, y32, 32);
  return 1;
}

int secp256k1_ext_scalar_mul(const secp256k1_context* ctx, unsigned char* point,
                             const unsigned char* scalar) {
  unsigned char encoded[65];
  unsigned char product[64];
  secp256k1_pubkey pubkey;
  int ok;
  if (point == NULL) {
    ext_illegal(ctx, "point != NULL");
    return 0;
  }
  if (scalar == NULL) {
    ext_illegal(ctx, "scalar != NULL");
    return 0;
  }
  /* Parsing checks that x and y are below p and on the curve: multiplying an unchecked
   * point would let a peer pick a point on a weak twist and learn the secret scalar. */
  encoded[0] = 0x04;
  memcpy(encoded + 1, point, 64);
  if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, encoded, sizeof encoded)) {
    return 0;
  }
  /* secp256k1_ecdh multiplies in constant time and refuses a zero or overflowing scalar. */
  ok = secp256k1_ecdh(ctx, product, &pubkey, scalar, copy_xy, NULL);
  if (ok) {
    memcpy(point, product, 64);
  }
  memset(product, 0, sizeof product);
  return ok;
}
