// glintbox for Node.js (18 or later): runs the glintbox program as a helper
// process and streams frames through it. No dependencies; the package carries
// glintbox and its runtime library for Linux x64, Linux arm64 and Windows x64,
// and picks the one for the platform it runs on.
//
//   import { Detector, ffmpegFrames } from 'glintbox';
//   const { width, height, frames } = await ffmpegFrames('clip.mp4');   // raw BGR frames
//   const detector = new Detector('yunet.onnx', width, height);
//   try {
//     for await (const { index, faces } of detector.stream(frames)) {
//       console.log(index, faces.map((face) => face.pixels));          // [left, top, w, h]
//     }
//   } finally { await detector.close(); }
//
// The wire (what goes in, what comes out, what a reader must accept and
// refuse) is docs/protocol.md. What a parent must get right, and where this
// package does it:
// - Write frames and read lines at the same time: glintbox answers a frame
//   before it reads the next, so a parent that writes everything first stalls
//   once both pipes are full (lib/channel.js writes a frame at a time and
//   reads lines as they come).
// - Backpressure: one frame is written at a time, the next when the last is
//   out; a stream takes at most 3 frames ahead of the results delivered
//   (lib/streams.js), so a slow consumer holds the source back.
// - A frame is sent whole or not at all: otherwise glintbox reads the rest of
//   it from the next one and every later answer is off (lib/channel.js).
// - After glintbox exits, writes to its stdin fail (EPIPE): that is not the
//   error to report. Stop writing, stop the producer (ffmpeg), then read
//   glintbox's exit status and its one stderr line (GlintboxError).
// - A line that is not a result line is not glintbox's (or not the glintbox
//   expected): glintbox is ended, and the line reported (lib/protocol.js).
// - spawn reports a program it cannot start as an 'error' event (ENOENT,
//   EACCES), not as an exception: the Detector checks the program first, and
//   turns the event into an error for every call.
// - The frame size: the stream has no header, so glintbox cannot tell a wrong
//   --width/--height (it answers with empty or wrong lines and status 0).
//   A frame of another length is refused before it is sent; ffmpegFrames
//   takes the size of the frames ffmpeg delivers -- for a phone video tagged
//   as rotated that is the displayed size, not the stored one ffprobe
//   reports -- and forces every decoded frame to it.
import { Detector } from './lib/detector.js';
import { checkFrames } from './lib/streams.js';

export { Detector } from './lib/detector.js';
export { GlintboxError } from './lib/channel.js';
export { ProtocolError, parseResultLine } from './lib/protocol.js';
export { bundledProgram } from './lib/program.js';
export { DecodeError, ffmpegFrames, mediaSize } from './lib/media.js';

async function stopProducer(frames) {
  if (typeof frames?.destroy === 'function') frames.destroy();
  else if (typeof frames?.return === 'function') await frames.return();
}

// Results { frame, faces } of glintbox for each frame, in order, frame
// counting from 0: one Detector's stream() over frames, closed at the end.
// frames is an async or plain iterable (a Readable in object mode will do)
// of Buffers or Uint8Arrays of width * height * 3 bytes each (BGR for the
// YuNet models). Stopping early (break) ends glintbox and the producer.
export async function* detect(frames, { width, height, model, program, score, nms } = {}) {
  let detector;
  try {
    const bytes = width * height * 3;
    checkFrames(frames, 'detect()',
                Number.isSafeInteger(bytes) && bytes > 0 ? `${bytes} bytes` : 'width x height x 3');
    detector = new Detector(model, width, height, { score, nms, program });
  } catch (error) {
    await stopProducer(frames);
    throw error;
  }
  let ended = false;
  try {
    for await (const { index, faces } of detector.stream(frames)) yield { frame: index, faces };
    ended = true;
  } finally {
    // After a break, or with an error already on its way out, an error of
    // close() would only hide it.
    if (ended) await detector.close();
    else await detector.close().catch(() => {});
  }
}
