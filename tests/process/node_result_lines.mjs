// Runs every line of a table of result lines (tests/protocol/result_lines.json)
// through the glintbox package's parseResultLine, each as a string and as its
// UTF-8 bytes, and prints one JSON line per line and form: the faces as
// [x, y, w, h, score], or what was thrown (name, kind, line, message).
// usage: node node_result_lines.mjs TABLE
import { readFileSync } from 'node:fs';

import { ProtocolError, parseResultLine } from 'glintbox';

const table = JSON.parse(readFileSync(process.argv[2], 'utf8'));
for (const group of ['good', 'bad']) {
  for (const [position, { line, frame }] of table[group].entries()) {
    for (const form of ['string', 'bytes']) {
      const outcome = { group, position, form };
      try {
        const faces = parseResultLine(form === 'string' ? line : Buffer.from(line, 'utf8'), frame);
        outcome.faces = faces.map((f) => [f.x, f.y, f.w, f.h, f.score]);
      } catch (error) {
        outcome.thrown = { name: error.name, protocolError: error instanceof ProtocolError,
                           kind: error.kind, line: error.line, message: error.message };
      }
      console.log(JSON.stringify(outcome));
    }
  }
}
