// Giving up root once the board's ports are ours.
//
// The real board's I/O ports need root (or a set-user-id root program); nothing else the server
// does needs it, and a network it serves should reach only what the person who started it can.
// So once the ports are granted the server takes the ids of that person, for good:
//
//   started as                          ids taken
//   ordinary user (nothing borrowed)    none: nothing to give up
//   set-user-id / set-group-id program  the real user and group ids
//   root under sudo                     SUDO_UID and SUDO_GID, the user who ran sudo
//   root itself (or SUDO_UID=0)         none: stays root, and says so once on standard error
//
// SUDO_UID and SUDO_GID count only for a process whose real user id is root (a user cannot set
// them for a set-user-id program to take); values that are no id leave the process root, with
// the reason in its warning.
#pragma once

#include <sys/types.h>

#include <string>

struct TProcessIds {
  uid_t Uid = 0;
  uid_t Euid = 0;
  gid_t Gid = 0;
  gid_t Egid = 0;
  const char* SudoUid = nullptr;  // the environment's values; nullptr when not set
  const char* SudoGid = nullptr;
};

enum class TPrivilegeAction { KEEP, DROP, STAY_ROOT };

struct TPrivilegeDecision {
  TPrivilegeAction Action = TPrivilegeAction::KEEP;
  uid_t Uid = 0;  // for DROP: the ids to take
  gid_t Gid = 0;
  std::string Warning;  // for STAY_ROOT: the line for standard error, without its newline
};

// What a process with ids should do; looks at nothing else.
TPrivilegeDecision DecidePrivileges(const TProcessIds& ids);

// The ids of this process and its SUDO_UID and SUDO_GID.
TProcessIds CurrentProcessIds();

// Takes decision's ids for good: the supplementary groups (the user's own, or just the group),
// then the group ids, then the user ids, real, effective and saved alike; then checks that they
// all took and that root cannot be had back. False, with the reason in error, when any step
// failed: the process must then not go on.
bool TakeIds(const TPrivilegeDecision& decision, std::string& error);

// Until the ports are granted the process already acts as that person: its effective ids are
// theirs (their groups included), so every file it opens before then (the trace, the
// configuration file) is opened with their rights, and root stays only as the saved id, taken up
// again just for the calls that grant the ports. The first call only; nothing to do (true) where
// the decision is not DROP. False, with the reason in error, when the ids could not be taken.
bool ActAsUserUntilPorts(std::string& error);
// Runs grant with root's effective ids when the process acts as the user, and acts as the user
// again afterwards; returns grant's result.
int WithRootForPorts(int (*grant)(void* context), void* context);

// Decides for this process and acts, the first time only: takes the ids, or writes the warning
// on standard error. A process that cannot give up root ends with RUN_TIME_FAULT_STATUS after
// one line on standard error.
void GiveUpRoot();
