// Module FILEIO: buffered handles on the host's files.
//
// A handle reads through a 1024-byte read-ahead and writes straight to the file at the logical
// position, the position of the next byte the caller will receive:
//
//   logical position = host position - (BufferEnd - BufferStart)
//
// FileError keeps the result of the last operation on the handle. While it is not NO_FILE_ERROR,
// FileRead and FileReadLine deliver nothing; any other operation that succeeds clears it.
//
// A handle lives in a movable local-heap block that the heap may copy elsewhere between uses, so
// the record holds no pointer and nothing that owns memory: it stays trivially copyable.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

// Seek origins.
inline constexpr int32_t FILE_START = 0;
inline constexpr int32_t FILE_CURRENT = 1;
inline constexpr int32_t FILE_END = 2;

// Result codes.
inline constexpr int32_t NO_FILE_ERROR = 0;
// No operation reports it: a missing file is a FILE_GENERAL_ERROR like any other host failure.
inline constexpr int32_t FILE_ERROR_NOT_EXIST = 1;
inline constexpr int32_t FILE_ERROR_BAD_MODE = 2;
inline constexpr int32_t FILE_GENERAL_ERROR = 3;

enum TFileType : uint8_t { BINARYFILE = 0, TEXTFILE = 1 };
enum TFileAccess : uint8_t { READONLY = 0, WRITEONLY = 1, READWRITE = 2 };

inline constexpr int FILE_BUFFER_SIZE = 1024;
inline constexpr size_t MAX_FILE_NAME_LENGTH = 255;
inline constexpr size_t MAX_FILE_MODE_LENGTH = 3;

// A mode string such as "rt", "w+b" or "a+t"; FileOpen looks at its first 3 characters only.
using TFileMode = std::string;

// The host file object: descriptor, the host position (kept here, as the descriptor is ours
// alone, so that no read asks the host where it is) and the bound name, zero-terminated.
struct TFileRec {
  int Handle = -1;  // -1: not open
  int64_t Position = 0;
  char Name[MAX_FILE_NAME_LENGTH + 1] = {};
};

struct TFileHandle {
  TFileRec FileRec;
  uint8_t FileBuffer[FILE_BUFFER_SIZE] = {};
  TFileType FileType = BINARYFILE;
  TFileAccess FileAccess = READONLY;
  int16_t BufferStart = 0;  // next byte not yet delivered
  int16_t BufferEnd = 0;    // number of valid bytes in FileBuffer
  int32_t FileError = NO_FILE_ERROR;
  // The CR or LF that ended the last line read, while the other one may still follow it as the rest
  // of the same line end; 0 when none may.
  uint8_t LineEndOpen = 0;
};
using PFileHandle = TFileHandle*;

static_assert(std::is_trivially_copyable_v<TFileHandle>);
static_assert(std::is_trivially_destructible_v<TFileHandle>);

// The access with which existing files are opened (0 read only, 1 write only, 2 read and write),
// process-wide: FileOpen sets it for every mode it knows, and FileExist and FileRemove open with
// whatever the last open left. It is 2 before the first open.
extern uint8_t FileMode;

bool FileExist(const std::string& file_name);
void FileOpen(const std::string& file_name, const TFileMode& file_mode_str, PFileHandle file_ptr);
void FileClose(PFileHandle file_handle_ptr);
// bytes_read: the count wanted in, the count delivered out (0 for a count of 0 or below).
void FileRead(PFileHandle file_handle_ptr, void* buffer, int16_t& bytes_read);
// One line of at most bytes_read bytes: a CR, an LF, or a pair of them (CR LF, or LF CR as SP_PUTS
// writes it) ends it and is not stored; the second byte of a pair is skipped even when it comes at
// the start of the next call. Reaching the end of the file sets FILE_GENERAL_ERROR, even with
// bytes delivered.
void FileReadLine(PFileHandle file_handle_ptr, void* buffer, int16_t& bytes_read);
// bytes_written: the count to write in, the count the host took out.
void FileWrite(PFileHandle file_handle_ptr, const void* buffer, int16_t& bytes_written);
void FileFlush(PFileHandle file_handle_ptr);
void FileSeek(PFileHandle file_handle_ptr, int32_t origin, int32_t offset);
void FilePosition(PFileHandle file_handle_ptr, int32_t& position);
bool FileEof(PFileHandle file_handle_ptr);
// result: NO_FILE_ERROR, or FILE_GENERAL_ERROR when nothing was renamed or removed.
void FileRename(const std::string& old_file_name, const std::string& new_file_name,
                int16_t& result);
void FileRemove(const std::string& file_name, int16_t& result);
