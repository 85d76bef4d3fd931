// Drives the glintbox package's Detector (and the detect() generator built on
// it) against tests/stand_in/glintbox-stand-in, which speaks the protocol with
// scripted delays, bad lines, exits and signals. Runs one scenario and prints
// one JSON object: what came back, for test_node_client.py to judge.
//
// Frames are marked: frame k starts with the bytes k % 256 and k / 256, and
// the stand-in's "echo" answer gives them back as its face's x and y * 256,
// so the test sees which frame each answer belongs to.
//
// usage: node node_stand_in.mjs STAND_IN FOLDER SCENARIO
//   FOLDER: an empty folder of the test's for scripts and copies
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Detector, GlintboxError, detect } from 'glintbox';

const [standIn, folder, scenario] = process.argv.slice(2);
const WIDTH = 64;
const HEIGHT = 48;
let scripts = 0;

// A stand-in script file (its --model).
function script(parts) {
  const file = path.join(folder, `script${scripts++}.json`);
  writeFileSync(file, JSON.stringify(parts));
  return file;
}

function standInDetector(frames, { width = WIDTH, height = HEIGHT, ...parts } = {}) {
  return new Detector(script({ frames, ...parts }), width, height, { program: standIn });
}

function marked(k, width = WIDTH, height = HEIGHT) {
  const frame = Buffer.alloc(width * height * 3);
  frame[0] = k % 256;
  frame[1] = Math.floor(k / 256);
  return frame;
}

// The frame an echo answer belongs to.
function markOf(faces) {
  if (faces.length !== 1) return `${faces.length} faces`;
  return Math.round(faces[0].x * 256) + 256 * Math.round(faces[0].y * 256);
}

function described(error) {
  if (error === null) return null;
  return { name: error.name, message: error.message, code: error.code, path: error.path,
           status: error.status, signal: error.signal, line: error.line,
           glintboxError: error instanceof GlintboxError };
}

// What a promise settles to: { value } or { error }.
async function settled(promise) {
  try {
    return { value: (await promise) ?? null };
  } catch (error) {
    return { error: described(error) };
  }
}

// Every result of a stream as [index, mark], and what ended it.
async function drain(results, each = async () => {}) {
  const got = [];
  try {
    for await (const result of results) {
      got.push([result.index ?? result.frame, markOf(result.faces)]);
      await each(result);
    }
  } catch (error) {
    return { got, error: described(error) };
  }
  return { got, error: null };
}

// What a process's open descriptors are (pipe:[inode], socket:[inode], a
// path), by descriptor.
function descriptors(pid) {
  const found = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      found[fd] = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      // closed while we looked
    }
  }
  return found;
}

const scenarios = {
  // glintbox takes 60 ms a frame, the source gives one every 10 ms.
  async 'live, a faster source'() {
    let newest = -1;
    async function* source() {
      for (let k = 0; k < 120; k++) {
        newest = k;
        yield marked(k);
        await sleep(10);
      }
    }
    const detector = standInDetector([{ delay: 60, faces: 'echo' }]);
    const results = [];
    try {
      for await (const { index, faces } of detector.stream(source(), { latest: true })) {
        results.push({ index, mark: markOf(faces), newest });
      }
    } finally {
      await detector.close();
    }
    return { results };
  },

  // The consumer is the slow one: 50 ms a result, the source 5 ms a frame.
  async 'live, a slow consumer'() {
    let newest = -1;
    async function* source() {
      for (let k = 0; k < 100; k++) {
        newest = k;
        yield marked(k);
        await sleep(5);
      }
    }
    const detector = standInDetector([{ delay: 10, faces: 'echo' }]);
    const results = [];
    try {
      for await (const { index, faces } of detector.stream(source(), { latest: true })) {
        results.push({ index, mark: markOf(faces), newest });
        await sleep(50);
      }
    } finally {
      await detector.close();
    }
    return { results };
  },

  // The ordered stream holds the source back: at most 3 frames taken ahead
  // of the results delivered, however fast the source.
  async 'ordered, a slow consumer'() {
    let taken = 0;
    function* source() {
      for (let k = 0; k < 20; k++) {
        taken = k + 1;
        yield marked(k);
      }
    }
    const detector = standInDetector([{ faces: 'echo' }]);
    const ahead = [];
    const { got, error } = await drain(detector.stream(source()), async (result) => {
      ahead.push(taken - 1 - result.index);
      await sleep(20);
    });
    await detector.close();
    return { got, error, ahead };
  },

  // A failure after two answers, through stream(), detect() calls pending
  // and later, the detect() generator, and close().
  async failures() {
    const cases = {
      'an exit with a line': [{ faces: 'echo' }, { faces: 'echo' },
                              { stderr: 'glintbox: running YuNet failed: x', exit: 2 }],
      'a signal': [{ faces: 'echo' }, { faces: 'echo' }, { signal: 'SIGSEGV' }],
      'a bad line': [{ faces: 'echo' }, { faces: 'echo' }, { line: 'Ready.' }],
      'a wrong frame number': [{ faces: 'echo' }, { faces: 'echo' },
                               { line: '{"frame":7,"faces":[]}' }],
      'a line ending in a carriage return, then a bad line':
        [{ line: '{"frame":0,"faces":[]}\r' }, { faces: 'echo' }, { line: '{"frame":2}' }],
    };
    const outcome = {};
    for (const [name, steps] of Object.entries(cases)) {
      const frames = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((k) => marked(k));
      // stream(), then a later detect(), then close()
      const detector = standInDetector(steps);
      const stream = await drain(detector.stream(frames));
      const later = await settled(detector.detect(marked(10)));
      const closed = await settled(detector.close());
      // detect() calls all pending when glintbox fails
      const second = standInDetector(steps);
      const pending = await Promise.all(frames.map((frame) => settled(second.detect(frame))));
      const secondClosed = await settled(second.close());
      // the detect() generator
      const generator = await drain(detect(frames, { width: WIDTH, height: HEIGHT,
                                                     model: script({ frames: steps }),
                                                     program: standIn }));
      outcome[name] = {
        stream, later: later.error, closed,
        pending: pending.map((p) => p.error?.message ?? markOf(p.value)), secondClosed,
        generator,
      };
    }
    // glintbox fails before any frame and nothing is asked: close() says it
    const unasked = standInDetector([{}], { start: { stderr: 'glintbox: loading the model ' +
                                                             'failed: x', exit: 2 } });
    await sleep(300);
    outcome['nothing asked'] = { closed: await settled(unasked.close()),
                                 again: await settled(unasked.close()) };
    return outcome;
  },

  // A program that is there but cannot be run: its mode bits lost in a copy.
  async 'a program that cannot be run'() {
    const copy = path.join(folder, 'glintbox');
    copyFileSync(standIn, copy);
    chmodSync(copy, 0o644);
    const outcome = { copy };
    try {
      standInDetector([{}]);
      outcome.constructed = true;
    } catch (error) {
      outcome.constructed = false;
    }
    for (const [name, make] of [
      ['Detector', () => new Detector(script({}), WIDTH, HEIGHT, { program: copy })],
      ['detect()', () => drain(detect([marked(0)], { width: WIDTH, height: HEIGHT,
                                                     model: script({}), program: copy }))],
    ]) {
      try {
        const made = await make();
        outcome[name] = { error: made.error ?? null };
      } catch (error) {
        outcome[name] = { error: described(error), thrownAtOnce: true };
      }
    }
    return outcome;
  },

  // A program that passes every check but that spawn cannot start: a script
  // whose interpreter is missing (spawn's 'error' event, ENOENT).
  async 'spawn fails'() {
    const program = path.join(folder, 'glintbox-wrapper');
    writeFileSync(program, '#!/nonexistent/interpreter\n');
    chmodSync(program, 0o755);
    const detector = new Detector(script({}), WIDTH, HEIGHT, { program });
    const calls = await Promise.all([0, 1, 2].map((k) => settled(detector.detect(marked(k)))));
    const later = await settled(detector.detect(marked(3)));
    const stream = await drain((async function* () {
      yield* detector.stream([marked(4)]);
    })());
    const closed = await settled(detector.close());
    const unasked = new Detector(script({}), WIDTH, HEIGHT, { program });
    await sleep(100);
    const unaskedClosed = await settled(unasked.close());
    return { program, calls: calls.map((c) => c.error), later: later.error, stream,
             closed, unaskedClosed };
  },

  // Models and sizes refused at once, before anything starts.
  async 'refused at once'() {
    const outcome = {};
    const unreadable = script({});
    chmodSync(unreadable, 0);
    const cases = {
      'a missing model': () => new Detector(path.join(folder, 'none.onnx'), 8, 8,
                                            { program: standIn }),
      'a folder for a model': () => new Detector(folder, 8, 8, { program: standIn }),
      'a missing program': () => new Detector(script({}), 8, 8,
                                              { program: path.join(folder, 'no-glintbox') }),
      'a width of 0': () => new Detector(script({}), 0, 8, { program: standIn }),
      'a height of 1.5': () => new Detector(script({}), 8, 1.5, { program: standIn }),
      'a width as text': () => new Detector(script({}), '8', 8, { program: standIn }),
      'a frame larger than a Buffer': () => new Detector(script({}), 2 ** 26, 2 ** 26,
                                                         { program: standIn }),
      // Last: it gives up root's rights for good, when it has them (root reads any file).
      'an unreadable model': () => {
        if (process.getuid() === 0) {
          process.setgid(65534);
          process.setuid(65534);
        }
        return new Detector(unreadable, 8, 8, { program: standIn });
      },
    };
    for (const [name, make] of Object.entries(cases)) {
      try {
        const detector = make();
        outcome[name] = null;
        await detector.close();
      } catch (error) {
        outcome[name] = described(error);
      }
    }
    return { folder, unreadable, outcome };
  },

  // Frames of the wrong size or type are refused unsent: the stand-in's
  // answers stay with their own frames afterwards.
  async 'frames refused'() {
    const detector = standInDetector([{ faces: 'echo' }]);
    const single = {};
    for (const [name, frame] of Object.entries({
      'one byte short': Buffer.alloc(WIDTH * HEIGHT * 3 - 1),
      'one byte more': new Uint8Array(WIDTH * HEIGHT * 3 + 1),
      'float pixels': new Float32Array(WIDTH * HEIGHT * 3 / 4),
      'a string': 'x'.repeat(WIDTH * HEIGHT * 3),
      'nothing': undefined,
    })) {
      single[name] = (await settled(detector.detect(frame))).error;
    }
    const after = markOf(await detector.detect(marked(5)));
    const inStream = await drain(detector.stream([marked(0), marked(1), Buffer.alloc(10),
                                                  marked(3)]));
    const afterStream = markOf(await detector.detect(marked(6)));
    const notIterables = {};
    for (const [name, frames] of Object.entries({
      'one Buffer': marked(0), 'a number': 5, 'a string': 'frames', 'nothing': undefined,
    })) {
      for (const [call, run] of [
        ['stream()', () => detector.stream(frames)],
        ['detect()', () => detect(frames, { width: WIDTH, height: HEIGHT, model: script({}),
                                           program: standIn }).next()],
      ]) {
        notIterables[`${call} ${name}`] = (await settled((async () => run())())).error;
      }
    }
    await detector.close();
    return { single, after, inStream, afterStream, notIterables };
  },

  // Ways a caller leaves in the middle; every later answer stays its own
  // frame's. Frames of 1280x720 are far larger than a pipe holds, so one is
  // still being written when the caller leaves.
  async 'leaving early'() {
    const width = 1280;
    const height = 720;
    const big = (k) => marked(k, width, height);
    const detector = standInDetector([{ delay: 100, faces: 'echo' }], { width, height });
    const outcome = {};
    let closedSource = false;
    async function* source() {
      try {
        for (let k = 0; ; k++) yield big(k);
      } finally {
        closedSource = true;
      }
    }
    // a break while frames are in flight
    for await (const result of detector.stream(source())) {
      outcome.breakFirst = [result.index, markOf(result.faces)];
      break;
    }
    await sleep(50);
    outcome.sourceClosed = closedSource;
    outcome.afterBreak = markOf(await detector.detect(big(100)));
    // an exception in the consumer
    const thrown = await drain(detector.stream([big(1), big(2), big(3), big(4)]), () => {
      throw new Error('the consumer failed');
    });
    outcome.consumerThrew = thrown;
    outcome.afterThrow = markOf(await detector.detect(big(101)));
    // the source fails after two frames
    async function* failing() {
      yield big(7);
      yield big(8);
      throw new Error('the camera went away');
    }
    outcome.sourceFailed = await drain(detector.stream(failing()));
    outcome.afterSourceFailed = markOf(await detector.detect(big(102)));
    // a detect() whose promise nobody awaits, then calls that overlap
    const abandoned = detector.detect(big(103));
    const overlapping = await Promise.all([104, 105, 106].map((k) => detector.detect(big(k))));
    outcome.overlapping = overlapping.map(markOf);
    outcome.abandoned = markOf(await abandoned);
    // close() while frames are being written and queued: the ones out are
    // answered, the rest refused unsent, none cut
    const calls = [107, 108, 109, 110].map((k) => settled(detector.detect(big(k))));
    await sleep(20);
    outcome.closed = await settled(detector.close());
    outcome.atClose = (await Promise.all(calls)).map((c) => c.error?.message ??
                                                           markOf(c.value));
    outcome.afterClose = (await settled(detector.detect(big(111)))).error;
    outcome.streamAfterClose = (await settled((async () => detector.stream([big(1)]))()))
      .error;
    return outcome;
  },

  // close() ends glintbox when it does not end by itself within the grace.
  async 'close ends a glintbox that hangs'() {
    const detector = standInDetector([{ faces: 'echo' }], { end: { delay: 60000 } });
    const answer = markOf(await detector.detect(marked(1)));
    const started = performance.now();
    const closed = await settled(detector.close());
    return { answer, closed, seconds: (performance.now() - started) / 1000 };
  },

  // glintbox's pipes are not inherited by a child started later, so close()
  // is not held up by it: the stand-in ends with status 3 when it sees its
  // input end, which close() reports; killed after the grace, it would not.
  // (libuv makes them socket pairs: each end its own inode.)
  async 'pipes not inherited'() {
    const before = new Set(Object.values(descriptors(process.pid)));
    const detector = standInDetector([{ faces: 'echo' }],
                                     { end: { stderr: 'glintbox: input ended', exit: 3 } });
    const answer = markOf(await detector.detect(marked(2)));
    const ours = Object.values(descriptors(process.pid)).filter((link) => !before.has(link));
    const glintbox = descriptors(detector.pid);
    const other = spawn('sleep', ['30'], { stdio: 'ignore' });
    await new Promise((resolve) => other.on('spawn', resolve));
    const otherHolds = Object.values(descriptors(other.pid));
    const closed = await settled(detector.close());
    other.kill();
    return { answer, ours, glintbox: [glintbox[0], glintbox[1], glintbox[2]], otherHolds,
             closed };
  },

  // Boxes in pixels of a 40 x 28 frame: the stand-in's faces, four decimals.
  async pixels() {
    const faces = [[0.0625, 0.125, 0.8125, 0.0625, 0.9], [-0.0125, 0.5, 0.3, 0.7, 0.8],
                   [0.1, 0.2, 0.3, 0.4, 0.5], [0.9876, 0.0179, 0.0125, 0.9821, 0.6]];
    const detector = standInDetector([{ faces }], { width: 40, height: 28 });
    try {
      const found = await detector.detect(Buffer.alloc(40 * 28 * 3));
      return { faces: found.map((f) => ({ box: [f.x, f.y, f.w, f.h], pixels: f.pixels,
                                          json: JSON.parse(JSON.stringify(f)) })),
               negativeZero: found.some((f) => f.pixels.some((v) => Object.is(v, -0))) };
    } finally {
      await detector.close();
    }
  },

  // A Detector never closed does not keep Node running; glintbox then sees
  // its input end with this process and exits by itself.
  async 'never closed'() {
    const detector = standInDetector([{ faces: 'echo' }]);
    const answer = markOf(await detector.detect(marked(3)));
    return { answer, pid: detector.pid };
  },
};

const run = scenarios[scenario];
if (!run) throw new Error(`no scenario ${scenario}: ${Object.keys(scenarios).join(', ')}`);
console.log(JSON.stringify(await run()));
