// What a caller of the "corvex" service controls in its chat, stream, follow and search
// methods: the parameters' JSON, as decoded into each method's record. Nothing may crash
// or throw; a record that decodes encodes its results again without failing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/rpc/value.h"
#include "relay/api/records.h"

namespace {

template <class T>
void Decode(const nlohmann::json& j) {
  corvex::netrpc::ValueOf<T> v;
  (void)v.Decode(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return 0;
  using namespace corvex::relay::api;
  Decode<EmptyParams>(j);
  Decode<ChatChannelParams>(j);
  Decode<ChatGetParams>(j);
  Decode<ChatSendParams>(j);
  Decode<ChatSetNickNameParams>(j);
  Decode<StreamSetInfoParams>(j);
  Decode<StreamIDParams>(j);
  Decode<StreamStopParams>(j);
  Decode<DiscoverStreamsParams>(j);
  // A chat answer is whatever the chat rooms gave; the result writer must take any.
  corvex::netrpc::ValueOf<ChatGetResult> chat;
  chat.value().results = j;
  if (!chat.Encode()) __builtin_trap();
  return 0;
}
