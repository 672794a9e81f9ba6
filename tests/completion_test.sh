#!/bin/bash
# The bash completion of hoproutes, loaded as bash-completion loads it, on
# a table of command lines: the line as typed (the word to complete last),
# and the words offered; its commands and options against those of
# hoproutes --help; and every word that it offers, on every line that it
# leads to, run through hoproutes, which must take it.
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
expect "hoproutes -C 'a dir' -" '--help|--version|'
expect "hoproutes --help ''" '|'
expect "hoproutes -C ''" 'a dir|routes.d|'
expect "hoproutes -C r" 'routes.d|'
expect "hoproutes -C 'a dir' re" 'recent|'
expect "hoproutes lookup -" '--json|'
expect "hoproutes lookup 201 ''" '|'
expect "hoproutes check -" '--json|'
expect "hoproutes diff ''" 'a dir|new routes.txt|new.prom|routes.d|'
expect "hoproutes diff new" 'new routes.txt|new.prom|'
expect "hoproutes diff --" '--json|'
expect "hoproutes diff new.prom ''" '|'
expect "hoproutes diff -- ''" 'a dir|new routes.txt|new.prom|routes.d|'
expect "hoproutes diff -- --j" '|'
expect "hoproutes diff --json --" '|'
expect "hoproutes -C routes.d write new" 'new routes.txt|new.prom|'
expect "hoproutes write -" '--max-moved|'
expect "hoproutes write --max-moved ''" '|'
expect "hoproutes compile -" '|'
expect "hoproutes stats -" '--json|--prometheus|'
expect "hoproutes stats --prometheus -" '--output|'
expect "hoproutes stats --prometheus --output n" 'new routes.txt|new.prom|'
expect "hoproutes stats --prometheus --output new.prom -" '|'
expect "hoproutes stats --json -" '|'
expect "hoproutes recent -" '--json|'
expect "hoproutes recent -3 -" '--json|'
expect "hoproutes lookup --json -" '|'
expect "hoproutes check -h ''" '|'
expect "hoproutes call 201 -" '--timeout|--to|'
expect "hoproutes call 201 --to 127.0.0.1:4574 -" '--timeout|'
expect "hoproutes call 201 --timeout ''" '|'
expect "hoproutes call 201 --to ''" '|'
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
# What hoproutes says of a command line: "usage: ..." for a usage error,
# else "ok". What the line still lacks (a NUMBER, an option's value, a
# command) is added first, as the parser names it; a call goes to a port
# where nothing listens.
said() {
	local -a words=("$@")
	local err i
	for ((i = 0; i < ${#words[@]}; i++)); do
		[ "${words[i]}" = call ] && [[ " ${words[*]} " != *' --to '* ]] &&
			words=("${words[@]:0:i+1}" --to 127.0.0.1:9 "${words[@]:i+1}") && break
	done
	for ((i = 0; i < 5; i++)); do
		err=$("$hoproutes" "${words[@]}" 2>&1 >/dev/null </dev/null)
		case $err in
		*'; see hoproutes --help')
			case $err in
			*'no command given'*) words+=(check) ;;
			*'needs a NUMBER'*) words+=(201) ;;
			*'-C needs a directory'*) words+=(routes.d) ;;
			*'--output needs a FILE'*) words+=(out.prom) ;;
			*'--max-moved needs'*) words+=(5) ;;
			*'--timeout needs'*) words+=(1) ;;
			*'--to needs'*) words+=(127.0.0.1:9) ;;
			*) echo "usage: $err"; return ;;
			esac ;;
		*) echo ok; return ;;
		esac
	done
	echo "usage: $err"
}

# The walk: from "hoproutes", every word offered where a word begins (and
# where one begins with -), on the lines of up to 4 words that it leads to,
# each line run through hoproutes; a line that fails is not gone on with.
lines=('') # words joined by a unit separator
runs=0
sep=$'\x1f'
while ((${#lines[@]})); do
	line=${lines[0]}
	lines=("${lines[@]:1}")
	IFS=$sep read -r -a words <<<"$line"
	((${#words[@]} >= 4)) && continue
	while IFS= read -r word; do
		runs=$((runs + 1))
		verdict=$(said "${words[@]}" "$word")
		if [ "$verdict" = ok ]; then
			lines+=("${line:+$line$sep}$word")
		else
			printf 'FAIL: hoproutes%s: offered, but %s\n' "$(printf ' %q' "${words[@]}" "$word")" "$verdict"
			failed=1
		fi
	done < <({ offered hoproutes "${words[@]}" ''; offered hoproutes "${words[@]}" -; } | tr '|' '\n' | grep . | sort -u)
done
echo "ran $runs offered words through hoproutes"
exit $failed
