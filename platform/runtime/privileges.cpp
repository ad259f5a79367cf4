#include "platform/runtime/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"

namespace {

constexpr const char* ROOT_WARNING =
    "veldhost: running as root: the network's files are opened, and its programs started, as "
    "root";

// A decimal id, as sudo writes it; (id_t)-1 is no id (it means "unchanged" to setresuid).
template <typename TId>
bool ParseId(const char* text, TId& id) {
  if (text == nullptr) return false;
  const std::string_view view(text);
  unsigned long long value = 0;
  auto [end, failed] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || failed != std::errc{} || end != view.data() + view.size()) return false;
  if (value >= std::numeric_limits<TId>::max()) return false;
  id = static_cast<TId>(value);
  return true;
}

TPrivilegeDecision StayRoot(const std::string& reason) {
  TPrivilegeDecision decision;
  decision.Action = TPrivilegeAction::STAY_ROOT;
  decision.Warning = reason.empty() ? ROOT_WARNING : ROOT_WARNING + (" (" + reason + ")");
  return decision;
}

TPrivilegeDecision Drop(uid_t uid, gid_t gid) {
  TPrivilegeDecision decision;
  decision.Action = TPrivilegeAction::DROP;
  decision.Uid = uid;
  decision.Gid = gid;
  return decision;
}

std::string Reason(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

TPrivilegeDecision DecidePrivileges(const TProcessIds& ids) {
  if (ids.Uid != 0) {
    // Nothing borrowed: an ordinary process. Otherwise a set-id program gives back what it
    // borrowed and keeps the ids of who ran it; its environment is theirs and is not believed.
    if (ids.Uid == ids.Euid && ids.Gid == ids.Egid) return {};
    return Drop(ids.Uid, ids.Gid);
  }
  // Root ran it: itself, or through sudo on behalf of a user.
  if (ids.SudoUid == nullptr) return StayRoot("");
  uid_t uid;
  gid_t gid;
  if (!ParseId(ids.SudoUid, uid))
    return StayRoot(std::string("SUDO_UID=") + ids.SudoUid + " is no user id");
  if (uid == 0) return StayRoot("");
  if (!ParseId(ids.SudoGid, gid))
    return StayRoot(ids.SudoGid == nullptr
                        ? std::string("SUDO_UID without SUDO_GID")
                        : std::string("SUDO_GID=") + ids.SudoGid + " is no group id");
  return Drop(uid, gid);
}

TProcessIds CurrentProcessIds() {
  TProcessIds ids;
  ids.Uid = getuid();
  ids.Euid = geteuid();
  ids.Gid = getgid();
  ids.Egid = getegid();
  ids.SudoUid = std::getenv("SUDO_UID");
  ids.SudoGid = std::getenv("SUDO_GID");
  return ids;
}

bool TakeIds(const TPrivilegeDecision& decision, std::string& error) {
  if (decision.Action != TPrivilegeAction::DROP) return true;
  const uid_t uid = decision.Uid;
  const gid_t gid = decision.Gid;
  // Groups first, while the process may still set them: the user's own groups when the system
  // knows the user, else only the one group. Only root may set them; a set-user-id program of
  // another user has none of root's to give up.
  if (geteuid() == 0) {
    const passwd* user = getpwuid(uid);
    if (user != nullptr ? initgroups(user->pw_name, gid) != 0 : setgroups(1, &gid) != 0) {
      error = Reason("setgroups");
      return false;
    }
  }
  // Then the group, then the user: once the user id is given up, the group could not be set.
  // The saved ids go too, so that neither can be taken back.
  if (setresgid(gid, gid, gid) != 0) {
    error = Reason("setgid");
    return false;
  }
  if (setresuid(uid, uid, uid) != 0) {
    error = Reason("setuid");
    return false;
  }
  uid_t real_uid, effective_uid, saved_uid;
  gid_t real_gid, effective_gid, saved_gid;
  if (getresuid(&real_uid, &effective_uid, &saved_uid) != 0 ||
      getresgid(&real_gid, &effective_gid, &saved_gid) != 0 || real_uid != uid ||
      effective_uid != uid || saved_uid != uid || real_gid != gid || effective_gid != gid ||
      saved_gid != gid) {
    error = "the ids did not all take";
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    error = "root could be had back";
    return false;
  }
  return true;
}

namespace {

// The effective ids the process had before it acted as the user, while it does.
bool acting_as_user = false;
TPrivilegeDecision acting_decision;
uid_t root_euid = 0;
gid_t root_egid = 0;

bool TakeBackRoot() {
  return setresuid(static_cast<uid_t>(-1), root_euid, static_cast<uid_t>(-1)) == 0 &&
         setresgid(static_cast<gid_t>(-1), root_egid, static_cast<gid_t>(-1)) == 0;
}

bool ActAsUser(const TPrivilegeDecision& decision) {
  const gid_t gid = decision.Gid;
  if (geteuid() == 0) {
    const passwd* user = getpwuid(decision.Uid);
    if (user != nullptr ? initgroups(user->pw_name, gid) != 0 : setgroups(1, &gid) != 0)
      return false;
  }
  return setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0 &&
         setresuid(static_cast<uid_t>(-1), decision.Uid, static_cast<uid_t>(-1)) == 0;
}

}  // namespace

bool ActAsUserUntilPorts(std::string& error) {
  static bool done = false;
  if (done) return true;
  done = true;
  const TPrivilegeDecision decision = DecidePrivileges(CurrentProcessIds());
  if (decision.Action != TPrivilegeAction::DROP) return true;
  root_euid = geteuid();
  root_egid = getegid();
  if (!ActAsUser(decision)) {
    error = "cannot act as user " + std::to_string(decision.Uid) + ": " + std::strerror(errno);
    return false;
  }
  acting_decision = decision;
  acting_as_user = true;
  return true;
}

int WithRootForPorts(int (*grant)(void* context), void* context) {
  if (!acting_as_user) return grant(context);
  if (!TakeBackRoot()) return errno;
  const int result = grant(context);
  if (!ActAsUser(acting_decision)) {
    std::fprintf(stderr, "veldhost: cannot act as user %u again: %s\n",
                 static_cast<unsigned>(acting_decision.Uid), std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(RUN_TIME_FAULT_STATUS);
  }
  return result;
}

void GiveUpRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  if (acting_as_user) {
    // The decision is made on the ids the process started with.
    if (!TakeBackRoot()) {
      std::fprintf(stderr, "veldhost: cannot give up root: %s\n", std::strerror(errno));
      std::fflush(stderr);
      Halt(RUN_TIME_FAULT_STATUS);
    }
    acting_as_user = false;
  }
  const TPrivilegeDecision decision = DecidePrivileges(CurrentProcessIds());
  if (decision.Action == TPrivilegeAction::STAY_ROOT) {
    std::fprintf(stderr, "%s\n", decision.Warning.c_str());
    std::fflush(stderr);
    return;
  }
  std::string error;
  if (!TakeIds(decision, error)) {
    std::fprintf(stderr, "veldhost: cannot give up root for user %u, group %u: %s\n",
                 static_cast<unsigned>(decision.Uid), static_cast<unsigned>(decision.Gid),
                 error.c_str());
    std::fflush(stderr);
    Halt(RUN_TIME_FAULT_STATUS);
  }
}
