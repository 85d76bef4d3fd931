#!/usr/bin/env node
// Example: a user of the glintbox npm package (clients/node). Decodes a photo
// or a video with ffmpeg, runs glintbox on every frame and prints one JSON
// result per frame. On a failure it prints one line, e.g.
// "node_client: glintbox exited with status 2: glintbox: ...", and exits 1.
//
// usage: node node_client.mjs MEDIA [--model M] [--glintbox BIN] [--score S] [--nms N]
// BIN defaults to the glintbox the package carries; M to the default model of
// the shared folder (GLINTBOX_SHARED_DIR, or ../shared beside the repository).
// Install the package first: npm install glintbox-<version>.tgz (see the README).
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { detect, ffmpegFrames } from 'glintbox';

const USAGE = 'usage: node_client.mjs MEDIA [--model M] [--glintbox BIN] [--score S] [--nms N]';
const SHARED = process.env.GLINTBOX_SHARED_DIR ??
  path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'shared');
const DEFAULT_MODEL = path.join(SHARED, 'models', 'face_detection_yunet_2026may.onnx');

function sharedMissingLine(file) {
  if (existsSync(file)) return null;
  const origin = process.env.GLINTBOX_SHARED_DIR !== undefined
    ? 'GLINTBOX_SHARED_DIR' : 'the default, ../shared beside the repository';
  return `${path.relative(SHARED, file)} is missing: the shared folder was looked for at ` +
         `${path.resolve(SHARED)} (${origin}); ` +
         'point to it with GLINTBOX_SHARED_DIR=/path/to/shared';
}

function parseArguments(argv) {
  const options = { model: DEFAULT_MODEL };
  const names = { model: 'model', glintbox: 'program', score: 'score', nms: 'nms' };
  let media = null;
  for (let k = 0; k < argv.length; k++) {
    const name = argv[k].startsWith('--') ? names[argv[k].slice(2)] : null;
    if (name && k + 1 < argv.length) {
      options[name] = argv[++k];
    } else if (!argv[k].startsWith('--') && media === null) {
      media = argv[k];
    } else {
      throw new Error(USAGE);
    }
  }
  if (media === null) throw new Error(USAGE);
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

main(process.argv.slice(2)).catch((error) => {
  process.stderr.write(`node_client: ${error.message}\n`);
  process.exitCode = 1;
});
