"""An ACME session with Debian's python3-acme against Morwick's ACME server: an
account key, a client that trusts the given roots, registration with External Account
Binding, orders with a fresh key's CSR, and authorizations and finalization polled
quickly (the library's own polls wait a second between looks).

Shared by test/e2e/acme_second_client.py and bench/acme_orders.py; run with
/usr/bin/python3, whose packages include python3-acme."""
import os
import time

import josepy as jose
import OpenSSL
from acme import client, crypto_util, errors, messages
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

USER_AGENT = "morwick-acme-python"


def add_server_arguments(parser):
    """The arguments that name the server and the external account: --directory, --ca,
    --eab-kid and --eab-hmac-key."""
    parser.add_argument("--directory", required=True, help="the ACME directory URL")
    parser.add_argument("--ca", required=True, help="PEM roots that the server's certificate chains to")
    parser.add_argument("--eab-kid", required=True)
    parser.add_argument("--eab-hmac-key", required=True, help="base64url")


def account_key(kind):
    """A new account key and its signature algorithm: kind "rsa" (RS256) or "p256"
    (ES256)."""
    if kind == "rsa":
        return jose.JWKRSA(key=rsa.generate_private_key(65537, 2048)), jose.RS256
    if kind == "p256":
        return jose.JWKEC(key=ec.generate_private_key(ec.SECP256R1())), jose.ES256
    raise ValueError("unknown key kind %r" % kind)


def connect(directory_url, ca_file, key, alg, account=None):
    """A client of the directory at `directory_url` signing with `key`; the server's
    certificate must chain to the roots in `ca_file`."""
    # requests takes the roots from here for every session it makes.
    os.environ["REQUESTS_CA_BUNDLE"] = ca_file
    net = client.ClientNetwork(key, account=account, alg=alg, user_agent=USER_AGENT)
    return client.ClientV2(client.ClientV2.get_directory(directory_url, net), net)


def register(acme, key_id, hmac_key):
    """Registers the client's key bound to the external account `key_id` whose HMAC
    key is `hmac_key` (base64url); returns the registration."""
    binding = messages.ExternalAccountBinding.from_data(
        account_public_key=acme.net.key.public_key(), kid=key_id, hmac_key=hmac_key,
        directory=acme.directory)
    return acme.new_account(messages.NewRegistration.from_data(
        terms_of_service_agreed=True, external_account_binding=binding))


def new_csr(names):
    """A PEM CSR for the DNS `names` with a fresh P-256 key."""
    key = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())
    return crypto_util.make_csr(key, names)


def challenge(orderr, kind):
    """The first authorization of the order and its challenge of type `kind`."""
    authzr = orderr.authorizations[0]
    for challb in authzr.body.challenges:
        if challb.chall.typ == kind:
            return authzr, challb
    raise LookupError("the authorization offers no %s challenge" % kind)


def poll(look, done, limit=30.0):
    """Calls look() until done(its result) or `limit` seconds have passed, again after
    10 ms, then less and less often (at most every 200 ms); returns the last result."""
    deadline, pause = time.monotonic() + limit, 0.01
    while True:
        result = look()
        if done(result) or time.monotonic() > deadline:
            return result
        time.sleep(pause)
        pause = min(pause * 2, 0.2)


def wait_authorization(acme, authzr):
    """The authorization once it is no longer pending."""
    return poll(lambda: acme.poll(authzr)[0],
                lambda a: a.body.status != messages.STATUS_PENDING)


def finalize(acme, orderr):
    """Finalizes the ready order with its CSR, waits while it is processing, and
    downloads the certificate chain (PEM)."""
    csr = OpenSSL.crypto.load_certificate_request(OpenSSL.crypto.FILETYPE_PEM, orderr.csr_pem)
    order = messages.Order.from_json(acme._post(
        orderr.body.finalize, messages.CertificateRequest(csr=jose.ComparableX509(csr))).json())
    if order.status == messages.STATUS_PROCESSING:
        order = poll(lambda: messages.Order.from_json(acme._post_as_get(orderr.uri).json()),
                     lambda o: o.status != messages.STATUS_PROCESSING)
    if order.status != messages.STATUS_VALID:
        raise errors.IssuanceError(order.error)
    return acme._post_as_get(order.certificate).text
