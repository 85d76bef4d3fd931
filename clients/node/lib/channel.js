// Channel: one running glintbox, frames in and answers out, in order,
// whoever sends them.
//
// Every frame sent gets a Ticket. The frames go to glintbox's input one at a
// time, each whole, in the order they were sent; a ticket is numbered as its
// frame goes out, and the lines come back in that order and finish the
// tickets one by one, each line checked as docs/protocol.md says
// (protocol.js). A frame is never cut: stdin.write hands it whole to libuv,
// which writes all of it, and the input is only ever ended after the frame
// being written (close) or torn down with glintbox itself (a kill).
//
// Whoever waits for answers (detect(), the streams) waits on its ticket, or
// asks to be told (addListener) whenever a ticket finishes or the channel
// closes or ends.
//
// glintbox holds Node's event loop only while frames are waiting for answers
// or close() runs: a Detector left open does not keep a program from ending
// (its input then ends with the program, and it exits).
import { spawn } from 'node:child_process';

import { cannotStart } from './program.js';
import { Face, ProtocolError, readResultLine } from './protocol.js';

// The error of a ticket that close() left unanswered.
export const CLOSED = Symbol('closed');
// close() gives the frame being written and glintbox's last answers this
// long, then ends glintbox (only a model that computes without end takes
// longer).
export const CLOSE_GRACE_MS = 5000;
// glintbox writes one stderr line of at most 4096 bytes; this keeps its end.
const STDERR_KEPT = 8192;

// glintbox ended with a failure: status its exit status (1: invocation, 2:
// runtime; 0: something else ended its input before the Detector was
// closed), or signal the signal that ended it; line its one stderr line
// ("glintbox: ..."), what the client says of why it ended glintbox (a line
// that is not a result line), or "" when there is none.
export class GlintboxError extends Error {
  constructor(status, signal, line) {
    let how;
    if (signal) how = `was ended by ${signal}`;
    else if (status === 0) how = 'exited with status 0 before the Detector was closed';
    else how = `exited with status ${status}`;
    super(`glintbox ${how}${line ? ': ' + line : ''}`);
    this.name = 'GlintboxError';
    this.status = status;
    this.signal = signal;
    this.line = line;
  }
}

export class Ticket {
  constructor() {
    this.number = -1; // its frame's count among the frames written
    this.faces = null;
    this.error = null; // a failure (GlintboxError, a start error) or CLOSED
    this.done = false;
    this.resolve = null;
  }

  // Resolves (never rejects) once the ticket is answered.
  wait() {
    if (this.done) return Promise.resolve();
    return new Promise((resolve) => {
      this.resolve = resolve;
    });
  }

  finish(faces, error) {
    this.faces = faces;
    this.error = error;
    this.done = true;
    this.resolve?.();
  }
}

function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

// A new error like a failure, so that every caller gets its own stack.
function copyOf(failure) {
  if (failure instanceof GlintboxError) {
    return new GlintboxError(failure.status, failure.signal, failure.line);
  }
  const error = new Error(failure.message);
  for (const key of ['code', 'path', 'cause']) {
    if (failure[key] !== undefined) error[key] = failure[key];
  }
  return error;
}

export class Channel {
  #child;
  #width;
  #height;
  #queue = []; // [ticket, data] not yet written
  #waiting = []; // tickets written, unanswered, in order
  #written = 0;
  #writing = false;
  #partial = []; // the start of a line not yet ended
  #stderr = '';
  #badLine = null;
  #startError = null;
  #killed = false;
  #failure = null;
  #reported = false;
  #listeners = new Set();
  #grace = null;
  #ended;
  #holding = true;

  constructor(program, args, width, height) {
    this.program = program;
    this.closing = false; // close() was called: nothing more is sent
    this.ended = false; // glintbox exited and its output was read to the end
    this.#width = width;
    this.#height = height;
    let endedNow;
    this.#ended = new Promise((resolve) => {
      endedNow = resolve;
    });
    try {
      this.#child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true });
    } catch (error) {
      throw cannotStart(program, error); // spawn throws for some errors (ENOEXEC)...
    }
    const child = this.#child;
    child.on('error', (error) => {
      // ... and reports the usual ones (ENOENT, EACCES) here; 'close' follows.
      if (child.pid === undefined) this.#startError ??= cannotStart(program, error);
    });
    // Writes after glintbox exited fail with EPIPE; its status tells why.
    child.stdin.on('error', () => {});
    child.stdout.on('data', (chunk) => this.#read(chunk));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.#stderr = (this.#stderr + text).slice(-STDERR_KEPT);
    });
    child.on('close', (status, signal) => {
      this.#end(status, signal);
      endedNow();
    });
    this.#hold(false);
  }

  get pid() {
    return this.#child.pid ?? 0;
  }

  get stopped() {
    return this.closing || this.ended;
  }

  // ------------------------------------------------------------------ sending

  // Queues one checked frame and gives its ticket, answered in order; null
  // when nothing can be sent any more.
  send(data) {
    if (this.stopped) return null;
    const ticket = new Ticket();
    this.#queue.push([ticket, data]);
    this.#hold(true);
    this.#writeNext();
    return ticket;
  }

  #writeNext() {
    if (this.#writing || this.ended || this.#queue.length === 0) return;
    const [ticket, data] = this.#queue.shift();
    ticket.number = this.#written++;
    this.#waiting.push(ticket);
    this.#writing = true;
    this.#child.stdin.write(data, (error) => {
      this.#writing = false;
      if (error) return; // glintbox has exited: its end says how
      if (this.closing) this.#child.stdin.end();
      else this.#writeNext();
    });
  }

  // ------------------------------------------------------------------ answers

  #read(chunk) {
    let start = 0;
    let newline;
    while (this.#badLine === null && (newline = chunk.indexOf(10, start)) >= 0) {
      let line = chunk.subarray(start, newline);
      if (this.#partial.length) {
        line = Buffer.concat([...this.#partial, line]);
        this.#partial = [];
      }
      start = newline + 1;
      this.#answer(line);
    }
    if (this.#badLine === null && start < chunk.length) this.#partial.push(chunk.subarray(start));
  }

  #answer(line) {
    const ticket = this.#waiting[0];
    let faces;
    try {
      if (ticket === undefined) {
        throw new ProtocolError('wrong frame', line.toString(),
                                'a line when no frame was waiting for one');
      }
      faces = readResultLine(line, ticket.number, (x, y, w, h, score) =>
        new Face(x, y, w, h, score, this.#width, this.#height));
    } catch (error) {
      if (!(error instanceof ProtocolError)) throw error;
      // Not glintbox, or not the glintbox expected: nothing it says counts now.
      this.#badLine = error;
      this.kill();
      return;
    }
    this.#waiting.shift();
    ticket.finish(faces, null);
    if (this.#waiting.length === 0 && this.#queue.length === 0 && !this.closing) {
      this.#hold(false);
    }
    this.#tell();
  }

  #end(status, signal) {
    clearTimeout(this.#grace);
    let failure = null;
    if (this.#startError) {
      failure = this.#startError;
    } else if (this.#badLine) {
      failure = new GlintboxError(status, signal,
                                  `${this.program} wrote a line that is ${this.#badLine.message}`);
    } else if (((status !== 0 || signal) && !this.#killed) || !this.closing) {
      // glintbox ends by itself only on a failure; status 0 here means
      // something else ended its input.
      failure = new GlintboxError(status, signal, lastLine(this.#stderr));
    }
    this.#failure = failure;
    this.ended = true;
    const left = [...this.#waiting, ...this.#queue.map(([ticket]) => ticket)];
    this.#waiting = [];
    this.#queue = [];
    for (const ticket of left) ticket.finish(null, failure ?? CLOSED);
    this.#hold(false);
    this.#tell();
  }

  // ------------------------------------------------------------------ watching

  addListener(listener) {
    this.#listeners.add(listener);
  }

  removeListener(listener) {
    this.#listeners.delete(listener);
  }

  #tell() {
    for (const listener of this.#listeners) listener();
  }

  // Holds Node's event loop while there is something to wait for.
  #hold(yes) {
    if (yes === this.#holding) return;
    this.#holding = yes;
    // A child spawn could not start has sockets without handles, and one
    // that ended has them destroyed: their ref() would only wait for a
    // 'connect' that never comes.
    if (this.#child.pid === undefined) return;
    for (const handle of [this.#child, this.#child.stdout, this.#child.stderr]) {
      if (handle.destroyed) continue;
      if (yes) handle.ref();
      else handle.unref();
    }
  }

  failure() {
    return this.#failure;
  }

  // What a caller gets when nothing can be sent: glintbox's failure, or that
  // the Detector is closed.
  stoppedError() {
    if (this.#failure !== null) {
      this.#reported = true;
      return copyOf(this.#failure);
    }
    return new Error('glintbox: the Detector is closed');
  }

  ticketError(ticket) {
    if (ticket.error === CLOSED) {
      return new Error('glintbox: the Detector was closed before the frame was answered');
    }
    this.#reported = true;
    return copyOf(ticket.error);
  }

  // glintbox's failure if no caller has been given it yet.
  unreportedError() {
    if (this.#failure === null || this.#reported) return null;
    this.#reported = true;
    return copyOf(this.#failure);
  }

  // ------------------------------------------------------------------ ending

  kill() {
    if (this.ended || this.#killed) return;
    this.#killed = true;
    this.#child.kill('SIGKILL');
  }

  // Ends the input once the frame being written is out (frames queued behind
  // it are dropped, their tickets CLOSED); glintbox answers what it has and
  // exits. Resolves when it has ended; ends it after CLOSE_GRACE_MS.
  async close() {
    if (!this.closing) {
      this.closing = true;
      const dropped = this.#queue.map(([ticket]) => ticket);
      this.#queue = [];
      for (const ticket of dropped) ticket.finish(null, CLOSED);
      if (!this.ended) {
        this.#hold(true);
        if (!this.#writing) this.#child.stdin.end(); // else once the frame is out
        this.#grace = setTimeout(() => this.kill(), CLOSE_GRACE_MS);
      }
      this.#tell();
    }
    await this.#ended;
  }
}
