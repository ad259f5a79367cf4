// Which ids the server takes once the board's ports are granted, and that taking them is for good.
#include "platform/runtime/privileges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr auto KEEP = TPrivilegeAction::KEEP;
constexpr auto DROP = TPrivilegeAction::DROP;
constexpr auto STAY_ROOT = TPrivilegeAction::STAY_ROOT;

TEST(Privileges, DecisionByHowTheProcessWasStarted) {
  struct TRow {
    const char* Name;
    // A row with four numbers leaves the two SUDO strings at their defaults, as for a process that
    // sudo did not start.
    TProcessIds Ids;  // uid, euid, gid, egid, SUDO_UID, SUDO_GID
    TPrivilegeAction Action;
    uid_t Uid = 0;
    gid_t Gid = 0;
    const char* WarningPart = nullptr;
  };
  // The SUDO values count only when real and effective user are both 0: {0, 0, 0, 0, "1000",
  // "1001"} gives 1000 and 1001. Where real and effective ids differ, the real ones are taken, so
  // {1000, 0, 100, 0} gives 1000 and 100. Text that is no id keeps root, with a warning;
  // 4294967295 is refused too, being -1 as a 32-bit uid_t, which calls such as setresuid read as
  // "leave unchanged".
  const TRow rows[] = {
      {"ordinary user", {1000, 1000, 1000, 1000}, KEEP},
      {"ordinary user with SUDO_UID set by hand", {1000, 1000, 100, 100, "0", "0"}, KEEP},
      {"sudo", {0, 0, 0, 0, "1000", "1001"}, DROP, 1000, 1001},
      {"sudo from the root account", {0, 0, 0, 0, "0", "0"}, STAY_ROOT, 0, 0, "running as root"},
      {"root itself", {0, 0, 0, 0}, STAY_ROOT, 0, 0, "running as root"},
      {"set-user-id root", {1000, 0, 1000, 1000}, DROP, 1000, 1000},
      {"set-user-id root believes no SUDO_UID", {1000, 0, 1000, 1000, "0", "0"}, DROP, 1000, 1000},
      {"set-user-id and set-group-id root", {1000, 0, 100, 0}, DROP, 1000, 100},
      {"set-group-id program", {1000, 1000, 100, 50}, DROP, 1000, 100},
      {"set-user-id of another user", {1000, 1002, 100, 100}, DROP, 1000, 100},
      {"SUDO_UID that is no number",
       {0, 0, 0, 0, "alice", "1000"},
       STAY_ROOT,
       0,
       0,
       "SUDO_UID=alice is no user id"},
      {"SUDO_UID empty", {0, 0, 0, 0, "", "1000"}, STAY_ROOT, 0, 0, "SUDO_UID= is no user id"},
      {"SUDO_UID negative", {0, 0, 0, 0, "-1", "1000"}, STAY_ROOT, 0, 0, "is no user id"},
      {"SUDO_UID beyond the ids",
       {0, 0, 0, 0, "4294967295", "1000"},
       STAY_ROOT,
       0,
       0,
       "is no user id"},
      {"SUDO_UID with trailing text",
       {0, 0, 0, 0, "1000x", "1000"},
       STAY_ROOT,
       0,
       0,
       "is no user id"},
      {"SUDO_UID without SUDO_GID",
       {0, 0, 0, 0, "1000", nullptr},
       STAY_ROOT,
       0,
       0,
       "SUDO_UID without SUDO_GID"},
      {"SUDO_GID that is no number",
       {0, 0, 0, 0, "1000", "staff"},
       STAY_ROOT,
       0,
       0,
       "SUDO_GID=staff is no group id"},
      {"sudo to a user whose group is root", {0, 0, 0, 0, "1000", "0"}, DROP, 1000, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TPrivilegeDecision decision = DecidePrivileges(row.Ids);
    EXPECT_EQ(decision.Action, row.Action);
    // The ids matter only for DROP; the other rows leave them at 0 and they are not compared.
    if (row.Action == DROP) {
      EXPECT_EQ(decision.Uid, row.Uid);
      EXPECT_EQ(decision.Gid, row.Gid);
    }
    if (row.WarningPart != nullptr) {
      EXPECT_NE(decision.Warning.find(row.WarningPart), std::string::npos) << decision.Warning;
      // rfind with position 0 matches only at the start, so the prefix must open the message,
      // which must also fit on one line.
      EXPECT_EQ(decision.Warning.rfind("veldhost: ", 0), 0u) << decision.Warning;
      EXPECT_EQ(decision.Warning.find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(decision.Warning, "");
    }
  }
}

// In a child of its own, since it cannot be undone: a root process takes the ids of nobody,
// every one of them, and cannot have root back.
TEST(Privileges, TakenIdsAreForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The child reports by exit status, since a gtest failure recorded in it would not reach the
  // parent's results. _exit also keeps it from running the parent's exit handlers and flushing its
  // copied output buffers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TPrivilegeDecision decision;
    decision.Action = DROP;
    decision.Uid = 65534;
    decision.Gid = 65534;
    std::string error;
    if (!TakeIds(decision, error)) _exit(10);
    uid_t r, e, s;
    gid_t rg, eg, sg;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    // Real, effective and saved ids all count: a saved id left at 0 would be enough for seteuid(0)
    // to bring root back.
    if (r != 65534 || e != 65534 || s != 65534 || rg != 65534 || eg != 65534 || sg != 65534)
      _exit(11);
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) _exit(12);
    gid_t groups[8];
    const int count = getgroups(8, groups);
    for (int i = 0; i < count; ++i)
      if (groups[i] == 0) _exit(13);  // root's group kept among the supplementary ones
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 refused, 11 ids, 12 root back, 13 groups";
}

// Under sudo, before the ports: files open with the user's rights, root comes back only for the
// grant, and giving up root at the end leaves nothing of it.
TEST(Privileges, ActsAsTheUserUntilThePortsAreGranted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char dir_template[] = "/tmp/veldhost-priv-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string secret = std::string(dir_template) + "/secret";
  // Root owns the file and mode 0600 shuts out other users, so opening it shows whose rights are
  // in force.
  const int fd = open(secret.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // mkdtemp makes the directory 0700; with 0755 user 65534 can search it, and a refusal comes from
  // the file's own mode.
  chmod(dir_template, 0755);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("SUDO_UID", "65534", 1);
    setenv("SUDO_GID", "65534", 1);
    setuid(0);  // the real id of a process sudo started
    std::string error;
    if (!ActAsUserUntilPorts(error)) _exit(10);
    if (geteuid() != 65534 || getegid() != 65534) _exit(11);
    // errno is read only when open failed; a value other than EACCES would mean a failure for
    // another reason than missing rights.
    if (open(secret.c_str(), O_RDONLY) >= 0 || errno != EACCES) _exit(12);
    // The callback gets the path through its void pointer, and its result comes back as as_root: 0
    // when the file opened, otherwise errno. The effective user must be 65534 again right after
    // the call.
    const int as_root = WithRootForPorts(
        [](void* path) {
          const int opened = open(static_cast<const char*>(path), O_RDONLY);
          return opened >= 0 ? 0 : errno;
        },
        const_cast<char*>(secret.c_str()));
    if (as_root != 0 || geteuid() != 65534) _exit(13);
    GiveUpRoot();
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    if (r != 65534 || e != 65534 || s != 65534 || seteuid(0) == 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unlink(secret.c_str());
  rmdir(dir_template);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 refused, 11 ids, 12 opened as root, 13 grant, 14 root left";
}

}  // namespace
