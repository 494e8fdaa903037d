#include "engine_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

// A socket bound at `path`; listening when `listens`, else the kind of file
// an engine that was killed leaves. The descriptor is returned so the caller
// decides how long something answers there.
unique_fd socket_at(const std::string& path, bool listens) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
      << path << ": " << strerror(errno);
  if (listens) {
    EXPECT_EQ(listen(fd.get(), 8), 0);
  } else {
    fd.reset();
  }
  return fd;
}

bool answers(const std::string& path) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  return connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
}

// The inode at `path`, or 0 when there is nothing.
ino_t inode_at(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool exists(const std::string& path) { return inode_at(path) != 0; }

TEST(EngineSocket, WhatIsAtThePathDecidesTheClaim) {
  using claim = engine_socket::claim;
  struct Case {
    const char* name;
    // Puts something at the socket path (or beside it) and returns what must
    // live for as long as the claim is made.
    std::function<std::shared_ptr<void>(const std::string& path)> prepare;
    claim expected;
    bool path_kept;  // what was at the path is there afterwards, untouched
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) { return nullptr; }, claim::kListening, false},
      {"a socket nothing answers on, and a private name left by a killed start",
       [](const std::string& path) {
         socket_at(path, false);
         socket_at(path + ".new", false);
         return nullptr;
       },
       claim::kListening, false},
      {"a lock file left by an engine that ended",
       [](const std::string& path) {
         unique_fd lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600));
         return nullptr;
       },
       claim::kListening, false},
      {"another engine holding the lock",
       [](const std::string& path) {
         auto other = std::make_shared<engine_socket>();
         EXPECT_EQ(other->open(path.c_str()), claim::kListening);
         return other;
       },
       claim::kServing, true},
      {"a program that listens there without the lock",
       [](const std::string& path) { return std::make_shared<unique_fd>(socket_at(path, true)); },
       claim::kServing, true},
      {"a regular file",
       [](const std::string& path) {
         unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
         return nullptr;
       },
       claim::kNotSocket, true},
      {"a symbolic link as the lock file",
       [](const std::string& path) {
         EXPECT_EQ(symlink((path + ".target").c_str(), (path + ".lock").c_str()), 0);
         return nullptr;
       },
       claim::kUnusable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = dir.path() + "/s";
    std::shared_ptr<void> keep = c.prepare(path);
    const ino_t before = inode_at(path);
    {
      engine_socket sock;
      EXPECT_EQ(sock.open(path.c_str()), c.expected);
      EXPECT_EQ(sock.fd() >= 0, c.expected == claim::kListening);
      if (c.path_kept) {
        EXPECT_EQ(inode_at(path), before);
      }
      if (c.expected == claim::kListening) {
        EXPECT_TRUE(answers(path));
        EXPECT_FALSE(exists(path + ".new"));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
      }
    }
    // The claim ends with its socket closed and its socket file left for the
    // next engine; what was at the path before a refused claim stays.
    if (c.expected == claim::kListening) {
      EXPECT_TRUE(exists(path)) << "the socket file went with the claim";
      EXPECT_FALSE(answers(path));
    } else {
      EXPECT_EQ(exists(path), c.path_kept);
    }
    EXPECT_FALSE(exists(path + ".target"));
    if (c.path_kept) {
      EXPECT_EQ(inode_at(path), before);
    }
  }
}

TEST(EngineSocket, LockIsFreeOnceTheHolderIsGone) {
  temp_dir dir;
  const std::string path = dir.path() + "/s";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    engine_socket sock;
    EXPECT_EQ(sock.open(path.c_str()), engine_socket::claim::kListening);
  }
  // A claim that failed holds nothing either.
  ASSERT_EQ(unlink(path.c_str()), 0) << "the last claim left no socket file";
  unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
  engine_socket refused;
  EXPECT_EQ(refused.open(path.c_str()), engine_socket::claim::kNotSocket);
  ASSERT_EQ(unlink(path.c_str()), 0);
  engine_socket sock;
  EXPECT_EQ(sock.open(path.c_str()), engine_socket::claim::kListening);
}

// The private name is four bytes longer than the path, and both must fit an
// address.
TEST(EngineSocket, PathWhosePrivateNameDoesNotFitIsRefusedUntouched) {
  temp_dir dir;
  const size_t address_room = sizeof(sockaddr_un::sun_path) - 1;
  std::string path = dir.path() + "/";
  path += std::string(address_room - path.size(), 'x');
  engine_socket too_long;
  EXPECT_EQ(too_long.open(path.c_str()), engine_socket::claim::kUnusable);
  EXPECT_FALSE(exists(path + ".lock"));

  path.resize(address_room - 4);
  engine_socket fits;
  EXPECT_EQ(fits.open(path.c_str()), engine_socket::claim::kListening);
}

}  // namespace
