#!/usr/bin/env bash
# Builds bench/first_sight.cpp against this checkout's core and against the
# core of an earlier commit, then runs the two in turn ROUNDS times on the
# model and texts of the encoding benchmark (32,000 tokens learnt from the
# first 20 MB of en.txt; 4 MB of held-out English and of multilingual text,
# from the corpora in VARNOK_CORPORA, by default ../shared/corpora beside the
# checkout, as in the Makefile), so that both meet the same load. Prints
# each run's lines, the earlier build's marked "base" and this one's "new",
# and keeps them in bench/work/first_sight/runs.tsv.
# Usage: bench/first_sight.sh BASE_COMMIT ROUNDS
set -euo pipefail
base=$1 rounds=$2
here=$(cd "$(dirname "$0")/.." && pwd)
work=$here/bench/work/first_sight
corpora=${VARNOK_CORPORA:-$here/../shared/corpora}
mkdir -p "$work"

python3 - "$corpora" "$work" <<'PY'
import sys
from pathlib import Path
sys.path.insert(0, str(Path(sys.argv[2]).parents[1]))
from common import english_and_multilingual
train, texts = english_and_multilingual(Path(sys.argv[1]), Path(sys.argv[2]), 20, 4)
for name, text in texts.items():
    (Path(sys.argv[2]) / f"{name}.txt").write_text(text, encoding="utf-8")
PY

build() {  # build SOURCE_TREE OUT
    cmake -S "$1" -B "$2/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$2/build" --target varnok_core >/dev/null
    c++ -std=c++20 -O2 -DNDEBUG -I"$1/src" -isystem /usr/include/utf8cpp "$here/bench/first_sight.cpp" \
        "$2/build/libvarnok_core.a" -o "$2/first_sight"
}

rm -rf "$work/base-tree"
git -C "$here" archive --format=tar --prefix=base-tree/ "$base" | tar -x -C "$work"
build "$work/base-tree" "$work/base"
build "$here" "$work/new"
for ((round = 1; round <= rounds; round++)); do
    for which in base new; do
        "$work/$which/first_sight" "$work/en-20MB.txt" 32000 3 "$work/English.txt" "$work/multilingual.txt" |
            sed "s/^/$which\t/"
    done
done | tee "$work/runs.tsv"
