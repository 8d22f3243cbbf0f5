#!/usr/bin/env bash
# Checks that every `#include "..."` of platform/, engine/ and apps/ looks only down the floors
# platform < engine/runtime < engine/storage < engine/cursor < engine/sql < engine/server < engine/components < apps,
# and that no two sources use each other's types (a.cpp includes b.h while b.cpp includes a.h). Names each
# offending line and exits 1 on any. A pair listed in known_circles would be named but let pass; none is.
set -euo pipefail
cd "$(dirname "$0")/.."

known_circles=""

find platform engine apps -type f \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort |
  xargs grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  LC_ALL=C awk -v known="$known_circles" '
    function floor_of(path) {
      if (path ~ /^platform\//) return 0
      if (path ~ /^engine\/runtime\//) return 1
      if (path ~ /^engine\/storage\//) return 2
      if (path ~ /^engine\/cursor\//) return 3
      if (path ~ /^engine\/sql\//) return 4
      if (path ~ /^engine\/server\//) return 5
      if (path ~ /^engine\/components\//) return 6
      if (path ~ /^apps\//) return 7
      return -1
    }
    BEGIN {
      split("platform engine/runtime engine/storage engine/cursor engine/sql engine/server engine/components apps",
            names, " ")
      n = split(known, lines, "\n")
      for (i = 1; i <= n; i++) if (split(lines[i], pair, " ") == 2) allowed[pair[1], pair[2]] = 1
      up = 0; circles = 0; edges = 0
    }
    {
      # file:line:#include "target"
      first = index($0, ":"); file = substr($0, 1, first - 1)
      rest = substr($0, first + 1); second = index(rest, ":"); line = substr(rest, 1, second - 1)
      text = substr(rest, second + 1)
      sub(/^[^"]*"/, "", text); target = text; sub(/".*$/, "", target)
      from = floor_of(file); to = floor_of(target)
      if (from >= 0 && to > from) {
        printf "%s:%s: includes \"%s\": %s looks up to %s\n", file, line, target, names[from + 1], names[to + 1]
        up++
      }
      # A source that includes the header of another: a.cpp uses the types of b.h.
      if (file ~ /\.cpp$/ && target ~ /\.h$/) {
        a = file; sub(/\.cpp$/, "", a); b = target; sub(/\.h$/, "", b)
        if (a != b && !((a, b) in seen)) { seen[a, b] = file ":" line; order[++edges] = a SUBSEP b }
      }
    }
    END {
      for (i = 1; i <= edges; i++) {
        split(order[i], pair, SUBSEP)
        if (pair[1] < pair[2] && ((pair[2], pair[1]) in seen)) {
          if ((pair[1], pair[2]) in allowed) {
            printf "known circle: %s and %s (%s, %s)\n", pair[1], pair[2], seen[pair[1], pair[2]],
                   seen[pair[2], pair[1]]
            continue
          }
          printf "%s: circle with %s: %s includes back\n", seen[pair[1], pair[2]], pair[2], seen[pair[2], pair[1]]
          circles++
        }
      }
      printf "layers: %d upward include(s), %d circle(s) between two sources\n", up, circles
      exit (up + circles > 0) ? 1 : 0
    }'
