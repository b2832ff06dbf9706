#!/usr/bin/env bash
# scripts/hostile-env.sh COMMAND [ARGS...]: runs COMMAND on a machine unlike the developer's,
# to catch tests that lean on it: a system TLS policy without finite-field DHE and with other
# groups first (OpenSSL and GnuTLS), TZ=Pacific/Chatham, umask 077, a locale other than C,
# HOME unset, and only CPUs 0 and 1. Example: scripts/hostile-env.sh ./x test
set -euo pipefail
(( $# > 0 )) || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

dir=$(mktemp -d /tmp/hostile-env-XXXXXX)
trap 'rm -rf "$dir"' EXIT

# The policy some distributions ship: node reads its own section name, so both point at it.
cat >"$dir/openssl.cnf" <<'EOF'
openssl_conf = hostile_init
nodejs_conf = hostile_init

[hostile_init]
ssl_conf = hostile_ssl

[hostile_ssl]
system_default = hostile_tls

[hostile_tls]
CipherString = DEFAULT:!kDHE:!kDHEPSK:!aDSS
Groups = P-384:P-521:P-256:X25519
EOF
cat >"$dir/gnutls.config" <<'EOF'
[overrides]
tls-disabled-kx = DHE-RSA
tls-disabled-kx = DHE-DSS
tls-disabled-kx = DHE-PSK
tls-disabled-group = GROUP-FFDHE2048
tls-disabled-group = GROUP-FFDHE3072
tls-disabled-group = GROUP-FFDHE4096
EOF

# An installed locale if there is one besides C and POSIX (C.UTF-8 only as a last resort);
# otherwise, as root, one compiled once into the system's archive from the installed locale
# sources, which needs no network. (Through LOCPATH instead, glibc keeps an allocation that
# LeakSanitizer reports in every program that loads GLib.)
others() { locale -a 2>/dev/null | grep -v -i -E '^(c|posix|c\.utf-?8)$' || true; }
loc=$(others | head -1)
if [[ -z $loc ]] && (( EUID == 0 )) && command -v localedef >/dev/null && [[ -d /usr/share/i18n/locales ]]; then
  # Turkish: a comma for the decimal point and an upper-case i that is not I. localedef warns
  # (and exits 1) over details of some sources yet writes the locale.
  localedef -i tr_TR -f UTF-8 tr_TR.UTF-8 2>/dev/null || true
  loc=$(others | head -1)
fi
[[ -z $loc ]] && loc=$(locale -a 2>/dev/null | grep -i -E '^c\.utf-?8$' | head -1 || true)
vars=()
if [[ -n $loc ]]; then
  vars+=("LANG=$loc" "LC_ALL=$loc")
else
  echo "hostile-env: no locale besides C here; running in C" >&2
fi

vars+=("OPENSSL_CONF=$dir/openssl.cnf" "GNUTLS_SYSTEM_PRIORITY_FILE=$dir/gnutls.config" "TZ=Pacific/Chatham")
umask 077
echo "hostile-env: ${vars[*]}, umask $(umask), HOME unset, CPUs 0,1" >&2
# Not exec: the trap removes the configuration once the command ends.
env -u HOME "${vars[@]}" taskset -c 0,1 "$@"
