#!/usr/bin/env bash
# Builds the image given again from the sources, with the build's own commands (IMAGE.rebuild.sh),
# into a temporary folder, and compares the two byte for byte: a link time, a build path or anything
# else that differs between two builds of one commit would show here.
set -euo pipefail
image=$1
work=$(mktemp -d /tmp/iioinit-rebuild-XXXXXX)
trap 'rm -rf "$work"' EXIT
bash "$image.rebuild.sh" "$work" >/dev/null
name=$(basename "$image")
if ! cmp "$image" "$work/$name"; then
  echo "image_reproducible: $image differs from a second build of the same sources" >&2
  exit 1
fi
echo "image_reproducible: $(stat -c %s "$image") bytes, the same in both builds"
