"""Clients that misbehave, mixed into the load during their windows: slow clients that
hold connections open byte by byte, clients that disconnect in the middle of a
request, and malformed or oversized requests drawn from the fuzz corpora."""

import collections
import json
import os
import random
import socket
import ssl
import threading
import time

import grpc

GRPC_METHOD = "/certificates.service.v1alpha1.CertificateSigningRequestService/Create"
CSR_PATH = "/v1/certificatesigningrequest"


class Target:
    """Where a client connects: "unix" (a socket path), "tls" (REST over TLS) or
    "grpc" (gRPC over TLS)."""

    def __init__(self, name, kind, address, root_ca):
        self.name = name
        self.kind = kind
        self.address = address  # a socket path, or (host, port)
        self.root_ca = root_ca

    def tls_context(self):
        context = ssl.create_default_context(cafile=self.root_ca)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.set_alpn_protocols(["h2"] if self.kind == "grpc" else ["http/1.1"])
        return context

    def raw_socket(self, timeout):
        if self.kind == "unix":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            s.connect(self.address)
        else:
            s = socket.create_connection(self.address, timeout=timeout)
        return s

    def connect(self, timeout=10):
        """A connection ready for application bytes (TLS handshake done)."""
        s = self.raw_socket(timeout)
        if self.kind == "unix":
            return s
        return self.tls_context().wrap_socket(s, server_hostname=self.address[0])

    def client_hello(self):
        """The first bytes a TLS client sends."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.tls_context().wrap_bio(incoming, outgoing, server_hostname=self.address[0])
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return outgoing.read()


def http_request(body, token="", target=CSR_PATH, extra_headers="", length=None):
    """An HTTP/1.1 POST that asks the server to close the connection after answering."""
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    length = len(body) if length is None else length
    head = (f"POST {target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n{auth}{extra_headers}Connection: close\r\n\r\n")
    return head.encode("latin-1") + body


def read_answer(sock, timeout):
    """The outcome of the answer read from `sock` and what it said: "accepted",
    "refused" (4xx), "server_error" (5xx), "closed" (the connection ended before an
    answer) or "timeout"."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, TimeoutError):
        if not data:
            return "timeout", ""
    except (OSError, ssl.SSLError) as error:
        if not data:
            return "closed", str(error)
    parts = data.split(b" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        return "closed", data[:200].decode("latin-1")
    status = int(parts[1])
    said = data[data.find(b"\r\n\r\n") + 4:][:300].decode("latin-1")
    if status < 300:
        return "accepted", ""
    return ("server_error" if status >= 500 else "refused"), f"{status} {said}"


def outcome_of_grpc(error):
    """The outcome of a gRPC call (None: it succeeded) and what it said."""
    if error is None:
        return "accepted", ""
    code = error.code()
    if code == grpc.StatusCode.DEADLINE_EXCEEDED:
        return "timeout", error.details()
    if code in (grpc.StatusCode.INTERNAL, grpc.StatusCode.UNKNOWN):
        return "server_error", f"{code.name} {error.details()}"
    return "refused", f"{code.name} {error.details()}"


def outcome_of_grpc_input(error):
    """As outcome_of_grpc, for a message of arbitrary bytes: bytes that do not decode as
    the request message are refused by gRPC itself, before the service sees them, with
    INTERNAL and no message."""
    if error is not None and error.code() == grpc.StatusCode.INTERNAL and not error.details():
        return "refused", ""
    return outcome_of_grpc(error)


class Corpora:
    """Inputs from the fuzz corpora of the parsers that requests reach."""

    def __init__(self, root):
        def load(name):
            folder = os.path.join(root, name)
            entries = []
            for entry in sorted(os.listdir(folder)):
                with open(os.path.join(folder, entry), "rb") as f:
                    entries.append(f.read())
            return entries
        self.rest_bodies = load("rest_body")
        self.csrs = load("csr")
        self.grpc_messages = load("grpc_messages")
        self.jwts = [e.strip() for e in load("jwt")
                     if e.strip() and all(32 < b < 127 for b in e.strip())]
        self.targets = [e.strip() for e in load("http_target")
                        if e.strip() and all(32 < b < 127 for b in e.strip())]


class BadClients:
    """Runs each kind of misbehaviour for a window and counts what came of it."""

    def __init__(self, targets, corpora, token, csr_pem, log_path):
        self.targets = {t.name: t for t in targets}
        self.log = open(log_path, "a")  # one line per attempt: time, kind, outcome
        self.corpora = corpora
        self.token = token
        self.csr_pem = csr_pem
        self.counts = collections.defaultdict(collections.Counter)  # kind -> outcome -> n
        self.samples = collections.defaultdict(list)  # kind -> what unexpected outcomes said
        self._lock = threading.Lock()
        self._channels = {}

    def count(self, kind, outcome, said=""):
        with self._lock:
            self.log.write(f"{time.time():.3f} {kind} {outcome} {said[:200]!r}\n")
            self.counts[kind][outcome] += 1
            if outcome in ("server_error", "timeout", "closed") and len(self.samples[kind]) < 3:
                self.samples[kind].append(f"{outcome}: {said}")

    def valid_body(self):
        return json.dumps({"policyName": "web", "request": self.csr_pem}).encode()

    def token_for(self, target):
        return "" if target.kind == "unix" else self.token

    def grpc_call(self, target, message, timeout):
        channel = self._channels.get(target.name)
        if channel is None:
            with open(target.root_ca, "rb") as roots:
                credentials = grpc.ssl_channel_credentials(roots.read())
            channel = grpc.secure_channel(f"{target.address[0]}:{target.address[1]}", credentials)
            self._channels[target.name] = channel
        call = channel.unary_unary(GRPC_METHOD)
        try:
            call(message, timeout=timeout, metadata=[("authorization", f"Bearer {self.token}")])
            return None
        except grpc.RpcError as error:
            return error

    def close(self):
        for channel in self._channels.values():
            channel.close()
        self.log.close()

    # Slow clients -------------------------------------------------------------

    def slow(self, seconds, per_target, byte_interval_s=0.1):
        """Connections that send a request (or, over TLS, their handshake) one byte
        at a time; each is closed at the end of the window unless the server closed
        it first."""
        until = time.time() + seconds
        threads = []
        for target in self.targets.values():
            for n in range(per_target):
                slow_handshake = target.kind != "unix" and n % 2 == 1
                threads.append(threading.Thread(
                    target=self._slow_one, args=(target, slow_handshake, until, byte_interval_s)))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def _slow_one(self, target, slow_handshake, until, byte_interval_s):
        kind = f"slow_{target.name}" + ("_handshake" if slow_handshake else "")
        try:
            if slow_handshake:
                sock = target.raw_socket(10)
                payload = target.client_hello()
            else:
                sock = target.connect()
                payload = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" if target.kind == "grpc"
                           else http_request(self.valid_body(), self.token_for(target)))
        except OSError:
            return self.count(kind, "connect_failed")
        outcome = "held_open"
        try:
            for i in range(len(payload)):
                if time.time() >= until:
                    break
                sock.sendall(payload[i:i + 1])
                time.sleep(byte_interval_s)
            else:
                outcome = "sent_whole"
        except OSError:
            outcome = "closed_by_server"
        finally:
            sock.close()
        self.count(kind, outcome)

    # Clients that disconnect mid-request ---------------------------------------

    def disconnecting(self, seconds, rate):
        """Requests abandoned half way: part of a request then close, a whole request
        closed before the answer, a TLS handshake cut short, a gRPC call cancelled."""
        variants = [("partial", self._partial), ("unread", self._unread),
                    ("cut_handshake", self._cut_handshake), ("cancelled", self._cancelled)]
        self._paced(seconds, rate, variants)

    def _partial(self, target):
        if target.kind == "grpc":
            return None
        request = http_request(self.valid_body(), self.token_for(target))
        with target.connect() as sock:
            sock.sendall(request[:len(request) * 2 // 3])
        return "closed_by_client", ""

    def _unread(self, target):
        if target.kind == "grpc":
            return None
        with target.connect() as sock:
            sock.sendall(http_request(self.valid_body(), self.token_for(target)))
        return "closed_by_client", ""

    def _cut_handshake(self, target):
        if target.kind == "unix":
            return None
        hello = target.client_hello()
        with target.raw_socket(10) as sock:
            sock.sendall(hello[:len(hello) // 2])
        return "closed_by_client", ""

    def _cancelled(self, target):
        if target.kind != "grpc":
            return None
        self.grpc_call(target, self._grpc_message(), 0.002)  # the client gives up at once
        return "cancelled_by_client", ""

    def _grpc_message(self):
        # CreateCertificateSigningRequest{request (1): CertificateSigningRequest{
        # request (1): the CSR, policy_name (2): "web"}}, encoded by hand.
        def field(number, data):
            return bytes([number << 3 | 2]) + _varint(len(data)) + data
        return field(1, field(1, self.csr_pem.encode()) + field(2, b"web"))

    # Malformed and oversized requests -----------------------------------------

    def malformed(self, seconds, rate):
        """Corpus entries where a request carries them, and requests over the size
        limits; each is expected to be refused with a clear error (or served, when an
        entry happens to be valid)."""
        variants = [("rest_body", self._rest_body), ("csr", self._csr), ("jwt", self._jwt),
                    ("http_target", self._http_target), ("grpc_message", self._grpc_message_entry),
                    ("not_protobuf", self._not_protobuf),
                    ("oversized_body", self._oversized_body),
                    ("oversized_header", self._oversized_header),
                    ("oversized_grpc", self._oversized_grpc), ("not_http", self._not_http)]
        self._paced(seconds, rate, variants)

    def _ask(self, target, request):
        with target.connect() as sock:
            try:
                sock.sendall(request)
            except OSError:
                pass  # a server that refuses early may close before the request is written
            return read_answer(sock, 10)

    def _rest_body(self, target):
        if target.kind == "grpc":
            return None
        body = random.choice(self.corpora.rest_bodies)
        return self._ask(target, http_request(body, self.token_for(target)))

    def _csr(self, target):
        if target.kind == "grpc":
            return None
        text = random.choice(self.corpora.csrs).decode("latin-1")
        body = json.dumps({"policyName": "web", "request": text}).encode()
        return self._ask(target, http_request(body, self.token_for(target)))

    def _jwt(self, target):
        if target.kind != "tls" or not self.corpora.jwts:
            return None
        token = random.choice(self.corpora.jwts).decode()
        return self._ask(target, http_request(self.valid_body(), token))

    def _http_target(self, target):
        if target.kind == "grpc" or not self.corpora.targets:
            return None
        path = random.choice(self.corpora.targets).decode()
        return self._ask(target, http_request(self.valid_body(), self.token_for(target), path))

    def _grpc_message_entry(self, target):
        if target.kind != "grpc":
            return None
        return outcome_of_grpc_input(
            self.grpc_call(target, random.choice(self.corpora.grpc_messages), 10))

    def _not_protobuf(self, target):
        if target.kind != "grpc":
            return None
        return outcome_of_grpc_input(
            self.grpc_call(target, b"\xff" + random.choice(self.corpora.csrs), 10))

    def _oversized_body(self, target):
        if target.kind == "grpc":
            return None
        # The length announced is over the limit; the server must not wait for it.
        return self._ask(target, http_request(b"{" * 1024, self.token_for(target),
                                              length=9 << 20))

    def _oversized_header(self, target):
        if target.kind == "grpc":
            return None
        filler = "X-Filler: " + "a" * (1100 << 10) + "\r\n"
        return self._ask(target, http_request(self.valid_body(), self.token_for(target),
                                              extra_headers=filler))

    def _oversized_grpc(self, target):
        if target.kind != "grpc":
            return None
        return outcome_of_grpc(self.grpc_call(target, b"\x0a" + _varint(5 << 20) +
                                              b"\x00" * (5 << 20), 10))

    def _not_http(self, target):
        if target.kind != "unix":
            return None
        return self._ask(target, random.choice(self.corpora.csrs)[:512] + b"\r\n\r\n")

    # ---------------------------------------------------------------------------

    def _paced(self, seconds, rate, variants):
        """Runs the variants in turn on every target they apply to, `rate` attempts a
        second from a few threads, for `seconds`."""
        until = time.time() + seconds
        jobs = [(name, fn, target) for name, fn in variants for target in self.targets.values()]
        next_job = [0]
        lock = threading.Lock()

        def worker():
            while time.time() < until:
                with lock:
                    name, fn, target = jobs[next_job[0] % len(jobs)]
                    next_job[0] += 1
                started = time.time()
                try:
                    outcome = fn(target)
                except (OSError, ssl.SSLError) as error:
                    outcome = "connect_failed", str(error)
                if outcome is not None:
                    self.count(f"{name}_{target.name}", *outcome)
                    time.sleep(max(0.0, 4 / rate - (time.time() - started)))

        workers = [threading.Thread(target=worker) for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()


def _varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])
