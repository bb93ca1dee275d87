#!/usr/bin/env bash
# The long help (`--help`) of every command group of `zinq` and of each of its subcommands, at
# any depth, against the golden files of GOLDEN_DIR: one file per command, its words joined by
# "_" ("workspace.txt", "client_branch_create.txt"). The groups are found by walking the
# program's own help: a command whose help lists subcommands is a group. A changed text, a
# missing file or a file of no command fails.
#   help_golden.sh ZINQ GOLDEN_DIR        (ZINQ_UPDATE_GOLDEN=1 rewrites the files)
set -u
zinq=$(realpath "$1")
golden=$(realpath -m "$2")
update=${ZINQ_UPDATE_GOLDEN:-0}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" NO_COLOR=1
mkdir -p "$HOME" "$golden"
cd "$work" || exit 1

# The names listed under "Subcommands:" of a help text.
subcommands_of() {
  awk '/^Subcommands:/ { inside = 1; next }
       inside && /^$/ { inside = 0 }
       inside && /^  [a-z][a-z0-9-]*( |$)/ { print $1 }' <<<"$1"
}

declare -A seen=()

# visit WORD...: the help of `zinq WORD... --help`; a group's is compared and its subcommands
# visited in turn.
visit() {
  local help
  help=$("$zinq" "$@" --help 2>&1)
  local status=$?
  local subs
  subs=$(subcommands_of "$help")
  # The subcommands of a group are compared whether or not they have subcommands themselves.
  if [[ $# -gt 1 || -n $subs ]]; then
    local name
    name=$(IFS=_; echo "$*").txt
    seen[$name]=1
    [[ $status -eq 0 ]] || fail "zinq $* --help: status $status"
    if [[ $update == 1 ]]; then
      printf '%s\n' "$help" >"$golden/$name"
    elif [[ ! -f $golden/$name ]]; then
      fail "$name missing (run scripts/regen-help-golden.sh)"
    elif ! diff <(printf '%s\n' "$help") "$golden/$name" >"$work/diff"; then
      fail "$name differs:"
      cat "$work/diff"
    fi
  fi
  local sub
  for sub in $subs; do
    # Only groups at the top level: a plain command's help is its own business.
    if [[ $# -eq 0 ]]; then visit "$sub"; else visit "$@" "$sub"; fi
  done
}

top=$("$zinq" --help 2>&1)
for command in $(subcommands_of "$top"); do
  visit "$command"
done
[[ ${#seen[@]} -gt 0 ]] || fail "no command group found in \`zinq --help\`"

for file in "$golden"/*.txt; do
  [[ -e $file ]] || continue
  name=$(basename "$file")
  if [[ -z ${seen[$name]:-} ]]; then
    if [[ $update == 1 ]]; then rm -f "$file"; else fail "$name belongs to no command"; fi
  fi
done

# `bench run --help` lists exactly the benchmark's options record (and the help flag).
if [[ -n ${seen[bench_run.txt]:-} ]]; then
  options=$("$zinq" bench run --help | grep -oE '^  -[-a-zA-Z,]+' | tr -d ' ' | tr '\n' ' ')
  want="-h,--help --target --url --ticket --discover --language --dataset --universities --seed \
--graph --workspace --skip-ingest --debug --markdown "
  [[ $options == "$want" ]] || fail "bench run --help lists '$options', not '$want'"
fi

if [[ $failures -gt 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
[[ $update == 1 ]] && echo "golden help files written to $golden" || echo "all help texts match"
