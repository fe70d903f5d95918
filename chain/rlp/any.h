// Any: a record field that takes any RLP value.
//
// It holds nothing or one value of any type. Encoding writes the held value with the
// writer of its own type (C0 when it holds nothing); decoding gives a byte string
// (std::vector<uint8_t>) for a string item and a std::vector<Any> for a list.
//
// Thread safety: an Any is immutable once made; copies share the held value.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "chain/rlp/encode.h"  // the writer each held type is written with (WriteTop)
#include "chain/rlp/types.h"

namespace corvex::rlp {

class Any {
 public:
  Any() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Any>)
  Any(T&& v)  // NOLINT: implicit, like assigning to an interface
      : h_(std::make_shared<const Held<std::decay_t<T>>>(std::forward<T>(v))) {}

  bool empty() const { return h_ == nullptr; }
  // The held value when it has type T, else null.
  template <class T>
  const T* get() const {
    if (!h_ || h_->Type() != typeid(T)) return nullptr;
    return static_cast<const T*>(h_->Ptr());
  }
  const std::vector<uint8_t>* bytes() const { return get<std::vector<uint8_t>>(); }
  const std::vector<Any>* list() const { return get<std::vector<Any>>(); }

  // For the encoder: writes the held value (C0 when empty).
  Status WriteTo(EncBuf& b) const;

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual Status Write(EncBuf& b) const = 0;
    virtual const std::type_info& Type() const = 0;
    virtual const void* Ptr() const = 0;
  };
  template <class T>
  struct Held final : Holder {
    template <class U>
    explicit Held(U&& u) : v(std::forward<U>(u)) {}
    Status Write(EncBuf& b) const override { return detail::WriteTop<T>(v, b); }
    const std::type_info& Type() const override { return typeid(T); }
    const void* Ptr() const override { return &v; }
    T v;
  };
  std::shared_ptr<const Holder> h_;
};

}  // namespace corvex::rlp
