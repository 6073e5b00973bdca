// A DNS server over UDP on 127.0.0.1 for tests: answers A queries with 127.0.0.1 for
// every name and TXT queries with the texts set for the name, or else the lines of the
// file named like it in the TXT directory (no record otherwise), so that a validation
// can be aimed at names that no real resolver knows, and a program of the test (such
// as a certbot hook) can publish records by writing files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morwick::testing {

class DnsResponder {
 public:
  DnsResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) AnswerOne();
      }
    });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // "127.0.0.1:<port>", as the acme.validation.dnsResolver setting takes it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sets the TXT texts of `name` (lower case, without the final dot).
  void SetTXT(const std::string& name, std::vector<std::string> texts) {
    std::lock_guard lock(mu_);
    txt_[name] = std::move(texts);
  }
  // TXT texts of names without SetTXT come from the lines of `directory`/<name>.
  void SetTXTDirectory(std::string directory) {
    std::lock_guard lock(mu_);
    txt_directory_ = std::move(directory);
  }

 private:
  void AnswerOne() {
    unsigned char query[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    std::string name;
    size_t at = 12;
    while (at < static_cast<size_t>(n) && query[at] != 0) {
      const size_t label = query[at];
      if (at + 1 + label > static_cast<size_t>(n)) return;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
      at += label + 1;
    }
    if (at + 5 > static_cast<size_t>(n)) return;
    const int type = (query[at + 1] << 8) | query[at + 2];
    const size_t question_end = at + 5;
    std::vector<std::string> rdatas;
    if (type == 1) {
      rdatas.push_back(std::string("\x7f\x00\x00\x01", 4));
    } else if (type == 16) {
      std::lock_guard lock(mu_);
      std::vector<std::string> texts;
      if (auto it = txt_.find(name); it != txt_.end()) {
        texts = it->second;
      } else if (!txt_directory_.empty() && name.find('/') == std::string::npos) {
        std::ifstream file(txt_directory_ + "/" + name);
        for (std::string line; std::getline(file, line);) {
          if (!line.empty() && line.size() < 256) texts.push_back(line);
        }
      }
      for (const std::string& text : texts) {
        rdatas.push_back(std::string(1, static_cast<char>(text.size())) + text);
      }
    }
    std::string answer(reinterpret_cast<char*>(query), question_end);
    answer[2] = static_cast<char>(0x84);  // a response, authoritative
    answer[3] = 0;
    answer[6] = 0;
    answer[7] = static_cast<char>(rdatas.size());
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    for (const std::string& rdata : rdatas) {
      answer += std::string("\xc0\x0c\x00", 3) + static_cast<char>(type);
      answer += std::string("\x00\x01\x00\x00\x00\x3c", 6);
      answer += static_cast<char>(rdata.size() >> 8);
      answer += static_cast<char>(rdata.size() & 0xff);
      answer += rdata;
    }
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> txt_;  // guarded by mu_
  std::string txt_directory_;                            // guarded by mu_
  std::thread thread_;
};

}  // namespace morwick::testing
