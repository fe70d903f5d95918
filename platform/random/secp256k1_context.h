// Blinding of a libsecp256k1 context against side channels.
//
// Every program part that signs or multiplies with secret scalars on secp256k1 randomises its
// one process-wide context here, right after creating it, so that each is blinded the same
// way: a fresh 32-byte seed from the system's generator, wiped once the library has taken it.
//
// Thread safety: call it before the context is shared (it writes the context); afterwards
// libsecp256k1 allows any number of threads to read the context at once.
#pragma once

#include <secp256k1.h>

namespace corvex {

// Randomises *ctx. False when the generator or the library refused; randomisation only
// hardens against side channels, so the context stays sound either way.
bool RandomizeSecp256k1Context(secp256k1_context* ctx);

}  // namespace corvex
