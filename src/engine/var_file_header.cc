/*
 * Builds the comment block that heads a saved variable file from the process's user and group ids
 * and the current UTC time. process_identity puts user_part and group_part results into an
 * id-style line, with groups_part appending the supplementary groups. var_file_header then places
 * that line and utc_time_text(time(nullptr)) into a fixed layout. Each id prints as its number,
 * followed by its name in parentheses when the password or group database has an entry; a failed
 * lookup leaves the bare number.
 */
#include "var_file_header.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

std::string user_part(uid_t uid) {
  std::string text = std::to_string(uid);
  struct passwd entry;
  struct passwd* found = nullptr;
  // When an entry does not fit this buffer, getpwuid_r returns ERANGE, which is nonzero, so the
  // name is left out rather than retried.
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    text += std::string("(") + found->pw_name + ")";
  return text;
}

std::string group_part(gid_t gid) {
  std::string text = std::to_string(gid);
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  if (getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    text += std::string("(") + found->gr_name + ")";
  return text;
}

// The real group, the effective one, then the supplementary groups not
// already named.
std::string groups_part(gid_t rgid, gid_t egid) {
  std::string text = group_part(rgid);
  if (egid != rgid) text += "," + group_part(egid);
  // With a zero size, getgroups only returns the count. A failure returns -1, which leaves the
  // vector empty and skips the loop.
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? count : 0);
  const int got = count > 0 ? getgroups(count, groups.data()) : 0;
  for (int i = 0; i < got; ++i) {
    if (groups[i] == rgid || groups[i] == egid) continue;
    bool seen = false;
    // Keeps only the first copy of a group that the list names twice.
    for (int j = 0; j < i && !seen; ++j) seen = groups[j] == groups[i];
    if (!seen) text += "," + group_part(groups[i]);
  }
  return text;
}

}  // namespace

std::string process_identity() {
  const uid_t ruid = getuid(), euid = geteuid();
  const gid_t rgid = getgid(), egid = getegid();
  std::string text = "uid=" + user_part(ruid) + " gid=" + group_part(rgid);
  if (euid != ruid) text += " euid=" + user_part(euid);
  if (egid != rgid) text += " egid=" + group_part(egid);
  return text + " groups=" + groups_part(rgid, egid);
}

std::string utc_time_text(time_t when) {
  struct tm parts;
  char text[64];
  if (gmtime_r(&when, &parts) == nullptr ||
      strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S UTC", &parts) == 0)
    return "";
  return text;
}

std::string var_file_header() {
  return "#\n# Install by user: " + process_identity() +
         "\n#              on: " + utc_time_text(time(nullptr)) + "\n\n#\n# Global Data\n#\n";
}
