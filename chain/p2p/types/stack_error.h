// StackError: a failure trapped in a connection's send or receive thread, with the stack
// trace at the moment it was trapped, handed to the connection's error handler.
//
// Both text forms, Error and String, read
//
//   Error: <Err>
//   Stack: <Stack>
//
// Thread safety: a plain value.
#pragma once

#include <exception>
#include <string>

#include "chain/common/bytes.h"

namespace corvex::p2p::types {

struct StackError {
  std::string Err;      // what the trapped failure carried, in its text form
  common::Bytes Stack;  // the text of the stack trace

  std::string Error() const;
  std::string String() const { return Error(); }
};

// Traps a failure: its text (what() of a standard exception, "unknown failure" for
// anything else) and the current thread's stack. Call it from the handler that caught
// the failure, so that the trace shows the thread that trapped it.
StackError TrapFailure(std::exception_ptr failure);

// The current thread's stack, one frame a line, innermost first.
common::Bytes CurrentStack();

}  // namespace corvex::p2p::types
