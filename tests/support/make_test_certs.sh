#!/usr/bin/env bash
# make_test_certs.sh DIR: the keys and certificates of the TLS tests, made
# afresh in DIR (created when missing). Keys are EC P-256, mode 0600.
#
#   ca.pem                 the test CA, the one BOARDCTL_TLS_CA names
#   server.pem             a station's certificate from ca: CN=station,
#                          IP:127.0.0.1 and DNS:localhost, valid for 30 days
#   other-ca.pem           a second CA, and server-other-ca.pem from it
#                          (same names): an authority the tool does not know
#   server-other-name.pem  from ca, for DNS:other.example only
#   server-expired.pem     from ca, valid 2020-01-01 to 2020-01-02 only
#   server-future.pem      from ca, not valid before 2045-01-01
#   server-client-only.pem from ca, same names, but extended key usage
#                          clientAuth only: no key for a TLS server
#   client.pem             self-signed, CN=line1, and a copy in
#                          auth/line1/allowed_certs (ser2net's clientauth
#                          authdir: the CN is the user name)
#   client-other.pem       self-signed, CN=line1 too, but not allowed
#
# and for the signatures of the files a run sends (BOARDCTL_SIGNERS):
#   signing-ca.pem         the signing CA a station trusts
#   signer.pem             from signing-ca: CN=release signer, key usage
#                          digitalSignature, extended key usage codeSigning
#   signer-plain.pem       from signing-ca, digitalSignature and no extended
#                          key usage at all (a good signer too)
#   signer-expired.pem     from signing-ca, valid 2020-01-01 to 2020-01-02 only
#   signer-future.pem      from signing-ca, not valid before 2045-01-01
#   signer-other-ca.pem    from other-ca: an authority the station does not trust
#   signer-no-signing.pem  from signing-ca, key usage keyEncipherment only
#   signer-server.pem      from signing-ca, digitalSignature but extended key
#                          usage serverAuth only
#
# each with its key in the .key of the same stem. Prints nothing unless
# something fails.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
work=$(mktemp -d "$dir/.make-certs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command quietly (openssl ca talks on standard error), showing its
# output only when it fails.
quiet() {
  "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }
}

# key STEM: a fresh EC P-256 key in STEM.key, readable by its owner only.
key() {
  rm -f "$dir/$1.key"
  (umask 077 && quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
    -out "$dir/$1.key")
  chmod 600 "$dir/$1.key"
}

# What openssl req needs to make a request whose subject is given by -subj.
printf '[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n' >"$work/req.cnf"

# sign ISSUER STEM SUBJECT START END EXTENSIONS: a key in STEM.key and its
# certificate in STEM.pem, valid from START to END (YYYYMMDDHHMMSSZ),
# with the extension lines EXTENSIONS; signed by ISSUER, or by its own
# key when ISSUER is "self".
sign() {
  local issuer=$1 stem=$2 subject=$3 start=$4 end=$5 extensions=$6
  key "$stem"
  quiet openssl req -new -config "$work/req.cnf" -key "$dir/$stem.key" -subj "$subject" \
    -out "$work/$stem.csr"
  # A database of its own for each certificate and a random serial, so that
  # certificates of the same subject never clash.
  : >"$work/$stem.db"
  printf '%s\n' "[ca]" "default_ca = test_ca" "[test_ca]" "database = $work/$stem.db" \
    "new_certs_dir = $work" "rand_serial = yes" "default_md = sha256" "policy = any_name" \
    "unique_subject = no" "[any_name]" "commonName = supplied" "[ext]" "$extensions" \
    >"$work/$stem.cnf"
  local signer=(-cert "$dir/$issuer.pem" -keyfile "$dir/$issuer.key")
  [ "$issuer" != self ] || signer=(-selfsign -keyfile "$dir/$stem.key")
  quiet openssl ca -batch -notext -config "$work/$stem.cnf" "${signer[@]}" \
    -startdate "$start" -enddate "$end" -extensions ext -in "$work/$stem.csr" \
    -out "$dir/$stem.pem"
}

# From an hour ago, so that a clock a little behind still finds them valid,
# to 30 days on; in the form openssl ca takes.
now=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
month=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)

ca_ext='basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash'
server_ext='basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid'
station_names='subjectAltName = IP:127.0.0.1, DNS:localhost'

# The CAs span every certificate's dates, so that only the certificate's
# own dates make the expired and the not-yet-valid cases.
sign self ca "/CN=boardctl test CA" 20190101000000Z 20491231000000Z "$ca_ext"
sign self other-ca "/CN=boardctl other test CA" 20190101000000Z 20491231000000Z "$ca_ext"
sign ca server /CN=station "$now" "$month" "$server_ext
$station_names"
sign other-ca server-other-ca /CN=station "$now" "$month" "$server_ext
$station_names"
sign ca server-other-name /CN=other.example "$now" "$month" "$server_ext
subjectAltName = DNS:other.example"
sign ca server-expired /CN=station 20200101000000Z 20200102000000Z "$server_ext
$station_names"
sign ca server-future /CN=station 20450101000000Z 20460101000000Z "$server_ext
$station_names"
sign ca server-client-only /CN=station "$now" "$month" "${server_ext/serverAuth/clientAuth}
$station_names"

# The clients' certificates are their own authority: ser2net trusts exactly
# the ones in the user's allowed_certs.
client_ext='basicConstraints = critical, CA:FALSE
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash'
sign self client /CN=line1 "$now" "$month" "$client_ext"
sign self client-other /CN=line1 "$now" "$month" "$client_ext"

# Signers of the files a run sends.
sign self signing-ca "/CN=boardctl test signing CA" 20190101000000Z 20491231000000Z "$ca_ext"
signer_ext='basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid'
code_ext="$signer_ext
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning"
sign signing-ca signer "/CN=release signer" "$now" "$month" "$code_ext"
sign signing-ca signer-plain "/CN=plain signer" "$now" "$month" "$signer_ext
keyUsage = critical, digitalSignature"
sign signing-ca signer-expired "/CN=expired signer" 20200101000000Z 20200102000000Z "$code_ext"
sign signing-ca signer-future "/CN=future signer" 20450101000000Z 20460101000000Z "$code_ext"
sign other-ca signer-other-ca "/CN=release signer" "$now" "$month" "$code_ext"
sign signing-ca signer-no-signing "/CN=no signing" "$now" "$month" "$signer_ext
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning"
sign signing-ca signer-server "/CN=server signer" "$now" "$month" "$signer_ext
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth"

allowed=$dir/auth/line1/allowed_certs
rm -rf "$dir/auth"
mkdir -p "$allowed"
cp "$dir/client.pem" "$allowed/line1.pem"
quiet openssl rehash "$allowed"
