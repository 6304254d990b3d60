#!/usr/bin/env bash
# The shared library exports the facade and the types in its signatures, nothing else of the
# hub: every dynamic symbol of namespace velto belongs to Tavlo, Account, StatusToString or
# ConfigNameToString. (The standard library's template instances it uses are exported by
# libstdc++'s own visibility and are left alone.) Also checks the SONAME.
#   check_exports.sh LIBRARY SONAME
set -euo pipefail
library="$1"
soname="$2"
actual="$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
if [ "$actual" != "$soname" ]; then
  echo "SONAME is '$actual', expected '$soname'"
  exit 1
fi
symbols="$(nm -D --defined-only "$library" | cut -d' ' -f3- | c++filt)"
velto="$(grep -E '(^|[ (*&,<])velto::' <<<"$symbols" |
  grep -vE '^((typeinfo|typeinfo name|vtable|guard variable) for )?([a-z_]+ )?(std|__gnu_cxx)::' || true)"
unexpected="$(grep -vE '^((typeinfo|typeinfo name|vtable) for )?velto::(Tavlo(::|$)|Account(::|$)|StatusToString\(|ConfigNameToString\()' <<<"$velto" || true)"
if [ -n "$unexpected" ]; then
  echo "exported beyond the facade:"
  echo "$unexpected"
  exit 1
fi
for wanted in 'velto::Tavlo::Run(' 'velto::Tavlo::Stop()' 'velto::Account::Account(' 'velto::StatusToString('; do
  grep -qF "$wanted" <<<"$velto" || { echo "not exported: $wanted"; exit 1; }
done
echo "exports: $(wc -l <<<"$velto") facade symbols, SONAME $soname: OK"
