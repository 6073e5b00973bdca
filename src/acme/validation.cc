/*
 * Tests from the server's side whether a client controls an identifier. Check picks one of three
 * methods by challenge type. The HTTP and TLS methods first pass the identifier through Addresses,
 * which resolves it and keeps what the AddressGuard allows, and then connect to the first address
 * left; the DNS method only reads TXT records. NewNetworkChecker must turn the settings into a
 * guard and a time-out before a checker exists, and the checker then holds only constant members,
 * so checks share no changing state. What the peer got wrong comes back as a problem, while local
 * set-up failures are plain errors.
 */
#include "acme/validation.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "acme/problem.h"
#include "base/base64.h"
#include "base/format.h"
#include "keys/digest.h"

namespace morwick::acme {
namespace {

using Clock = std::chrono::steady_clock;

// The floor of 1 matters because 0 has a special meaning to the users of this value: poll would
// return at once, and libcurl and the socket time-outs would wait without limit. A duration of 400
// microseconds truncates to 0 and becomes 1.
int Millis(base::Duration d) {
  return static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// A resolver state aimed at `resolver` (or the system's servers), released at scope end.
class Resolver {
 public:
  Resolver(std::string_view resolver, base::Duration timeout) {
    std::memset(&state_, 0, sizeof(state_));
    ok_ = res_ninit(&state_) == 0;
    if (!ok_) return;
    // The resolver library counts in whole seconds, so 2500 ms becomes 2, and 300 ms, which
    // divides to 0, is raised to 1.
    state_.retrans = std::max(1, Millis(timeout) / 1000);
    state_.retry = 1;
    // Without an explicit server, the ones res_ninit read from the system's configuration stay in
    // place.
    if (resolver.empty()) return;
    const size_t colon = resolver.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const std::string host(resolver.substr(0, colon));
    const int port = colon == std::string_view::npos ? 53 : std::atoi(resolver.data() + colon + 1);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a dotted IPv4 literal, so a host name or an IPv6 address here leaves
    // ok() false.
    ok_ = inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
    state_.nsaddr_list[0] = addr;
    // One entry replaces the system's list, so no other server is asked when this one fails.
    state_.nscount = 1;
  }
  ~Resolver() {
    if (ok_) res_nclose(&state_);
  }
  bool ok() const { return ok_; }

  // The answer records of `type` for `name`: TXT texts joined per record, or addresses.
  base::Result<std::vector<std::string>> Query(std::string_view name, int type) {
    std::vector<unsigned char> answer(8192);
    const std::string qname(name);
    // res_nquery sends the name as it stands; unlike res_nsearch it does not try the local search
    // domains, which could answer for a different name.
    const int size = res_nquery(&state_, qname.c_str(), ns_c_in, type, answer.data(),
                                static_cast<int>(answer.size()));
    std::vector<std::string> out;
    if (size < 0) {
      // NXDOMAIN and no data are empty answers; anything else is a failure.
      if (h_errno == HOST_NOT_FOUND || h_errno == NO_DATA) return out;
      return base::Fail(
          NewProblem(problems::kDNS, 400,
                     base::Sprintf("DNS query for %s failed: %s", name, hstrerror(h_errno))));
    }
    ns_msg msg;
    if (ns_initparse(answer.data(), size, &msg) != 0) {
      return base::Fail(NewProblem(problems::kDNS, 400, "malformed DNS answer"));
    }
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      // An answer may also hold the CNAME records that led to the name, and these are not wanted.
      if (ns_rr_type(rr) != type) continue;
      const unsigned char* data = ns_rr_rdata(rr);
      const int length = ns_rr_rdlen(rr);
      if (type == ns_t_txt) {
        std::string text;
        // TXT data is a run of strings, each after a length byte, and a long value is split over
        // several. The bytes 3 "abc" 2 "de" have length 7: `at` goes 0, 4, 7 and the text is
        // "abcde".
        for (int at = 0; at < length;) {
          const int chunk = data[at];
          // A length byte that points past the record ends the loop before any byte outside it is
          // read; the text gathered so far is kept.
          if (at + 1 + chunk > length) break;
          text.append(reinterpret_cast<const char*>(data + at + 1), chunk);
          at += 1 + chunk;
        }
        out.push_back(std::move(text));
      } else if (type == ns_t_a && length == 4) {
        char buf[INET_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET, data, buf, sizeof(buf)));
      } else if (type == ns_t_aaaa && length == 16) {
        char buf[INET6_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET6, data, buf, sizeof(buf)));
      }
    }
    return out;
  }

 private:
  struct __res_state state_;
  bool ok_ = false;
};

// Keeps SIGPIPE from ending the process while this thread writes to a socket whose
// peer has gone (OpenSSL writes with write(2)): blocked for the scope, and one raised
// meanwhile is taken before the old mask returns.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Pending signals are read before blocking, so that the destructor can tell a SIGPIPE raised
    // in this scope from one that was waiting already.
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~ScopedSigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the scope is not ours to swallow and is left for its
    // owner.
    if (!pending_before_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      // The zero time-out makes this a poll: it takes the pending signal without waiting. If it
      // stayed pending, restoring the old mask would deliver it and could end the process.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pending_before_ = false;
};

// Closes a socket at scope end.
struct Socket {
  // -1 means that nothing is owned; Connect sets it to hand the descriptor to its caller.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Everything a check changes is local to the call, which is what lets several threads use one
// checker at a time.
class NetworkChecker : public ChallengeChecker {
 public:
  NetworkChecker(const config::AcmeValidation& settings, AddressGuard guard, base::Duration timeout)
      : settings_(settings), guard_(std::move(guard)), timeout_(timeout) {}

  base::Status Check(const base::Context& ctx, std::string_view type, const Identifier& identifier,
                     std::string_view token, std::string_view key_authorization) const override {
    // The context is looked at once, before any network work; a check that has started runs on
    // until it ends or its own time-outs stop it.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (type == "http-01") return CheckHTTP(identifier, token, key_authorization);
    if (type == "dns-01") return CheckDNS(identifier, key_authorization);
    if (type == "tls-alpn-01") return CheckTLSALPN(identifier, key_authorization);
    return base::Fail(Malformed(base::Sprintf("unsupported challenge type %q", type)));
  }

 private:
  // The allowed addresses of the identifier: itself for an IP identifier; else the A
  // and AAAA records (through the configured resolver, or the system's).
  base::Result<std::vector<pki::IPAddress>> Addresses(const Identifier& identifier) const {
    std::vector<std::string> texts;
    if (identifier.type == "ip") {
      texts.push_back(identifier.value);
    } else if (!settings_.dns_resolver.empty()) {
      Resolver resolver(settings_.dns_resolver, timeout_);
      if (!resolver.ok()) return base::Fail("failed to set up the DNS resolver");
      // A records are asked for first, so IPv4 addresses come first in the result, and the callers
      // connect to the first one. An empty answer for one type is fine, but a failed query for
      // either fails the whole lookup.
      for (int type : {ns_t_a, ns_t_aaaa}) {
        auto found = resolver.Query(identifier.value, type);
        if (!found) return base::Fail(found.error());
        texts.insert(texts.end(), found->begin(), found->end());
      }
    } else {
      addrinfo hints{};
      // With the family left open, both IPv4 and IPv6 come back. Naming the socket type avoids
      // getting each address once per type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      const std::string host(identifier.value);
      if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result); rc != 0) {
        return base::Fail(NewProblem(
            problems::kDNS, 400, base::Sprintf("no address for %s: %s", host, gai_strerror(rc))));
      }
      for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN];
        if (ai->ai_family == AF_INET) {
          texts.push_back(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr,
                                    buf, sizeof(buf)));
        } else if (ai->ai_family == AF_INET6) {
          texts.push_back(inet_ntop(AF_INET6,
                                    &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                                    sizeof(buf)));
        }
      }
      // The addresses were copied out as text above, so the list can go before they are filtered.
      freeaddrinfo(result);
    }
    std::vector<pki::IPAddress> allowed;
    for (const std::string& text : texts) {
      auto ip = pki::ParseIPAddress(text);
      // Text that does not parse, refused addresses and repeats are dropped; the order of the rest
      // is kept. An IP identifier passes through the same guard as a resolved name.
      if (ip && guard_.Allowed(*ip) &&
          std::find(allowed.begin(), allowed.end(), *ip) == allowed.end()) {
        allowed.push_back(*ip);
      }
    }
    // The two cases get different problems: nothing found is a DNS problem, while addresses that
    // were found but all filtered out are a connection problem. Past this point the list has at
    // least one entry, which the callers' [0] relies on.
    if (allowed.empty()) {
      return base::Fail(NewProblem(
          texts.empty() ? problems::kDNS : problems::kConnection, 400,
          texts.empty()
              ? base::Sprintf("no address found for %s", identifier.value)
              : base::Sprintf("no address of %s may be reached for validation", identifier.value)));
    }
    return allowed;
  }

  // Fetches the token's well-known URL from the checked address and compares the body with the key
  // authorization. The URL keeps the identifier as its host, so the Host header is right, while
  // the pin decides where the connection goes.
  base::Status CheckHTTP(const Identifier& identifier, std::string_view token,
                         std::string_view key_authorization) const {
    auto addresses = Addresses(identifier);
    if (!addresses) return base::Fail(addresses.error());
    // An IPv6 literal needs brackets in a URL, or its colons would be read as the port separator:
    // "2001:db8::1" becomes "[2001:db8::1]".
    const std::string host =
        identifier.type == "ip" && identifier.value.find(':') != std::string::npos
            ? "[" + identifier.value + "]"
            : identifier.value;
    const std::string url = base::Sprintf("http://%s:%d/.well-known/acme-challenge/%s", host,
                                          settings_.http01_port, token);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return base::Fail("failed to start an HTTP client");
    // The connection goes to the checked address only, whatever DNS says meanwhile.
    const std::string ip_text = pki::IPAddressString((*addresses)[0]);
    const std::string pin =
        base::Sprintf("%s:%d:%s", identifier.value, settings_.http01_port,
                      ip_text.find(':') != std::string::npos ? "[" + ip_text + "]" : ip_text);
    // libcurl keeps the pointer and does not copy the list, so it has to live until the transfer
    // is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
        curl_slist_append(nullptr, pin.c_str()), curl_slist_free_all);
    std::string body;
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
      auto* out = static_cast<std::string*>(user);
      // Returning fewer bytes than were offered makes libcurl abort. With 8000 bytes held, 200
      // more would make 8200, so the fetch fails and is reported as a connection problem.
      if (out->size() + size * n > 8192) return 0;  // a key authorization is short
      out->append(data, size * n);
      return size * n;
    };
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // For an IP identifier the URL already holds the address that the guard checked, so there is
    // no lookup to pin.
    if (identifier.type != "ip") curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    // A redirect would lead to a host that has not been through the guard. It is not followed, and
    // its 3xx status then fails the test for 200 below.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // This turns off proxies taken from the environment; through a proxy, the connection would not
    // go to the pinned address.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for time-outs, which does not work in a process with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(Millis(timeout_)));
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "morwick-acme-validation");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
      return base::Fail(NewProblem(problems::kConnection, 400,
                                   base::Sprintf("fetching %s: %s", url, curl_easy_strerror(rc))));
    }
    // libcurl writes the status through a pointer to long, so a narrower type would be overrun.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      return base::Fail(NewProblem(problems::kIncorrectResponse, 403,
                                   base::Sprintf("fetching %s: status %d", url, status)));
    }
    // Trailing white space is forgiven, since files often end in a newline: "abc\r\n" has its last
    // other character at 2 and is cut at 3. A body of nothing but white space gives npos and
    // becomes empty.
    const size_t end = body.find_last_not_of(" \t\r\n");
    body.erase(end == std::string::npos ? 0 : end + 1);
    if (body != key_authorization) {
      return base::Fail(NewProblem(
          problems::kIncorrectResponse, 403,
          base::Sprintf("the key authorization at %s is %q, not the expected one", url, body)));
    }
    return base::Ok();
  }

  // Nothing connects to the identifier here, so the address guard plays no part.
  base::Status CheckDNS(const Identifier& identifier, std::string_view key_authorization) const {
    if (identifier.type != "dns") {
      return base::Fail(Malformed("dns-01 validates DNS identifiers only"));
    }
    std::string_view domain = identifier.value;
    // A wildcard is proved at its base domain: "*.example.org" is looked up as
    // "_acme-challenge.example.org".
    if (domain.starts_with("*.")) domain.remove_prefix(2);
    const std::string name = "_acme-challenge." + std::string(domain);
    auto texts = LookUpTXT(settings_.dns_resolver, name, timeout_);
    if (!texts) return base::Fail(texts.error());
    const std::string expected = DNSChallengeValue(key_authorization);
    // One matching record is enough, so values for other challenges may stand beside it, as when a
    // domain and its wildcard are validated together. A name that does not exist gives an empty
    // list and is reported as found 0.
    if (std::find(texts->begin(), texts->end(), expected) != texts->end()) return base::Ok();
    return base::Fail(
        NewProblem(problems::kIncorrectResponse, 403,
                   base::Sprintf("no TXT record of %s holds the expected value (found %d)", name,
                                 texts->size())));
  }

  // Connects to `ip`:`port` within the time-out; the socket keeps send and receive
  // time-outs of the same length.
  base::Result<int> Connect(const pki::IPAddress& ip, int port) const {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (pki::IsIPv4(ip)) {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_port = htons(static_cast<uint16_t>(port));
      // Addresses are 16 bytes long, and an IPv4 address sits in the last four.
      std::memcpy(&addr->sin_addr, ip.data() + 12, 4);
      size = sizeof(sockaddr_in);
    } else {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&addr->sin6_addr, ip.data(), 16);
      size = sizeof(sockaddr_in6);
    }
    // Non-blocking, so that connect returns at once and the poll below sets the limit instead of
    // the kernel's much longer one.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail("socket: %s", std::strerror(errno));
    // Owns the descriptor through the error returns below.
    Socket socket{fd};
    const std::string where = base::Sprintf("%s port %d", pki::IPAddressString(ip), port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 && errno != EINPROGRESS) {
      return base::Fail(
          NewProblem(problems::kConnection, 400,
                     base::Sprintf("connecting to %s: %s", where, std::strerror(errno))));
    }
    // The socket turns writable when the attempt is over, whether it succeeded or failed; SO_ERROR
    // then tells which.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, Millis(timeout_)) != 1) {
      return base::Fail(NewProblem(problems::kConnection, 400,
                                   base::Sprintf("connecting to %s: timed out", where)));
    }
    int error = 0;
    socklen_t len = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      return base::Fail(
          NewProblem(problems::kConnection, 400,
                     base::Sprintf("connecting to %s: %s", where, std::strerror(error))));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again by now, so these limits apply to each single read or write that
    // OpenSSL makes on it. 2500 ms splits into 2 s and 500000 microseconds.
    const int ms = Millis(timeout_);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Success passes ownership to the caller, who must close the descriptor.
    socket.fd = -1;
    return fd;
  }

  // RFC 8737: a TLS handshake with ALPN "acme-tls/1" and the identifier as SNI; the
  // certificate names exactly the identifier and carries the critical acmeIdentifier
  // extension with the SHA-256 of the key authorization.
  base::Status CheckTLSALPN(const Identifier& identifier,
                            std::string_view key_authorization) const {
    auto addresses = Addresses(identifier);
    if (!addresses) return base::Fail(addresses.error());
    auto fd = Connect((*addresses)[0], settings_.tls_alpn01_port);
    if (!fd) return base::Fail(fd.error());
    Socket socket{*fd};
    // Declared before the TLS objects, so it is destroyed after them and covers every use they
    // make of the socket.
    const ScopedSigpipeBlock no_sigpipe;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx) return base::Fail("failed to make a TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A client context does not verify the peer's chain by default, and none is asked for: the
    // challenge certificate is normally self-signed, and its contents are checked by hand below.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The protocol list carries a length byte before each name, here 10. The literal is split
    // because a hex escape runs on over hex digits and would otherwise swallow the "ac" of "acme".
    // The terminating zero is left out of the size below.
    static const unsigned char kALPN[] =
        "\x0a"
        "acme-tls/1";
    SSL_set_alpn_protos(ssl.get(), kALPN, sizeof(kALPN) - 1);
    if (identifier.type == "dns") SSL_set_tlsext_host_name(ssl.get(), identifier.value.c_str());
    // The SSL object does not take over the descriptor; `socket` still closes it.
    SSL_set_fd(ssl.get(), socket.fd);
    if (SSL_connect(ssl.get()) != 1) {
      return base::Fail(NewProblem(problems::kTLS, 400, "TLS handshake for tls-alpn-01 failed"));
    }
    const unsigned char* chosen = nullptr;
    unsigned int chosen_size = 0;
    // When the server chose no protocol, this gives a null pointer and size 0, an empty view that
    // fails the comparison.
    SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_size);
    if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_size) != "acme-tls/1") {
      return base::Fail(NewProblem(problems::kTLS, 400, "the server did not choose acme-tls/1"));
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()),
                                                     X509_free);
    if (!cert) return base::Fail(NewProblem(problems::kTLS, 400, "no certificate presented"));
    // Exactly one alternative name: the identifier.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    // Stays false when the extension is absent, holds more than one name or has a name of another
    // kind than the identifier.
    bool names_match = false;
    if (names != nullptr) {
      if (sk_GENERAL_NAME_num(names) == 1) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
        if (name->type == GEN_DNS && identifier.type == "dns") {
          const ASN1_IA5STRING* dns = name->d.dNSName;
          names_match = std::string_view(reinterpret_cast<const char*>(dns->data), dns->length) ==
                        identifier.value;
        } else if (name->type == GEN_IPADD && identifier.type == "ip") {
          auto ip = pki::ParseIPAddress(identifier.value);
          const ASN1_OCTET_STRING* raw = name->d.iPAddress;
          pki::IPAddress seen{};
          if (ip && raw->length == 4) {
            seen[10] = seen[11] = 0xff;
            std::memcpy(seen.data() + 12, raw->data, 4);
          } else if (ip && raw->length == 16) {
            std::memcpy(seen.data(), raw->data, 16);
          }
          names_match = ip && seen == *ip;
        }
      }
      GENERAL_NAMES_free(names);
    }
    if (!names_match) {
      return base::Fail(
          NewProblem(problems::kIncorrectResponse, 403,
                     "the tls-alpn-01 certificate does not name exactly the identifier"));
    }
    // id-pe-acmeIdentifier 1.3.6.1.5.5.7.1.31: critical, an OCTET STRING of the digest.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(
        OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1), ASN1_OBJECT_free);
    // The search starts after position -1, that is, at the first extension; a negative result
    // means there is none.
    const int at = X509_get_ext_by_OBJ(cert.get(), oid.get(), -1);
    X509_EXTENSION* ext = at < 0 ? nullptr : X509_get_ext(cert.get(), at);
    if (ext == nullptr || X509_EXTENSION_get_critical(ext) != 1) {
      return base::Fail(NewProblem(problems::kIncorrectResponse, 403,
                                   "the certificate has no critical acmeIdentifier extension"));
    }
    // The extension's value is itself DER, so there are two layers: for SHA-256 the outer data is
    // 04 20 followed by the 32 digest bytes. Decoding takes off that header.
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    // The decoder moves the pointer it is given, hence a copy and not value->data itself.
    const unsigned char* p = value->data;
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> digest(
        d2i_ASN1_OCTET_STRING(nullptr, &p, value->length), ASN1_OCTET_STRING_free);
    const std::string expected = keys::SHA256Bytes(key_authorization);
    // A null `digest` means the data was not an OCTET STRING. The comparison is on raw digest
    // bytes, not on the base64url text that dns-01 uses.
    if (!digest ||
        std::string_view(reinterpret_cast<const char*>(digest->data), digest->length) != expected) {
      return base::Fail(NewProblem(problems::kIncorrectResponse, 403,
                                   "the acmeIdentifier extension holds another digest"));
    }
    return base::Ok();
  }

  const config::AcmeValidation settings_;
  const AddressGuard guard_;
  const base::Duration timeout_;
};

}  // namespace

// One entry that does not parse fails the whole guard, so a mistyped network is not silently left
// out. An empty list gives a guard that refuses every address.
base::Result<AddressGuard> AddressGuard::New(const std::vector<std::string>& allowed) {
  AddressGuard guard;
  for (const std::string& text : allowed) {
    auto network = config::ParseIPNetwork(text);
    if (!network) return base::Fail(network.error());
    guard.allowed_.push_back(*network);
  }
  return guard;
}

bool AddressGuard::Allowed(const pki::IPAddress& ip) const {
  for (const config::IPNetwork& network : allowed_) {
    if (!network.Contains(ip)) continue;
    bool refused = false;
    for (const config::IPNetwork& guarded : config::GuardedNetworks()) {
      if (guarded.Contains(ip) && !network.Within(guarded)) refused = true;
    }
    // One network that admits the address is enough; a refusal under a broad entry only moves on
    // to the next, so the order of the list does not matter.
    if (!refused) return true;
  }
  return false;
}

// The guard and the time-out are parsed here, so bad settings show up when the checker is made and
// not at the first challenge.
base::Result<std::shared_ptr<const ChallengeChecker>> NewNetworkChecker(
    const config::AcmeValidation& settings) {
  auto guard = AddressGuard::New(settings.allowed_networks);
  if (!guard) return base::Fail(guard.error());
  auto timeout = base::ParseDuration(settings.timeout);
  if (!timeout) return base::Fail(timeout.error());
  return std::make_shared<const NetworkChecker>(settings, std::move(*guard), *timeout);
}

base::Result<std::vector<std::string>> LookUpTXT(std::string_view resolver, std::string_view name,
                                                 base::Duration timeout) {
  // Each call has its own resolver state, so concurrent lookups do not disturb each other.
  Resolver r(resolver, timeout);
  if (!r.ok()) return base::Fail("failed to set up the DNS resolver");
  return r.Query(name, ns_t_txt);
}

// CheckDNS compares TXT texts with this exactly, so it must encode the raw 32 digest bytes, not
// their hexadecimal form.
std::string DNSChallengeValue(std::string_view key_authorization) {
  return base::Base64Encode(keys::SHA256Bytes(key_authorization), base::kRawUrlBase64);
}

}  // namespace morwick::acme
