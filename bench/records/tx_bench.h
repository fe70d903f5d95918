// The transaction rows of the records benchmark (tx_bench.cpp).
#pragma once

namespace corvex::bench {

// Decode-and-recover time of a block's signed transactions over the bare recoveries of
// the same signatures, from the last BM_TxBlockVersus run (0 when it did not run).
double TxBlockRecoverRatio();

}  // namespace corvex::bench
