#!/usr/bin/env bash
# scripts/package decides before it installs or builds anything: it refuses, in one line and with
# status 2, a package without production addresses or with the placeholder ones (unless asked
# for a test package), and a build folder made with another generator does not stop it. Every
# case runs with --dry-run, so nothing is built whatever the script decides.
set -u
script="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

# check STATUS TEXT [VAR=VALUE...] -- [ARGUMENT...]: the script exits with STATUS and says TEXT
# in one line.
check() {
  local want_status="$1" want_text="$2" vars=()
  shift 2
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  local out status
  out="$(env -i PATH="$PATH" VYR_PACKAGE_BUILD_DIR="$scratch/build" "${vars[@]}" \
         timeout 30 "$script" --dry-run "$@" 2>&1)"
  status=$?
  local what="${vars[*]} $*"
  [ "$status" -eq "$want_status" ] || fail "[$what] exited $status, not $want_status: $out"
  [[ "$out" == *"$want_text"* ]] || fail "[$what] said '$out', not '$want_text'"
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "[$what] said more than one line: $out"
}

api=https://api.example.com
gw=wss://gateway.example.com
check 2 "no production addresses: give --http-base" --
check 2 "--ws-base is missing" -- --http-base "$api"
check 2 "--http-base is missing" VYR_PROD_WS_BASE="$gw" --
check 2 "https://api.vyr.example is the placeholder address" -- --http-base https://api.vyr.example --ws-base "$gw"
check 2 "wss://gateway.vyr.example is the placeholder address" VYR_PROD_HTTP_BASE="$api" VYR_PROD_WS_BASE=wss://gateway.vyr.example --
check 2 "--http-base must be an https:// address" -- --http-base http://api.example.com --ws-base "$gw"
check 2 "--ws-base must be a wss:// address without a final '/'" -- --http-base "$api" --ws-base "$gw/"
check 2 "--placeholder builds with the placeholder addresses; leave out" -- --placeholder --http-base "$api"
check 2 "--placeholder builds with the placeholder addresses; leave out" VYR_PROD_HTTP_BASE="$api" -- --placeholder
check 2 "unknown argument '--http-bas'" -- --http-bas "$api"
check 0 "package it for $api and $gw" -- --http-base "$api" --ws-base="$gw"
check 0 "package it for $api/v1 and $gw" VYR_PROD_HTTP_BASE="$api/v1" VYR_PROD_WS_BASE="$gw" --
check 0 "package it for $api and $gw" VYR_PROD_HTTP_BASE=https://old.example.com -- --http-base "$api" --ws-base "$gw"
check 0 "package it for https://api.vyr.example and wss://gateway.vyr.example" -- --placeholder

# A folder that CMake configured for Unix Makefiles is configured again for Ninja; one already
# for Ninja is kept as it is. A dry run leaves the folder untouched.
mkdir -p "$scratch/build/CMakeFiles"
for generator in "Unix Makefiles" Ninja; do
  printf 'CMAKE_GENERATOR:INTERNAL=%s\n' "$generator" >"$scratch/build/CMakeCache.txt"
  out="$(env -i PATH="$PATH" VYR_PACKAGE_BUILD_DIR="$scratch/build" timeout 30 "$script" \
         --dry-run --http-base "$api" --ws-base "$gw" 2>&1)" || fail "[$generator] exited $?: $out"
  said="$(printf '%s\n' "$out" | grep -c "was configured for $generator: its CMake cache is removed")"
  want=1
  [ "$generator" != Ninja ] || want=0
  [ "$said" -eq "$want" ] || fail "[$generator] said: $out"
  [ -f "$scratch/build/CMakeCache.txt" ] && [ -d "$scratch/build/CMakeFiles" ] ||
    fail "[$generator] a dry run changed the build folder"
done
echo "package_test: ok"
