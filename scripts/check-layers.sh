#!/bin/sh
# Fails when an include points upward between the source layers, or when a
# logic layer includes an OS or library header (only the C++ standard
# library and the JSON library are theirs; src/linux and the programs talk
# to the system). Tests are exempt: they may wire real adapters in.
set -eu
cd "$(dirname "$0")/.."

# Each layer and the layers it may include, itself among them.
layers="
base: base
platform: base platform
engine: base platform engine
helper_link: base platform helper_link
tunnel_manager: base platform tunnel_manager
update: base platform engine helper_link update
vpn_channel: base platform engine helper_link tunnel_manager vpn_channel
plugins: base platform engine plugins
shell: base platform engine helper_link tunnel_manager update vpn_channel plugins shell
linux: base platform engine helper_link tunnel_manager packet_tunnel linux
"

found=$(echo "$layers" | while IFS=: read -r layer allowed; do
  [ -n "$layer" ] || continue
  for file in src/"$layer"/*.h src/"$layer"/*.cc; do
    case "$file" in *_test.cc | *\*) continue ;; esac
    awk -v file="$file" -v layer="$layer" -v allowed="$allowed" '
      BEGIN { n = split(allowed, list, " "); for (i = 1; i <= n; i++) ok[list[i]] = 1 }
      /^#include "/ {
        target = $2; gsub(/"/, "", target); split(target, part, "/")
        if (!(part[1] in ok)) print file ":" FNR ": " layer " may not include " target
      }
      /^#include </ && layer != "linux" {
        header = $2; gsub(/[<>]/, "", header)
        if (header != "nlohmann/json.hpp" && (header ~ /\// || header ~ /\./))
          print file ":" FNR ": " layer " may not include the system header " header
      }' "$file"
  done
done)

if [ -n "$found" ]; then
  echo "$found" >&2
  echo "includes must point down the layers (scripts/check-layers.sh)" >&2
  exit 1
fi
