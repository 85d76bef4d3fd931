#!/usr/bin/env node
// Drives glintbox from Node.js (18 or later) with the standard library only.
//
// As a module:
//
//   import { detect, ffmpegFrames } from './node_client.mjs';
//   const { width, height, frames } = await ffmpegFrames('clip.mp4');   // raw BGR frames
//   for await (const result of detect(frames, { width, height, model: 'yunet.onnx',
//                                                glintbox: 'glintbox' })) {
//     console.log(result.frame, result.faces);                          // x, y, w, h, score
//   }
//   // a failed glintbox throws GlintboxError (status, signal, line) after the results
//   // it gave; media ffmpeg cannot decode throws DecodeError; a glintbox that cannot
//   // be started throws an Error whose code is the system's (ENOENT, EACCES)
//
// What a parent must get right, and where this file does it:
// - Write frames and read lines at the same time: glintbox answers a frame
//   before it reads the next, so a parent that writes everything first stalls
//   once both pipes are full (detect: stream.pipeline writes, the generator reads).
// - Backpressure: wait for 'drain' instead of queuing every frame in memory
//   (stream.pipeline does it; a 640x480 frame is 921,600 bytes).
// - After glintbox exits, writes to its stdin fail (EPIPE): that is not the
//   error to report. Stop writing, stop the producer (ffmpeg), then read
//   glintbox's exit status and its one stderr line (GlintboxError).
// - spawn reports a program it cannot start as an 'error' event (ENOENT), not
//   as an exception: wait for 'spawn' before writing.
// - The frame size: the stream has no header, so glintbox cannot tell a wrong
//   --width/--height (it answers with empty or wrong lines and status 0).
//   ffmpegFrames takes the size of the frames ffmpeg delivers -- for a phone
//   video tagged as rotated that is the displayed size, not the stored one
//   ffprobe reports -- and forces every decoded frame to it.
//
// As a program: node node_client.mjs MEDIA [--model M] [--glintbox BIN] [--score S] [--nms N]
// decodes MEDIA (a photo or a video) with ffmpeg, runs glintbox on every frame
// and prints one JSON result per frame. On a failure it prints one line, e.g.
// "node_client: glintbox exited with status 2: glintbox: ...", and exits 1.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const SHARED = process.env.GLINTBOX_SHARED_DIR ?? path.join(ROOT, '..', 'shared');
export const DEFAULT_MODEL = path.join(SHARED, 'models', 'face_detection_yunet_2026may.onnx');
export const DEFAULT_GLINTBOX = path.join(ROOT, 'build', 'src', 'glintbox');

// glintbox ended with a non-zero status (1: invocation, 2: runtime) or a
// signal; line is its stderr diagnostic ("glintbox: ...", or '' if none).
export class GlintboxError extends Error {
  constructor(status, signal, line) {
    const how = signal ? `was ended by ${signal}` : `exited with status ${status}`;
    super(`glintbox ${how}${line ? ': ' + line : ''}`);
    this.name = 'GlintboxError';
    this.status = status;
    this.signal = signal;
    this.line = line;
  }
}

// ffmpeg could not decode a photo or video; line is its own complaint.
export class DecodeError extends Error {
  constructor(file, line) {
    super(`cannot decode ${file}: ${line}`);
    this.name = 'DecodeError';
    this.file = file;
    this.line = line;
  }
}

function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

// Keeps the last few KiB a child writes to stderr (glintbox writes one line).
function collectStderr(child) {
  const kept = { text: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    kept.text = (kept.text + text).slice(-8192);
  });
  return kept;
}

// Results of glintbox for each frame, in order, as it answers. frames is an
// async or plain iterable of Buffers of width * height * 3 bytes (BGR for the
// YuNet models) or a Readable stream of such bytes. Stopping early (break)
// ends glintbox and the producer.
export async function* detect(frames, { width, height, model, glintbox = DEFAULT_GLINTBOX,
                                        score, nms }) {
  const args = ['--model', model, '--width', String(width), '--height', String(height)];
  if (score !== undefined) args.push('--score', String(score));
  if (nms !== undefined) args.push('--nms', String(nms));
  const child = spawn(glintbox, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8'); // the lines are ASCII
  const closed = new Promise((resolve) => {
    child.on('close', (status, signal) => resolve({ status, signal }));
  });
  // Writes after glintbox exited fail with EPIPE; its status tells why.
  child.stdin.on('error', () => {});
  const stderr = collectStderr(child);
  try {
    await once(child, 'spawn');
  } catch (error) {
    await stopProducer(frames);
    const reason = { ENOENT: 'no such file', EACCES: 'permission denied' }[error.code];
    error.message = `cannot start ${glintbox}: ` +
                    (reason ? `${reason} (${error.code})` : error.code);
    throw error;
  }

  // Backpressure and the end of input come with pipeline; when glintbox
  // exits, the failed write ends the pipeline, which stops the producer.
  let sourceError = null;
  const writing = pipeline(frames, child.stdin).catch((error) => {
    if (!isBrokenPipe(error)) sourceError = error;
  });

  let stoppedEarly = true;
  try {
    let pending = '';
    for await (const chunk of child.stdout) {
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        yield JSON.parse(line);
      }
    }
    stoppedEarly = false;
  } finally {
    if (stoppedEarly) child.stdout.destroy(); // glintbox ends at its next line
    child.stdin.destroy(); // any write still waiting fails now
    await writing;
  }
  const { status, signal } = await closed;
  if (status !== 0 || signal) throw new GlintboxError(status, signal, lastLine(stderr.text));
  if (sourceError) throw sourceError;
}

function isBrokenPipe(error) {
  return ['EPIPE', 'ERR_STREAM_DESTROYED', 'ERR_STREAM_PREMATURE_CLOSE'].includes(error?.code);
}

async function stopProducer(frames) {
  if (typeof frames?.destroy === 'function') frames.destroy();
  else if (typeof frames?.return === 'function') await frames.return();
}

// Runs ffmpeg to its end; resolves to { status, stdout: Buffer, stderr: string }.
async function runFfmpeg(args) {
  const child = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const chunks = [];
  child.stdout.on('data', (chunk) => chunks.push(chunk));
  const stderr = collectStderr(child);
  const [status] = await once(child, 'close');
  return { status, stdout: Buffer.concat(chunks), stderr: stderr.text };
}

function ffmpegComplaint(file, stderr) {
  const line = lastLine(stderr) || 'ffmpeg failed without a message';
  return line.startsWith(file + ': ') ? line.slice(file.length + 2) : line;
}

// { width, height } of the frames ffmpeg delivers for the photo or video,
// from its own first frame as a PGM image (whose header holds the size).
export async function mediaSize(file) {
  let run;
  try {
    run = await runFfmpeg(['-nostdin', '-loglevel', 'error', '-i', file, '-frames:v', '1',
                           '-f', 'image2pipe', '-c:v', 'pgm', '-pix_fmt', 'gray', '-']);
  } catch (error) {
    if (error.code === 'ENOENT') {
      throw new DecodeError(file, 'ffmpeg is not installed (or not on PATH)');
    }
    throw error;
  }
  const fields = run.stdout.subarray(0, 64).toString('latin1').split(/\s+/);
  if (run.status !== 0 || fields[0] !== 'P5') {
    throw new DecodeError(file, run.status !== 0 ? ffmpegComplaint(file, run.stderr)
                                                 : 'no video frame in it');
  }
  return { width: Number(fields[1]), height: Number(fields[2]) };
}

// { width, height, frames }: the media's frames decoded by ffmpeg to BGR
// Buffers, every decoded frame once, at the size given. frames is an async
// generator: ffmpeg starts with the first frame asked for and is stopped when
// the generator is (return()); a decoder failing on its own throws DecodeError.
export async function ffmpegFrames(file) {
  const { width, height } = await mediaSize(file);
  const frameBytes = width * height * 3;

  async function* frames() {
    const decoder = spawn('ffmpeg', [
      '-nostdin', '-loglevel', 'error', '-i', file, '-vf', `scale=${width}:${height}`,
      '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'bgr24', '-',
    ], { stdio: ['ignore', 'pipe', 'pipe'] });
    const closed = new Promise((resolve) => decoder.on('close', (status) => resolve(status)));
    decoder.on('error', () => {}); // reported through its status
    const stderr = collectStderr(decoder);
    let finished = false;
    try {
      let frame = Buffer.allocUnsafe(frameBytes);
      let filled = 0;
      for await (const chunk of decoder.stdout) {
        let at = 0;
        while (at < chunk.length) {
          const n = chunk.copy(frame, filled, at);
          filled += n;
          at += n;
          if (filled === frameBytes) {
            yield frame;
            frame = Buffer.allocUnsafe(frameBytes);
            filled = 0;
          }
        }
      }
      finished = true;
    } finally {
      // Stopped early: end ffmpeg first, so its complaint about the closed
      // pipe (at -loglevel error) is never shown.
      if (!finished) decoder.kill('SIGTERM');
      decoder.stdout.destroy();
      const status = await closed;
      if (finished && status !== 0) throw new DecodeError(file, ffmpegComplaint(file, stderr.text));
    }
  }

  return { width, height, frames: frames() };
}

function sharedMissingLine(file) {
  if (existsSync(file)) return null;
  const origin = process.env.GLINTBOX_SHARED_DIR !== undefined
    ? 'GLINTBOX_SHARED_DIR' : 'the default, ../shared beside the repository';
  return `${path.relative(SHARED, file)} is missing: the shared folder was looked for at ` +
         `${path.resolve(SHARED)} (${origin}); ` +
         'point to it with GLINTBOX_SHARED_DIR=/path/to/shared';
}

function parseArguments(argv) {
  const options = { model: DEFAULT_MODEL, glintbox: DEFAULT_GLINTBOX };
  let media = null;
  for (let k = 0; k < argv.length; k++) {
    const name = argv[k].startsWith('--') ? argv[k].slice(2) : null;
    if (['model', 'glintbox', 'score', 'nms'].includes(name) && k + 1 < argv.length) {
      options[name] = argv[++k];
    } else if (name === null && media === null) {
      media = argv[k];
    } else {
      throw new Error('usage: node_client.mjs MEDIA [--model M] [--glintbox BIN] ' +
                      '[--score S] [--nms N]');
    }
  }
  if (media === null) throw new Error('usage: node_client.mjs MEDIA [--model M] [--glintbox BIN] ' +
                                      '[--score S] [--nms N]');
  return { media, options };
}

async function main(argv) {
  const { media, options } = parseArguments(argv);
  if (options.model === DEFAULT_MODEL) {
    const missing = sharedMissingLine(options.model);
    if (missing) throw new Error(`${missing}, or pass --model`);
  }
  // A reader that goes away (| head) ends this program quietly.
  process.stdout.on('error', (error) => {
    if (error.code === 'EPIPE') process.exit(0);
    throw error;
  });
  const { width, height, frames } = await ffmpegFrames(media);
  for await (const result of detect(frames, { width, height, ...options })) {
    process.stdout.write(JSON.stringify(result) + '\n');
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  main(process.argv.slice(2)).catch((error) => {
    process.stderr.write(`node_client: ${error.message}\n`);
    process.exitCode = 1;
  });
}
