#!/bin/sh
# The folders in link order, lowest first; folders joined by "|" are peers. A source file may include files of
# its own folder and of the folders before its group, never of a peer or of a folder after it.
set -u
cd "${1:-$(dirname "$0")/..}" || exit 2
groups="platform image formats grabber ui|twain app|brisvane sim"

status=0
before=""
for group in $groups; do
  for folder in $(echo "$group" | tr '|' ' '); do
    allowed="$before $folder"
    hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' --include='*.h' --include='*.cpp' "$folder" |
      while IFS= read -r line; do
        target=$(echo "$line" | sed -E 's/.*#[[:space:]]*include[[:space:]]*"([a-z]+)\/.*/\1/')
        case " $allowed " in *" $target "*) ;; *) echo "$line" ;; esac
      done)
    if [ -n "$hits" ]; then
      echo "$folder includes a folder that is not below it:"
      echo "$hits"
      status=1
    fi
  done
  before="$before $(echo "$group" | tr '|' ' ')"
done
[ $status -eq 0 ] && echo "Every folder includes only itself and the folders below it."
exit $status
