#include "fileio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "fileio/fileroot.h"

uint8_t FileMode = READWRITE;

namespace {

enum class TOpenAction : uint8_t { OPEN, CREATE, APPEND };

struct TModeRow {
  std::string_view Mode;
  uint8_t FileMode;
  TOpenAction Action;
  TFileAccess Access;
  TFileType Type;
};

// Open: the existing file with the access FileMode gives. Create: made or truncated, always read
// and write. Append: opened as Open at its end when FileExist finds it, otherwise created.
constexpr TModeRow MODES[] = {
    // {mode, FileMode, action, access, type}
    {"rt", READONLY, TOpenAction::OPEN, READONLY, TEXTFILE},
    {"wt", WRITEONLY, TOpenAction::CREATE, WRITEONLY, TEXTFILE},
    {"at", WRITEONLY, TOpenAction::APPEND, WRITEONLY, TEXTFILE},
    {"rb", READONLY, TOpenAction::OPEN, READONLY, BINARYFILE},
    {"wb", WRITEONLY, TOpenAction::CREATE, WRITEONLY, BINARYFILE},
    {"ab", WRITEONLY, TOpenAction::APPEND, WRITEONLY, BINARYFILE},
    {"r+t", READWRITE, TOpenAction::OPEN, READWRITE, TEXTFILE},
    {"w+t", READWRITE, TOpenAction::CREATE, READWRITE, TEXTFILE},
    {"a+t", READWRITE, TOpenAction::APPEND, READWRITE, TEXTFILE},
    {"r+b", READWRITE, TOpenAction::OPEN, READWRITE, BINARYFILE},
    {"w+b", READWRITE, TOpenAction::CREATE, READWRITE, BINARYFILE},
    {"a+b", READWRITE, TOpenAction::APPEND, READWRITE, BINARYFILE},
};

// Every open is non-blocking, so that a name the network gives for a FIFO or a device cannot
// stall the server: such a file answers at once, with nothing read or an error.
constexpr int OPEN_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr mode_t CREATE_PERMISSIONS = 0666;  // less the umask

constexpr int64_t MAX_POSITION = std::numeric_limits<int32_t>::max();

// Host results are 0 or the host's error number.
int16_t TranslateIoResult(int16_t io_result_value) {
  return io_result_value == 0 ? NO_FILE_ERROR : FILE_GENERAL_ERROR;
}

int16_t LastHostError() { return static_cast<int16_t>(errno != 0 ? errno : EIO); }

// A name the host cannot take as it stands (empty, too long, or with a zero byte inside, which
// would name a different file) binds as the empty name, which no open finds.
bool BindName(TFileRec& file_rec, const std::string& file_name) {
  file_rec.Name[0] = '\0';
  if (file_name.empty() || file_name.size() > MAX_FILE_NAME_LENGTH ||
      file_name.find('\0') != std::string::npos)
    return false;
  std::memcpy(file_rec.Name, file_name.data(), file_name.size());
  file_rec.Name[file_name.size()] = '\0';
  return true;
}

int AccessFlags(uint8_t file_mode) {
  switch (file_mode) {
    case READONLY: return O_RDONLY;
    case WRITEONLY: return O_WRONLY;
    default: return O_RDWR;
  }
}

int16_t HostOpen(TFileRec& file_rec, int flags) {
  if (file_rec.Name[0] == '\0') return ENOENT;
  int fd;
  do {
    fd = OpenNetworkFile(file_rec.Name, flags | OPEN_FLAGS, CREATE_PERMISSIONS);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastHostError();
  // A directory opens for reading on the host, but no read of it could answer: it is no file.
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    return EISDIR;
  }
  file_rec.Handle = fd;
  file_rec.Position = 0;
  return 0;
}

int16_t HostOpenExisting(TFileRec& file_rec) { return HostOpen(file_rec, AccessFlags(FileMode)); }

int16_t HostCreate(TFileRec& file_rec) { return HostOpen(file_rec, O_RDWR | O_CREAT | O_TRUNC); }

int16_t HostClose(TFileRec& file_rec) {
  // The descriptor is gone after close whatever it reports, so it is never closed twice.
  int result = close(file_rec.Handle);
  file_rec.Handle = -1;
  return result == 0 ? 0 : LastHostError();
}

int16_t HostSize(const TFileRec& file_rec, int64_t& size_bytes) {
  struct stat status;
  if (fstat(file_rec.Handle, &status) != 0) return LastHostError();
  size_bytes = status.st_size;
  return 0;
}

int16_t HostSeek(TFileRec& file_rec, int64_t position, int whence = SEEK_SET) {
  off_t result = lseek(file_rec.Handle, position, whence);
  if (result < 0) return LastHostError();
  file_rec.Position = result;
  return 0;
}

// True when the host position is at or past the file's size; a size the host cannot tell counts
// as the end, so that a read never loops on it.
bool HostAtEnd(const TFileRec& file_rec) {
  int64_t size_bytes = 0;
  return HostSize(file_rec, size_bytes) != 0 || file_rec.Position >= size_bytes;
}

int64_t LogicalPosition(const TFileHandle& handle) {
  return handle.FileRec.Position - (handle.BufferEnd - handle.BufferStart);
}

bool BufferEmpty(const TFileHandle& handle) { return handle.BufferStart == handle.BufferEnd; }

void DropReadAhead(TFileHandle& handle) {
  handle.BufferStart = 0;
  handle.BufferEnd = 0;
}

// Refills the read-ahead from the host position; false when it got no bytes at all.
bool Refill(TFileHandle& handle) {
  handle.BufferStart = 0;
  ssize_t count;
  do {
    count = read(handle.FileRec.Handle, handle.FileBuffer, FILE_BUFFER_SIZE);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    handle.BufferEnd = 0;
    handle.FileError = TranslateIoResult(LastHostError());
    return false;
  }
  handle.BufferEnd = static_cast<int16_t>(count);
  handle.FileRec.Position += count;
  handle.FileError = NO_FILE_ERROR;
  return count > 0;
}

}  // namespace

bool FileExist(const std::string& file_name) {
  TFileRec file_rec;
  if (!BindName(file_rec, file_name)) return false;
  if (HostOpenExisting(file_rec) != 0) return false;
  return HostClose(file_rec) == 0;
}

void FileOpen(const std::string& file_name, const TFileMode& file_mode_str, PFileHandle file_ptr) {
  std::string_view mode = std::string_view(file_mode_str).substr(0, MAX_FILE_MODE_LENGTH);
  TFileHandle& handle = *file_ptr;
  DropReadAhead(handle);
  handle.LineEndOpen = 0;
  handle.FileError = NO_FILE_ERROR;
  handle.FileRec.Handle = -1;
  handle.FileRec.Position = 0;
  BindName(handle.FileRec, file_name);

  const TModeRow* row = nullptr;
  for (const TModeRow& candidate : MODES)
    if (candidate.Mode == mode) row = &candidate;
  if (row == nullptr) {
    handle.FileError = FILE_ERROR_BAD_MODE;
    return;
  }
  FileMode = row->FileMode;
  handle.FileType = row->Type;
  handle.FileAccess = row->Access;

  int16_t io_result = 0;
  switch (row->Action) {
    case TOpenAction::OPEN: io_result = HostOpenExisting(handle.FileRec); break;
    case TOpenAction::CREATE: io_result = HostCreate(handle.FileRec); break;
    case TOpenAction::APPEND:
      if (FileExist(file_name)) {
        io_result = HostOpenExisting(handle.FileRec);
        if (io_result == 0) io_result = HostSeek(handle.FileRec, 0, SEEK_END);
      } else {
        io_result = HostCreate(handle.FileRec);
      }
      break;
  }
  // The caller discards a handle whose open failed without closing it.
  if (io_result != 0 && handle.FileRec.Handle >= 0) HostClose(handle.FileRec);
  handle.FileError = TranslateIoResult(io_result);
}

void FileClose(PFileHandle file_handle_ptr) {
  TFileHandle& handle = *file_handle_ptr;
  DropReadAhead(handle);
  handle.FileError =
      TranslateIoResult(handle.FileRec.Handle < 0 ? EBADF : HostClose(handle.FileRec));
}

void FileRead(PFileHandle file_handle_ptr, void* buffer, int16_t& bytes_read) {
  TFileHandle& handle = *file_handle_ptr;
  handle.LineEndOpen = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int16_t wanted = bytes_read;
  int16_t so_far = 0;
  while (so_far < wanted && handle.FileError == NO_FILE_ERROR) {
    int16_t held = handle.BufferEnd - handle.BufferStart;
    if (held > 0) {
      int16_t needed = wanted - so_far;
      int16_t taken = held > needed ? needed : held;
      std::memcpy(out + so_far, handle.FileBuffer + handle.BufferStart, taken);
      so_far += taken;
      handle.BufferStart += taken;
      if (BufferEmpty(handle)) DropReadAhead(handle);
    }
    // Only an emptied buffer asks for more; at the end of the file it is refilled once all the
    // same, and the read ends with what it has.
    if (BufferEmpty(handle)) {
      bool at_end = HostAtEnd(handle.FileRec);
      if (!Refill(handle) || at_end) wanted = so_far;
    }
  }
  bytes_read = so_far;
}

void FileReadLine(PFileHandle file_handle_ptr, void* buffer, int16_t& bytes_read) {
  TFileHandle& handle = *file_handle_ptr;
  auto* out = static_cast<uint8_t*>(buffer);
  int16_t so_far = 0;
  bool new_line = false;
  while (so_far < bytes_read && !new_line && handle.FileError == NO_FILE_ERROR) {
    while (handle.BufferStart < handle.BufferEnd && !new_line && so_far < bytes_read) {
      uint8_t byte = handle.FileBuffer[handle.BufferStart++];
      const uint8_t open_end = handle.LineEndOpen;
      handle.LineEndOpen = 0;
      if (byte == '\r' || byte == '\n') {
        if (open_end != 0 && byte != open_end) continue;  // the rest of the last line's end
        new_line = true;
        handle.LineEndOpen = byte;
      } else {
        out[so_far++] = byte;
      }
    }
    // A refill that brings nothing, and fails nothing, has met the end of the file.
    if (BufferEmpty(handle) && !Refill(handle) && handle.FileError == NO_FILE_ERROR)
      handle.FileError = FILE_GENERAL_ERROR;
  }
  // The CR of an LF CR pair is taken with the line, as the CR that ends such a line always was.
  if (handle.LineEndOpen == '\n' && !BufferEmpty(handle) &&
      handle.FileBuffer[handle.BufferStart] == '\r') {
    ++handle.BufferStart;
    handle.LineEndOpen = 0;
    if (BufferEmpty(handle) && !Refill(handle) && handle.FileError == NO_FILE_ERROR)
      handle.FileError = FILE_GENERAL_ERROR;
  }
  bytes_read = so_far;
}

void FileWrite(PFileHandle file_handle_ptr, const void* buffer, int16_t& bytes_written) {
  TFileHandle& handle = *file_handle_ptr;
  const auto* in = static_cast<const uint8_t*>(buffer);
  handle.LineEndOpen = 0;
  int16_t io_result = 0;
  if (!BufferEmpty(handle)) io_result = HostSeek(handle.FileRec, LogicalPosition(handle));
  DropReadAhead(handle);

  int16_t wanted = bytes_written > 0 ? bytes_written : 0;
  int16_t written = 0;
  while (io_result == 0 && written < wanted) {
    ssize_t count = write(handle.FileRec.Handle, in + written, wanted - written);
    if (count < 0) {
      if (errno != EINTR) io_result = LastHostError();
    } else if (count == 0) {
      io_result = ENOSPC;
    } else {
      written += static_cast<int16_t>(count);
      handle.FileRec.Position += count;
    }
  }
  bytes_written = written;
  // A full device is an error here, not only a short count: SP_FLUSH and SP_ERROR then tell the
  // network that data was lost.
  handle.FileError = TranslateIoResult(io_result);
}

void FileFlush(PFileHandle) {}

void FileSeek(PFileHandle file_handle_ptr, int32_t origin, int32_t offset) {
  TFileHandle& handle = *file_handle_ptr;
  handle.LineEndOpen = 0;
  int64_t size_bytes = 0;
  if (handle.FileRec.Handle < 0 || HostSize(handle.FileRec, size_bytes) != 0) {
    handle.FileError = FILE_GENERAL_ERROR;
    return;
  }
  int64_t target;
  switch (origin) {
    case FILE_START: target = offset; break;
    case FILE_CURRENT: target = LogicalPosition(handle) + offset; break;
    case FILE_END: target = size_bytes + offset; break;
    default:
      target = -1;  // an origin nobody knows moves nothing and keeps the read-ahead
      break;
  }
  // A target before the start, or one that no position can report, fails and leaves the logical
  // position where it was.
  if (target < 0 || target > MAX_POSITION) {
    handle.FileError = FILE_GENERAL_ERROR;
    return;
  }
  DropReadAhead(handle);
  handle.FileError = TranslateIoResult(HostSeek(handle.FileRec, target));
}

void FilePosition(PFileHandle file_handle_ptr, int32_t& position) {
  TFileHandle& handle = *file_handle_ptr;
  int64_t logical = LogicalPosition(handle);
  if (handle.FileRec.Handle < 0 || logical < 0 || logical > MAX_POSITION) {
    position = -1;
    handle.FileError = FILE_GENERAL_ERROR;
    return;
  }
  position = static_cast<int32_t>(logical);
  handle.FileError = NO_FILE_ERROR;
}

bool FileEof(PFileHandle file_handle_ptr) {
  TFileHandle& handle = *file_handle_ptr;
  int64_t size_bytes = 0;
  int16_t io_result = HostSize(handle.FileRec, size_bytes);
  handle.FileError = TranslateIoResult(io_result);
  // A file whose size cannot be told has no more to give.
  if (io_result != 0) return true;
  return handle.FileRec.Position >= size_bytes && BufferEmpty(handle);
}

void FileRename(const std::string& old_file_name, const std::string& new_file_name,
                int16_t& result) {
  TFileRec old_rec, new_rec;
  if (!BindName(old_rec, old_file_name) || !BindName(new_rec, new_file_name)) {
    result = FILE_GENERAL_ERROR;
    return;
  }
  // An existing file under the new name is never replaced: the rename fails instead, rather than
  // destroy a file the network may not know is there.
  const int io_result = RenameNetworkFile(old_rec.Name, new_rec.Name);
  result = TranslateIoResult(io_result == 0 ? 0 : LastHostError());
}

void FileRemove(const std::string& file_name, int16_t& result) {
  TFileRec file_rec;
  if (!BindName(file_rec, file_name) || HostOpenExisting(file_rec) != 0) {
    result = FILE_GENERAL_ERROR;
    return;
  }
  HostClose(file_rec);
  result = TranslateIoResult(RemoveNetworkFile(file_rec.Name) == 0 ? 0 : LastHostError());
}
