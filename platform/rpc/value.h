// Value: a type-erased argument or reply record as the dispatcher and the codecs see it.
//
// A service method is written against its own record types; the dispatcher wraps them
// in ValueOf<T> so that a codec can fill an argument from a decoded JSON value and turn
// a reply into one, without knowing the types. A record type converts through
// nlohmann::json's to_json/from_json (written beside the record).
//
// A reply record whose text matters beyond its values (members in an order of its own,
// values kept byte for byte as they were received) writes that text itself instead:
//
//   std::string ToJsonText(const StatusReply& r);   // beside the record, one JSON value
//
// A codec then sends Text() as it stands; nlohmann's objects would sort the members and
// re-encode the numbers.
//
// Thread contract: a Value belongs to one call, used by one thread at a time.
#pragma once

#include <concepts>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/error/error.h"
#include "platform/rpc/call_context.h"

namespace corvex::netrpc {

class Value {
 public:
  virtual ~Value() = default;

  // Fills the record from v. Members the record does not know are its from_json's to
  // ignore. On failure the record is left as it was and the error carries the JSON
  // reader's text.
  virtual Status Decode(const nlohmann::json& v) = 0;
  // The record as JSON, or the failure of its to_json.
  virtual Expected<nlohmann::json> Encode() const = 0;
  // The record's own JSON text, when its type writes one (ToJsonText); else nullopt.
  virtual std::optional<std::string> Text() const = 0;
  // The record, when it wants the call's context; else null.
  virtual WithContext* context_target() = 0;

  // The record itself when it is a T, else null.
  template <class T>
  T* As() {
    return static_cast<T*>(Get(typeid(T)));
  }
  template <class T>
  const T* As() const {
    return static_cast<const T*>(const_cast<Value*>(this)->Get(typeid(T)));
  }

 protected:
  virtual void* Get(const std::type_info& type) = 0;
};

template <class T>
class ValueOf : public Value {
  static constexpr bool kWritesText = requires(const T& t) {
    { ToJsonText(t) } -> std::convertible_to<std::string>;
  };

 public:
  ValueOf() = default;
  explicit ValueOf(T v) : value_(std::move(v)) {}

  T& value() { return value_; }
  const T& value() const { return value_; }

  Status Decode(const nlohmann::json& v) override {
    if constexpr (requires(const nlohmann::json& j, T& t) { j.get_to(t); }) {
      if (v.is_null()) return {};  // a null fills nothing, like an absent value
      try {
        T tmp = value_;  // keeps what is not on the wire (the context) as it is
        v.get_to(tmp);
        value_ = std::move(tmp);
        return {};
      } catch (const std::exception& e) {
        return Fail(std::string(e.what()));
      }
    } else {
      return Fail(std::string("rpc: record cannot be decoded from JSON"));
    }
  }

  Expected<nlohmann::json> Encode() const override {
    if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
      try {
        return nlohmann::json(value_);
      } catch (const std::exception& e) {
        return Fail(std::string(e.what()));
      }
    } else if constexpr (kWritesText) {
      // The values of its text; the order and the number forms are the text's to keep.
      auto v = nlohmann::json::parse(ToJsonText(value_), nullptr, false);
      if (v.is_discarded()) return Fail(std::string("rpc: record wrote invalid JSON"));
      return v;
    } else {
      return Fail(std::string("rpc: record cannot be encoded as JSON"));
    }
  }

  std::optional<std::string> Text() const override {
    if constexpr (kWritesText) {
      return ToJsonText(value_);
    } else {
      return std::nullopt;
    }
  }

  WithContext* context_target() override {
    if constexpr (std::is_base_of_v<WithContext, T>) {
      return &value_;
    } else {
      return nullptr;
    }
  }

 protected:
  void* Get(const std::type_info& type) override { return type == typeid(T) ? &value_ : nullptr; }

 private:
  T value_{};
};

}  // namespace corvex::netrpc
