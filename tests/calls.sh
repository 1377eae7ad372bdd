#!/bin/sh
# calls.sh PROGRAM none|NAME: whether PROGRAM calls any of the Linux-only
# functions, or calls NAME among them.
set -eu
linux='renameat2|fallocate|fallocate64|statfs|fstatfs|statfs64|fstatfs64'
got=$(nm -D --undefined-only "$1" | awk '{ print $NF }' | sed 's/@.*//' |
	grep -xE "$linux" | sort -u | tr '\n' ' ')
case $2 in
none)
	[ -z "$got" ] || { echo "calls $got"; exit 1; } ;;
*)
	case " $got" in
	*" $2 "*) ;;
	*) echo "does not call $2; calls: $got"; exit 1 ;;
	esac ;;
esac
