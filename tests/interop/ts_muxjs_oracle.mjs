// Reads MPEG-TS segment files with mux.js's transport stream inspector and prints, per
// file, one JSON line: the PIDs the PMT names, and the first and last video and audio
// timestamps and the first key frame as mux.js finds them (90 kHz ticks).
//   node ts_muxjs_oracle.mjs seg1.ts seg2.ts ...
import { readFileSync } from 'node:fs';
import muxjs from 'mux.js';
import probe from 'mux.js/lib/m2ts/probe.js';

for (const file of process.argv.slice(2)) {
  const bytes = new Uint8Array(readFileSync(file));
  const info = muxjs.mp2t.tools.inspect(bytes);
  const pick = (frames) => (frames || []).map((f) => ({ pts: f.pts, dts: f.dts }));
  // The PMT PID from the PAT of the first packet, and the stream table of the PMT.
  const pmtPid = probe.parsePat(bytes.subarray(0, 188));
  const table = probe.parsePmt(bytes.subarray(188, 376));
  console.log(JSON.stringify({
    file,
    pmtPid,
    streams: table,
    video: pick(info && info.video),
    audio: pick(info && info.audio),
    firstKeyFrame: info && info.firstKeyFrame ? { pts: info.firstKeyFrame.pts, dts: info.firstKeyFrame.dts } : null,
  }));
}
