// The command lines of the outside encoder (FFmpeg) and of its probe (FFprobe), and the
// names of a job's output files.
//
// The encoder makes one HLS rendition: <folder>/<res>p.m3u8 and the segments
// <folder>/<res>p_00000.ts, ... of about 2 seconds, at the constant bit rates of the
// resolution's row (client/rates.h). The picture keeps its size: the resolution chooses the
// rates and the names.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/kessik/client/rates.h"

namespace corvex::worker::kessik::encoder {

// "<folder>//<res>p_%05d.ts": FFmpeg replaces %05d with the segment number.
std::string SegmentPattern(const std::string& upload_folder, int64_t resolution);
// <folder>/<res>p.m3u8
std::string PlaylistPath(const std::string& upload_folder, int64_t resolution);

// The 36 options of a job's encoding, in order; progress_url is "http://127.0.0.1:<port>".
std::vector<std::string> JobEncoderOptions(const client::ResolutionInfo& rates,
                                           const std::string& progress_url,
                                           const std::string& segment_pattern);
// The 34 options of a re-encoding on demand: the same rates, no progress feed.
std::vector<std::string> ReencodeOptions(const client::ResolutionInfo& rates,
                                         const std::string& segment_pattern);
// program, "-i", input, "-f", "hls", options..., playlist
std::vector<std::string> EncoderArgv(const std::string& program, const std::string& input,
                                     const std::vector<std::string>& options,
                                     const std::string& playlist);
// program, "-of", "json", "-show_streams", "-show_format", file
std::vector<std::string> ProbeArgv(const std::string& program, const std::string& file);

}  // namespace corvex::worker::kessik::encoder
