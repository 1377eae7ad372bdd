#!/bin/sh
# tree.sh VARDLE README: strips a small tree by each of the README's ways
# of stripping a tree, twice, and checks every file left: each backup
# beside its file, dotfiles and links passed over, of one stem only the
# first stripped and the other as it was, no temporary file left.
set -u
vardle=$1 readme=$2
top=$(mktemp -d) || exit 1
trap 'rm -rf "$top"' EXIT
mkdir "$top/bin"
ln -s "$vardle" "$top/bin/vardle"
PATH=$top/bin:$PATH
bad=0

fail() {
	echo "FAIL: $*"
	bad=1
}

# The README's commands: the line after each comment of the section.
serial=$(sed -n '/^## Stripping a tree/,/^## /{/^# Serial/{n;p;}}' "$readme")
parallel=$(sed -n '/^## Stripping a tree/,/^## /{/^# On 8 cores/{n;p;}}' "$readme")
[ -n "$serial" ] && [ -n "$parallel" ] || { echo "FAIL: no commands in $readme"; exit 1; }

lay() {
	mkdir -p "$1/lib-1.2" "$1/sp ace" "$1/deep/er"
	printf 'a/*1*/b\n' >"$1/a.c"
	printf 'c/*2*/d\n' >"$1/lib-1.2/a.c"
	printf 'e/*3*/f\n' >"$1/lib-1.2/a.b.c"
	printf 'g/*4*/h' >"$1/sp ace/x y.c"
	printf 'i/*5*/j\n' >"$1/deep/er/z.c"
	printf 'k/*6*/l\n' >"$1/.hidden.c"
	ln -s a.c "$1/link.c"
}

is() {
	[ -f "$1" ] && [ "$(cat "$1")" = "$2" ] || fail "$form: $1 holds '$(cat "$1" 2>&1)', not '$2'"
}

check() {
	is "$1/a.c" ab
	is "$1/a.CMT" 'a/*1*/b'
	is "$1/sp ace/x y.c" gh
	is "$1/sp ace/x y.CMT" 'g/*4*/h'
	is "$1/deep/er/z.c" ij
	is "$1/deep/er/z.CMT" 'i/*5*/j'
	is "$1/.hidden.c" 'k/*6*/l'
	[ -L "$1/link.c" ] || fail "$form: link.c is no longer a link"
	# Of one stem, whichever came first is stripped, the other kept.
	c=$(cat "$1/lib-1.2/a.c") b=$(cat "$1/lib-1.2/a.b.c")
	if [ "$c" = cd ]; then
		is "$1/lib-1.2/a.CMT" 'c/*2*/d'
		is "$1/lib-1.2/a.b.c" 'e/*3*/f'
	else
		is "$1/lib-1.2/a.CMT" 'e/*3*/f'
		is "$1/lib-1.2/a.b.c" ef
		is "$1/lib-1.2/a.c" 'c/*2*/d'
	fi
	n=$(find "$1" -name '*.CMT' | wc -l)
	[ "$n" -eq 4 ] || fail "$form: $n backups, not 4: $(find "$1" -name '*.CMT')"
	[ -z "$(find "$1" -name 't-e-m-p.$-$')" ] || fail "$form: a temporary file is left"
}

for form in serial parallel; do
	eval "cmd=\$$form"
	t=$top/$form
	lay "$t"
	for pass in 1 2; do
		(cd "$t" && sh -c "$cmd") 2>"$top/err"
		# The stem refused is the one failure, each pass.
		[ "$(grep -c 'vardle: .*a\(\.b\)*\.c: its backup .*a.CMT holds another text' "$top/err")" -eq 1 ] ||
			fail "$form, pass $pass: standard error is: $(cat "$top/err")"
		check "$t"
	done
done
[ "$bad" -eq 0 ] && echo "both of the README's ways strip the tree, twice, as they should"
exit "$bad"
