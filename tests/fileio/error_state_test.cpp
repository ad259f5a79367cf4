// The error a handle keeps: every operation that reports through it replaces it with the result
// of its own host calls, success included; flushes and reads leave it, and reads deliver nothing
// while it is set.
#include "fileio/fileio.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/fileio/tempdir.h"

namespace {

std::string Read(PFileHandle handle, int16_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  int16_t bytes_read = count;
  FileRead(handle, out.data(), bytes_read);
  out.resize(static_cast<size_t>(bytes_read));
  return out;
}

TEST(FileErrorState, EachOperationLeavesItsOwnResult) {
  struct TRow {
    const char* Name;
    std::function<void(PFileHandle)> Op;
    int32_t ErrorAfter;
    std::string ReadAfter;  // the next two bytes a read delivers
  };
  const TRow rows[] = {
      {"end-of-file test clears it", [](PFileHandle h) { FileEof(h); }, NO_FILE_ERROR, "ab"},
      {"position clears it",
       [](PFileHandle h) {
         int32_t p;
         FilePosition(h, p);
       },
       NO_FILE_ERROR, "ab"},
      {"a write clears it",
       [](PFileHandle h) {
         int16_t n = 1;
         FileWrite(h, "Z", n);
       },
       NO_FILE_ERROR, "bc"},
      {"a good seek clears it", [](PFileHandle h) { FileSeek(h, FILE_CURRENT, 1); }, NO_FILE_ERROR,
       "bc"},
      {"a failed seek sets its own", [](PFileHandle h) { FileSeek(h, FILE_START, -5); },
       FILE_GENERAL_ERROR, ""},
      {"a flush leaves it", [](PFileHandle h) { FileFlush(h); }, FILE_GENERAL_ERROR, ""},
      {"a read leaves it", [](PFileHandle h) { Read(h, 3); }, FILE_GENERAL_ERROR, ""},
      {"a line read leaves it",
       [](PFileHandle h) {
         char line[8];
         int16_t n = 8;
         FileReadLine(h, line, n);
       },
       FILE_GENERAL_ERROR, ""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTempDir dir;
    FileMode = READWRITE;
    TFileHandle handle;
    FileOpen(dir.Write("f", "abcdef"), "r+b", &handle);
    ASSERT_EQ(handle.FileError, NO_FILE_ERROR);
    FileSeek(&handle, FILE_START, -1);  // fails, and leaves the position at 0
    ASSERT_EQ(handle.FileError, FILE_GENERAL_ERROR);
    row.Op(&handle);
    EXPECT_EQ(handle.FileError, row.ErrorAfter);
    EXPECT_EQ(Read(&handle, 2), row.ReadAfter);
    FileClose(&handle);
  }
}

}  // namespace
