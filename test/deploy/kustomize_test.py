#!/usr/bin/python3
"""Renders every overlay under deploy/kubernetes/overlays with `kubectl kustomize` and
creates each rendered object in a fresh Kubernetes API-server emulator (one per
overlay) when the emulator serves its kind. Objects of kinds the emulator does not
serve are listed as unchecked.

usage: kustomize_test.py SOURCE_DIR KUBE_EMULATOR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import yaml


def kubectl(kubeconfig, home, *args, stdin=None):
    return subprocess.run(["kubectl", "--kubeconfig", kubeconfig, *args], input=stdin,
                          capture_output=True, text=True, env={**os.environ, "HOME": home})


def served_kinds(kubeconfig, home):
    """(apiVersion, kind) of every resource the emulator's discovery lists."""
    out = kubectl(kubeconfig, home, "api-resources", "--no-headers", "-o", "wide")
    if out.returncode != 0:
        sys.exit("api-resources failed: " + out.stderr)
    kinds = set()
    for line in out.stdout.splitlines():
        fields = line.split()
        # NAME [SHORTNAMES] APIVERSION NAMESPACED KIND VERBS...
        at = next(i for i, f in enumerate(fields) if f in ("true", "false"))
        kinds.add((fields[at - 1], fields[at + 1]))
    return kinds


def start_emulator(emulator, tmp):
    """The emulator and its kubeconfig, once it is written."""
    kubeconfig = os.path.join(tmp, "kubeconfig")
    server = subprocess.Popen([emulator, "--kubeconfig", kubeconfig],
                              stdout=subprocess.PIPE, text=True)
    server.stdout.readline()  # "listening on ...": the kubeconfig is written next
    for _ in range(100):
        if os.path.exists(kubeconfig):
            break
        time.sleep(0.1)
    return server, kubeconfig


def check_overlay(path, overlay, emulator, tmp):
    """The failures of one overlay: its rendering, and each object the emulator refuses."""
    rendered = subprocess.run(["kubectl", "kustomize", path], capture_output=True, text=True,
                              env={**os.environ, "HOME": tmp})
    if rendered.returncode != 0:
        return ["%s: kubectl kustomize: %s" % (overlay, rendered.stderr)]
    objects = [o for o in yaml.safe_load_all(rendered.stdout) if o]
    failures = []
    if "Deployment" not in {o["kind"] for o in objects}:
        failures.append("%s: renders no Deployment" % overlay)
    server, kubeconfig = start_emulator(emulator, tmp)
    try:
        served = served_kinds(kubeconfig, tmp)
        checked, unchecked = [], []
        for o in objects:
            name = "%s/%s" % (o["kind"], o["metadata"]["name"])
            if (o["apiVersion"], o["kind"]) not in served:
                unchecked.append(name)
                continue
            created = kubectl(kubeconfig, tmp, "create", "--validate=false", "-f", "-",
                              stdin=json.dumps(o))
            if created.returncode != 0:
                failures.append("%s: %s refused: %s" % (overlay, name, created.stderr))
            else:
                checked.append(name)
        print("%s: accepted %s; kinds the emulator does not serve: %s"
              % (overlay, ", ".join(checked), ", ".join(unchecked)))
    finally:
        server.terminate()
        server.wait()
    return failures


def main():
    source, emulator = sys.argv[1], sys.argv[2]
    if shutil.which("kubectl") is None:
        print("SKIP: kubectl is missing (scripts/install-deps.sh installs kubernetes-client)")
        return 77
    overlays_dir = os.path.join(source, "deploy/kubernetes/overlays")
    overlays = sorted(d for d in os.listdir(overlays_dir)
                      if os.path.isfile(os.path.join(overlays_dir, d, "kustomization.yaml")))
    failures = []
    for overlay in overlays:
        with tempfile.TemporaryDirectory() as tmp:
            failures += check_overlay(os.path.join(overlays_dir, overlay), overlay, emulator, tmp)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
