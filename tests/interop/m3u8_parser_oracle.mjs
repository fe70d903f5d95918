// Parses a media playlist read on standard input with m3u8-parser and prints what a player
// takes from it as one JSON line: version, media sequence, target duration, end-list, and
// each segment's URI and duration.
//   node m3u8_parser_oracle.mjs < playlist.m3u8
import { readFileSync } from 'node:fs';
import { Parser } from 'm3u8-parser';

const parser = new Parser();
parser.push(readFileSync(0, 'utf8'));
parser.end();
const m = parser.manifest;
console.log(JSON.stringify({
  version: m.version,
  mediaSequence: m.mediaSequence,
  targetDuration: m.targetDuration,
  endList: Boolean(m.endList),
  segments: (m.segments || []).map((s) => ({ uri: s.uri, duration: s.duration })),
}));
