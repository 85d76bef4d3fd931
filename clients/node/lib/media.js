// Frames of photos, video files and cameras, decoded by ffmpeg (installed
// separately: ffmpeg 5.1 or later on PATH). glintbox cannot tell a wrong
// frame size, so the size is the one ffmpeg actually delivers: for a phone
// video tagged as rotated that is the displayed size, not the stored one
// ffprobe reports; every frame is forced to it.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

// ffmpeg could not decode a photo or video; line is its own complaint.
export class DecodeError extends Error {
  constructor(file, line) {
    super(`cannot decode ${file}: ${line}`);
    this.name = 'DecodeError';
    this.file = file;
    this.line = line;
  }
}

// ffmpeg's input arguments and the name it gives the input in its messages.
// A name is always a file (ffmpeg would take "concat:x.gif" or "http:..." for
// a protocol); with inputFormat (a device such as "v4l2" for /dev/video0,
// "dshow", or a protocol) it goes as it is.
function input(file, inputFormat) {
  if (inputFormat) return { args: ['-f', inputFormat, '-i', file], name: file };
  return { args: ['-i', `file:${file}`], name: `file:${file}` };
}

function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

// Keeps the last few KiB a child writes to stderr.
function collectStderr(child) {
  const kept = { text: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    kept.text = (kept.text + text).slice(-8192);
  });
  return kept;
}

// ffmpeg's last stderr line, without the "INPUT: " it starts with.
function complaint(name, stderr) {
  const line = lastLine(stderr) || 'ffmpeg failed without a message';
  return line.startsWith(name + ': ') ? line.slice(name.length + 2) : line;
}

// Runs ffmpeg to its end; resolves to { status, stdout: Buffer, stderr: string }.
async function runFfmpeg(args) {
  const child = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
  const chunks = [];
  child.stdout.on('data', (chunk) => chunks.push(chunk));
  const stderr = collectStderr(child);
  const [status] = await once(child, 'close');
  return { status, stdout: Buffer.concat(chunks), stderr: stderr.text };
}

// { width, height } of the frames ffmpeg delivers for the media, from its own
// first frame as a PGM image (whose header holds the size).
export async function mediaSize(file, { inputFormat } = {}) {
  const { args, name } = input(file, inputFormat);
  let run;
  try {
    run = await runFfmpeg(['-nostdin', '-loglevel', 'error', ...args, '-frames:v', '1',
                           '-f', 'image2pipe', '-c:v', 'pgm', '-pix_fmt', 'gray', '-']);
  } catch (error) {
    if (error.code === 'ENOENT') {
      throw new DecodeError(file, 'ffmpeg is not installed (or not on PATH)');
    }
    throw error;
  }
  const fields = run.stdout.subarray(0, 64).toString('latin1').split(/\s+/);
  if (run.status !== 0 || fields[0] !== 'P5') {
    throw new DecodeError(file, run.status !== 0 ? complaint(name, run.stderr)
                                                 : 'no video frame in it');
  }
  return { width: Number(fields[1]), height: Number(fields[2]) };
}

// { width, height, frames }: the media's frames decoded by ffmpeg to BGR
// Buffers at that size, every decoded frame once (none repeated or dropped to
// keep a constant rate, which a variable-rate phone video would otherwise
// get), each a Buffer of its own. frames is an async generator: ffmpeg starts
// with the first frame asked for and is stopped when the generator is
// (return(), which a stream does when it ends); a decoder failing on its own
// throws DecodeError. inputFormat: ffmpeg's -f for a device or protocol
// ("v4l2" for /dev/video0); without it the path is always a file.
export async function ffmpegFrames(file, { inputFormat } = {}) {
  const { width, height } = await mediaSize(file, { inputFormat });
  const frameBytes = width * height * 3;
  const { args, name } = input(file, inputFormat);

  async function* frames() {
    const decoder = spawn('ffmpeg', [
      '-nostdin', '-loglevel', 'error', ...args, '-vf', `scale=${width}:${height}`,
      '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'bgr24', '-',
    ], { stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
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
      if (finished && status !== 0) throw new DecodeError(file, complaint(name, stderr.text));
    }
  }

  return { width, height, frames: frames() };
}
