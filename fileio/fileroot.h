// Where the names the network gives for its files lead.
//
// Unconfined (the default), a name is the host's own: relative to the current directory, or
// absolute. Under a file root, every name resolves inside the root directory as if it were /:
// absolute names start at the root, ".." stops there, and a symbolic link's target is resolved
// inside the root too, wherever it points. Each lookup walks from the root's descriptor, never by
// the name as text, so a link or directory swapped while a name is being resolved cannot lead
// outside. The kernel does the walk (openat2 with RESOLVE_IN_ROOT) where it can; where it cannot,
// our own walk goes one component at a time with O_NOFOLLOW and resolves each link it meets
// itself. Removes and renames resolve the parent directory that way and act on the last
// component relative to it, so the entry removed or renamed is the link itself, inside the root.
//
// Read-only, no open for writing, creating or truncating, no remove and no rename takes place;
// each fails with EROFS before the host is asked anything.
//
// The settings are process-wide, like the file module's FileMode, and made once at start-up from
// the command line; the configuration and boot files do not go through here.
#pragma once

#include <sys/types.h>

#include <string>

// Confines every later name to dir_name. False, with errno set and the settings unchanged, when
// it names no directory that can be opened.
bool SetFileRoot(const std::string& dir_name);
// Back to the host's own names.
void ClearFileRoot();
bool HasFileRoot();

void SetFilesReadOnly(bool read_only);
bool FilesReadOnly();

// Whether the kernel resolves names under the root (decided when the root is set); tests turn it
// off to exercise our own walk on a kernel that has openat2.
bool KernelResolvesInRoot();
void SetKernelResolvesInRoot(bool kernel);

// open(2) for a name the network gave: a descriptor, or -1 with errno.
int OpenNetworkFile(const char* name, int flags, mode_t mode);
// unlink(2): 0, or -1 with errno.
int RemoveNetworkFile(const char* name);
// rename(2), except that an existing file under the new name is never replaced (EEXIST): 0, or
// -1 with errno.
int RenameNetworkFile(const char* old_name, const char* new_name);
