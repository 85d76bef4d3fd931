#!/usr/bin/env bash
# Obtains the servers the scan recipe tests run (tests/process/test_scan_ssh.py,
# test_scan_slurm.py): OpenSSH's server, munge and Slurm's controller, node
# daemon and commands, from Debian's packages with `apt-get download`, unpacked
# with `dpkg-deb -x` into DEST/root as if installed under DEST/root/usr. Nothing
# is installed on the machine: installing these packages would run maintainer
# scripts that add users, make keys and start the daemons. The libraries they
# need that the machine lacks come along (libmunge2, libhwloc15, ...).
#
#   fetch-daemons.sh DEST
#
# A finished DEST (marked by DEST/.complete) is reused without downloading
# while the libraries it relied on the machine for are still installed.
set -euo pipefail

packages=(openssh-server munge slurmctld slurmd slurm-client slurm-wlm-basic-plugins)
dest=${1:?usage: fetch-daemons.sh DEST}
stamp="${packages[*]}"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if [ -f "$dest/.complete" ] && [ "$(head -n 1 "$dest/.complete")" = "$stamp" ]; then
  complete=1
  while read -r lib; do
    installed "$lib" || complete=0
  done < <(sed -n 's/^installed //p' "$dest/.complete")
  [ "$complete" = 0 ] || exit 0
fi
if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
  echo "fetch-daemons: apt-get and dpkg-deb are needed (Debian's packages)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs" "$work/out"
# apt-get downloads as its own user where that user may write.
chmod 755 "$work"
! id -u _apt >/dev/null 2>&1 || chown _apt "$work/debs"

download() {
  (cd "$work/debs" && apt-get download -qq "$@")
}

# The packages, then every library package they depend on that the machine
# does not have, until nothing new is needed. The other dependencies (adduser,
# ucf, the client, ...) are what an installation needs, not the programs.
todo=("${packages[@]}")
fetched=()
on_machine=()
while [ ${#todo[@]} -gt 0 ]; do
  if ! download "${todo[@]}" 2>/dev/null; then
    # A fresh machine may not have the package lists yet.
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    download "${todo[@]}" ||
      { echo "fetch-daemons: apt-get download ${todo[*]} failed" >&2; exit 1; }
  fi
  fetched+=("${todo[@]}")
  next=()
  for deb in "$work"/debs/*.deb; do
    for dep in $(dpkg-deb -f "$deb" Depends Pre-Depends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
                 sed 's/|.*//; s/(.*)//; s/:any//; s/ //g'); do
      case " ${fetched[*]} ${next[*]} ${on_machine[*]} " in *" $dep "*) continue ;; esac
      case "$dep" in
        lib*) if installed "$dep"; then on_machine+=("$dep"); else next+=("$dep"); fi ;;
      esac
    done
  done
  todo=("${next[@]}")
done

for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/out/root"
done
# The names Debian's alternatives give the Slurm daemons (slurmd starts
# /usr/sbin/slurmstepd for every job).
for daemon in slurmctld slurmd slurmstepd; do
  ln -s "$daemon-wlm" "$work/out/root/usr/sbin/$daemon"
done
{
  printf '%s\n' "$stamp"
  (cd "$work/debs" && ls)
  printf 'installed %s\n' "${on_machine[@]}"
} >"$work/out/.complete"

mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/out" "$dest"
