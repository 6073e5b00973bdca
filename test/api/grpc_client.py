#!/usr/bin/env python3
"""A gRPC client of the certificate API for tests: grpcio with stubs generated from
proto/ by protoc and grpc_python_plugin, plus a server reflection client (v1 and
v1alpha). Runs a fixed set of calls and prints their outcomes as one JSON object."""
import argparse
import atexit
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import grpc


def generate(proto_dir, out):
    """Generates the Python stubs, and the reflection protocol in both versions."""
    os.makedirs(os.path.join(out, "grpc_reflection_gen"), exist_ok=True)
    with open(os.path.join(proto_dir, "grpc/reflection/v1/reflection.proto")) as f:
        v1 = f.read()
    refl = os.path.join(out, "refl")
    os.makedirs(refl, exist_ok=True)
    for version in ("v1", "v1alpha"):
        with open(os.path.join(refl, "reflection_%s.proto" % version), "w") as f:
            f.write(v1.replace("package grpc.reflection.v1;", "package grpc.reflection.%s;" % version))
    files = [os.path.relpath(os.path.join(d, n), proto_dir)
             for d, _, names in os.walk(os.path.join(proto_dir, "v1alpha1")) for n in names
             if n.endswith(".proto")]
    plugin = "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"
    subprocess.check_call(["protoc", "-I", proto_dir, "--python_out", out, "--grpc_python_out", out,
                           plugin] + files)
    subprocess.check_call(["protoc", "-I", refl, "--python_out", out, "--grpc_python_out", out,
                           plugin, "reflection_v1.proto", "reflection_v1alpha.proto"])
    sys.path.insert(0, out)


def outcome(call):
    try:
        response = call()
        return {"code": 0, "response": response}
    except grpc.RpcError as e:
        return {"code": e.code().value[0], "details": e.details()}


def reflection(channel, version):
    pb = importlib.import_module("reflection_%s_pb2" % version)
    stub = importlib.import_module("reflection_%s_pb2_grpc" % version).ServerReflectionStub(channel)
    requests = [
        pb.ServerReflectionRequest(list_services=""),
        pb.ServerReflectionRequest(
            file_containing_symbol="certificates.service.v1alpha1.CertificateSigningRequestService"),
        pb.ServerReflectionRequest(file_by_filename="no/such.proto"),
    ]
    from google.protobuf import descriptor_pb2
    out = {}
    responses = list(stub.ServerReflectionInfo(iter(requests), timeout=10))
    out["services"] = sorted(s.name for s in responses[0].list_services_response.service)
    files = []
    for raw in responses[1].file_descriptor_response.file_descriptor_proto:
        fd = descriptor_pb2.FileDescriptorProto.FromString(raw)
        files.append(fd.name)
        for service in fd.service:
            out["methods"] = ["%s.%s/%s" % (fd.package, service.name, m.name) for m in service.method]
    out["files"] = files
    out["not_found"] = responses[2].error_response.error_code
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--ca", help="trust this CA and use TLS")
    parser.add_argument("--token", help="bearer token for the authorization metadata")
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--csr", help="file with a PEM CSR")
    args = parser.parse_args()

    out_dir = tempfile.mkdtemp(prefix="morwick-grpc-py-")
    atexit.register(shutil.rmtree, out_dir, True)
    generate(args.proto_dir, out_dir)
    req = importlib.import_module("v1alpha1.certificaterequest_pb2")
    csr_pb = importlib.import_module("v1alpha1.certificatesigningrequest_pb2")
    keytype = importlib.import_module("v1alpha1.keytype_pb2")
    subject = importlib.import_module("v1alpha1.subject_pb2")
    svc = importlib.import_module("v1alpha1.service.certificaterequest_pb2")
    svc_grpc = importlib.import_module("v1alpha1.service.certificaterequest_pb2_grpc")
    csvc = importlib.import_module("v1alpha1.service.certificatesigningrequest_pb2")
    csvc_grpc = importlib.import_module("v1alpha1.service.certificatesigningrequest_pb2_grpc")

    if args.ca:
        with open(args.ca, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        channel = grpc.secure_channel(args.target, creds)
    else:
        channel = grpc.insecure_channel(args.target)
    cr = svc_grpc.CertificateRequestServiceStub(channel)
    csr = csvc_grpc.CertificateSigningRequestServiceStub(channel)
    md = [("authorization", "Bearer " + args.token)] if args.token else None

    def create(metadata=md, **fields):
        def call():
            r = cr.Create(svc.CreateCertificateRequest(request=req.CertificateRequest(**fields)),
                          metadata=metadata, timeout=20)
            return {"chain": r.response.certificate_chain.decode(),
                    "key": r.response.private_key.decode()}
        return outcome(call)

    def sign(metadata=md, **fields):
        def call():
            inner = csr_pb.CertificateSigningRequest(**fields) if fields else None
            r = csr.Create(csvc.CreateCertificateSigningRequest(request=inner), metadata=metadata,
                           timeout=20)
            return {"chain": r.response.certificate_chain.decode()}
        return outcome(call)

    cn = subject.Subject(common_name="py")
    results = {
        "ec": create(policy_name="web", key_type=keytype.EC_P256,
                     subject=subject.Subject(common_name="grpc-client", country="  "),
                     alt_names=subject.AltNames(dns_names=["g.test"])),
        "rsa_zero": create(policy_name="web", key_type=keytype.RSA_2048, subject=cn),
        "default_type": create(policy_name="web", subject=cn),
        "public_key_and_type": create(policy_name="web", key_type=keytype.EC_P256,
                                      public_key=b"-----BEGIN PUBLIC KEY-----\n"),
        "csr_empty": sign(policy_name="web"),
        "csr_absent": sign(),
        "no_policy": create(policy_name=""),
        "locked": create(policy_name="locked", subject=cn),
        # 5 MiB: over the 4 MiB message limit.
        "oversized": create(policy_name="web", public_key=b"k" * (5 << 20)),
    }
    if args.csr:
        with open(args.csr, "rb") as f:
            results["csr"] = sign(policy_name="web", request=f.read())
    if args.token:
        results["no_authorization"] = create(metadata=[("x-other", "1")], policy_name="web")
        results["basic"] = create(metadata=[("authorization", "Basic x")], policy_name="web")
    results["reflection_v1"] = reflection(channel, "v1")
    results["reflection_v1alpha"] = reflection(channel, "v1alpha")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
