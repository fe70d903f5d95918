#include "relay/media/flv/demuxer.h"

#include <memory>

#include "relay/media/flv/tag.h"

namespace corvex::relay::media::flv {

const Error ErrAvcEndSEQ("avc end sequence");

Status Demuxer::Demux(av::Packet& p) const {
  auto tag = std::make_shared<Tag>();
  auto n = tag->ParseMediaTagHeader(p.Data.span(), p.IsVideo);
  if (!n) return Fail(n.error());
  // The header parse has proved at least 5 bytes for a video body, so bytes 0 and 1
  // exist whenever the codec is AVC.
  if (tag->codecID == kCodecAvc && p.IsVideo && p.Data[0] == 0x17 && p.Data[1] == 0x02) {
    return Fail(ErrAvcEndSEQ);
  }
  p.Header = std::move(tag);
  p.Data.RemovePrefix(*n);
  return {};
}

Status Demuxer::DemuxH(av::Packet& p) const {
  auto tag = std::make_shared<Tag>();
  auto n = tag->ParseMediaTagHeader(p.Data.span(), p.IsVideo);
  if (!n) return Fail(n.error());
  p.Header = std::move(tag);
  return {};
}

}  // namespace corvex::relay::media::flv
