// Feeds arbitrary bytes to the JSON-RPC server codec as one connection's input, serving
// request after request the way the HTTP handler serves one, and checks that every JSON
// text the reader accepts is one the JSON library accepts too, and that every answer
// written is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "chain/rpc/jsonrpc2/message.h"
#include "chain/rpc/jsonrpc2/server_codec.h"
#include "chain/rpc/jsonrpc2/service_test_util.h"

namespace {

using namespace corvex;
using namespace corvex::rpc::jsonrpc2;

class Input : public netrpc::Stream {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Expected<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), size_ - pos_);
    if (n) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  void Close() override {}
  std::string out;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

netrpc::Server& TheServer() {
  static netrpc::Server* server = [] {
    auto* s = new netrpc::Server();
    testsvc::RegisterEcho(*s);
    return s;
  }();
  return *server;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsValidJson(text)) {
    Check(!nlohmann::json::parse(text, nullptr, false).is_discarded());
    (void)ParseRequest(text);
    (void)ParseResponse(text);
  }

  auto in = std::make_shared<Input>(data, size);
  {
    ServerCodec codec(in, &TheServer());
    for (int i = 0; i < 32; ++i) {
      if (!TheServer().ServeRequest(codec)) break;
    }
  }
  // A batch serves its elements on an inner connection whose task may still be leaving.
  TheServer().WaitTasks();
  // Every answer is one JSON text per line (a batch answer is one array).
  size_t start = 0;
  while (start < in->out.size()) {
    size_t nl = in->out.find('\n', start);
    Check(nl != std::string::npos);
    Check(IsValidJson(std::string_view(in->out).substr(start, nl - start),
                      ReadLimits{size_t{1} << 30, 1 << 20}));
    start = nl + 1;
  }
  return 0;
}
