#!/usr/bin/env bash
# Checks that the project runs on any x86-64 CPU: fails when an object of the given static libraries,
# other than the instruction-set files (*Avx2.cpp.o, *Avx512.cpp.o, called only where the CPU has those
# instructions), contains AVX, AVX2 or AVX-512 instructions (VEX or EVEX encoded: ymm, zmm or mask
# registers, v… mnemonics). Also fails when an instruction-set object defines a global or weak symbol
# outside its avx2/avx512 namespace: an inline function compiled there could be the copy the linker
# keeps for every caller.
# Usage: scripts/check-baseline-isa.sh LIBRARY.a...   (CTest runs it on every static library of the build)
set -euo pipefail
if [[ $# -eq 0 ]]; then
  echo "usage: $0 LIBRARY.a..." >&2
  exit 2
fi

isa_object='Avx(2|512)\.cpp\.o$'
status=0
for library in "$@"; do
  if [[ ! -f "$library" ]]; then
    echo "$library: no such library (build it first)" >&2
    status=1
    continue
  fi
  # objdump names each member ("Foo.cpp.o:     file format …") and function ("… <name>:") before its
  # instructions ("   1f:\tvmovups %ymm0,(%rdi)").
  if ! objdump -d --no-show-raw-insn -C "$library" | awk -F'\t' -v library="$library" -v isa="$isa_object" '
      /file format/ { object = $0; sub(/:.*/, "", object); skip = object ~ isa; next }
      /^[0-9a-f]+ <.*>:$/ { function_name = $0; next }
      skip || NF < 2 || $1 !~ /^ *[0-9a-f]+:$/ { next }
      {
        text = $2
        sub(/[#<].*/, "", text)
        count = split(text, words, /[ ,]+/)
        mnemonic = ""
        for (i = 1; i <= count && mnemonic == ""; ++i)
          if (words[i] !~ /^(lock|rep|repz|repnz|repe|repne|data16|addr32|notrack|bnd|cs|ds|es|fs|gs|ss|)$/) mnemonic = words[i]
        if ((mnemonic ~ /^v/ && mnemonic !~ /^ver[rw]$/) || text ~ /%[yz]mm[0-9]|%k[0-7]/) {
          if (++found <= 5) printf "%s(%s) %s %s\n", library, object, function_name, $2
        }
      }
      END {
        if (found > 5) printf "%s: … %d such instructions in all\n", library, found
        exit found > 0
      }' >&2; then
    status=1
  fi
  # Global and weak symbols of the instruction-set objects must be their own.
  if ! nm -C --defined-only "$library" | awk -v library="$library" -v isa="$isa_object" '
      /:$/ { object = $0; sub(/:$/, "", object); check = object ~ isa; next }
      check && $2 ~ /^[A-Z]$/ {
        name = $0
        sub(/^[0-9a-f]+ [A-Za-z] /, "", name)
        if (name !~ /::avx(2|512)::/) { printf "%s(%s) defines %s outside its instruction-set namespace\n", library, object, name; bad = 1 }
      }
      END { exit bad }' >&2; then
    status=1
  fi
done
if [[ $status -eq 0 ]]; then
  echo "$# libraries checked: AVX instructions only in the instruction-set files"
fi
exit $status
