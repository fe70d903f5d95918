// Chat lines from peers on a room's topic. Reading must never crash; a line taken has UTF-8
// texts and a body within the limit, and a ring of such lines reads back newest last.
#include <cstdint>
#include <cstdlib>

#include "platform/text/utf8.h"
#include "relay/chat/chat_buffer.h"
#include "relay/chat/chat_message.h"

using namespace corvex::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = chat::ReadChatLine({data, size}, common::WallTime::Now());
  if (!line) return 0;
  if (line->Body.size() > chat::kMaxReceivedBody) std::abort();
  for (const auto* t : {&line->UUID, &line->ChannelID, &line->From, &line->Body}) {
    if (!corvex::text::IsUtf8(*t)) std::abort();
  }
  (void)line->SentAt.RFC3339Nano();
  chat::ChatBuffer ring(3);
  for (int i = 0; i < 4; i++) ring.Add(*line);
  auto all = ring.Entries("");
  if (all.empty() || all.size() > 3 || !(all.back() == *line)) std::abort();
  return 0;
}
