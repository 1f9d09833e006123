#!/bin/sh
# Stand-in installer for the update tests: records its arguments, and whether
# the program's exit clean-up had already run, in the file the test names.
out="$NORVANE_STUB_INSTALLER_OUT"
[ -n "$out" ] || exit 2
if [ -e "$out.cleanup" ]; then cleanup=after-cleanup; else cleanup=before-cleanup; fi
printf '%s\n' "$cleanup" "$@" > "$out.tmp" && mv "$out.tmp" "$out"
