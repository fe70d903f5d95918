// Shared big-integer constants of the common package, made once on first use and never
// changed: Big0 (0), Big1, Big2, Big3, Big32, Big256, Big257, BigMaxUint16 (65,535),
// BigMaxUint32 (4,294,967,295) and BigMaxUint64 (18,446,744,073,709,551,615).
//
// Thread safety: any thread may read them (initialisation is thread-safe).
#pragma once

#include <gmpxx.h>

namespace corvex::common {

const mpz_class& Big0();
const mpz_class& Big1();
const mpz_class& Big2();
const mpz_class& Big3();
const mpz_class& Big32();
const mpz_class& Big256();
const mpz_class& Big257();
const mpz_class& BigMaxUint16();
const mpz_class& BigMaxUint32();
const mpz_class& BigMaxUint64();

}  // namespace corvex::common
