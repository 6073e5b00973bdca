/*
 * Sends requests one after another through a single libcurl handle, which lets libcurl reuse the
 * open connection. The constructor sets the options that stay the same, and Send sets those that
 * depend on the request. During curl_easy_perform the two callbacks fill the body and headers of
 * Send's local response through raw pointers, so each Send must set those pointers anew.
 */
#include "acme_orders/keepalive_transport.h"

#include <memory>
#include <string_view>

namespace morwick::bench {
namespace {

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Any other count would make libcurl abort the transfer with a write error.
  return size * n;
}

// Keeps the header fields of the last response (a status line starts a new one).
size_t AddHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<runtime::HttpHeaders*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    *headers = {};
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  // The value loses its leading blanks and its line ending: "Content-Type: text/plain\r\n" is
  // stored as "text/plain".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  headers->Add(line.substr(0, colon), std::string(value));
  return size * n;
}

}  // namespace

KeepAliveTransport::KeepAliveTransport(std::string base_url, std::string ca_pem)
    : base_url_(std::move(base_url)), ca_pem_(std::move(ca_pem)), curl_(curl_easy_init()) {
  // With NOCOPY libcurl keeps pointing into ca_pem_, so that member must stay unchanged until the
  // handle is cleaned up.
  curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, AddHeader);
}

KeepAliveTransport::~KeepAliveTransport() { curl_easy_cleanup(curl_); }

runtime::HttpResponse KeepAliveTransport::Send(const runtime::HttpRequest& request) {
  runtime::HttpResponse response;
  const std::string url = base_url_ + request.target;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (request.method == "POST") {
    // libcurl doesn't copy the body; request outlives the blocking call below. The explicit size
    // lets the body hold zero bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  }
  // No "Expect: 100-continue" wait before larger bodies.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  if (auto type = request.headers.Get("Content-Type")) {
    // Appending returns the head of the list, so ownership is released to the call and taken back
    // from its result.
    headers.reset(
        curl_slist_append(headers.release(), ("Content-Type: " + std::string(*type)).c_str()));
  }
  // The list isn't copied either and has to live until curl_easy_perform returns.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
  if (CURLcode code = curl_easy_perform(curl_); code != CURLE_OK) {
    response.status = 0;
    // Replaces whatever part of a body had arrived before the failure.
    response.body = curl_easy_strerror(code);
    return response;
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace morwick::bench
