// A PostgreSQL server of Debian's `postgresql` package started for a test program:
// initdb and pg_ctl into a temporary directory, listening on 127.0.0.1 at a free port,
// password authentication (SCRAM) for the user "morwick" with a random password. As
// root, the server runs as the user "postgres" (or "nobody"), which owns the directory:
// PostgreSQL refuses to run as root.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/free_port.h"

namespace morwick::testing {

class PostgresServer {
 public:
  static constexpr char kBinDir[] = "/usr/lib/postgresql/15/bin";

  // The server of this test program, started at the first call and stopped at exit.
  // Check skip_reason() and error() before use.
  static PostgresServer& Shared() {
    static PostgresServer server;
    return server;
  }

  ~PostgresServer() {
    if (started_) RunAs({Bin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Why the server cannot run here (its binaries are missing); empty when it can.
  const std::string& skip_reason() const { return skip_reason_; }
  // What went wrong starting it; empty when it runs.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // The connection string of `database`, password included.
  std::string ConnInfo(const std::string& database = "postgres") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=morwick password=" + password_ +
           " dbname=" + database + " connect_timeout=10";
  }
  const std::string& password() const { return password_; }

  // Creates an empty database of its own; returns its connection string, or an empty
  // string when it could not (the reason in error()).
  std::string NewDatabase() {
    const std::string name = "test_" + std::to_string(++databases_);
    PGconn* connection = PQconnectdb(ConnInfo().c_str());
    PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
    const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!created) error_ = PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    return created ? ConnInfo(name) : "";
  }

 private:
  PostgresServer() {
    if (!std::filesystem::exists(Bin("initdb")) || !std::filesystem::exists(Bin("pg_ctl"))) {
      skip_reason_ = std::string("PostgreSQL server binaries not found in ") + kBinDir +
                     " (Debian package postgresql)";
      return;
    }
    char pattern[] = "/tmp/morwick-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
      const passwd* user = getpwnam("postgres");
      if (user == nullptr) user = getpwnam("nobody");
      if (user == nullptr || chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
        error_ = "no user to run the server as";
        return;
      }
      uid = user->pw_uid;
      gid = user->pw_gid;
      as_ = {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
             "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"};
    }
    std::random_device random;
    for (int i = 0; i < 24; ++i) password_ += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    const std::string password_file = dir_ + "/password";
    std::ofstream(password_file) << password_ << "\n";
    if (chmod(password_file.c_str(), 0600) != 0 || chown(password_file.c_str(), uid, gid) != 0) {
      error_ = "cannot hand the password file to the server's user";
      return;
    }
    port_ = FreePort();
    if (RunAs({Bin("initdb"), "-D", dir_ + "/data", "-U", "morwick",
               "--pwfile=" + dir_ + "/password", "--auth=scram-sha-256", "-E", "UTF8",
               "--no-sync"}) != 0) {
      error_ = "initdb failed: " + Log();
      return;
    }
    if (RunAs({Bin("pg_ctl"), "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-o",
               "-p " + std::to_string(port_) + " -k " + dir_ +
                   " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200",
               "start"}) != 0) {
      error_ = "pg_ctl start failed: " + Log();
      return;
    }
    started_ = true;
  }

  static std::string Bin(const std::string& name) { return std::string(kBinDir) + "/" + name; }

  std::string Log() const {
    std::ifstream in(dir_ + "/setup.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream server(dir_ + "/server.log");
    text.append((std::istreambuf_iterator<char>(server)), std::istreambuf_iterator<char>());
    return text;
  }

  // Runs `args` (as the server's user when running as root), output to setup.log;
  // the exit code.
  int RunAs(const std::vector<std::string>& args) const {
    std::vector<std::string> all = as_;
    all.insert(all.end(), args.begin(), args.end());
    const std::string log = dir_ + "/setup.log";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      for (const std::string& arg : all) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::vector<std::string> as_;
  std::string password_;
  int port_ = 0;
  int databases_ = 0;
  bool started_ = false;
  std::string skip_reason_;
  std::string error_;
};

}  // namespace morwick::testing
