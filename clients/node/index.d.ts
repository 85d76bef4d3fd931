// Types of the glintbox package (index.js). Plain ECMAScript types only, so a
// consumer needs no @types/node to check against them.

/** One face: left, top, width and height as fractions of the frame, and the model's confidence from 0 to 1. */
export interface Face {
  x: number;
  y: number;
  w: number;
  h: number;
  score: number;
}

/** glintbox's answer for one frame; frame counts from 0 in the order frames were sent. */
export interface Result {
  frame: number;
  faces: Face[];
}

export interface DetectOptions {
  /** Every frame is width * height * 3 bytes (BGR). */
  width: number;
  height: number;
  /** Path of the YuNet ONNX model. */
  model: string;
  /** The glintbox to run (a path, or a name looked up in PATH); default: the one this package carries. */
  program?: string;
  /** glintbox's defaults (0.6 and 0.3) when left out. */
  score?: number | string;
  nms?: number | string;
}

/**
 * glintbox's results, one per frame, in order. A failed glintbox throws GlintboxError after the
 * results it gave; a frame that is not a Uint8Array of width * height * 3 bytes throws TypeError
 * or RangeError, unsent, after the results before it. Stopping early (break) ends glintbox and
 * the producer.
 */
export function detect(
  frames: AsyncIterable<Uint8Array> | Iterable<Uint8Array>,
  options: DetectOptions,
): AsyncGenerator<Result, void, undefined>;

/**
 * The glintbox this package carries for a platform, processor and, on Linux, C library
 * ("glibc" or "musl"; default: Node's own). Throws an Error (code ENOENT) when it carries
 * none that runs there.
 */
export function bundledProgram(platform?: string, arch?: string, libc?: string): string;

/** glintbox ended with a non-zero status (1: invocation, 2: runtime) or a signal. */
export class GlintboxError extends Error {
  constructor(status: number | null, signal: string | null, line: string);
  readonly status: number | null;
  readonly signal: string | null;
  /** glintbox's stderr line ("glintbox: ..."), or "" if none. */
  readonly line: string;
}

/** ffmpeg could not decode a photo or video; line is its own complaint. */
export class DecodeError extends Error {
  constructor(file: string, line: string);
  readonly file: string;
  readonly line: string;
}

/** The size of the frames ffmpeg delivers for a photo or video (upright, as displayed). */
export function mediaSize(file: string): Promise<{ width: number; height: number }>;

/** A photo's or video's frames decoded by ffmpeg to BGR, every decoded frame once. */
export function ffmpegFrames(file: string): Promise<{
  width: number;
  height: number;
  frames: AsyncGenerator<Uint8Array, void, undefined>;
}>;
