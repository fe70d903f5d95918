// ChainConfig: the contract machine's chain configuration record, with its fork tests,
// per-block Rules, the gas table it hands out, its text form and its JSON form.
//
// Fork blocks are arbitrary-precision numbers; an absent one (std::nullopt) means the fork
// never happens. The machine decides nothing by these forks (the chain's own switches are
// fixed heights, kept with the code they switch); of the record it reads only ChainID.
//
// JSON: keys "chainId", "homesteadBlock", "daoForkBlock", "daoForkSupport", "eip150Block",
// "eip150Hash", "eip155Block", "eip158Block", "byzantiumBlock", "constantinopleBlock",
// "ewasmBlock", "ethash", "clique", in that order. Numbers are plain JSON integers of any
// size. Absent numbers and engines and a false daoForkSupport are left out; "chainId"
// (null when absent) and "eip150Hash" (the zero hash too) are always written.
//
// Thread safety: plain value; const methods may be called from any number of threads.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/common/hash.h"
#include "chain/vm/params/gas_table.h"
#include "platform/error/error.h"

namespace corvex::vm::params {

using BlockNumber = std::optional<mpz_class>;

// Proof-of-work engine marker; no settings.
struct EthashConfig {
  std::string String() const { return "ethash"; }
  friend bool operator==(const EthashConfig&, const EthashConfig&) = default;
};

// Proof-of-authority engine settings.
struct CliqueConfig {
  uint64_t Period = 0;  // JSON "period"
  uint64_t Epoch = 0;   // JSON "epoch"
  std::string String() const { return "clique"; }
  friend bool operator==(const CliqueConfig&, const CliqueConfig&) = default;
};

// The rules of one block: only the chain ID; no fork flags.
struct Rules {
  mpz_class ChainID;
};

// A stored and a new configuration that disagree (never produced: CheckCompatible
// reports no incompatibility).
struct ConfigCompatError {
  std::string What;
  BlockNumber StoredConfig;
  BlockNumber NewConfig;
  uint64_t RewindTo = 0;

  // "mismatching <What> in database (have <stored>, want <new>, rewindto <RewindTo>)".
  std::string Error() const;
};

struct ChainConfig {
  BlockNumber ChainID;
  BlockNumber HomesteadBlock;
  BlockNumber DAOForkBlock;
  bool DAOForkSupport = false;
  BlockNumber EIP150Block;
  common::Hash EIP150Hash;
  BlockNumber EIP155Block;
  BlockNumber EIP158Block;
  BlockNumber ByzantiumBlock;
  BlockNumber ConstantinopleBlock;
  BlockNumber EWASMBlock;
  std::optional<EthashConfig> Ethash;
  std::optional<CliqueConfig> Clique;

  // Whether the fork's block is at or below num; false when either is absent.
  bool IsHomestead(const BlockNumber& num) const;
  bool IsDAOFork(const BlockNumber& num) const;
  bool IsEIP150(const BlockNumber& num) const;
  bool IsEIP155(const BlockNumber& num) const;
  bool IsEIP158(const BlockNumber& num) const;
  bool IsByzantium(const BlockNumber& num) const;
  bool IsConstantinople(const BlockNumber& num) const;
  bool IsEWASM(const BlockNumber& num) const;

  // A copy of CorvexGasTable, whatever the block.
  params::GasTable GasTable(const BlockNumber& num) const;
  // The chain ID (0 when absent) in a new integer of the caller's; the block plays no part.
  params::Rules Rules(const BlockNumber& num) const;
  // Always compatible: no stored configuration is ever reported as mismatching.
  std::optional<ConfigCompatError> CheckCompatible(const ChainConfig& newcfg,
                                                   uint64_t height) const;

  // "{ChainID: 1 Homestead: 0 DAO: <nil> DAOSupport: false ... Engine: ethash}".
  std::string String() const;

  std::string MarshalJSON() const;
  // Replaces the record from its JSON form. Unknown keys are ignored, whatever they hold
  // (fractions included); a known key of the wrong type, or a fraction in one of the
  // integer fields (the block numbers, clique's period and epoch), fails with "params: "
  // and the key's name.
  Status UnmarshalJSON(std::string_view json);
};

}  // namespace corvex::vm::params
