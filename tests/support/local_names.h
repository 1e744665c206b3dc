// Helpers for tests of names that look like URLs: a loopback server that
// counts the connections made to it, and a scope that runs inside a
// directory so relative names land there.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A TCP server on the loopback that counts the connections made to it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const {
    int n = 0;
    for (int fd; (fd = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(fd);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the test's steps inside its directory, so relative names land there.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    if (!getcwd(old_, sizeof old_) || chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~InDirectory() {
    if (chdir(old_) != 0) ADD_FAILURE() << "chdir back";
  }

 private:
  char old_[4096] = "";
};
