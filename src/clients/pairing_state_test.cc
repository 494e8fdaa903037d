// Pairing against a real pairing folder, as the launcher leaves it.
#include "pairing_state.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "test_files.h"

namespace {

// The digest of the code 7KQ2M9XD4R, as `sha256sum` (the launcher's tool)
// writes it.
const char kCodeDigest[] = "6a15c4f42d1f7b8fcb7f06a5231cfc83337dd9ca354460f7d2511748451fdebd";

class PairingStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so `pattern` names the new folder. Each test gets a
    // fresh folder, so counts and sessions never carry over.
    char pattern[] = "/tmp/kdl-pairing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the code digest exists at first: no session and no failure count.
    std::ofstream(dir_ + "/code.sha256") << kCodeDigest << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call builds and locks its own PairingState, as each gateway request does, so state passes
  // between calls only through the folder's files.
  PairingState::Result pair(const std::string& code, std::string* cookie) {
    PairingState state(dir_);
    std::string err;
    EXPECT_TRUE(state.lock(&err)) << err;
    PairingState::Result result = state.pair(code, cookie, &err);
    EXPECT_NE(result, PairingState::Result::kFailed) << err;
    return result;
  }

  bool is_session(const std::string& cookie) {
    PairingState state(dir_);
    std::string err;
    EXPECT_TRUE(state.lock(&err)) << err;
    return state.is_session(cookie);
  }

  std::string dir_;
};

TEST_F(PairingStateTest, RightCodeAsTypedGivesOneSessionAndIsSpent) {
  std::string cookie;
  // pair normalizes the code before hashing it: "7kq2m-9xd4r" becomes "7KQ2M9XD4R".
  ASSERT_EQ(pair("7kq2m-9xd4r", &cookie), PairingState::Result::kPaired);
  EXPECT_EQ(cookie.size(), 64u);  // 256 random bits
  EXPECT_TRUE(is_session(cookie));
  EXPECT_FALSE(is_session(""));
  EXPECT_FALSE(is_session(cookie.substr(1)));
  // Only the cookie's digest is kept.
  EXPECT_EQ(read_file(dir_ + "/session.sha256").find(cookie), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/session.sha256").c_str(), &st), 0);
  // Only the owner may read or write the session digest.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string second;
  // The code is spent once used, so the same code now counts as wrong, and the earlier session
  // stays.
  EXPECT_EQ(pair("7KQ2M9XD4R", &second), PairingState::Result::kWrongCode);
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(is_session(cookie));
}

TEST_F(PairingStateTest, FiveWrongCodesPauseEvenTheRightOne) {
  std::string cookie;
  // Each of these is counted as wrong, including the empty code. The fifth, at 137, reaches
  // kFailureLimit within the window, so the right code at 138 is refused unseen.
  for (const char* wrong : {"", "7KQ2M9XD4", "7KQ2M9XD4RR", "AAAAAAAAAA"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(pair(wrong, &cookie), PairingState::Result::kWrongCode);
  }
  EXPECT_EQ(pair("7KQ2M9XD4S", &cookie), PairingState::Result::kWrongCode);
  EXPECT_EQ(pair("7KQ2M9XD4R", &cookie), PairingState::Result::kPaused);
  EXPECT_TRUE(cookie.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/session.sha256"));
}

TEST(PairingCode, LookAlikesReadAsTheDigits) {
  // Spaces and the dash are dropped, o reads as 0, i and l as 1, and letters are made upper case:
  // " o1il-ab c " gives "0111ABC".
  EXPECT_EQ(PairingState::normalized_code(" o1il-ab c "), "0111ABC");
}

}  // namespace
