// Reading glintbox's result line as docs/protocol.md says a reader must: any
// JSON object with "frame" (the number expected) and "faces" (objects with
// numbers x, y, w, h, score), whatever else it holds, in whatever order and
// spacing; anything else refused with ProtocolError and its kind. The checks
// come in the same order as the Python client's, so both name the same kind
// for a line that breaks more than one rule.

export const KINDS = Object.freeze(['not JSON', 'missing key', 'wrong type', 'wrong frame']);
const FACE_KEYS = ['x', 'y', 'w', 'h', 'score'];

// A line that is not a result line. kind: one of KINDS; line: the line as it
// was read (text, the newline removed).
export class ProtocolError extends Error {
  constructor(kind, line, why) {
    super(`not a result line (${kind}: ${why}): ${JSON.stringify(line.slice(0, 200))}`);
    this.name = 'ProtocolError';
    this.kind = kind;
    this.line = line;
  }
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
const lossyUtf8 = new TextDecoder('utf-8');

function text(line) {
  if (typeof line === 'string') return line;
  if (line instanceof Uint8Array) {
    try {
      return strictUtf8.decode(line);
    } catch (error) {
      throw new ProtocolError('not JSON', lossyUtf8.decode(line), 'not UTF-8');
    }
  }
  throw new TypeError(`glintbox: a result line is a string or a Uint8Array, not ${typeof line}`);
}

// A finite JSON number; JSON.parse reads 1e400 as Infinity.
function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The faces of one result line, each made by make(x, y, w, h, score), read
// as the answer to frame number frame. Throws ProtocolError.
export function readResultLine(line, frame, make) {
  const read = text(line);
  let record;
  try {
    record = JSON.parse(read);
  } catch (error) {
    throw new ProtocolError('not JSON', read, error.message);
  }
  if (!isObject(record)) throw new ProtocolError('wrong type', read, 'not an object');
  for (const key of ['frame', 'faces']) {
    if (!Object.hasOwn(record, key)) throw new ProtocolError('missing key', read, `no "${key}"`);
  }
  if (!isNumber(record.frame)) {
    throw new ProtocolError('wrong type', read, '"frame" is not a number');
  }
  if (!Array.isArray(record.faces)) {
    throw new ProtocolError('wrong type', read, '"faces" is not an array');
  }
  const faces = [];
  for (const face of record.faces) {
    if (!isObject(face)) throw new ProtocolError('wrong type', read, 'a face is not an object');
    for (const key of FACE_KEYS) {
      if (!Object.hasOwn(face, key)) {
        throw new ProtocolError('missing key', read, `a face has no "${key}"`);
      }
      if (!isNumber(face[key])) {
        throw new ProtocolError('wrong type', read, `a face's "${key}" is not a number`);
      }
    }
    faces.push(make(face.x, face.y, face.w, face.h, face.score));
  }
  if (record.frame !== frame) {
    throw new ProtocolError('wrong frame', read,
                            `frame ${record.frame} where ${frame} was expected`);
  }
  return faces;
}

// The faces of one result line (a string or its UTF-8 bytes, the newline
// removed; a carriage return before it is allowed), read as the answer to
// frame number frame: [{ x, y, w, h, score }]. Throws ProtocolError naming
// the line and its kind: "not JSON", "missing key", "wrong type" or
// "wrong frame".
export function parseResultLine(line, frame) {
  return readResultLine(line, frame, (x, y, w, h, score) => ({ x, y, w, h, score }));
}

// Python's round(): to the nearest whole number, a half to the even one, so
// that the clients give the same pixels for the same line. value - floor is
// exact for any double, so a half is seen only when it is one.
export function roundHalfEven(value) {
  const floor = Math.floor(value);
  const rest = value - floor;
  const whole = rest < 0.5 || (rest === 0.5 && floor % 2 === 0) ? floor : floor + 1;
  return whole + 0; // never -0
}

// One face: the box (x, y its left and top edge, w, h its width and height)
// as fractions of the frame's width and height, not clamped, and the score
// (0-1); pixels: the box in whole pixels of the frame.
export class Face {
  #frameWidth;
  #frameHeight;

  constructor(x, y, w, h, score, frameWidth, frameHeight) {
    this.x = x;
    this.y = y;
    this.w = w;
    this.h = h;
    this.score = score;
    this.#frameWidth = frameWidth;
    this.#frameHeight = frameHeight;
  }

  // [left, top, width, height]
  get pixels() {
    return [roundHalfEven(this.x * this.#frameWidth), roundHalfEven(this.y * this.#frameHeight),
            roundHalfEven(this.w * this.#frameWidth), roundHalfEven(this.h * this.#frameHeight)];
  }
}
