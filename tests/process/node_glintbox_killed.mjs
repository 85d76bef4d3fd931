// Drives the glintbox package's detect() with an endless frame producer and
// kills glintbox with SIGKILL once it has answered three frames, as the
// kernel's OOM killer might. Prints one JSON object: what came back.
// usage: node node_glintbox_killed.mjs MODEL [GLINTBOX]  (default: the package's)
import { readdirSync, readFileSync } from 'node:fs';

import { detect } from 'glintbox';

const [model, program] = process.argv.slice(2);

const frame = Buffer.alloc(640 * 480 * 3, 40);
const producer = { frames: 0, stopped: false };
async function* endless() {
  try {
    for (;;) {
      producer.frames++;
      yield frame;
    }
  } finally {
    producer.stopped = true;
  }
}

// glintbox is this process's child whose command line names the model.
function glintboxPid() {
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const parent = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1];
      if (Number(parent) === process.pid &&
          readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(model)) return Number(pid);
    } catch {
      // the process ended while we looked
    }
  }
  throw new Error('glintbox is not among this process\'s children');
}

const answered = [];
let error = null;
try {
  for await (const result of detect(endless(), { width: 640, height: 480, model, program })) {
    answered.push(result.frame);
    if (answered.length === 3) process.kill(glintboxPid(), 'SIGKILL');
  }
} catch (caught) {
  error = { name: caught.name, message: caught.message, status: caught.status,
            signal: caught.signal };
}
console.log(JSON.stringify({ answered, error, producer }));
