#!/bin/sh
# The password digest of a user of the sample deployment's users.Users, made
# with openssl, apart from the component's own code:
#
#   users_digest.sh USERID ADDEND PASSWORD
#
# prints HMAC-MD5(PASSWORD) in 32 lower-case hexadecimal digits, keyed with
# the decimal text of USERID + ADDEND taken as a signed 32-bit sum (it
# wraps). ADDEND is Bursar.PasswordKeyAddend of Bursar's bundle; the sample
# seed sql/users_init.sql was made with the sample value 1357924680.
set -eu
if [ $# -ne 3 ]; then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
sum=$(( ($1 + $2) & 0xFFFFFFFF ))
[ "$sum" -ge 2147483648 ] && sum=$(( sum - 4294967296 ))
printf '%s' "$3" | openssl dgst -md5 -hmac "$sum" | sed 's/^.*= *//'
