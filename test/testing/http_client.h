// A small blocking HTTP client for tests, on libcurl (link CURL::libcurl).
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>

namespace morwick::testing {

struct HttpResult {
  CURLcode code = CURLE_OK;  // transport outcome
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpOptions {
  std::string method = "GET";
  std::string body;
  std::string unix_socket;       // connect through this Unix socket
  std::string ca_pem;            // trust this CA (HTTPS)
  std::string accept_encoding;   // sent as Accept-Encoding, not decoded
  std::string content_type;      // sent as Content-Type
  long tls_max_version = 0;      // CURL_SSLVERSION_MAX_* to cap the client
  std::string resolve;           // "host:port:127.0.0.1" to reach a host name locally
  long timeout_ms = 10000;
};

inline HttpResult HttpFetch(const std::string& url, const HttpOptions& options = {}) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!options.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  }
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }
  curl_blob ca{};
  if (!options.ca_pem.empty()) {
    ca.data = const_cast<char*>(options.ca_pem.data());
    ca.len = options.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_slist* headers = nullptr;
  if (!options.accept_encoding.empty()) {
    headers = curl_slist_append(headers, ("Accept-Encoding: " + options.accept_encoding).c_str());
  }
  if (!options.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + options.content_type).c_str());
  }
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (options.tls_max_version != 0) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | options.tls_max_version);
  }
  curl_slist* resolve = nullptr;
  if (!options.resolve.empty()) {
    resolve = curl_slist_append(resolve, options.resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        std::string line(data, size * n);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          value.erase(value.find_last_not_of("\r\n") + 1);
          (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
        }
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace morwick::testing
