/*
 * Defines the shared error value that callers test for with Is.
 */
#include "chain/store/database/database.h"

namespace corvex::store {

const Error ErrKeyNotFound("KeyNotFound");

}  // namespace corvex::store
