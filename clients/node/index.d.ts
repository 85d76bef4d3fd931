// Types of the glintbox package (index.js). Plain ECMAScript types only, so a
// consumer needs no @types/node to check against them: a Buffer is a Uint8Array.

/** A face's box as the result line gives it: fractions of the frame, and the model's score. */
export interface FaceBox {
  /** The left edge, as a fraction of the frame's width (negative over the edge: not clamped). */
  x: number;
  /** The top edge, as a fraction of the frame's height. */
  y: number;
  /** The width, as a fraction of the frame's width. */
  w: number;
  /** The height, as a fraction of the frame's height. */
  h: number;
  /** The model's confidence, 0 to 1. */
  score: number;
}

/** [left, top, width, height] in whole pixels of the frame (a half rounded to even, as Python). */
export type PixelBox = [left: number, top: number, width: number, height: number];

/** One face found in a frame. */
export interface Face extends FaceBox {
  /** The box in whole pixels of the frame. */
  readonly pixels: PixelBox;
}

/** The faces of one source frame, from Detector.stream(). */
export interface Result<F extends Uint8Array = Uint8Array> {
  /** The source frame it answers, from 0 (with latest: true, the skipped frames are missing). */
  index: number;
  /** Best score first. */
  faces: Face[];
  /** The source's own frame, as it was given. */
  frame: F;
}

export interface DetectorOptions {
  /** glintbox's --score and --nms (defaults 0.6 and 0.3); it refuses one not between 0 and 1. */
  score?: number | string;
  nms?: number | string;
  /** The glintbox to run (a path, or a name looked up on PATH); default: the package's own. */
  program?: string;
}

export interface StreamOptions {
  /**
   * For live sources: the source is read as fast as it gives frames, glintbox always gets the
   * newest, and a result is never more than one frame behind the newest frame given.
   */
  latest?: boolean;
}

/**
 * One glintbox for frames of one size (BGR, width * height * 3 bytes each). The constructor
 * checks at once: a size that is not whole numbers from 1 throws RangeError; a model or program
 * that is missing, or cannot be read or run, throws an Error whose code is ENOENT or EACCES and
 * which names it. What glintbox itself refuses comes as GlintboxError from the first call.
 * Close it: `try { ... } finally { await detector.close(); }`.
 */
export class Detector {
  constructor(model: string, width: number, height: number, options?: DetectorOptions);
  readonly model: string;
  readonly width: number;
  readonly height: number;
  /** The glintbox program it runs. */
  readonly program: string;
  /** The process id of that glintbox (0 if it could not start). */
  readonly pid: number;
  /**
   * The faces of one frame, best score first. A frame that is not a Uint8Array of
   * width * height * 3 bytes is refused unsent (TypeError, RangeError). Calls may overlap;
   * each gets its own frame's answer.
   */
  detect(frame: Uint8Array): Promise<Face[]>;
  /**
   * Results for the frames of an iterable, in order, each with the index of the source frame it
   * answers; at most 3 frames are sent ahead of the results delivered (see StreamOptions for
   * latest). The stream ends the source (return()) when it ends. A refused frame, the source's
   * own error and GlintboxError are thrown after the results before them.
   */
  stream<F extends Uint8Array>(
    frames: AsyncIterable<F> | Iterable<F>,
    options?: StreamOptions,
  ): AsyncGenerator<Result<F>, void, undefined>;
  /**
   * Ends glintbox's input; glintbox answers the frames already sent and exits (ended after
   * 5 seconds). Throws GlintboxError if glintbox failed and no call has thrown that yet.
   */
  close(): Promise<void>;
}

/** glintbox's answer for one frame from detect(); frame counts the frames sent from 0. */
export interface FrameResult {
  frame: number;
  faces: Face[];
}

export interface DetectOptions extends DetectorOptions {
  /** Every frame is width * height * 3 bytes (BGR). */
  width: number;
  height: number;
  /** Path of the YuNet ONNX model. */
  model: string;
}

/**
 * glintbox's results, one per frame, in order: one Detector's stream(), closed at the end.
 * A failed glintbox throws GlintboxError after the results it gave; a frame that is not a
 * Uint8Array of width * height * 3 bytes throws TypeError or RangeError, unsent, after the
 * results before it. Stopping early (break) ends glintbox and the producer.
 */
export function detect(
  frames: AsyncIterable<Uint8Array> | Iterable<Uint8Array>,
  options: DetectOptions,
): AsyncGenerator<FrameResult, void, undefined>;

/**
 * The glintbox this package carries for a platform, processor and, on Linux, C library
 * ("glibc" or "musl"; default: Node's own). Throws an Error (code ENOENT) when it carries
 * none that runs there.
 */
export function bundledProgram(platform?: string, arch?: string, libc?: string): string;

/**
 * glintbox ended with a failure: a non-zero status (1: invocation, 2: runtime; 0 when something
 * else ended its input before the Detector was closed), or a signal.
 */
export class GlintboxError extends Error {
  constructor(status: number | null, signal: string | null, line: string);
  readonly status: number | null;
  readonly signal: string | null;
  /**
   * glintbox's stderr line ("glintbox: ..."), or why the client ended it (a line that is not a
   * result line), or "" if none.
   */
  readonly line: string;
}

export type ProtocolErrorKind = 'not JSON' | 'missing key' | 'wrong type' | 'wrong frame';

/** A line that is not a result line as docs/protocol.md defines it. */
export class ProtocolError extends Error {
  constructor(kind: ProtocolErrorKind, line: string, why: string);
  readonly kind: ProtocolErrorKind;
  /** The line as it was read (the newline removed). */
  readonly line: string;
}

/**
 * The faces of one result line (text or its UTF-8 bytes, the newline removed; a carriage return
 * before it is allowed), read as the answer to frame number frame. Throws ProtocolError.
 */
export function parseResultLine(line: string | Uint8Array, frame: number): FaceBox[];

/** ffmpeg could not decode a photo or video; line is its own complaint. */
export class DecodeError extends Error {
  constructor(file: string, line: string);
  readonly file: string;
  readonly line: string;
}

export interface MediaOptions {
  /** ffmpeg's -f for a device or protocol ("v4l2" for /dev/video0); without it, a file. */
  inputFormat?: string;
}

/** The size of the frames ffmpeg delivers for a photo, video or camera (upright, as displayed). */
export function mediaSize(
  file: string,
  options?: MediaOptions,
): Promise<{ width: number; height: number }>;

/**
 * A photo's, video's or camera's frames decoded by ffmpeg to BGR, every decoded frame once, each
 * a Buffer of its own; returning from the generator (as a stream does when it ends) stops ffmpeg.
 */
export function ffmpegFrames(file: string, options?: MediaOptions): Promise<{
  width: number;
  height: number;
  frames: AsyncGenerator<Uint8Array, void, undefined>;
}>;
