#!/bin/sh
# Lays out host symbolic links for the physical-path test under wine, which
# cannot create them itself: path_links.sh DIRECTORY.
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir/real/sub"
printf 'x\n' >"$dir/real/sub/file.txt"
ln -s real "$dir/dirlink"
ln -s real/sub/file.txt "$dir/filelink"
ln -s dirlink "$dir/chain"
ln -s "$dir/real/sub" "$dir/abslink"
ln -s missing "$dir/dangling"
