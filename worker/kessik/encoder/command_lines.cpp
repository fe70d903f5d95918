/*
 * Builds the argument lists that run FFmpeg and FFprobe, and the output names that go into them. A
 * caller makes the segment pattern and playlist path from the same folder and resolution, passes
 * the pattern to one of the option builders, and hands the options and playlist to EncoderArgv.
 */
#include "worker/kessik/encoder/command_lines.h"

#include <fmt/format.h>

#include <filesystem>

namespace corvex::worker::kessik::encoder {

// fmt fills the braces and leaves %05d for FFmpeg: folder /d/up at 720 gives /d/up//720p_%05d.ts.
std::string SegmentPattern(const std::string& upload_folder, int64_t resolution) {
  return fmt::format("{}//{}p_%05d.ts", upload_folder, resolution);
}

// Normalised as text, without touching the disk: /d/./up at 720 gives /d/up/720p.m3u8.
std::string PlaylistPath(const std::string& upload_folder, int64_t resolution) {
  return (std::filesystem::path(upload_folder) / fmt::format("{}p.m3u8", resolution))
      .lexically_normal()
      .string();
}

std::vector<std::string> JobEncoderOptions(const client::ResolutionInfo& r,
                                           const std::string& progress_url,
                                           const std::string& segment_pattern) {
  // Segments can be cut at key frames, so these settings work together: the forced key frames fall
  // at 0, 2, 4 seconds to match -hls_time 2, and scene-cut key frames are off. The 60-frame
  // interval equals 2 seconds at 30 frames per second. List size 0 keeps every segment in the
  // playlist.
  return {"-c:v",
          "libx264",
          "-c:a",
          "aac",
          "-x264-params",
          "nal-hrd=cbr:force-cfr=1",
          "-preset",
          "slow",
          "-g",
          "60",
          "-sc_threshold",
          "0",
          "-keyint_min",
          "60",
          "-b:a",
          r.Ba,
          "-b:v",
          r.Bv,
          "-maxrate:v",
          r.Maxrate,
          "-minrate:v",
          r.Minrate,
          "-bufsize:v",
          r.Bufsize,
          "-progress",
          progress_url,
          "-hls_time",
          "2",
          "-hls_segment_type",
          "mpegts",
          "-hls_list_size",
          "0",
          "-hls_segment_filename",
          segment_pattern,
          "-force_key_frames",
          "expr:gte(t,n_forced*2)"};
}

std::vector<std::string> ReencodeOptions(const client::ResolutionInfo& r,
                                         const std::string& segment_pattern) {
  // The same settings as JobEncoderOptions without the -progress pair. A change to rates or key
  // frames belongs in both, or a re-encoding will differ from the job's own output.
  return {"-c:v",
          "libx264",
          "-c:a",
          "aac",
          "-b:a",
          r.Ba,
          "-x264-params",
          "nal-hrd=cbr:force-cfr=1",
          "-b:v",
          r.Bv,
          "-maxrate:v",
          r.Maxrate,
          "-minrate:v",
          r.Minrate,
          "-bufsize:v",
          r.Bufsize,
          "-preset",
          "slow",
          "-g",
          "60",
          "-sc_threshold",
          "0",
          "-keyint_min",
          "60",
          "-hls_time",
          "2",
          "-hls_segment_type",
          "mpegts",
          "-hls_list_size",
          "0",
          "-hls_segment_filename",
          segment_pattern,
          "-force_key_frames",
          "expr:gte(t,n_forced*2)"};
}

std::vector<std::string> EncoderArgv(const std::string& program, const std::string& input,
                                     const std::vector<std::string>& options,
                                     const std::string& playlist) {
  std::vector<std::string> argv{program, "-i", input, "-f", "hls"};
  // FFmpeg applies output options to the next output file, so they must stand between the input
  // and the playlist. This also lets a caller append to options first, as the job does with
  // -hls_key_info_file.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(playlist);
  return argv;
}

std::vector<std::string> ProbeArgv(const std::string& program, const std::string& file) {
  // -show_format yields the "format" object whose "duration" text Encoder::ProbeDuration reads. An
  // empty program stays an empty first element here.
  return {program, "-of", "json", "-show_streams", "-show_format", file};
}

}  // namespace corvex::worker::kessik::encoder
