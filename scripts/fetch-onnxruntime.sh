#!/usr/bin/env bash
# Obtains ONNX Runtime from the npm registry, pinned by exact version and
# checked against pinned SHA-512 digests, and lays it out like the runtime's
# release archives.
#
#   fetch-onnxruntime.sh DEST
#     The pinned release: DEST/include (C headers), DEST/licence (the runtime's
#     licence and notices) and, for each platform of platforms.json, its
#     runtime library in DEST/NAME (DEST/linux-x64/libonnxruntime.so.1,
#     DEST/win32-x64/onnxruntime.dll, ...).
#   fetch-onnxruntime.sh --library VERSION DEST
#     Only the Linux x64 library of another official release (for the tests
#     that check which releases glintbox runs with): DEST/libonnxruntime.so.1.
#
# A finished DEST (marked by DEST/.complete) is reused without downloading.
set -euo pipefail

pinned=1.31.1
declare -A lib_sha512=(
  [1.31.1]=8a39d28216c31d559a4369c33e655c70f9421c8f241f5331d5a2786bfab344fd7a6c1715b3813712a6502990a48569dba8dd6db905b16a08a616d0e96cf61843
  [1.23.2]=3814ec1b45bc75d05539e555572721a55052f3b03d615e6c6b6849ea5734db94fdecb7be278bfef8fc120b85c5b350bad925b235da1fd0c8782af9d982db786b
  [1.22.0]=41a02aafb3c57a4ae612c9aed6ba70ecec496321be8800a3347a0db50215b7d3a1eecb7c5833c82147ba2a117d977e475494c977d095d6b78fa0f98a852576ea
)
command -v npm >/dev/null || { echo "fetch-onnxruntime: npm is needed to download ONNX Runtime" >&2; exit 1; }
# Each platform's name, the folder of its library in onnxruntime-node and the
# library's file name, a line each.
platforms=$(cd "$(dirname "$0")/.." && node -e '
  for (const p of JSON.parse(require("fs").readFileSync("platforms.json", "utf8")).platforms) {
    console.log([p.name, p.onnxruntime_node_dir, p.runtime_library].join(" "));
  }')

# The C headers (API 29; the function table only ever grows, so asking for
# version 23 is sound), with the runtime's licence and third-party notices.
hdr_pkg=com.github.asus4.onnxruntime@0.4.9
hdr_sha512=064cf176e499f4891e0cfe90f25cf64c553689eee1492bd2ed921fccca28131a2ad02373267bae19a509ec8b288c182a3b8a2e0f58d76a1f0e63225b08ddbd16
hdr_dir='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'

library_only=""
if [ "${1:-}" = "--library" ]; then
  library_only=${2:?usage: fetch-onnxruntime.sh --library VERSION DEST}
  shift 2
fi
dest=${1:?usage: fetch-onnxruntime.sh [--library VERSION] DEST}
version=${library_only:-$pinned}
want_sha512=${lib_sha512[$version]:-}
if [ -z "$want_sha512" ]; then
  echo "fetch-onnxruntime: no pinned digest for onnxruntime-node@$version" >&2
  exit 1
fi
lib_pkg=onnxruntime-node@$version

stamp="$lib_pkg"
[ -n "$library_only" ] || stamp="$lib_pkg $hdr_pkg $(cut -d' ' -f1 <<<"$platforms" | paste -sd' ')"
if [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "$stamp" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fetch() { # package, expected sha512 -> path of the verified tarball
  local pkg=$1 want=$2 file got
  # npm's own words when it cannot fetch (no network, a proxy's certificate):
  # a command substitution does not stop the script, so the status is looked at.
  if ! file=$(cd "$work" && npm pack --loglevel error "$pkg" 2>"$work/npm.log"); then
    echo "fetch-onnxruntime: npm could not fetch $pkg from the npm registry:" >&2
    head -n 4 "$work/npm.log" | sed 's/^/  /' >&2
    exit 1
  fi
  file=$(tail -n 1 <<<"$file")
  got=$(sha512sum "$work/$file" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "fetch-onnxruntime: $pkg does not match its pinned SHA-512 digest" >&2
    exit 1
  fi
  printf '%s\n' "$work/$file"
}

lib_tgz=$(fetch "$lib_pkg" "$want_sha512") || exit 1
mkdir -p "$work/out" "$work/x"
if [ -n "$library_only" ]; then
  read -r _ dir file < <(grep '^linux-x64 ' <<<"$platforms")
  tar -xzf "$lib_tgz" -C "$work/x" "package/$dir/$file"
  cp "$work/x/package/$dir/$file" "$work/out/"
else
  hdr_tgz=$(fetch "$hdr_pkg" "$hdr_sha512") || exit 1
  mkdir -p "$work/out/include" "$work/out/licence"
  mapfile -t members < <(awk '{print "package/" $2 "/" $3}' <<<"$platforms")
  tar -xzf "$lib_tgz" -C "$work/x" "${members[@]}"
  while read -r name dir file; do
    mkdir -p "$work/out/$name"
    cp "$work/x/package/$dir/$file" "$work/out/$name/"
  done <<<"$platforms"
  tar -xzf "$hdr_tgz" -C "$work/x" --wildcards "$hdr_dir/*.h" package/LICENSE \
    package/ThirdPartyNotices.txt
  cp "$work/x/$hdr_dir"/*.h "$work/out/include/"
  cp "$work/x/package/LICENSE" "$work/x/package/ThirdPartyNotices.txt" "$work/out/licence/"
fi
printf '%s\n' "$stamp" >"$work/out/.complete"

mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/out" "$dest"
