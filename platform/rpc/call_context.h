// CallContext: what a call's argument record may learn of the call it serves: the
// cancellation of the connection or request that carried it, and values the transport
// attached (the HTTP request, for instance), each under a key private to whoever put it
// there.
//
// WithContext is the interface of argument records that want it; Ctx is an embeddable
// record that implements it. The codec hands the context over before it decodes the
// parameters.
//
//   struct StatusArgs : netrpc::Ctx { bool verbose = false; };
//   ... args.Context().Value(&kMyKey) ...
//
// Thread contract: a CallContext is an immutable value; copies may be read by any
// number of threads.
#pragma once

#include <memory>
#include <utility>

#include "platform/sync/context.h"

namespace corvex::netrpc {

class CallContext {
 public:
  // The background context with no values.
  CallContext() = default;
  explicit CallContext(sync::Context ctx) : ctx_(std::move(ctx)) {}

  const sync::Context& context() const { return ctx_; }

  // A copy that also carries `value` under `key` (the address of an object the caller
  // owns, so that no two users can collide).
  CallContext WithValue(const void* key, std::shared_ptr<const void> value) const {
    CallContext c = *this;
    c.values_ = std::make_shared<const Node>(Node{key, std::move(value), values_});
    return c;
  }
  // The value last attached under `key`, or null.
  std::shared_ptr<const void> Value(const void* key) const {
    for (const Node* n = values_.get(); n; n = n->next.get()) {
      if (n->key == key) return n->value;
    }
    return nullptr;
  }

 private:
  struct Node {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> next;
  };
  sync::Context ctx_;
  std::shared_ptr<const Node> values_;
};

class WithContext {
 public:
  virtual ~WithContext() = default;
  virtual const CallContext& Context() const = 0;
  virtual void SetContext(CallContext ctx) = 0;
};

// Embed in an argument record (derive from it) to receive the call's context. The
// context is not part of the record's wire form.
struct Ctx : WithContext {
  const CallContext& Context() const override { return ctx_; }
  void SetContext(CallContext ctx) override { ctx_ = std::move(ctx); }

 private:
  CallContext ctx_;
};

}  // namespace corvex::netrpc
