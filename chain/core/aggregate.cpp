/*
 * Defines the one shared object behind each merge and pick error that aggregate.h declares.
 */
#include "chain/core/aggregate.h"

namespace corvex::core {

const Error ErrVotesIncompatible("Cannot merge incompatible votes");
const Error ErrMultipliersOverflow("Signiature multipliers overflowed");
const Error ErrVotesIncomparable("Cannot compare incompatible votes");

}  // namespace corvex::core
