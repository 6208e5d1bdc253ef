#!/usr/bin/env bash
# Builds the Debian packages from a finished build folder, checks them with lintian, installs them on
# this machine, uses the installed tool, library, server and Python package as a user would, and removes
# them again.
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
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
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

# The README shows the examples word for word: block N (from 1) of a kind after a heading must equal a file.
readme_shows() {
  local heading=$1 kind=$2 n=$3 file=$4
  awk -v heading="$heading" -v kind="$kind" -v n="$n" '$0 == heading {on = 1; next}
      on && /^## / {exit} on && $0 == "```" kind {inside = (++seen == n); next}
      inside && /^```$/ {exit} inside {print}' README.md | diff -u - "$file" ||
    { echo "check-packages.sh: README's example differs from $file" >&2; exit 1; }
}

echo "== the README's library example, built against the installed package"
readme_shows "## Use the library" cmake 1 examples/transcribe/CMakeLists.txt
readme_shows "## Use the library" cpp 1 examples/transcribe/main.cpp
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
echo "== the README's Python examples, on the installed package"
readme_shows "## Use from Python" python 1 examples/python/transcribe.py
readme_shows "## Use from Python" python 2 examples/python/stream_server.py
# Debian's interpreter from a neutral folder, so that only the installed package can be imported.
python=(env -u PYTHONPATH -C "$work" /usr/bin/python3)
[[ $("${python[@]}" -c 'import veltran; print(veltran.__file__)') == /usr/lib/python3/dist-packages/veltran/* ]]
segments=$("${python[@]}" "$root/examples/python/transcribe.py" "$work/model" "$root/samples/sample-en.flac" 2>/dev/null)
[[ $(sed 's/^\[[^]]*\]//' <<<"$segments" | tr -d '\n' | sed 's/^ *//') == "$expected" ]] || {
  echo "check-packages.sh: the Python example's segments differ from veltran transcribe's text:" >&2
  printf '  python:  %s\n  veltran: %s\n' "$segments" "$expected" >&2
  exit 1
}
port=$("${python[@]}" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${python[@]}" "$root/examples/python/stream_server.py" "$work/model" "$port" 2>"$work/server.log" &
server=$!
post='import sys, urllib.request
try:
    answer = urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=open(sys.argv[2], "rb").read()))
    print(answer.read().decode(), end="")
except OSError as error:
    sys.exit(str(error))'
for _ in $(seq 100); do
  "${python[@]}" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' "$port" \
    2>/dev/null && break
  sleep 0.1
done
served=$("${python[@]}" -c "$post" "http://127.0.0.1:$port/" "$root/samples/sample-en.flac")
[[ "$served" == "$segments" ]] || {
  echo "check-packages.sh: the streaming server answered other segments than the example:" >&2
  printf '%s\n--\n%s\n' "$served" "$segments" >&2
  exit 1
}
kill "$server"
wait "$server" 2>/dev/null || true
server=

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
answered=$(curl -s "$url/audio/transcriptions" -F file=@samples/sample-en.flac -F model=whisper-1 -F response_format=text)
bundled=$(/usr/bin/veltran transcribe samples/sample-en.flac --model-path /usr/share/veltran/models/demo-en)
kill -TERM "$server"
wait "$server" || { echo "check-packages.sh: the server did not exit 0 on SIGTERM" >&2; exit 1; }
server=
[[ "$answered" == "$bundled" && -n "$answered" ]] || {
  echo "check-packages.sh: the server's transcript differs from veltran transcribe's:" >&2
  printf '  server:  %s\n  veltran: %s\n' "$answered" "$bundled" >&2
  exit 1
}

echo "== removal leaves nothing behind"
"${sudo_cmd[@]}" dpkg -r "${installed[@]}" >/dev/null
installed=()
[[ ! -e /usr/share/veltran ]] ||
  { echo "check-packages.sh: files remain after removal:" >&2; find /usr/share/veltran >&2; exit 1; }
echo "packages: all checks passed"
