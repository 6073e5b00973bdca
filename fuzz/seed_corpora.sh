#!/usr/bin/env bash
# (Re)creates the seed-* inputs of the corpora from the repository's test data,
# the example configurations, and a few requests and certificates made here with
# the openssl command. Inputs found by fuzzing (named by their SHA-1) are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed() {  # seed TARGET NAME < content
  mkdir -p "$corpus/$1"
  cat >"$corpus/$1/seed-$2"
}
der() {  # der TARGET NAME KIND FILE: the DER of a PEM file, KIND in x509|req|pkey|pubkey
  case $3 in
    x509) openssl x509 -in "$4" -outform DER ;;
    req) openssl req -in "$4" -outform DER ;;
    pkey) openssl pkey -in "$4" -outform DER ;;
    pubkey) openssl pkey -pubin -in "$4" -outform DER ;;
  esac | seed "$1" "$2"
}

# PEM blocks: keys, certificates and requests, one block with headers, several blocks.
for f in test/pki/testdata/{p256.pkcs8,rsa2048.encrypted,p256.csr}.pem test/issuer/testdata/ca.pem; do
  seed pem "$(basename "$f")" <"$f"
done
cat test/issuer/testdata/leaf.pem test/issuer/testdata/ca.pem | seed pem chain.pem
printf -- '-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAECAwQ=\n-----END RSA PRIVATE KEY-----\n' |
  seed pem headers.pem

# Certificates: PEM, chains, DER, base64 DER, and validity times at the ends of the encodings.
openssl req -x509 -key test/pki/testdata/p256.pkcs8.pem -subj "/CN=far future" -days 2912000 \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:2" -addext "keyUsage=critical,keyCertSign" \
  -out "$tmp/far.pem" 2>/dev/null
openssl req -x509 -key test/pki/testdata/ed25519.pkcs8.pem -subj "/O=Example/CN=ed25519 leaf" \
  -addext "subjectAltName=DNS:a.example.com,IP:10.0.0.1,IP:::1,email:a@example.com,URI:spiffe://example/a" \
  -addext "extendedKeyUsage=serverAuth,clientAuth" -out "$tmp/ed25519.pem" 2>/dev/null
for f in test/issuer/testdata/{ca,leaf,nosan}.pem "$tmp/far.pem" "$tmp/ed25519.pem"; do
  n=$(basename "$f" .pem)
  seed certificate "$n.pem" <"$f"
  der certificate "$n.der" x509 "$f"
done
cat test/issuer/testdata/leaf.pem test/issuer/testdata/ca.pem | seed certificate chain.pem
openssl x509 -in test/issuer/testdata/leaf.pem -outform DER | base64 -w0 | seed certificate leaf.b64

# Keys: every kind of test key as PEM, and the DER of a few.
# RSA private keys are checked with a primality test of each prime, so the RSA
# private-key seeds are a 1024-bit key made here: larger keys reach no other code
# and only slow the fuzzer and the replay.
for f in test/pki/testdata/*.pem; do
  case $f in *csr* | *rsa3072* | *rsa4096* | *rsa2048.pkcs8* | *rsa2048.trad*) continue ;; esac
  seed key "$(basename "$f")" <"$f"
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$tmp/rsa1024.pem" 2>/dev/null
seed key rsa1024.pkcs8.pem <"$tmp/rsa1024.pem"
openssl pkey -in "$tmp/rsa1024.pem" -traditional | seed key rsa1024.trad.pem
openssl rsa -in "$tmp/rsa1024.pem" -traditional -outform DER 2>/dev/null | seed key rsa1024.pkcs1.der
der key rsa1024.pkcs8.der pkey "$tmp/rsa1024.pem"
for n in p256.pkcs8 ed25519.pkcs8; do
  der key "$n.der" pkey test/pki/testdata/$n.pem
done
der key p384.pub.der pubkey test/pki/testdata/p384.pub.pem
openssl ec -in test/pki/testdata/p256.trad.pem -outform DER 2>/dev/null | seed key p256.sec1.der

# Certificate signing requests: the test requests, and RSA and Ed25519 requests
# with every kind of alternative name and subject attribute.
openssl req -new -key test/pki/testdata/rsa2048.pkcs8.pem -utf8 \
  -subj "/C=DE/ST=Berlin/L=Berlin/O=Exämple/OU=Unit/CN=rsa request" \
  -addext "subjectAltName=DNS:b.example.com,IP:2001:db8::1,email:b@example.com,URI:https://example.com/b" \
  -out "$tmp/rsa.csr" 2>/dev/null
openssl req -new -key test/pki/testdata/ed25519.pkcs8.pem -subj "/CN=ed25519 request" -out "$tmp/ed25519.csr" 2>/dev/null
for f in test/pki/testdata/p256.csr.pem test/policy/testdata/md5.csr "$tmp/rsa.csr" "$tmp/ed25519.csr"; do
  n=$(basename "$f"); n=${n%.pem}; n=${n%.csr}
  seed csr "$n.pem" <"$f"
  der csr "$n.der" req "$f"
done

# Request parameters: one value per line, the first byte picks the field (see parameters_fuzz.cc).
printf '\tcommon name\n\x06a.example.com\n\x07192.0.2.1\n\x07::1\n\x08a@example.com\n\x09spiffe://example/a\n\x00DE\n\x03Example\n' |
  seed parameters full
printf '\x06a.example.com\n\x06a.example.com\n\x06 \n' | seed parameters repeats
printf '\x09http://[::1]:80/p?q#f\n\x09urn:x:y\n\x07fe80::1%%eth0\n' | seed parameters uris

# Durations: Go texts after a byte with the low bit set, ISO 8601 periods after one without.
i=0
for d in 2160h 1h30m 1.5s -2m 300ms 1µs 1μs 0 9223372036854775807ns .5h 1h2m3s4ms5us6ns; do
  i=$((i + 1))
  printf '\x01%s' "$d" | seed duration "go-$i"
done
for p in P10D P1Y2M10DT2H30M PT12H P PT P1W PT0S P9223372036854775807Y P292Y; do
  i=$((i + 1))
  printf '\x00%s' "$p" | seed duration "iso-$i"
done

# Configuration documents: the examples.
for f in deploy/examples/*.yaml; do seed config "$(basename "$f")" <"$f"; done

# Kubeconfig files: the development example and inline credentials with impersonation.
seed kubeconfig dev <deploy/examples/dev/kubeconfig
ca=$(base64 -w0 test/issuer/testdata/ca.pem)
cert=$(base64 -w0 test/issuer/testdata/leaf.pem)
key=$(base64 -w0 test/pki/testdata/p256.pkcs8.pem)
seed kubeconfig inline <<YAML
apiVersion: v1
kind: Config
current-context: dev
contexts:
- name: other
  context: {cluster: nowhere, user: nobody}
- name: dev
  context: {cluster: dev-cluster, user: dev-user, namespace: ns}
clusters:
- name: dev-cluster
  cluster:
    server: https://k8s.example.com:6443
    certificate-authority-data: $ca
    tls-server-name: api.internal
users:
- name: dev-user
  user:
    client-certificate-data: $cert
    client-key-data: $key
    token: abc
    username: u
    password: p
    as: jane
    as-uid: "1"
    as-groups: [admins, devs]
    as-user-extra: {scopes: [view, edit]}
YAML
seed kubeconfig files <<'YAML'
current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://10.0.0.1", certificate-authority: pki/ca.crt}}]
users: [{name: u, user: {client-certificate: /nonexistent/c.crt, client-key: k.key, tokenFile: t}}]
YAML

# ClientHellos as openssl s_client sends them (TLS 1.3 and 1.2 only), and the first
# split into handshake records of 100 bytes.
client_hello() {  # client_hello NAME [S_CLIENT-FLAGS...]: the bytes a client sends first
  python3 - "$@" <<'PY' | seed tls_client_hello "$1"
import socket, subprocess, sys
listener = socket.create_server(("127.0.0.1", 0))
client = subprocess.Popen(
    ["openssl", "s_client", "-connect", "127.0.0.1:%d" % listener.getsockname()[1],
     "-servername", "localhost", "-alpn", "h2"] + sys.argv[2:],
    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
conn, _ = listener.accept()
conn.settimeout(2)
data = b""
try:
    while chunk := conn.recv(65536):
        data += chunk
except socket.timeout:
    pass
client.kill()
sys.stdout.buffer.write(data)
PY
}
client_hello openssl-tls13
client_hello openssl-tls12 -tls1_2
python3 - "$corpus/tls_client_hello/seed-openssl-tls13" <<'PY' | seed tls_client_hello split-records
import sys
message = open(sys.argv[1], "rb").read()[5:]
for at in range(0, len(message), 100):
    part = message[at:at + 100]
    sys.stdout.buffer.write(b"\x16\x03\x01" + len(part).to_bytes(2, "big") + part)
PY

# Documents without content: the empty input is always replayed; these are its
# YAML spellings.
for t in orb_response ca_issuer_configuration config kova_response kubeconfig talvex_connection \
  kube_objects kube_responses rest_body iid_body secret_store_response jwk_set identity_provider; do
  printf -- '---\n' | seed "$t" empty-document-dashes
  printf 'null\n' | seed "$t" empty-document-null
  printf '# only a comment\n' | seed "$t" empty-document-comment
done
