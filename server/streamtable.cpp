/*
 * Hands out stream ids by keeping a local-heap handle in each table entry, where 0 marks the entry
 * free for the next search.
 */
#include "server/streamtable.h"

#include "platform/runtime/localheap.h"

int16_t FindFreeStreamHandle(const ServerApplication& self) {
  // Id 3 is index 0 and id 12 is index 9.
  for (int32_t id = MIN_STREAM_ID; id <= MAX_STREAM_ID; ++id)
    if (self.StreamHandles[id - MIN_STREAM_ID].StreamHdl == 0) return static_cast<int16_t>(id);
  return NUL_STREAM_ID;
}

uint8_t ConvertFileErrorToServerError(PFileHandle file_ptr) {
  return file_ptr->FileError == NO_FILE_ERROR ? SPR_OK : SPR_ERROR;
}

int32_t TakeStreamHandle(ServerApplication& self) {
  int32_t stream_id = FindFreeStreamHandle(self);
  if (stream_id == NUL_STREAM_ID) return NUL_STREAM_ID;
  HLOCAL block = LocalAlloc(LMEM_MOVEABLE, sizeof(TFileHandle));
  // Stored before the check below: a failed allocation gives 0, which leaves the entry free.
  self.StreamHandle(stream_id).StreamHdl = block;
  return block == 0 ? NUL_STREAM_ID : stream_id;
}

void ReleaseStreamHandle(ServerApplication& self, int32_t stream_id) {
  TStreamHandle& entry = self.StreamHandle(stream_id);
  LocalFree(entry.StreamHdl);
  // Without this the entry would still count as open and its id could not be taken again.
  entry.StreamHdl = 0;
}

bool IsOpenStream(const ServerApplication& self, int32_t stream_id) {
  // The range test comes first, so that id 2 or 13 never becomes index -1 or 10.
  return stream_id >= MIN_STREAM_ID && stream_id <= MAX_STREAM_ID &&
         self.StreamHandles[stream_id - MIN_STREAM_ID].StreamHdl != 0;
}

PFileHandle LockStreamHandle(ServerApplication& self, int32_t stream_id) {
  return static_cast<PFileHandle>(LocalLock(self.StreamHandle(stream_id).StreamHdl));
}

void UnlockStreamHandle(ServerApplication& self, int32_t stream_id) {
  LocalUnlock(self.StreamHandle(stream_id).StreamHdl);
}
