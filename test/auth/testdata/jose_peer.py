#!/usr/bin/python3
"""An independent JOSE peer for the interoperability tests, on PyJWT and jwcrypto.

  jose_peer.py verify < cases.json   verifies tokens made by Morwick with both libraries
  jose_peer.py sign ALG...           makes keys and tokens with both libraries
"""
import json
import sys

import jwt
from jwcrypto import jwk, jws
from jwcrypto.common import json_encode

PAYLOAD = {"iss": "peer", "sub": "svc-a", "n": 1}


def generate(alg):
    if alg.startswith(("RS", "PS")):
        return jwk.JWK.generate(kty="RSA", size=2048)
    if alg == "EdDSA":
        return jwk.JWK.generate(kty="OKP", crv="Ed25519")
    return jwk.JWK.generate(kty="EC", crv={"ES256": "P-256", "ES384": "P-384", "ES512": "P-521"}[alg])


def verify(cases):
    results = []
    for case in cases:
        result = {}
        try:
            claims = jwt.decode(case["token"], case["pem"], algorithms=[case["alg"]],
                                options={"verify_aud": False})
            result["pyjwt"] = "ok" if claims == case["claims"] else "claims differ"
        except Exception as e:  # report every failure to the test
            result["pyjwt"] = repr(e)
        try:
            key = jwk.JWK(**case["jwk"])
            token = jws.JWS()
            token.deserialize(case["token"])
            token.verify(key, alg=case["alg"])
            result["jwcrypto"] = "ok" if json.loads(token.payload) == case["claims"] else "claims differ"
        except Exception as e:
            result["jwcrypto"] = repr(e)
        results.append(result)
    return results


def sign(algs):
    keys, tokens = [], []
    for alg in algs:
        key = generate(alg)
        kid = "peer-" + alg
        public = json.loads(key.export_public())
        public["kid"] = kid
        keys.append(public)
        pem = key.export_to_pem(private_key=True, password=None)
        tokens.append({"alg": alg, "kid": kid, "by": "pyjwt",
                       "token": jwt.encode(PAYLOAD, pem, algorithm=alg, headers={"kid": kid})})
        signed = jws.JWS(json_encode(PAYLOAD))
        signed.add_signature(key, None, json_encode({"alg": alg, "kid": kid}))
        tokens.append({"alg": alg, "kid": kid, "by": "jwcrypto",
                       "token": signed.serialize(compact=True)})
    return {"keys": {"keys": keys}, "tokens": tokens, "claims": PAYLOAD}


def main():
    if sys.argv[1] == "verify":
        json.dump(verify(json.load(sys.stdin)), sys.stdout)
    else:
        json.dump(sign(sys.argv[2:]), sys.stdout)


if __name__ == "__main__":
    main()
