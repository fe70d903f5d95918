/*
 * Turns a caught exception into a StackError with its text and the calling thread's stack.
 */
#include "chain/p2p/types/stack_error.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace corvex::p2p::types {

namespace {

constexpr int kMaxFrames = 64;

}  // namespace

std::string StackError::Error() const {
  return fmt::format("Error: {}\nStack: {}", Err, std::string(Stack.begin(), Stack.end()));
}

StackError TrapFailure(std::exception_ptr failure) {
  StackError e;
  try {
    // Rethrowing a null pointer is not allowed, so null gets the generic text.
    if (failure) std::rethrow_exception(failure);
    e.Err = "unknown failure";
  } catch (const std::exception& ex) {
    e.Err = ex.what();
  } catch (...) {
    e.Err = "unknown failure";
  }
  e.Stack = CurrentStack();
  return e;
}

common::Bytes CurrentStack() {
  // Deeper stacks are cut off at this many frames.
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // The names share one malloc'd block, so one free releases them; if it is null, raw addresses
  // are printed.
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (names) {
      text += names.get()[i];
    } else {
      text += fmt::format("{}", frames[i]);
    }
    text += '\n';
  }
  return common::Bytes(text.begin(), text.end());
}

}  // namespace corvex::p2p::types
