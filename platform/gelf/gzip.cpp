#include "platform/gelf/gzip.h"

#include <zlib.h>

#include <climits>

namespace corvex::gelf {

namespace {

// One deflate stream per thread: making a stream costs a few hundred kilobytes of tables,
// far more than compressing one log line.
class Compressor {
 public:
  Compressor() {
    // 15 window bits plus 16 selects the gzip wrapper.
    ok_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ok_) deflateEnd(&z_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  Expected<std::string> Compress(std::string_view data) {
    if (!ok_) return Fail("gelf: cannot make a gzip compressor");
    if (data.size() > UINT_MAX / 2) return Fail("gelf: message too large to compress");
    if (deflateReset(&z_) != Z_OK) return Fail("gelf: cannot reset the gzip compressor");
    std::string out(deflateBound(&z_, static_cast<uLong>(data.size())), '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return Fail("gelf: gzip compression failed");
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

Expected<std::string> GzipFast(std::string_view data) {
  thread_local Compressor compressor;
  return compressor.Compress(data);
}

}  // namespace corvex::gelf
