#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time: run_fuzz.sh BINARY SECONDS WORKDIR [SEEDS...]
# WORKDIR/corpus keeps what the fuzzer learns between runs, WORKDIR/artifacts what it finds.
# A finding is also printed in base64 with the command that replays it, so that a failure in a
# CI log can be reproduced even when the machine's files are gone.
# The MLS target also starts from the messages of the interop vectors when they are there.
set -euo pipefail
binary="$1" seconds="$2" work="$3"
shift 3
mkdir -p "$work/corpus" "$work/artifacts"
seeds=()
for dir in "$@"; do
  [ -d "$dir" ] && seeds+=("$dir")
done
vectors="${VYR_SHARED_DIR:-}/mls/test-vectors/messages.json"
if [[ "$(basename "$binary")" == mls_* ]] && [ -f "$vectors" ]; then
  mkdir -p "$work/vectors"
  # MLSMessages as they are; the other structures behind the selector byte the target reads.
  /usr/bin/python3 - "$vectors" "$work/vectors" <<'PY'
import json, os, sys
prefixed = {"ratchet_tree": 0, "group_secrets": 1, "commit": 2}
for i, entry in enumerate(json.load(open(sys.argv[1]))[:4]):
    for key, value in entry.items():
        data = bytes.fromhex(value)
        if key in prefixed:
            data = bytes([prefixed[key]]) + data
        elif not (key.startswith("mls_") or key.endswith("_message") or key.startswith("public_")):
            continue
        with open(os.path.join(sys.argv[2], f"{i}-{key}"), "wb") as f:
            f.write(data)
PY
  seeds+=("$work/vectors")
fi
# A fixed seed by default, so that a run on a slower machine explores a prefix of the same path.
started="$work/.started"
: >"$started"
rc=0
"$binary" -seed="${VYR_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" || rc=$?
if [ "$rc" -ne 0 ]; then
  found=0
  while IFS= read -r -d '' input; do
    found=1
    echo "fuzz finding: $input ($(stat -c %s "$input") bytes); replay it with:"
    echo "  base64 -d > finding <<'EOF' && $(basename "$binary") finding"
    base64 -w 76 "$input"
    echo "EOF"
  done < <(find "$work/artifacts" -type f -newer "$started" -print0)
  [ "$found" = 1 ] || echo "fuzz: $(basename "$binary") failed (exit $rc) without leaving an input"
fi
exit "$rc"
