// The file stream commands, SP_OPEN to SP_RENAME. Each tests its stream id on all 32 bits in a
// fixed order: the standard ids it treats by value, then the table; a table id whose entry is
// free is answered like an id outside the table, and no handle is touched for it.

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "server/commands.h"
#include "server/serverapp.h"
#include "server/streamtable.h"

namespace {

// A reply holds at most 509 data bytes after its result byte and count.
constexpr int16_t MAX_REPLY_DATA = MAX_PACKET_SIZE - 3;

// The text SP_ERROR sends for every error state.
constexpr std::string_view ERROR_TEXT = "unfinished - Think up some";

struct TModeStem {
  uint8_t ModeId;
  const char* Stem;
};
constexpr TModeStem MODE_STEMS[] = {
    {SPM_INPUT, "r"},       {SPM_OUTPUT, "w"},
    {SPM_APPEND, "a"},      {SPM_EXISTING_UPDATE, "r+"},
    {SPM_NEW_UPDATE, "w+"}, {SPM_APPEND_UPDATE, "a+"},
};

struct TTypeLetter {
  uint8_t Type;
  const char* Letter;
};
constexpr TTypeLetter TYPE_LETTERS[] = {
    {SPT_BINARY, "b"},
    {SPT_TEXT, "t"},
};

bool IsConsoleOutput(int32_t stream_id) {
  return stream_id == SPID_STDOUT || stream_id == SPID_STDERR;
}

// Locks the stream's handle into FileHandlePtr; false, with nothing locked, for an id that names
// no open stream.
bool LockStream(ServerApplication& self, TRequest& request) {
  if (!IsOpenStream(self, request.StreamId)) return false;
  request.FileHandlePtr = LockStreamHandle(self, request.StreamId);
  return request.FileHandlePtr != nullptr;
}

void UnlockStream(ServerApplication& self, TRequest& request) {
  UnlockStreamHandle(self, request.StreamId);
  request.FileHandlePtr = nullptr;
}

// A file name as the network sent it, whole: a name longer than the file module takes is refused
// there, never cut down to another file's name.
std::string WholeName(const TLinkString& link_string) {
  return std::string(reinterpret_cast<const char*>(link_string.Data),
                     static_cast<size_t>(std::max<int16_t>(link_string.Size, 0)));
}

int16_t BoundedCount(int16_t count) { return count > MAX_REPLY_DATA ? MAX_REPLY_DATA : count; }

void PushErrorState(TRequest& request, uint8_t result, int32_t error_number,
                    std::string_view text) {
  PushByte(request.PPacket, result);
  PushLongInt(request.PPacket, error_number);
  request.LinkString.Size = static_cast<int16_t>(text.size());
  std::copy(text.begin(), text.end(), request.LinkString.Data);
  PushLinkString(request.PPacket, request.LinkString);
}

}  // namespace

void SpOpen(ServerApplication& self, TRequest& request) {
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  PopByte(request.PPacket, request.Index, request.FileType);
  PopByte(request.PPacket, request.Index, request.FileModeId);
  ResetPacket(request.PPacket);

  request.StreamId = TakeStreamHandle(self);
  if (request.StreamId == NUL_STREAM_ID) {
    PushByte(request.PPacket, SPR_ERROR);
    PushLongInt(request.PPacket, 0);
    return;
  }
  void* block = LockStreamHandle(self, request.StreamId);
  if (block == nullptr) {
    ReleaseStreamHandle(self, request.StreamId);
    PushByte(request.PPacket, SPR_ERROR);
    PushLongInt(request.PPacket, 0);
    return;
  }
  request.FileHandlePtr = new (block) TFileHandle;
  request.FileStr.clear();
  request.FileError = SPR_OK;
  const TModeStem* stem = nullptr;
  for (const TModeStem& row : MODE_STEMS)
    if (row.ModeId == request.FileModeId) stem = &row;
  if (stem != nullptr)
    request.FileStr = stem->Stem;
  else
    request.FileError = SPR_BAD_MODE;
  // The type is tested after the mode, so a request with both wrong gets SPR_BAD_TYPE.
  const TTypeLetter* letter = nullptr;
  for (const TTypeLetter& row : TYPE_LETTERS)
    if (row.Type == request.FileType) letter = &row;
  if (letter != nullptr)
    request.FileStr += letter->Letter;
  else
    request.FileError = SPR_BAD_TYPE;

  if (request.FileError == SPR_OK) {
    FileOpen(WholeName(request.LinkString), request.FileStr, request.FileHandlePtr);
    request.FileError = ConvertFileErrorToServerError(request.FileHandlePtr);
  }
  if (request.FileError == SPR_OK) {
    PushByte(request.PPacket, SPR_OK);
    PushLongInt(request.PPacket, request.StreamId);
    UnlockStream(self, request);
  } else {
    PushByte(request.PPacket, request.FileError);
    PushLongInt(request.PPacket, NUL_STREAM_ID);
    UnlockStream(self, request);
    ReleaseStreamHandle(self, request.StreamId);
  }
}

void SpClose(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId) || request.StreamId == SPID_STDIN) {
    PushByte(request.PPacket, SPR_OK);
  } else if (!LockStream(self, request)) {
    PushByte(request.PPacket, SPR_INVALID_STREAM_ID);
  } else {
    FileClose(request.FileHandlePtr);
    PushByte(request.PPacket, ConvertFileErrorToServerError(request.FileHandlePtr));
    UnlockStream(self, request);
    ReleaseStreamHandle(self, request.StreamId);
  }
}

void SpRead(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  PopInt(request.PPacket, request.Index, request.LinkString.Size);
  ResetPacket(request.PPacket);
  if (request.StreamId == SPID_STDIN || !LockStream(self, request)) {
    // The server has no standard input: stream 0 reads as a stream with nothing in it.
    PushByte(request.PPacket, SPR_OK);
    PushNullLinkString(request.PPacket);
    return;
  }
  request.LinkString.Size = BoundedCount(request.LinkString.Size);
  FileRead(request.FileHandlePtr, request.LinkString.Data, request.LinkString.Size);
  PushByte(request.PPacket, SPR_OK);
  PushLinkString(request.PPacket, request.LinkString);
  UnlockStream(self, request);
}

void SpWrite(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId)) {
    self.ConsoleOutput(request.StreamId, request.LinkString.Data, request.LinkString.Size, false);
    PushByte(request.PPacket, SPR_OK);
    PushInt(request.PPacket, request.LinkString.Size);
  } else if (!LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    PushInt(request.PPacket, request.LinkString.Size);
  } else {
    // The result stays SPR_OK when the write fails: the count tells how much reached the file.
    FileWrite(request.FileHandlePtr, request.LinkString.Data, request.LinkString.Size);
    PushByte(request.PPacket, SPR_OK);
    PushInt(request.PPacket, request.LinkString.Size);
    UnlockStream(self, request);
  }
}

void SpGets(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  PopInt(request.PPacket, request.Index, request.LinkString.Size);
  ResetPacket(request.PPacket);
  if (request.StreamId == SPID_STDIN) {
    // No standard input: its end is reached at once, as at the end of a file.
    PushByte(request.PPacket, SPR_ERROR);
    PushNullLinkString(request.PPacket);
  } else if (!LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    PushNullLinkString(request.PPacket);
  } else {
    if (FileEof(request.FileHandlePtr)) {
      PushByte(request.PPacket, SPR_ERROR);
      PushInt(request.PPacket, 0);
    } else {
      request.LinkString.Size = BoundedCount(request.LinkString.Size);
      FileReadLine(request.FileHandlePtr, request.LinkString.Data, request.LinkString.Size);
      PushByte(request.PPacket, SPR_OK);
      PushLinkString(request.PPacket, request.LinkString);
    }
    UnlockStream(self, request);
  }
}

void SpPuts(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId)) {
    self.ConsoleOutput(request.StreamId, request.LinkString.Data, request.LinkString.Size, true);
    PushByte(request.PPacket, SPR_OK);
    PushInt(request.PPacket, request.LinkString.Size);
  } else if (!LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    PushInt(request.PPacket, 0);
  } else {
    // Line feed first, then carriage return: the files the network writes, and the programs
    // that read them, rely on this order. The line arrived at data offset 7, behind a tag, an id
    // and a count, so it holds at most 505 bytes and the two added ones still fit in Data.
    static_assert(MAX_PACKET_SIZE - 7 + 2 <= MAX_LINK_STRING_DATA);
    const int16_t size = request.LinkString.Size;
    request.LinkString.Data[size] = 0x0A;
    request.LinkString.Data[size + 1] = 0x0D;
    request.LinkString.Size = static_cast<int16_t>(size + 2);
    FileWrite(request.FileHandlePtr, request.LinkString.Data, request.LinkString.Size);
    PushByte(request.PPacket, SPR_OK);
    PushInt(request.PPacket, request.LinkString.Size);
    UnlockStream(self, request);
  }
}

void SpFlush(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId) || !LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    return;
  }
  // Writes are not buffered; the result is the state the stream's last operation left.
  FileFlush(request.FileHandlePtr);
  PushByte(request.PPacket, ConvertFileErrorToServerError(request.FileHandlePtr));
  UnlockStream(self, request);
}

void SpSeek(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  PopLongInt(request.PPacket, request.Index, request.Offset);
  PopLongInt(request.PPacket, request.Index, request.Origin);
  // SPO_START, SPO_CURRENT, SPO_END are 1, 2, 3; FileSeek counts from 0. Other values pass
  // unchanged, so 0 is the start too, and the rest are origins FileSeek refuses.
  switch (request.Origin) {
    case SPO_START: request.Origin = FILE_START; break;
    case SPO_CURRENT: request.Origin = FILE_CURRENT; break;
    case SPO_END: request.Origin = FILE_END; break;
    default: break;
  }
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId) || !LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    return;
  }
  FileSeek(request.FileHandlePtr, request.Origin, request.Offset);
  PushByte(request.PPacket, ConvertFileErrorToServerError(request.FileHandlePtr));
  UnlockStream(self, request);
}

void SpTell(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId) || !LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    PushLongInt(request.PPacket, 0);
    return;
  }
  FilePosition(request.FileHandlePtr, request.Offset);
  PushByte(request.PPacket, ConvertFileErrorToServerError(request.FileHandlePtr));
  PushLongInt(request.PPacket, request.Offset);
  UnlockStream(self, request);
}

void SpEof(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId) || !LockStream(self, request)) {
    PushByte(request.PPacket, SPR_OK);
    return;
  }
  PushByte(request.PPacket, FileEof(request.FileHandlePtr) ? SPR_OK : SPR_NOTOK);
  UnlockStream(self, request);
}

void SpError(ServerApplication& self, TRequest& request) {
  PopLongInt(request.PPacket, request.Index, request.StreamId);
  ResetPacket(request.PPacket);
  if (IsConsoleOutput(request.StreamId)) {
    PushErrorState(request, SPR_OK, 0, {});
  } else if (!LockStream(self, request)) {
    PushErrorState(request, SPR_NOTOK, 0, {});
  } else {
    // Reading the state does not clear it.
    PushErrorState(request, ConvertFileErrorToServerError(request.FileHandlePtr),
                   request.FileHandlePtr->FileError, ERROR_TEXT);
    UnlockStream(self, request);
  }
}

void SpRemove(ServerApplication&, TRequest& request) {
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  ResetPacket(request.PPacket);
  FileRemove(WholeName(request.LinkString), request.I);
  // The file module's own code is the result: 0, or 3 for FILE_GENERAL_ERROR.
  PushByte(request.PPacket, static_cast<uint8_t>(request.I));
}

void SpRename(ServerApplication&, TRequest& request) {
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  request.S = WholeName(request.LinkString);
  PopLinkString(request.PPacket, request.Index, request.LinkString);
  ResetPacket(request.PPacket);
  FileRename(request.S, WholeName(request.LinkString), request.I);
  PushByte(request.PPacket, static_cast<uint8_t>(request.I));
}
