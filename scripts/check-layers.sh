#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own, or of a
# folder beside it in the same layer. The layers, bottom to top, are the same
# as the libraries of CMakeLists.txt.
set -uo pipefail
cd "$(dirname "$0")/.."

layers=(core platform net formats settings channel servent stream "admin peer" node "app desktop")
declare -A rank
for i in "${!layers[@]}"; do
    for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

status=0
while IFS= read -r file; do
    folder=${file#src/}
    folder=${folder%%/*}
    own=${rank[$folder]:-}
    if [ -z "$own" ]; then
        echo "$file: folder '$folder' is in no layer"
        status=1
        continue
    fi
    while IFS= read -r line; do
        number=${line%%:*}
        target=$(sed -E 's/^[0-9]+:#include "([a-z]+)\/.*/\1/' <<<"$line")
        [ "$target" = "$folder" ] && continue
        other=${rank[$target]:-}
        [ -z "$other" ] && continue  # not one of ours
        if [ "$other" -ge "$own" ]; then
            echo "$file:$number: $folder includes $target, which is not below it"
            status=1
        fi
    done < <(grep -n -E '^#include "[a-z]+/' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

[ $status -eq 0 ] && echo "layers: every include points downward"
exit $status
