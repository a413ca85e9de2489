#!/bin/sh
# Lays out kiv Homes whose targets reach through host symbolic links, for the
# end-to-end resolution tests; wine cannot create links itself.
#   resolve_links.sh DIRECTORY PROGRAM
# Each case gets a Home of its own (DIRECTORY/<case>/kiv), so that test cases
# running in parallel never share a registry.
set -eu
dir=$1
program=$2
rm -rf "$dir"

# A link inside the Home to a program outside it, by file and by directory.
mkdir -p "$dir/escape/kiv/tools" "$dir/escape/outside"
cp "$program" "$dir/escape/outside/prog.exe"
ln -s ../../outside/prog.exe "$dir/escape/kiv/tools/out.exe"
mkdir -p "$dir/escape-dir/kiv/tools" "$dir/escape-dir/outside"
cp "$program" "$dir/escape-dir/outside/prog.exe"
ln -s ../../outside "$dir/escape-dir/kiv/tools/out"

# A sibling directory whose name begins with the Home's name.
mkdir -p "$dir/sibling/kiv/tools" "$dir/sibling/kiv2"
cp "$program" "$dir/sibling/kiv2/prog.exe"
ln -s ../../kiv2/prog.exe "$dir/sibling/kiv/tools/prog.exe"

# A link that leads into the Home's own tool directory.
mkdir -p "$dir/tool-dir/kiv/tools" "$dir/tool-dir/kiv/data/cli-tools/bin"
cp "$program" "$dir/tool-dir/kiv/data/cli-tools/bin/prog.exe"
ln -s ../data/cli-tools/bin "$dir/tool-dir/kiv/tools/bin"

# A link that stays inside the Home is followed and accepted.
mkdir -p "$dir/inside/kiv/tools/real"
cp "$program" "$dir/inside/kiv/tools/real/prog.exe"
ln -s real/prog.exe "$dir/inside/kiv/tools/alias.exe"
