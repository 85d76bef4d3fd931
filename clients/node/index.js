// glintbox for Node.js (18 or later): runs the glintbox program as a helper
// process and streams frames through it. No dependencies; the package carries
// glintbox and its runtime library for Linux x64, Linux arm64 and Windows x64,
// and picks the one for the platform it runs on.
//
//   import { detect, ffmpegFrames } from 'glintbox';
//   const { width, height, frames } = await ffmpegFrames('clip.mp4');   // raw BGR frames
//   for await (const result of detect(frames, { width, height, model: 'yunet.onnx' })) {
//     console.log(result.frame, result.faces);                          // x, y, w, h, score
//   }
//   // a failed glintbox throws GlintboxError (status, signal, line) after the results
//   // it gave; a frame that is not a Uint8Array of width * height * 3 bytes throws
//   // TypeError or RangeError, unsent, after the results before it; media ffmpeg
//   // cannot decode throws DecodeError; a glintbox that cannot be started throws an
//   // Error whose code is the system's (ENOENT, EACCES)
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
//   detect refuses a frame of another length before it is sent;
//   ffmpegFrames takes the size of the frames ffmpeg delivers -- for a phone
//   video tagged as rotated that is the displayed size, not the stored one
//   ffprobe reports -- and forces every decoded frame to it.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The programs this package carries, from platforms/programs.json, which
// scripts/npm-pack.sh writes from the repository's table of platforms: a list
// of { os, cpu, libc, program }, where cpu holds every process.arch the
// program runs on (Windows on ARM runs x64 programs) and libc, on Linux, the C
// library it needs. The source tree carries none.
function carriedPrograms() {
  try {
    return JSON.parse(readFileSync(path.join(HERE, 'platforms', 'programs.json'), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

// The C library of the Linux Node runs on, told apart as npm does: Node's
// report names the glibc it runs with; without one it is musl.
function runningLibc() {
  if (process.platform !== 'linux') return '';
  return process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The glintbox this package carries for a platform, processor and, on Linux,
// C library (by default the ones Node runs on), as the install layout has it
// beside its runtime library: platforms/linux-x64/bin/glintbox,
// platforms/win32-x64/glintbox.exe (for win32-arm64 too). Throws an Error
// (code ENOENT) when it carries none that runs there.
export function bundledProgram(platform = process.platform, arch = process.arch,
                               libc = platform === process.platform ? runningLibc() : '') {
  const found = carriedPrograms().find((p) => p.os === platform && p.cpu.includes(arch) &&
                                              (!p.libc || !libc || p.libc === libc));
  if (!found) {
    const error = new Error(`glintbox: this package carries no glintbox for ${platform}-${arch}` +
                            (libc ? ` with ${libc}` : '') + '; pass the program option');
    error.code = 'ENOENT';
    throw error;
  }
  return path.join(HERE, ...found.program.split('/'));
}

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

// The frames, each checked before it goes out: a Uint8Array (a Buffer is
// one) of exactly frameBytes bytes.
async function* checkedFrames(frames, frameBytes) {
  for await (const frame of frames) {
    if (!(frame instanceof Uint8Array)) {
      const kind = frame?.constructor?.name ?? typeof frame;
      throw new TypeError(`glintbox: a frame must be a Buffer or Uint8Array of ${frameBytes} ` +
                          `bytes, not ${kind}`);
    }
    if (frame.length !== frameBytes) {
      throw new RangeError(`glintbox: a frame is ${frameBytes} bytes (width x height x 3), ` +
                           `not ${frame.length}`);
    }
    yield frame;
  }
}

// Results of glintbox for each frame, in order, as it answers. frames is an
// async or plain iterable (a Readable in object mode will do) of Buffers or
// Uint8Arrays of width * height * 3 bytes each (BGR for the YuNet models).
// program is the glintbox to run (a path, or a name looked up in PATH);
// without it, the one this package carries for this platform. Stopping early
// (break) ends glintbox and the producer.
export async function* detect(frames, { width, height, model, program, score, nms }) {
  if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width < 1 || height < 1) {
    await stopProducer(frames);
    throw new RangeError(`glintbox: width and height must be whole numbers of at least 1, ` +
                         `not ${width} and ${height}`);
  }
  let glintbox = program;
  try {
    glintbox ??= bundledProgram();
  } catch (error) {
    await stopProducer(frames);
    throw error;
  }
  if (program === undefined && !existsSync(glintbox)) {
    await stopProducer(frames);
    const error = new Error(`glintbox: this package's glintbox for ` +
                            `${process.platform}-${process.arch} is missing: ${glintbox}; ` +
                            'pass the program option');
    error.code = 'ENOENT';
    throw error;
  }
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
  const writing = pipeline(checkedFrames(frames, width * height * 3), child.stdin).catch((error) => {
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
