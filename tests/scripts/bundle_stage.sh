#!/usr/bin/env bash
# The test bundle, verified here, from the repository's root after the
# Windows stages of scripts/test: packed by scripts/package-tests, unpacked
# in a new folder, and its own runner run under wine there, which must count
# as many passed and skipped tests in each stage as CTest did for the same
# build (CTest's JUnit files build/windows/ctest-STAGE.xml). Prints the
# bundle's size and how long its run took.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/wine-env

scripts/package-tests
zip=$(ls build/test-bundle/kiv-tests-*-windows-x64.zip)
run=build/test-bundle-run
rm -rf "$run"
mkdir -p "$run"
unzip -q "$zip" -d "$run"
bundle=$(ls -d "$run"/kiv-tests-*-windows-x64)

# As many tests at a time and as many tries as the Windows test preset gives
# CTest here (a wine program now and then dies while it starts).
jobs=$(python3 -c 'import json
presets = {p["name"]: p for p in json.load(open("CMakePresets.json"))["testPresets"]}
print(presets["windows"]["execution"]["jobs"])')
echo "== run-tests.exe -j $jobs --repeat-until-pass 2, under wine, in $bundle"
start=$(date +%s)
status=0
"$KIV_WINE" "$bundle/run-tests.exe" -j "$jobs" --repeat-until-pass 2 </dev/null || status=$?
echo "bundle run: $(($(date +%s) - start)) s, exit status $status"
python3 tests/scripts/compare_bundle_run.py build/test-bundle/left-out.txt "$bundle/results" \
  windows=build/windows/ctest-windows.xml \
  windows-release=build/windows/ctest-windows-release.xml \
  windows-release-signed=build/windows/ctest-windows-release-signed.xml
