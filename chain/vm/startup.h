// The machine's package start-up: the values a program that links the machine builds when
// it starts. Neither the chain node nor the relay node runs the machine (nothing in them
// makes an EVM), but both build its tables at start, before anything else could ask for
// them:
//   the configuration package's values (params/protocol.h: the genesis hashes, the DAO
//     fork's values, the version texts, the test chain's configuration and rules);
//   the precompile sets: all four for the chain node's machine, only the Homestead and
//     Byzantium sets for the relay node's older one (it has no others);
//   the process's pool of integer pools;
//   the Frontier, Homestead, Byzantium and Constantinople instruction tables;
//   the opcode-name maps, both ways.
// The error values and the number constants are plain constants, made with the program.
//
// Thread safety: any thread, any number of times; each value is built once.
#pragma once

#include "chain/vm/interpreter.h"

namespace corvex::vm {

void BuildStartUpValues(MachineVariant variant);

}  // namespace corvex::vm
