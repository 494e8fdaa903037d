#include "engine_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

// What the date command itself prints for `when`: the oracle for the date
// computed when the command cannot be run.
std::string date_command_output(time_t when) {
  std::string command = "LC_ALL=C /bin/date -u -d @" + std::to_string(static_cast<long>(when)) +
                        " '+%a, %d %b %Y %H:%M:%S %Z'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  char buf[256];
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FormatExpiresDate, MatchesTheDateCommand) {
  const time_t moments[] = {0, 951782400 /* leap day 2000 */, 1112709429, 2147483647,
                            4102444799 /* last second of 2099 */};
  for (time_t when : moments) {
    SCOPED_TRACE(static_cast<long>(when));
    char buf[64];
    ASSERT_EQ(format_expires_date(when, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), date_command_output(when));
  }
}

TEST(FormatExpiresDate, TooSmallBufferGivesEmptyText) {
  char buf[10] = "junk";
  EXPECT_EQ(format_expires_date(0, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(ItemLineFault, RefusesWhatWouldNotArriveAsOneItem) {
  struct Case {
    const char* item;
    const char* closing_tag;
    const char* fault;  // null: accepted
  };
  const Case cases[] = {
      {"plain", "</get>", nullptr},
      {" spaced out ", "</get>", nullptr},
      {"</get> ", "</get>", nullptr},  // not alone on its line: an item
      {"</find>", "</get>", nullptr},  // another block's tag
      {"<client>x", "</get>", nullptr},
      {"a\nb", "</get>", "holds a line feed"},
      {"\n", "</get>", "holds a line feed"},
      {"", "</get>", "is empty"},
      {"</get>", "</get>", "would be read as a protocol tag"},
      {"</GeT>", "</get>", "would be read as a protocol tag"},
      {"<PPID>", "</start>", "would be read as a protocol tag"},
      {"<CLIENT>", "</start>", "would be read as a protocol tag"},
      {"</client>", "</kill>", "would be read as a protocol tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const char* fault = item_line_fault(c.item, c.closing_tag);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr);
    } else {
      ASSERT_NE(fault, nullptr);
      EXPECT_STREQ(fault, c.fault);
    }
  }
}

TEST(PutNameFault, RefusesNamesTheEngineWouldCutOrSkip) {
  struct Case {
    const char* name;
    const char* fault;
  };
  const Case cases[] = {
      {"name", nullptr},
      {"  two leading spaces", nullptr},
      {"</put>", nullptr},  // followed by "=" the engine reads it as a name
      {"<client>", nullptr},
      {"a=b", "holds \"=\""},
      {"=", "holds \"=\""},
      {"", "is empty"},
      {"a\nb", "holds a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fault = put_name_fault(c.name);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr);
    } else {
      ASSERT_NE(fault, nullptr);
      EXPECT_STREQ(fault, c.fault);
    }
  }
}

TEST(ServConnect, MissingSocketFileFailsAtOnceWithMinusThree) {
  std::string path = std::filesystem::temp_directory_path() / "kdl-no-such-socket-XXXXXX";
  ASSERT_NE(mkdtemp(path.data()), nullptr);
  std::string socket_path = path + "/engine.sock";
  errno = 0;
  EXPECT_EQ(serv_connect(socket_path.c_str()), -3);
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove_all(path);
}

TEST(ServConnect, PathTooLongForAUnixAddressFailsWithMinusThree) {
  std::string path = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  errno = 0;
  EXPECT_EQ(serv_connect(path.c_str()), -3);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(ServConnect, ListeningSocketConnects) {
  std::string dir = std::filesystem::temp_directory_path() / "kdl-socket-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string socket_path = dir + "/engine.sock";
  unique_fd listener(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  unique_fd fd(serv_connect(socket_path.c_str()));
  EXPECT_GE(fd.get(), 0);
  fd.reset();
  listener.reset();
  std::filesystem::remove_all(dir);
}

TEST(InstallerSocketPath, EnvironmentNamesAnotherPath) {
  struct Case {
    const char* value;  // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/tmp/kdl-installer"},
      {"", "/tmp/kdl-installer"},
      {"/run/other.sock", "/run/other.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("KDL_INSTALLER_SOCKET");
    } else {
      setenv("KDL_INSTALLER_SOCKET", c.value, 1);
    }
    EXPECT_STREQ(installer_socket_path(), c.expected);
  }
  unsetenv("KDL_INSTALLER_SOCKET");
}

}  // namespace
