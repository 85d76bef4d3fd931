// The two streams of a Detector. Each runs as an async generator (the
// consumer's side) beside loops of its own that take frames from the source
// and send them, so that results are delivered while the source is awaited.
//
// ordered: every frame of the source answered, in order, with at most
// STREAM_WINDOW frames sent ahead of the results delivered.
//
// live (latest: true), for sources faster than glintbox such as cameras: a
// taker reads the source as fast as it gives frames and keeps only the
// newest; a sender keeps one frame in flight, always the newest taken; the
// consumer gets each answer unless a newer frame was taken since the frame
// after it (it would be more than one frame behind), and then waits for the
// newest one's answer, holding the taker meanwhile.
import { CLOSED } from './channel.js';

// stream() writes at most this many frames ahead of the results it has
// delivered. Two keep glintbox busy (one being inferred, the next waiting in
// its stdin pipe, which glintbox enlarges to hold a frame); the third absorbs
// a consumer's jitter. More would only add lag and memory: each result keeps
// its frame. (The Python client measured 3 to deliver the file-fed rate.)
export const STREAM_WINDOW = 3;

// Wakes whoever waits when anything changes (a frame taken, an answer, the
// channel closing or ending, the consumer leaving).
class Wake {
  #promise = null;
  #resolve = null;

  wait() {
    this.#promise ??= new Promise((resolve) => {
      this.#resolve = resolve;
    });
    return this.#promise;
  }

  notify = () => {
    if (this.#promise === null) return;
    const resolve = this.#resolve;
    this.#promise = this.#resolve = null;
    resolve();
  };
}

// A TypeError that says what came instead of an iterable of frames (one
// frame among them: a Buffer is an iterable of numbers). frameSize: the
// frames' size in words.
export function checkFrames(frames, caller, frameSize) {
  if (frames instanceof Uint8Array || typeof frames === 'string') {
    const one = typeof frames === 'string' ? 'a string'
      : `one frame (a ${frames.constructor.name} of ${frames.length} bytes): pass [frame]`;
    throw new TypeError(`glintbox: ${caller} takes an iterable of frames (an array, a ` +
                        `generator or a stream of frames of ${frameSize}), not ${one}`);
  }
  if (typeof frames?.[Symbol.asyncIterator] !== 'function' &&
      typeof frames?.[Symbol.iterator] !== 'function') {
    let kind = `a ${typeof frames}`;
    if (frames === null || frames === undefined) kind = String(frames);
    else if (typeof frames === 'object') kind = `a ${frames.constructor?.name ?? 'Object'}`;
    throw new TypeError(`glintbox: ${caller} takes an iterable or async iterable of frames, ` +
                        `not ${kind}`);
  }
}

// The frames (checked) as an async iterator.
export function sourceOf(frames) {
  if (typeof frames[Symbol.asyncIterator] === 'function') return frames[Symbol.asyncIterator]();
  const iterator = frames[Symbol.iterator]();
  return {
    next: async () => iterator.next(),
    return: async () => iterator.return?.() ?? { done: true, value: undefined },
  };
}

// Ends the source (e.g. stops an ffmpeg decoder): the stream owns it.
async function closeSource(source, errors) {
  try {
    await source.return?.();
  } catch (error) {
    errors.push(error);
  }
}

export async function* orderedStream(channel, source, check) {
  const wake = new Wake();
  const sent = []; // { index, frame, ticket }, undelivered, in order
  const errors = [];
  let stop = false;
  let finished = false;

  const take = async () => {
    let index = 0;
    try {
      for (;;) {
        while (!stop && !channel.stopped && sent.length >= STREAM_WINDOW) await wake.wait();
        if (stop || channel.stopped) break;
        const step = await source.next();
        if (step.done || stop) break;
        const ticket = channel.send(check(step.value, index));
        if (ticket === null) break; // closed, or glintbox ended: the consumer sees which
        sent.push({ index, frame: step.value, ticket });
        wake.notify();
        index++;
      }
    } catch (error) {
      errors.push(error); // the source's, or a frame refused: after the results before it
    } finally {
      await closeSource(source, errors);
      finished = true;
      wake.notify();
    }
  };

  channel.addListener(wake.notify);
  take();
  try {
    for (;;) {
      while (!channel.closing && !(sent.length && sent[0].ticket.done) &&
             !(sent.length === 0 && (finished || channel.ended))) {
        await wake.wait();
      }
      if (channel.closing) return;
      if (sent.length === 0) break;
      const { index, frame, ticket } = sent.shift();
      wake.notify(); // room in the window
      if (ticket.error !== null) {
        if (ticket.error === CLOSED) return;
        throw channel.ticketError(ticket);
      }
      yield { index, faces: ticket.faces, frame };
    }
    if (errors.length) throw errors[0];
    if (channel.ended && channel.failure() !== null) throw channel.stoppedError();
  } finally {
    stop = true;
    wake.notify();
    channel.removeListener(wake.notify);
  }
}

export async function* liveStream(channel, source, check) {
  const wake = new Wake();
  const errors = [];
  let stop = false; // the consumer left
  let hold = false; // the taker pauses while the newest frame's answer is awaited
  let newest = null; // { index, frame, data }: taken, not yet sent
  let newestIndex = -1; // the index of the newest frame taken
  let inFlight = null; // the index of the frame sent, unanswered
  let answered = null; // { index, frame, ticket }: the newest answer undelivered
  let takenAll = false; // the source ended (or failed)
  let senderDone = false;
  const stale = (index) => index < newestIndex - 1; // more than one frame behind

  const take = async () => {
    let index = 0;
    try {
      for (;;) {
        while (!stop && !channel.stopped && hold) await wake.wait();
        if (stop || channel.stopped) break;
        const step = await source.next();
        if (step.done) break;
        const data = check(step.value, index);
        if (stop || channel.stopped) break;
        newest = { index, frame: step.value, data };
        newestIndex = index;
        wake.notify();
        index++;
      }
    } catch (error) {
      errors.push(error);
    } finally {
      await closeSource(source, errors);
      takenAll = true;
      wake.notify();
    }
  };

  // One frame in flight at a time: a second one queued behind it would be
  // older than the newest by the time it is answered.
  const send = async () => {
    try {
      for (;;) {
        while (!stop && !channel.stopped && newest === null && !takenAll) await wake.wait();
        if (stop || channel.stopped || newest === null) break;
        const { index, frame, data } = newest;
        newest = null;
        inFlight = index;
        const ticket = channel.send(data);
        if (ticket === null) break;
        while (!ticket.done && !stop) await wake.wait();
        if (stop) break;
        inFlight = null;
        answered = { index, frame, ticket }; // an answer not taken yet is replaced
        wake.notify();
        if (ticket.error !== null) break;
      }
    } finally {
      senderDone = true;
      wake.notify();
    }
  };

  channel.addListener(wake.notify);
  take();
  send();
  try {
    for (;;) {
      let result;
      while (result === undefined) {
        if (channel.closing) return;
        if (answered !== null) {
          const { index, frame, ticket } = answered;
          answered = null;
          if (ticket.error !== null) {
            if (ticket.error === CLOSED) return;
            throw channel.ticketError(ticket);
          }
          if (!stale(index)) {
            hold = false;
            result = { index, faces: ticket.faces, frame };
          } else {
            hold = true; // stale: wait for the newest frame's answer
          }
          wake.notify();
          continue;
        }
        if (senderDone) {
          if (errors.length) throw errors[0];
          if (channel.ended && channel.failure() !== null) throw channel.stoppedError();
          return;
        }
        if (inFlight !== null && stale(inFlight)) {
          hold = true;
          wake.notify();
        }
        await wake.wait();
      }
      yield result;
    }
  } finally {
    stop = true;
    wake.notify();
    channel.removeListener(wake.notify);
  }
}
