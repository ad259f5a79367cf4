/*
 * Runs the fileio handle routines against real files, a FIFO and a device, and compares the
 * results with tables of expected errors, positions and bytes. Tests in the fixture open handles
 * through one helper that owns them until tear-down. The global FileMode is shared by the library
 * and the tests: an open overwrites it and existence checks depend on it, so tests set it just
 * before the call that matters. FileError is likewise replaced by position and end-of-file
 * queries, so it has to be checked before either is called. The last test applies the same error
 * rule to a handle of its own, without the fixture.
 */
#include "fileio/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <functional>
#include "tests/support/tempdir.h"

namespace {

// The small wrappers below turn the library's in-out counts into strings and return values, so
// that a test can compare a whole result in one expression. They leave FileError as the library
// call left it.
class FileIo : public ::testing::Test {
 protected:
  // FileMode is global and keeps whatever the previous test's last open stored, so each test
  // begins from a known value.
  void SetUp() override { FileMode = READWRITE; }

  // A handle opened on path with mode; the test closes it or lets TearDown do so.
  PFileHandle Open(const std::string& path, const std::string& mode) {
    // Each handle has its own allocation because the returned pointer must stay valid while later
    // opens make the vector grow.
    handles_.push_back(std::make_unique<TFileHandle>());
    PFileHandle handle = handles_.back().get();
    FileOpen(path, mode, handle);
    return handle;
  }

  void TearDown() override {
    // A failed open leaves -1 in FileRec.Handle, and such handles have nothing to close.
    for (auto& handle : handles_)
      if (handle->FileRec.Handle >= 0) FileClose(handle.get());
  }

  // bytes_read carries the request in and the delivered count out. A negative count gets an empty
  // buffer, since converting it to a string length would give a huge size.
  static std::string Read(PFileHandle handle, int16_t count) {
    std::string out(count > 0 ? count : 0, '\0');
    // The count goes to FileRead unclamped, so a request of -5 really reaches the library.
    // FileRead has to turn it into 0, or the resize below would throw.
    int16_t bytes_read = count;
    FileRead(handle, out.data(), bytes_read);
    out.resize(bytes_read);
    return out;
  }

  // Takes one line or a piece of at most limit bytes. The line end is consumed but not returned,
  // so an empty result may be an empty line or the end of the file; FileError tells them apart.
  static std::string ReadLine(PFileHandle handle, int16_t limit) {
    std::string out(limit, '\0');
    int16_t bytes_read = limit;
    FileReadLine(handle, out.data(), bytes_read);
    out.resize(bytes_read);
    return out;
  }

  // Returns how many bytes were written, which may be fewer than given. The count is 16 bits wide,
  // so bytes must not be longer than 32767.
  static int16_t Write(PFileHandle handle, const std::string& bytes) {
    int16_t count = static_cast<int16_t>(bytes.size());
    FileWrite(handle, bytes.data(), count);
    return count;
  }

  // FilePosition reports through the handle, so asking for the position also wipes an earlier
  // error. Check FileError first, or use this on purpose to let reads go on.
  static int32_t Position(PFileHandle handle) {
    int32_t position = 0;
    FilePosition(handle, position);
    return position;
  }

  TTempDir dir_;
  std::vector<std::unique_ptr<TFileHandle>> handles_;
};

// A mode decides four things at once: whether the file must exist, whether it is emptied, where
// the position starts, and what FileMode, FileAccess and FileType become. The last three are set
// even when the host open fails, as the rows with a missing file show.
TEST_F(FileIo, ModeTable) {
  struct Row {
    const char* mode;
    bool exists;  // the file holds "old" before the open
    int32_t error;
    uint8_t file_mode;
    TFileAccess access;
    TFileType type;
    int32_t position;
    const char* contents;  // after the open; nullptr: no file
  };
  // The r modes need the file, the w modes leave it empty, and the a modes keep it and start at
  // its end, which is 3 for "old". The last row shows that a character after a complete mode is
  // ignored: "r+bx" acts as "r+b".
  const Row rows[] = {
      {"rt", true, NO_FILE_ERROR, 0, READONLY, TEXTFILE, 0, "old"},
      {"rb", true, NO_FILE_ERROR, 0, READONLY, BINARYFILE, 0, "old"},
      {"rt", false, FILE_GENERAL_ERROR, 0, READONLY, TEXTFILE, 0, nullptr},
      {"r+b", false, FILE_GENERAL_ERROR, 2, READWRITE, BINARYFILE, 0, nullptr},
      {"r+t", true, NO_FILE_ERROR, 2, READWRITE, TEXTFILE, 0, "old"},
      {"wt", true, NO_FILE_ERROR, 1, WRITEONLY, TEXTFILE, 0, ""},
      {"wb", false, NO_FILE_ERROR, 1, WRITEONLY, BINARYFILE, 0, ""},
      {"w+t", true, NO_FILE_ERROR, 2, READWRITE, TEXTFILE, 0, ""},
      {"w+b", true, NO_FILE_ERROR, 2, READWRITE, BINARYFILE, 0, ""},
      {"at", true, NO_FILE_ERROR, 1, WRITEONLY, TEXTFILE, 3, "old"},
      {"ab", false, NO_FILE_ERROR, 1, WRITEONLY, BINARYFILE, 0, ""},
      {"a+t", false, NO_FILE_ERROR, 2, READWRITE, TEXTFILE, 0, ""},
      {"a+b", true, NO_FILE_ERROR, 2, READWRITE, BINARYFILE, 3, "old"},
      {"r+bx", true, NO_FILE_ERROR, 2, READWRITE, BINARYFILE, 0, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) +
                 (row.exists ? " on an existing file" : " on a missing file"));
    std::string path = dir_.Path("f");
    // Clears what the previous row left, so that a row for a missing file really starts without
    // one. Removing a name that is not there is no error.
    std::filesystem::remove(path);
    if (row.exists) dir_.Write("f", "old");
    // 7 is none of the values the rows expect, so a match below proves that the open itself stored
    // FileMode.
    FileMode = 7;
    PFileHandle handle = Open(path, row.mode);
    EXPECT_EQ(handle->FileError, row.error);
    EXPECT_EQ(FileMode, row.file_mode);
    EXPECT_EQ(handle->FileAccess, row.access);
    EXPECT_EQ(handle->FileType, row.type);
    // These rows failed to open. The file must not have been created on the way, and there is no
    // open handle to query or close.
    if (row.contents == nullptr) {
      EXPECT_FALSE(FileExists(path));
      continue;
    }
    EXPECT_EQ(Contents(path), row.contents);
    EXPECT_EQ(Position(handle), row.position);
    FileClose(handle);
    EXPECT_EQ(handle->FileError, NO_FILE_ERROR);
  }
}

// A bad mode has an error code of its own, apart from the general one for host failures. It is
// refused before anything changes: the global, the handle's fields and the file all keep what they
// had.
TEST_F(FileIo, ModeOutsideTheTableOpensNothingAndKeepsTheSettings) {
  // The modes are case-sensitive and need their t or b: "r" and "r+" are too short, and "+rb" has
  // the right letters in the wrong order.
  for (const char* mode : {"rw", "RT", "", "r", "+rb", "r+"}) {
    SCOPED_TRACE(std::string("mode \"") + mode + "\"");
    dir_.Write("f", "old");
    FileMode = READONLY;
    // Built here and not through Open, because the fields must hold known values before FileOpen
    // sees the handle.
    auto handle = std::make_unique<TFileHandle>();
    handle->FileType = TEXTFILE;
    handle->FileAccess = WRITEONLY;
    FileOpen(dir_.Path("f"), mode, handle.get());
    EXPECT_EQ(handle->FileError, FILE_ERROR_BAD_MODE);
    EXPECT_EQ(handle->FileRec.Handle, -1);
    EXPECT_EQ(FileMode, READONLY);
    EXPECT_EQ(handle->FileType, TEXTFILE);
    EXPECT_EQ(handle->FileAccess, WRITEONLY);
    EXPECT_EQ(Contents(dir_.Path("f")), "old");
  }
}

// Access is what the host file was opened with: created files are read and write whatever the
// mode says, existing ones take the mode's access.
TEST_F(FileIo, AccessFollowsTheHostOpen) {
  struct Row {
    const char* mode;
    bool can_read;
    bool can_write;
  };
  // "wb" can read back what it wrote although its FileAccess says WRITEONLY, so that field does
  // not tell what the host file allows. "ab" on this existing file really is write-only.
  const Row rows[] = {
      {"rb", true, false},
      {"ab", false, true},
      {"wb", true, true},
      {"r+b", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    dir_.Write("f", "0123456789");
    PFileHandle handle = Open(dir_.Path("f"), row.mode);
    ASSERT_EQ(handle->FileError, NO_FILE_ERROR);
    EXPECT_EQ(Write(handle, "xy"), row.can_write ? 2 : 0);
    EXPECT_EQ(handle->FileError, row.can_write ? NO_FILE_ERROR : FILE_GENERAL_ERROR);
    // Does two jobs: it returns to the start, and it clears the error a refused write left in the
    // "rb" row. Without it that row's read would deliver nothing although the file is readable.
    FileSeek(handle, FILE_START, 0);
    EXPECT_EQ(Read(handle, 2).size(), row.can_read ? 2u : 0u);
    EXPECT_EQ(handle->FileError, row.can_read ? NO_FILE_ERROR : FILE_GENERAL_ERROR);
    FileClose(handle);
  }
}

// The sizes sit around the 1024-byte read-ahead, where a refill could lose or repeat bytes. Each
// read must continue exactly where the last one stopped, with position and end-of-file queries
// made in between.
TEST_F(FileIo, ReadsThroughTheReadAhead) {
  struct Row {
    const char* name;
    size_t file_size;
    // The three vectors run in parallel, one entry per read.
    std::vector<int16_t> counts;
    std::vector<size_t> delivered;
    std::vector<bool> eof_after;
  };
  // The end of the file shows as soon as the last byte is delivered, not one read later: 1025
  // bytes read as 1023, 1 and 1 give false, false, true. A short count is no error: after 1000 and
  // 100 of 3000 bytes, a request for 2000 delivers 1900. Requests of 0 or less move nothing.
  const Row rows[] = {
      {"one buffer exactly", 1024, {1024, 1}, {1024, 0}, {true, true}},
      {"one short of a buffer", 1025, {1023, 1, 1, 1}, {1023, 1, 1, 0}, {false, false, true, true}},
      {"across refills", 3000, {1000, 100, 2000}, {1000, 100, 1900}, {false, false, true}},
      {"one large request", 5000, {32767}, {5000}, {true}},
      {"30 and 30 of 50", 50, {30, 30}, {30, 20}, {false, true}},
      {"nothing asked", 50, {0, -5, 10}, {0, 0, 10}, {false, false, false}},
      {"empty file", 0, {10}, {0}, {true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = Pattern(row.file_size);
    PFileHandle handle = Open(dir_.Write("f", bytes), "rb");
    size_t position = 0;
    for (size_t i = 0; i < row.counts.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      std::string got = Read(handle, row.counts[i]);
      EXPECT_EQ(got.size(), row.delivered[i]);
      EXPECT_EQ(got, bytes.substr(position, row.delivered[i]));
      position += got.size();
      // Checked ahead of the two queries below, which would replace the error.
      EXPECT_EQ(handle->FileError, NO_FILE_ERROR);
      EXPECT_EQ(FileEof(handle), row.eof_after[i]);
      EXPECT_EQ(Position(handle), static_cast<int32_t>(position));
    }
    FileClose(handle);
  }
}

// A line ends at CR, LF, or either of them followed by the other. Pairs are taken from the left,
// so two equal bytes in a row are two line ends.
TEST_F(FileIo, ReadLineSplitsAtCarriageReturnsAndLineFeeds) {
  struct Row {
    const char* name;
    std::string contents;
    int16_t limit;
    std::vector<std::string> lines;  // one per call
    // The error comes in a row's last entry, because a further read on a handle with an error
    // would deliver nothing. Text in front of the end of the file is still delivered together with
    // the error.
    std::vector<int32_t> errors;     // FileError after each call
  };
  const std::string hundred(100, 'x');
  // "\r\r\n\rz" splits as CR, CR LF, CR and then z, which gives three empty lines. The 100-byte
  // line arrives as 40, 40 and 20, and the last piece reports the error because its lone CR is the
  // file's final byte; a final CR LF reports none. With 1023 letters and a CR the first buffer is
  // full, so the LF comes from the next refill and must still be swallowed, or an empty line would
  // appear before "k".
  const Row rows[] = {
      {"CR LF ends a line",
       "abc\r\ndef\r\n",
       80,
       {"abc", "def", ""},
       {NO_FILE_ERROR, NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"LF alone ends a line",
       "abc\ndef\n\nz",
       80,
       {"abc", "def", "", "z"},
       {NO_FILE_ERROR, NO_FILE_ERROR, NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"LF CR is one line end, as SP_PUTS writes it; so is CR LF",
       "a\n\rb\r\nc\n\nd\r\re",
       80,
       {"a", "b", "c", "", "d", "", "e"},
       {NO_FILE_ERROR, NO_FILE_ERROR, NO_FILE_ERROR, NO_FILE_ERROR, NO_FILE_ERROR, NO_FILE_ERROR,
        FILE_GENERAL_ERROR}},
      {"last line without an end",
       "abc\rdef",
       80,
       {"abc", "def"},
       {NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"a long line comes in pieces",
       hundred + "\r",
       40,
       {hundred.substr(0, 40), hundred.substr(0, 40), hundred.substr(0, 20)},
       {NO_FILE_ERROR, NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"empty lines",
       "\r\r\n\rz",
       80,
       {"", "", "", "z"},
       {NO_FILE_ERROR, NO_FILE_ERROR, NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"a line across the read-ahead",
       std::string(1020, 'a') + "bcdefgh\rij",
       2000,
       {std::string(1020, 'a') + "bcdefgh", "ij"},
       {NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"CR the last byte of a buffer",
       std::string(1023, 'a') + "\r\nk",
       2000,
       {std::string(1023, 'a'), "k"},
       {NO_FILE_ERROR, FILE_GENERAL_ERROR}},
      {"empty file", "", 80, {""}, {FILE_GENERAL_ERROR}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PFileHandle handle = Open(dir_.Write("f", row.contents), "rt");
    for (size_t i = 0; i < row.lines.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      EXPECT_EQ(ReadLine(handle, row.limit), row.lines[i]);
      EXPECT_EQ(handle->FileError, row.errors[i]);
    }
    FileClose(handle);
  }
}

// After a read reached the end or failed, reads deliver nothing until another operation has
// replaced the error.
TEST_F(FileIo, ErrorStopsReadsUntilAnotherOperation) {
  PFileHandle handle = Open(dir_.Write("f", "abc\rdef"), "r+b");
  EXPECT_EQ(ReadLine(handle, 80), "abc");
  EXPECT_EQ(ReadLine(handle, 80), "def");
  ASSERT_EQ(handle->FileError, FILE_GENERAL_ERROR);
  // Offset 4 is the "d" after "abc" and its CR. The good seek clears the error from the end of the
  // file.
  FileSeek(handle, FILE_START, 4);
  ASSERT_EQ(handle->FileError, NO_FILE_ERROR);
  // The failed seek sets the error again but must leave the position at 4, which the last read
  // confirms.
  FileSeek(handle, FILE_START, -1);
  EXPECT_EQ(handle->FileError, FILE_GENERAL_ERROR);
  EXPECT_EQ(Read(handle, 10), "");
  EXPECT_EQ(ReadLine(handle, 10), "");
  FileFlush(handle);
  EXPECT_EQ(handle->FileError, FILE_GENERAL_ERROR);
  // This query is the operation that lifts the error. The flushes on either side show that a flush
  // keeps whatever state it finds, error or success.
  EXPECT_EQ(Position(handle), 4);
  EXPECT_EQ(handle->FileError, NO_FILE_ERROR);
  FileFlush(handle);
  EXPECT_EQ(handle->FileError, NO_FILE_ERROR);
  EXPECT_EQ(Read(handle, 10), "def");
}

// After a 10-byte read the host file stands further on, at the end of what was read ahead. The
// write must still land at 10, and the next read must come from 12. The 5000-byte file is larger
// than the read-ahead, so a write at the host's position would change bytes in the middle.
TEST_F(FileIo, WriteGoesToTheLogicalPosition) {
  std::string bytes = Pattern(5000);
  PFileHandle handle = Open(dir_.Write("f", bytes), "r+b");
  EXPECT_EQ(Read(handle, 10), bytes.substr(0, 10));
  EXPECT_EQ(Position(handle), 10);
  EXPECT_FALSE(FileEof(handle));
  EXPECT_EQ(Write(handle, "XY"), 2);
  EXPECT_EQ(handle->FileError, NO_FILE_ERROR);
  EXPECT_EQ(Position(handle), 12);
  EXPECT_EQ(Read(handle, 3), bytes.substr(12, 3));
  FileClose(handle);
  std::string expected = bytes;
  expected.replace(10, 2, "XY");
  EXPECT_EQ(Contents(dir_.Path("f")), expected);
}

// Seeking beyond the end succeeds and does not itself change the file. The write at 200 then fills
// bytes 100 to 199 with zeros and makes the file 201 bytes long.
TEST_F(FileIo, SeekPastTheEndThenWriteExtendsTheFile) {
  PFileHandle handle = Open(dir_.Write("f", std::string(100, 'a')), "r+b");
  FileSeek(handle, FILE_START, 200);
  EXPECT_EQ(handle->FileError, NO_FILE_ERROR);
  EXPECT_TRUE(FileEof(handle));
  // Reading beyond the end delivers nothing, and the write after it still works.
  EXPECT_EQ(Read(handle, 5), "");
  EXPECT_EQ(Write(handle, "Z"), 1);
  FileClose(handle);
  EXPECT_EQ(Contents(dir_.Path("f")), std::string(100, 'a') + std::string(100, '\0') + "Z");
}

// An a mode moves to the end once, at the open, unlike the host's append flag, which sends each
// write to the end. After the seek to 0 the "J" therefore replaces the "h", and reading goes on
// from 1 with "ello".
TEST_F(FileIo, AppendPositionsOnceAtOpen) {
  PFileHandle handle = Open(dir_.Write("f", "hello world"), "a+b");
  EXPECT_EQ(Position(handle), 11);
  EXPECT_EQ(Write(handle, "!"), 1);
  FileSeek(handle, FILE_START, 0);
  EXPECT_EQ(Write(handle, "J"), 1);
  EXPECT_EQ(Read(handle, 4), "ello");
  FileClose(handle);
  EXPECT_EQ(Contents(dir_.Path("f")), "Jello world!");
}

TEST_F(FileIo, Seek) {
  struct Row {
    const char* name;
    int32_t origin;
    int32_t offset;
    int32_t error;
    int32_t position;  // logical position afterwards; the read position stays 10 on failure
  };
  // FILE_CURRENT counts from the logical position 10, not from the host's 100 after the
  // read-ahead: 10 + 15 is 25, and 10 - 11 is before the start. INT32_MAX itself is allowed, but
  // 10 or 100 added to it no longer fits and must fail without wrapping round.
  const Row rows[] = {
      {"from the start", FILE_START, 5, NO_FILE_ERROR, 5},
      {"current and 0 keeps the position", FILE_CURRENT, 0, NO_FILE_ERROR, 10},
      {"current forwards", FILE_CURRENT, 15, NO_FILE_ERROR, 25},
      {"from the end", FILE_END, -1, NO_FILE_ERROR, 99},
      {"to the end", FILE_END, 0, NO_FILE_ERROR, 100},
      {"past the end", FILE_END, 50, NO_FILE_ERROR, 150},
      {"before the start", FILE_CURRENT, -11, FILE_GENERAL_ERROR, 10},
      {"negative from the start", FILE_START, -1, FILE_GENERAL_ERROR, 10},
      {"largest position", FILE_START, INT32_MAX, NO_FILE_ERROR, INT32_MAX},
      {"beyond 32 bits", FILE_CURRENT, INT32_MAX, FILE_GENERAL_ERROR, 10},
      {"beyond 32 bits from the end", FILE_END, INT32_MAX, FILE_GENERAL_ERROR, 10},
      {"unknown origin", 7, 0, FILE_GENERAL_ERROR, 10},
      {"negative origin", -1, 0, FILE_GENERAL_ERROR, 10},
  };
  std::string bytes = Pattern(100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PFileHandle handle = Open(dir_.Write("f", bytes), "rb");
    ASSERT_EQ(Read(handle, 10).size(), 10u);  // the read-ahead now holds the other 90
    FileSeek(handle, row.origin, row.offset);
    EXPECT_EQ(handle->FileError, row.error);
    // Besides checking the position, this clears the error of a failed seek. That is why the read
    // below can deliver byte 10 in the failing rows too.
    EXPECT_EQ(Position(handle), row.position);
    // substr throws when its start lies beyond the string, so positions past the 100 bytes are
    // handled apart; they expect no data.
    std::string expected_next = row.position < 100 ? bytes.substr(row.position, 1) : std::string();
    EXPECT_EQ(Read(handle, 1), expected_next);
    FileClose(handle);
  }
  EXPECT_EQ(Contents(dir_.Path("f")), bytes);
}

TEST_F(FileIo, HostFailures) {
  std::filesystem::create_directory(dir_.Path("sub"));
  struct Row {
    const char* name;
    std::string path;
    const char* mode;
  };
  // The name with a zero byte is built as a string so that its full length reaches FileOpen.
  // Treated as a C string it would end at "g" and create that file, which the check after the loop
  // rules out.
  const Row rows[] = {
      {"missing directory", dir_.Path("none/f"), "wb"},
      {"directory for writing", dir_.Path("sub"), "wb"},
      {"directory for update", dir_.Path("sub"), "r+b"},
      {"directory for appending", dir_.Path("sub"), "ab"},
      {"empty name", "", "rb"},
      {"empty name to create", "", "wb"},
      {"zero byte inside a name", dir_.Path("g") + std::string(1, '\0') + "x", "wb"},
      {"name over 255 characters", dir_.Path(std::string(300, 'n')), "wb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PFileHandle handle = Open(row.path, row.mode);
    EXPECT_EQ(handle->FileError, FILE_GENERAL_ERROR);
    EXPECT_EQ(handle->FileRec.Handle, -1);
  }
  EXPECT_FALSE(FileExists(dir_.Path("g")));
}

// A directory is no file: it opens in no mode, whatever FileMode was before, and is left as it was.
TEST_F(FileIo, DirectoryOpensInNoMode) {
  std::filesystem::create_directory(dir_.Path("sub"));
  for (const char* mode :
       {"rt", "wt", "at", "rb", "wb", "ab", "r+t", "w+t", "a+t", "r+b", "w+b", "a+b"}) {
    // Set again for each open, because the open before has overwritten it.
    for (uint8_t file_mode : {READONLY, WRITEONLY, READWRITE}) {
      FileMode = file_mode;
      PFileHandle handle = Open(dir_.Path("sub"), mode);
      // The host lets a directory be opened for reading, so the read-only modes need a refusal by
      // the library. The cast prints the mode as a number, where a uint8_t would come out as a
      // character.
      EXPECT_EQ(handle->FileError, FILE_GENERAL_ERROR) << mode << " " << int(file_mode);
      EXPECT_EQ(handle->FileRec.Handle, -1) << mode << " " << int(file_mode);
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("sub")));
  EXPECT_FALSE(FileExist(dir_.Path("sub")));
}

// A FIFO without a writer would hold a blocking open or read for ever.
TEST_F(FileIo, FifoNeverStalls) {
  std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  PFileHandle handle = Open(fifo, "rb");
  ASSERT_EQ(handle->FileError, NO_FILE_ERROR);
  // With no writer attached, the read has to return at once with nothing.
  EXPECT_EQ(Read(handle, 10), "");
  EXPECT_EQ(ReadLine(handle, 10), "");
  EXPECT_TRUE(FileEof(handle));
  FileClose(handle);
  // Opening a FIFO for writing waits for a reader unless the open is non-blocking, in which case
  // it fails. The check must therefore return promptly and say no.
  FileMode = WRITEONLY;
  EXPECT_FALSE(FileExist(fifo));
}

// On Linux this device opens normally and refuses each write as if the disk were full, so the
// failure comes from the write and not from the open. The count must tell that no byte was stored,
// and the flush must not hide the error.
TEST_F(FileIo, FullDeviceGivesAShortCountAndAnError) {
  PFileHandle handle = Open("/dev/full", "r+b");
  ASSERT_EQ(handle->FileError, NO_FILE_ERROR);
  EXPECT_EQ(Write(handle, "abc"), 0);
  EXPECT_EQ(handle->FileError, FILE_GENERAL_ERROR);
  FileFlush(handle);
  EXPECT_EQ(handle->FileError, FILE_GENERAL_ERROR);
}

// Restores the effective user at the end of a scope.
class TAsUser {
 public:
  // Changes only the effective user, so a process started as root can change back. ok_ remembers
  // whether the switch took place.
  explicit TAsUser(uid_t uid) : ok_(seteuid(uid) == 0) {}
  ~TAsUser() {
    // Going back assumes that root was the effective user before, so make one of these only as
    // root. If it fails, the process stops, since later tests would otherwise run as the wrong
    // user.
    if (ok_ && seteuid(0) != 0) std::abort();
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

// Permission bits do not stop root, so as root the test runs as the user nobody.
TEST_F(FileIo, PermissionDenied) {
  // Lets another user pass through the directory, so that the rows fail or succeed by the
  // permissions of the entries themselves.
  std::filesystem::permissions(dir_.Root(), std::filesystem::perms(0755));
  std::string secret = dir_.Write("secret", "s");
  std::string readonly = dir_.Write("readonly", "r");
  chmod(secret.c_str(), 0400);
  chmod(readonly.c_str(), 0444);
  std::filesystem::create_directory(dir_.Path("locked"));
  std::string inside = dir_.Write("locked/f", "l");
  // Locked after the file inside is written, since a directory without write permission takes no
  // new entries. Removing or renaming an entry also needs write permission on the directory,
  // whatever the file's own bits are.
  chmod(dir_.Path("locked").c_str(), 0555);
  // A pointer, because the switch happens only under root and has to end at a chosen point, before
  // the scope does.
  std::unique_ptr<TAsUser> as_nobody;
  if (geteuid() == 0) {
    as_nobody = std::make_unique<TAsUser>(65534);
    if (!as_nobody->Ok()) GTEST_SKIP() << "running as root and cannot become another user";
  }
  struct Row {
    const char* name;
    std::string path;
    const char* mode;
    int32_t error;
  };
  const Row rows[] = {
      {"unreadable file", secret, "rb", FILE_GENERAL_ERROR},
      {"read-only file for update", readonly, "r+b", FILE_GENERAL_ERROR},
      {"read-only file to truncate", readonly, "wb", FILE_GENERAL_ERROR},
      {"read-only file to append", readonly, "ab", FILE_GENERAL_ERROR},
      {"read-only file for reading", readonly, "rb", NO_FILE_ERROR},
      {"new file in a locked directory", dir_.Path("locked/new"), "wb", FILE_GENERAL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PFileHandle handle = Open(row.path, row.mode);
    EXPECT_EQ(handle->FileError, row.error);
    if (handle->FileError == NO_FILE_ERROR) FileClose(handle);
  }
  int16_t result = 0;
  // The opens above have changed FileMode. Reading is enough here, as the refusal should come from
  // the directory around the file.
  FileMode = READONLY;
  FileRemove(inside, result);
  EXPECT_EQ(result, FILE_GENERAL_ERROR);
  FileRename(inside, dir_.Path("moved"), result);
  EXPECT_EQ(result, FILE_GENERAL_ERROR);
  // Returns to root before the contents are checked and the fixture finishes. When the test did
  // not start as root the pointer is null and this does nothing.
  as_nobody.reset();
  EXPECT_EQ(Contents(readonly), "r");
  EXPECT_EQ(Contents(inside), "l");
}

// Every row starts with a and b present and c missing, whatever the row before did. A rename never
// replaces an existing file here, although the host's own rename would.
TEST_F(FileIo, RenameAndRemove) {
  struct Row {
    const char* name;
    bool rename;  // else remove
    std::string from, to;
    int16_t result;
    std::vector<std::string> present;  // afterwards
    std::vector<std::string> absent;
  };
  std::string a = dir_.Path("a"), b = dir_.Path("b"), c = dir_.Path("c"), sub = dir_.Path("sub");
  const Row rows[] = {
      {"rename", true, a, c, NO_FILE_ERROR, {c, b}, {a}},
      {"rename a missing file", true, c, a, FILE_GENERAL_ERROR, {a, b}, {c}},
      {"rename onto an existing file", true, a, b, FILE_GENERAL_ERROR, {a, b}, {}},
      {"rename with an empty new name", true, a, "", FILE_GENERAL_ERROR, {a}, {}},
      {"rename with an empty old name", true, "", c, FILE_GENERAL_ERROR, {a}, {c}},
      {"remove", false, a, "", NO_FILE_ERROR, {b}, {a}},
      {"remove a missing file", false, c, "", FILE_GENERAL_ERROR, {a, b}, {c}},
      {"remove a directory", false, sub, "", FILE_GENERAL_ERROR, {sub}, {}},
      {"remove an empty name", false, "", "", FILE_GENERAL_ERROR, {a, b}, {}},
  };
  // Made once, as the row that tries to remove it expects it to stay.
  std::filesystem::create_directory(sub);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the starting state: the first row, for example, has moved a to c, so c goes and a
    // is written anew.
    std::filesystem::remove(c);
    dir_.Write("a", "A");
    dir_.Write("b", "B");
    FileMode = READONLY;  // a directory opens this way, so its removal fails at the unlink
    int16_t result = -1;
    if (row.rename)
      FileRename(row.from, row.to, result);
    else
      FileRemove(row.from, result);
    EXPECT_EQ(result, row.result);
    // FileExists is not the library's FileExist: it must say yes to the directory sub, to which
    // FileExist says no.
    for (const std::string& path : row.present) EXPECT_TRUE(FileExists(path)) << path;
    for (const std::string& path : row.absent) EXPECT_FALSE(FileExists(path)) << path;
  }
  EXPECT_EQ(Contents(b), "B");
}

// FileExist answers under the current FileMode, so the plain file is tried with more than one
// setting and the directory must be refused under each of them.
TEST_F(FileIo, ExistFollowsFileMode) {
  std::filesystem::create_directory(dir_.Path("sub"));
  std::string f = dir_.Write("f", "x");
  EXPECT_FALSE(FileExist(""));
  EXPECT_FALSE(FileExist(dir_.Path("missing")));
  EXPECT_TRUE(FileExist(f));
  FileMode = READONLY;
  EXPECT_FALSE(FileExist(dir_.Path("sub"))) << "a directory is no file, even to read";
  FileMode = WRITEONLY;
  EXPECT_FALSE(FileExist(dir_.Path("sub")));
  EXPECT_TRUE(FileExist(f));
}

}  // namespace

// The error a handle keeps: every operation that reports through it replaces it with the result
// of its own host calls, success included; flushes and reads leave it, and reads deliver nothing
// while it is set.
namespace {

// Serves the test below, which has no fixture. Unlike the fixture's version it needs a count of 0
// or more, as a negative one would ask for a huge string.
std::string Read(PFileHandle handle, int16_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  int16_t bytes_read = count;
  FileRead(handle, out.data(), bytes_read);
  out.resize(static_cast<size_t>(bytes_read));
  return out;
}

// Each row starts with a failed seek on a fresh file, applies one operation, then looks at the
// error and at what the next read delivers. The read shows both whether reads are allowed again
// and where the operation left the position.
TEST(FileErrorState, EachOperationLeavesItsOwnResult) {
  struct TRow {
    const char* Name;
    std::function<void(PFileHandle)> Op;
    int32_t ErrorAfter;
    std::string ReadAfter;  // the next two bytes a read delivers
  };
  // A query leaves the position at 0, so "ab" follows. The write puts "Z" over the "a" and the
  // good seek moves by 1, so both are followed by "bc". Where the error stays, the read delivers
  // nothing.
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
    // A new directory and file for each row keep the "Z" of the write row out of the rows after
    // it.
    TTempDir dir;
    FileMode = READWRITE;
    TFileHandle handle;
    FileOpen(dir.Write("f", "abcdef"), "r+b", &handle);
    ASSERT_EQ(handle.FileError, NO_FILE_ERROR);
    FileSeek(&handle, FILE_START, -1);  // fails, and leaves the position at 0
    ASSERT_EQ(handle.FileError, FILE_GENERAL_ERROR);
    row.Op(&handle);
    // Compared before the read, so that the value is the operation's own result.
    EXPECT_EQ(handle.FileError, row.ErrorAfter);
    EXPECT_EQ(Read(&handle, 2), row.ReadAfter);
    FileClose(&handle);
  }
}

}  // namespace
