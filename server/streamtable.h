// The stream table: the ids 3 to 12, each free or naming the movable local-heap block that holds
// one open file handle. A block's address is good only between LockStreamHandle and
// UnlockStreamHandle of one command; between requests every block is unlocked.
#pragma once

#include <cstdint>

#include "fileio/fileio.h"
#include "server/serverapp.h"

// The lowest id from 3 to 12 whose entry is free, or NUL_STREAM_ID when all are in use.
int16_t FindFreeStreamHandle(const ServerApplication& self);

// SPR_OK for a handle whose last operation succeeded, SPR_ERROR for any other FileError.
uint8_t ConvertFileErrorToServerError(PFileHandle file_ptr);

// Takes the lowest free entry and gives it a new block of one TFileHandle. NUL_STREAM_ID when
// the table is full or the heap has no block for it; no entry changes then.
int32_t TakeStreamHandle(ServerApplication& self);

// Frees the entry's block; the entry is free afterwards.
void ReleaseStreamHandle(ServerApplication& self, int32_t stream_id);

// True for an id from 3 to 12 whose entry names a block. Every other id, a free table id
// included, gets the answer a command gives for ids outside the table.
bool IsOpenStream(const ServerApplication& self, int32_t stream_id);

// The entry's handle, locked; only for an id IsOpenStream accepts.
PFileHandle LockStreamHandle(ServerApplication& self, int32_t stream_id);
void UnlockStreamHandle(ServerApplication& self, int32_t stream_id);
