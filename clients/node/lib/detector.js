// Detector: one glintbox for frames of one size, and what a parent does with
// it: detect one frame, stream many (every one in order, or the newest only),
// close. The frames and answers go through a Channel; the two streams are in
// streams.js.
import { constants } from 'node:buffer';

import { Channel } from './channel.js';
import { findProgram, readableModel } from './program.js';
import { checkFrames, liveStream, orderedStream, sourceOf } from './streams.js';

function wholeNumbers(width, height) {
  const whole = (v) => Number.isSafeInteger(v) && v >= 1;
  if (!whole(width) || !whole(height)) {
    throw new RangeError('glintbox: width and height must be whole numbers of at least 1, ' +
                         `not ${JSON.stringify(width)} and ${JSON.stringify(height)}`);
  }
  if (width * height * 3 > constants.MAX_LENGTH) {
    throw new RangeError(`glintbox: a frame of ${width} x ${height} x 3 bytes is larger than ` +
                         `a Buffer can be (${constants.MAX_LENGTH} bytes)`);
  }
}

function threshold(value, name) {
  if (value === undefined || value === null) return null;
  if ((typeof value !== 'number' || !Number.isFinite(value)) && typeof value !== 'string') {
    throw new TypeError(`glintbox: ${name} must be a number, not ${JSON.stringify(value)}`);
  }
  return String(value); // glintbox itself refuses one that is not above 0 and below 1
}

function kindOf(value) {
  if (value === null || value === undefined) return String(value);
  if (typeof value !== 'object') return `a ${typeof value}`;
  const name = value.constructor?.name ?? 'Object';
  return ArrayBuffer.isView(value) ? `a ${name} of ${value.byteLength} bytes` : `a ${name}`;
}

export class Detector {
  #channel;
  #frameBytes;

  // model: the YuNet ONNX file; width, height: the size of every frame;
  // score, nms: glintbox's --score and --nms (its defaults 0.6 and 0.3);
  // program: the glintbox to run (a path, or a name looked up on PATH),
  // else the one this package carries. Throws at once, before glintbox
  // starts: RangeError for a size that is not whole numbers from 1, an Error
  // with code ENOENT or EACCES naming a model or program that is missing or
  // cannot be read or run. What glintbox itself refuses (a damaged model, a
  // threshold out of range) comes as GlintboxError from the first call.
  constructor(model, width, height, { score, nms, program } = {}) {
    wholeNumbers(width, height);
    const options = [['--score', threshold(score, 'score')], ['--nms', threshold(nms, 'nms')]];
    this.width = width;
    this.height = height;
    this.model = readableModel(model);
    this.program = findProgram(program);
    this.#frameBytes = width * height * 3;
    const args = ['--model', this.model, '--width', String(width), '--height', String(height)];
    for (const [option, value] of options) {
      if (value !== null) args.push(option, value);
    }
    this.#channel = new Channel(this.program, args, width, height);
  }

  // The process id of the glintbox this Detector runs (0 if it could not start).
  get pid() {
    return this.#channel.pid;
  }

  // The frame as it is sent, or a TypeError or RangeError saying what was
  // expected and what came (index: the frame's place in a stream).
  #checked(frame, index) {
    const where = index === undefined ? '' : `frame ${index} of the source: `;
    const size = `${this.#frameBytes} bytes (${this.width} x ${this.height} x 3)`;
    if (!(frame instanceof Uint8Array)) {
      throw new TypeError(`glintbox: ${where}expected a frame as a Buffer or Uint8Array of ` +
                          `${size}, got ${kindOf(frame)}`);
    }
    if (frame.length !== this.#frameBytes) {
      throw new RangeError(`glintbox: ${where}expected a frame of ${size}, got ` +
                           `${frame.length} bytes`);
    }
    return frame;
  }

  // The faces of one frame (BGR, width * height * 3 bytes), best score first.
  // Calls may overlap: the frames go to glintbox in turn and each call gets
  // its own answer. A frame of the wrong size or type is refused unsent.
  async detect(frame) {
    const data = this.#checked(frame);
    const ticket = this.#channel.send(data);
    if (ticket === null) throw this.#channel.stoppedError();
    await ticket.wait();
    if (ticket.error !== null) throw this.#channel.ticketError(ticket);
    return ticket.faces;
  }

  // Results { index, faces, frame } for the frames of an iterable or async
  // iterable (index: the source frame it answers; frame: the source's own
  // object). By default every frame is answered, in order, with at most
  // STREAM_WINDOW frames sent ahead of the results delivered. latest: true
  // is for live sources: the source is read as fast as it gives frames and
  // glintbox always gets the newest; when a result is delivered, the newest
  // frame the source has given is at most one after the frame it answers.
  // The stream owns the source and ends it (return()) when it ends. A frame
  // refused, the source's own error and glintbox's failure are thrown after
  // the results before them; after a break or any of these the Detector
  // stays usable unless glintbox itself failed.
  stream(frames, { latest = false } = {}) {
    checkFrames(frames, 'stream()', `${this.#frameBytes} bytes`);
    const source = sourceOf(frames);
    if (this.#channel.stopped) {
      source.return?.()?.catch?.(() => {});
      throw this.#channel.stoppedError();
    }
    const engine = latest ? liveStream : orderedStream;
    return engine(this.#channel, source, (frame, index) => this.#checked(frame, index));
  }

  // Ends glintbox's input: it answers the frames already sent and exits.
  // Frames not yet sent are dropped (their detect() calls throw), a stream
  // ends at its next result. Waits for glintbox to end, ending it after
  // 5 seconds, and throws GlintboxError if glintbox failed and no call has
  // thrown that yet. Safe to call again.
  async close() {
    await this.#channel.close();
    const error = this.#channel.unreportedError();
    if (error !== null) throw error;
  }
}
