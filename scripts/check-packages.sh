#!/usr/bin/env bash
# Builds the Debian packages from a finished build folder, checks them with lintian, installs them on
# this machine, uses the installed tool, library and server as a user would, and removes them again.
# Usage: scripts/check-packages.sh [BUILD_DIR]   (default: build; needs root or sudo for dpkg)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build}")
sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

work=$(mktemp -d)
installed=()
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  ((${#installed[@]})) && "${sudo_cmd[@]}" dpkg -r "${installed[@]}" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== packages"
(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null)
debs=("$work"/packages/*.deb)
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /'
done

echo "== lintian"
lintian --fail-on error --suppress-tags unstripped-binary-or-object "${debs[@]}"

for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    echo "check-packages.sh: $package is already installed; remove it first" >&2
    exit 1
  fi
done
echo "== install"
"${sudo_cmd[@]}" dpkg -i "${debs[@]}" >/dev/null
for deb in "${debs[@]}"; do installed+=("$(dpkg-deb -f "$deb" Package)"); done

echo "== the installed tool"
/usr/bin/veltran --help | head -n 1
test -s /usr/share/man/man1/veltran.1.gz

echo "== the README's library example, built against the installed package"
# The README shows examples/transcribe word for word: its first cmake and cpp blocks after the heading.
for kind in cmake cpp; do
  file=examples/transcribe/$([[ $kind == cmake ]] && echo CMakeLists.txt || echo main.cpp)
  awk -v kind="$kind" '/^## Use the library$/ {on = 1} on && $0 == "```" kind {inside = 1; next}
                       inside && /^```$/ {exit} inside {print}' README.md | diff -u - "$file" ||
    { echo "check-packages.sh: README's library example differs from $file" >&2; exit 1; }
done
cp -r examples/transcribe "$work/example"
cmake -S "$work/example" -B "$work/example/build" -G Ninja >/dev/null
cmake --build "$work/example/build" >/dev/null
node tools/make-tokenizer-json.mjs "$work/tokenizer.json"
/usr/bin/veltran make-test-model "$work/model" --size micro --seed 3 --tokenizer "$work/tokenizer.json" >/dev/null
text=$("$work/example/build/transcribe" "$work/model" "$root/samples/sample-en.flac")
expected=$(/usr/bin/veltran transcribe "$root/samples/sample-en.flac" --model-path "$work/model" --format txt)
[[ "$text" == "$expected" ]] || {
  echo "check-packages.sh: the example's transcript differs from veltran transcribe's:" >&2
  printf '  example: %s\n  veltran: %s\n' "$text" "$expected" >&2
  exit 1
}
echo "== the server, as its systemd user unit starts it, on the bundled model"
unit=/usr/lib/systemd/user/veltran.service
systemd-analyze verify "$unit"
start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $start == '/usr/bin/veltran serve $VELTRAN_SERVE_OPTIONS' ]] ||
  { echo "check-packages.sh: unexpected ExecStart in $unit: $start" >&2; exit 1; }
VELTRAN_SERVE_OPTIONS="--port 0"
${start/\$VELTRAN_SERVE_OPTIONS/$VELTRAN_SERVE_OPTIONS} 2> "$work/serve.log" &
server=$!
for _ in $(seq 600); do grep -q 'listening on' "$work/serve.log" && break; sleep 0.1; done
url=$(sed -n 's|.*listening on \(http://[^ ]*\) .*|\1|p' "$work/serve.log")
[[ -n $url ]] || { echo "check-packages.sh: the server did not start:" >&2; cat "$work/serve.log" >&2; exit 1; }
text=$(curl -s "$url/audio/transcriptions" -F file=@samples/sample-en.flac -F model=whisper-1 -F response_format=text)
expected=$(/usr/bin/veltran transcribe samples/sample-en.flac --model-path /usr/share/veltran/models/demo-en)
kill -TERM "$server"
wait "$server" || { echo "check-packages.sh: the server did not exit 0 on SIGTERM" >&2; exit 1; }
server=
[[ "$text" == "$expected" && -n "$text" ]] || {
  echo "check-packages.sh: the server's transcript differs from veltran transcribe's:" >&2
  printf '  server:  %s\n  veltran: %s\n' "$text" "$expected" >&2
  exit 1
}
echo "packages: all checks passed"
