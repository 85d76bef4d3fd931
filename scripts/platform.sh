#!/usr/bin/env bash
# Prints fields of one platform of platforms.json, one a line (an array field's
# values joined by spaces), for the shell scripts. Reads it with node, which
# every build has (npm fetches ONNX Runtime).
#   platform.sh NAME FIELD...     for example: platform.sh win32-x64 build_dir toolchain_file
set -euo pipefail
cd "$(dirname "$0")/.."
node -e '
  const [name, ...fields] = process.argv.slice(1);
  const table = JSON.parse(require("fs").readFileSync("platforms.json", "utf8"));
  const platform = table.platforms.find((p) => p.name === name);
  if (!platform) {
    console.error("platform.sh: no platform " + name + " in platforms.json");
    process.exit(1);
  }
  for (const field of fields) {
    if (!(field in platform)) {
      console.error("platform.sh: platforms.json gives " + name + " no " + field);
      process.exit(1);
    }
    const value = platform[field];
    console.log(Array.isArray(value) ? value.join(" ") : String(value));
  }' "$@"
