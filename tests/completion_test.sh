#!/bin/bash
# The bash completion of hoproutes, loaded as bash-completion loads it, on
# a table of command lines: the line as typed (the word to complete last),
# and the words offered; and its commands and options against those of
# hoproutes --help.
#   Usage: completion_test.sh tools/hoproutes.bash-completion build/hoproutes
set -u
script=$(realpath "$1")
hoproutes=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && mkdir 'a dir' routes.d && touch 'new routes.txt' new.prom
source "$script" || exit 1

failed=0
# offered WORDS...: what completing the last word offers, sorted, each with a |
offered() {
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_hoproutes
	printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' '|'
}
expect() {
	local words=$1 want=$2 got
	eval "got=\$(offered $words)"
	if [ "$got" = "$want" ]; then
		echo "ok: $words"
	else
		echo "FAIL: $words: offered $got, not $want"
		failed=1
	fi
}
[ "$(complete -p hoproutes)" = "complete -F _hoproutes hoproutes" ] || { echo "FAIL: no completion for hoproutes"; failed=1; }

expect "hoproutes ''" 'call|check|compile|diff|lookup|recent|stats|write|'
expect "hoproutes c" 'call|check|compile|'
expect "hoproutes -" '--help|--version|-C|'
expect "hoproutes -C ''" 'a dir|routes.d|'
expect "hoproutes -C r" 'routes.d|'
expect "hoproutes -C 'a dir' re" 'recent|'
expect "hoproutes lookup -" '--json|'
expect "hoproutes lookup 201 ''" '|'
expect "hoproutes check -" '--json|'
expect "hoproutes diff ''" 'a dir|new routes.txt|new.prom|routes.d|'
expect "hoproutes diff new" 'new routes.txt|new.prom|'
expect "hoproutes diff --" '--json|'
expect "hoproutes -C routes.d write new" 'new routes.txt|new.prom|'
expect "hoproutes write -" '--max-moved|'
expect "hoproutes write --max-moved ''" '|'
expect "hoproutes compile -" '|'
expect "hoproutes stats -" '--json|--prometheus|'
expect "hoproutes stats --prometheus -" '--output|'
expect "hoproutes stats --prometheus --output n" 'new routes.txt|new.prom|'
expect "hoproutes recent -" '--json|'
expect "hoproutes call 201 -" '--timeout|'
expect "hoproutes call 201 --timeout ''" '|'
expect "hoproutes frob -" '|'

usage=$("$hoproutes" --help)
commands=$(sed -n 's/^ *\(usage:\)\{0,1\} *hoproutes \(\[-C DIR\] \)\{0,1\}\([a-z]\{1,\}\).*/\3/p' <<<"$usage" | sort | tr '\n' '|')
if [ "$commands" = "$(offered hoproutes '')" ]; then
	echo "ok: the commands of hoproutes --help"
else
	echo "FAIL: hoproutes --help has the commands $commands"
	failed=1
fi
# the options that a command's usage line names, and those completed for it
# (stats's --output after --prometheus)
for cmd in ${commands//|/ }; do
	options=$(grep -E "hoproutes (\[-C DIR\] )?$cmd( |$)" <<<"$usage" | grep -oE -- '--[a-z-]+' | sort -u | tr '\n' ' ')
	completed=$(offered hoproutes "$cmd" -; offered hoproutes "$cmd" --prometheus -)
	completed=$(tr '|' '\n' <<<"$completed" | grep . | sort -u | tr '\n' ' ')
	if [ "$options" = "$completed" ]; then
		echo "ok: the options of $cmd in hoproutes --help"
	else
		echo "FAIL: hoproutes --help gives $cmd the options $options, the completion $completed"
		failed=1
	fi
done
exit $failed
