#!/usr/bin/python3
"""A second ACME client for the end-to-end test, on Debian's python3-acme: registers an
RSA account key with External Account Binding, orders a certificate for --domain and
answers its tls-alpn-01 challenge with the library's TLS server on --tls-alpn-port
(RFC 8737 certificate for the SNI name, ALPN acme-tls/1), finalizes and downloads the
chain, rolls the account over to a P-256 key (keyChange), then deactivates the account.
Prints one JSON object with what it saw at each step; the test judges it. Exits 1 with
{"error": ...} when a step fails unexpectedly."""
import argparse
import datetime
import hashlib
import json
import os
import sys
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/acme"))

import OpenSSL  # noqa: E402
import requests.utils  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from acme import errors, jws, messages, standalone  # noqa: E402

import morwick_acme  # noqa: E402


def text(status):
    """A status as its name: the library keeps some as objects, some as strings."""
    return getattr(status, "name", status)


def problem(acme, call):
    """How `call`, requests of the client `acme`, is refused: "<problem type> <HTTP
    status>", "conflict" for the library's ConflictError, or "none"."""
    statuses = []

    def hook(response, *args, **kwargs):
        statuses.append(response.status_code)

    acme.net.session.hooks["response"].append(hook)
    try:
        call()
    except messages.Error as e:
        return "%s %d" % (e.typ, statuses[-1])
    except errors.ConflictError:
        return "conflict"
    finally:
        acme.net.session.hooks["response"].remove(hook)
    return "none"


def links(acme, url):
    """The link relations of a POST-as-GET of `url`: {rel: [target, ...]}."""
    found = {}
    header = acme._post_as_get(url).headers.get("Link", "")
    for link in requests.utils.parse_header_links(header) if header else []:
        found.setdefault(link["rel"], []).append(link["url"])
    return found


def acme_identifier_certificate(domain, key_authorization):
    """The RFC 8737 certificate: self-signed, the one name `domain`, and the critical
    acmeIdentifier extension (1.3.6.1.5.5.7.1.31) holding the SHA-256 of the key
    authorization as a DER OCTET STRING. (python3-acme 2.1.0's gen_cert still writes
    the drafts' 1.3.6.1.5.5.7.1.30.1, which RFC 8737 replaced.)"""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "tls-alpn-01")])
    now = datetime.datetime.utcnow()
    digest = hashlib.sha256(key_authorization.encode()).digest()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(domain)]), critical=False)
            .add_extension(x509.UnrecognizedExtension(
                x509.ObjectIdentifier("1.3.6.1.5.5.7.1.31"), b"\x04\x20" + digest), critical=True)
            .sign(key, hashes.SHA256()))
    return OpenSSL.crypto.PKey.from_cryptography_key(key), OpenSSL.crypto.X509.from_cryptography(cert)


def serve_tls_alpn(port, domain, key_authorization):
    """Serves the tls-alpn-01 certificate for `domain` on 127.0.0.1:`port` with the
    library's server (ALPN acme-tls/1, the certificate chosen by SNI); returns the server
    (shut it down when done)."""
    pair = acme_identifier_certificate(domain, key_authorization)
    server = standalone.TLSALPN01Server(("127.0.0.1", port), certs=[pair],
                                        challenge_certs={domain.encode(): pair})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def order_with_tls_alpn(acme, args, out):
    """Orders --domain, answers tls-alpn-01, finalizes with the library's own waits, and
    notes each resource's link relations."""
    csr = morwick_acme.new_csr([args.domain])
    orderr = acme.new_order(csr)
    authzr, challb = morwick_acme.challenge(orderr, "tls-alpn-01")
    response = challb.chall.response(acme.net.key)
    server = serve_tls_alpn(args.tls_alpn_port, args.domain, response.key_authorization)
    try:
        acme.answer_challenge(challb, response)
        authzr = morwick_acme.wait_authorization(acme, authzr)
    finally:
        server.shutdown()
        server.server_close()
    out["authorization"] = text(authzr.body.status)
    out["challenge_errors"] = [c.error.to_partial_json() for c in authzr.body.challenges if c.error]
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=60)
    orderr = acme.poll_authorizations(orderr, deadline)
    orderr = acme.finalize_order(orderr, deadline, fetch_alternative_chains=True)
    out["order"] = text(orderr.body.status)
    out["fullchain"] = orderr.fullchain_pem
    out["alternative_chains"] = len(orderr.alternative_fullchains_pem)
    out["links"] = {
        "directory": args.directory,
        "order": links(acme, orderr.uri),
        "authorization": links(acme, authzr.uri),
        "challenge": links(acme, challb.uri),
        "certificate": links(acme, orderr.body.certificate),
        "authorization_url": authzr.uri,
    }


def roll_over(acme, regr, args, out):
    """Changes the account's key to a new P-256 key (RFC 8555 7.3.5): the inner JWS by
    the new key, without a nonce, names the account and its old key; the outer is an
    ordinary request by the old key. Returns a client with the new key."""
    new_key, new_alg = morwick_acme.account_key("p256")
    url = acme.directory["keyChange"]
    inner = jws.JWS.sign(
        json.dumps({"account": regr.uri,
                    "oldKey": acme.net.key.public_key().to_partial_json()}).encode(),
        key=new_key, alg=new_alg, nonce=None, url=url)
    out["key_change_status"] = acme.net.post(url, inner).status_code
    renewed = morwick_acme.connect(args.directory, args.ca, new_key, new_alg, account=regr)
    out["old_key_refused"] = problem(acme, lambda: acme._post_as_get(regr.uri))
    out["new_key_status"] = renewed._post_as_get(regr.uri).json()["status"]
    # The library's look-up by key (newAccount with onlyReturnExisting): the old key no
    # longer finds the account, the new one does.
    out["old_key_lookup"] = problem(acme, lambda: acme.query_registration(regr))
    out["new_key_lookup"] = renewed.query_registration(regr).uri == regr.uri
    return renewed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    morwick_acme.add_server_arguments(parser)
    parser.add_argument("--domain", required=True)
    parser.add_argument("--tls-alpn-port", type=int, required=True)
    args = parser.parse_args()

    out = {}
    try:
        key, alg = morwick_acme.account_key("rsa")
        acme = morwick_acme.connect(args.directory, args.ca, key, alg)
        out["external_account_required"] = acme.external_account_required()
        regr = morwick_acme.register(acme, args.eab_kid, args.eab_hmac_key)
        out["account"] = text(regr.body.status)
        order_with_tls_alpn(acme, args, out)
        acme = roll_over(acme, regr, args, out)
        out["deactivated"] = text(acme.deactivate_registration(regr).body.status)
        out["after_deactivation"] = {
            "account": problem(acme, lambda: acme._post_as_get(regr.uri)),
            "new_order": problem(acme, lambda: acme.new_order(morwick_acme.new_csr([args.domain]))),
            "lookup": problem(acme, lambda: acme.query_registration(regr)),
        }
    except Exception as e:  # noqa: BLE001 - every failure is reported to the test
        traceback.print_exc()
        out["error"] = "%s: %s" % (type(e).__name__, e)
        print(json.dumps(out))
        return 1
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
