#include "chain/vm/startup.h"

#include "chain/vm/instruction_table.h"
#include "chain/vm/int_pool.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/precompiled.h"

namespace corvex::vm {

void BuildStartUpValues(MachineVariant variant) {
  // Each value is built on its first use; this is that use, in the order the packages
  // start: the configuration package first, then the machine's own.
  (void)params::MainnetGenesisHash();
  (void)params::TestnetGenesisHash();
  (void)params::RinkebyGenesisHash();
  (void)params::TestRules();  // and the test chain's configuration it is made from
  (void)params::DAOForkBlockExtra();
  (void)params::DAORefundContract();
  (void)params::VersionWithMeta();  // and Version

  (void)PrecompiledContractsHomestead();
  (void)PrecompiledContractsByzantium();
  if (variant == MachineVariant::ChainNode) {
    (void)PrecompiledContractsCorvexSupport();
    (void)PrecompiledContractsWrappedCorvexSupport();
  }
  (void)poolOfIntPools();
  (void)frontierInstructionSet();
  (void)homesteadInstructionSet();
  (void)byzantiumInstructionSet();
  (void)constantinopleInstructionSet();
  (void)OpCodeName(STOP);  // the code-to-name map
  (void)stringToOp();
}

}  // namespace corvex::vm
