// The configuration file: lines, keywords, values, messages; and the boot that follows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "server/config.h"
#include "tests/support/halt.h"
#include "tests/support/simboard.h"
#include "tests/support/tempdir.h"

namespace {

// One row of the table: the file's bytes and what reading them must leave. The defaults are the
// values of a configuration that no line has changed, so a row names only what differs. Rows use
// designated initialisers, which must follow the order of the fields here.
struct TConfigCase {
  const char* Name;
  std::string Bytes;
  // Expected: a halt (code and message), or the values left.
  int HaltCode = 0;
  std::string Message = "";
  std::string Reason = "";  // the end of the line after the box; "" for none
  std::string WholeCmdLine = "";
  std::string NonServerCmdLine = "";
  std::string Title = "Server";
  bool Serve = false;
  std::string BootFileName = "";
  // PORT_ADDR is read as hexadecimal and only its last four digits count, so 30150 gives 0x150.
  // 7FFF is accepted and 8000 refused, as are prefixes, suffixes, tabs and an empty value; words
  // after a space are ignored.
  uint16_t Base = 0x150;
};

constexpr int MSG = MESSAGE_EXIT_ERROR;
// Order matters from here on: objects at namespace scope in one file are initialised from top to
// bottom, so CRCR must precede BAD, and all of these strings must precede the table built from
// them.
const std::string CRCR = "\r\r";
const std::string BAD = "Bad option in configuration file:" + CRCR;
const std::string BAD_ADDR = "Bad Board Addr in configuration file.";
// Longer than the 255 characters that a line or message may hold. "MAIN_WINDOW_TITLE " takes 18 of
// them, which leaves a title of 237; the rest of the line is dropped and the next line is read
// normally. In the bad-option message the 35 characters of BAD leave room for 220.
const std::string LONG_WORD(300, 'x');

// WholeCmdLine "" below stands for the configuration file's own name.
const std::vector<TConfigCase> CONFIG_CASES = {
    {.Name = "boot line with CR LF",
     .Bytes = "BOOT net.btl\r\n",
     .Serve = true,
     .BootFileName = "net.btl"},
    {.Name = "empty file", .Bytes = ""},
    {.Name = "last line without CR", .Bytes = "BOOT a", .Serve = true, .BootFileName = "a"},
    {.Name = "value keeps trailing and inner spaces",
     .Bytes = "BOOT    a b  \r",
     .Serve = true,
     .BootFileName = "a b  "},
    {.Name = "tab is not stripped", .Bytes = "MAIN_WINDOW_TITLE \tT\r", .Title = "\tT"},
    {.Name = "lower-case keyword",
     .Bytes = "boot a\r\n",
     .HaltCode = MSG,
     .Message = BAD + "boot a"},
    {.Name = "leading space", .Bytes = " BOOT a\r\n", .HaltCode = MSG, .Message = BAD + " BOOT a"},
    {.Name = "keyword without its space",
     .Bytes = "BOOT\r\n",
     .HaltCode = MSG,
     .Message = BAD + "BOOT"},
    {.Name = "empty line",
     .Bytes = "BOOT a\r\n\r\nBOOT b\r\n",
     .HaltCode = MSG,
     .Message = BAD,
     .Reason = ": line 2: a blank line; every line must begin with a keyword"},
    {.Name = "line of spaces",
     .Bytes = "BOOT a\n  \n",
     .HaltCode = MSG,
     .Message = BAD + "  ",
     .Reason = ": line 2: a blank line; every line must begin with a keyword"},
    {.Name = "comment line",
     .Bytes = "# boot\r\n",
     .HaltCode = MSG,
     .Message = BAD + "# boot",
     .Reason =
         ": line 1: a comment; every line must begin with a keyword, the file has no comments"},
    {.Name = "other bad lines say nothing more",
     .Bytes = "BOOT a\nX\n",
     .HaltCode = MSG,
     .Message = BAD + "X"},
    {.Name = "LF-only lines",
     .Bytes = "MAIN_WINDOW_TITLE T\nBOOT a\n",
     .Title = "T",
     .Serve = true,
     .BootFileName = "a"},
    {.Name = "LF-only lines, bad first",
     .Bytes = "X\nBOOT a\n",
     .HaltCode = MSG,
     .Message = BAD + "X"},
    {.Name = "mixed line ends: CR LF, LF, CR",
     .Bytes = "MAIN_WINDOW_TITLE a\r\nSERVER_CMD_LINE c\nBOOT b\r",
     .WholeCmdLine = "c",
     .NonServerCmdLine = "c",
     .Title = "a",
     .Serve = true,
     .BootFileName = "b"},
    {.Name = "one LF after CR skipped, the next a blank line",
     .Bytes = "MAIN_WINDOW_TITLE a\r\n\nBOOT b\r",
     .HaltCode = MSG,
     .Message = BAD,
     .Reason = ": line 2: a blank line"},
    {.Name = "Ctrl-Z ends the file",
     .Bytes = "BOOT a\r\n\x1a"
              "garbage\r\n",
     .Serve = true,
     .BootFileName = "a"},
    {.Name = "Ctrl-Z ends a line",
     .Bytes = "BOOT a\x1a"
              "b\r\n",
     .Serve = true,
     .BootFileName = "a"},
    {.Name = "line cut at 255",
     .Bytes = "MAIN_WINDOW_TITLE " + LONG_WORD + "\r\nBOOT z\r\n",
     .Title = std::string(237, 'x'),
     .Serve = true,
     .BootFileName = "z"},
    {.Name = "bad-option message cut at 255",
     .Bytes = LONG_WORD + "\r\n",
     .HaltCode = MSG,
     .Message = (BAD + LONG_WORD).substr(0, 255)},
    {.Name = "two SERVER_CMD_LINE lines",
     .Bytes = "SERVER_CMD_LINE one\r\nSERVER_CMD_LINE  two -x\r\n",
     .WholeCmdLine = "two -x",
     .NonServerCmdLine = "two -x"},
    {.Name = "empty title", .Bytes = "MAIN_WINDOW_TITLE \r\n", .Title = ""},
    {.Name = "repeated BOOT: the last counts",
     .Bytes = "BOOT a\r\nBOOT b\r\n",
     .Serve = true,
     .BootFileName = "b"},
    {.Name = "empty BOOT value still serves",
     .Bytes = "BOOT \r\n",
     .Serve = true,
     .BootFileName = ""},
    {.Name = "PORT_ADDR upper case", .Bytes = "PORT_ADDR 2A0\r\n", .Base = 0x2A0},
    {.Name = "PORT_ADDR lower case", .Bytes = "PORT_ADDR 2a0\r\n", .Base = 0x2A0},
    {.Name = "PORT_ADDR words after a space",
     .Bytes = "PORT_ADDR 150 the usual\r\n",
     .Base = 0x150},
    {.Name = "PORT_ADDR last four digits", .Bytes = "PORT_ADDR 30150\r\n", .Base = 0x150},
    {.Name = "PORT_ADDR 7FFF", .Bytes = "PORT_ADDR 7fff\r\n", .Base = 0x7FFF},
    {.Name = "PORT_ADDR 8000", .Bytes = "PORT_ADDR 8000\r\n", .HaltCode = MSG, .Message = BAD_ADDR},
    {.Name = "PORT_ADDR 0x prefix",
     .Bytes = "PORT_ADDR 0x150\r\n",
     .HaltCode = MSG,
     .Message = BAD_ADDR},
    {.Name = "PORT_ADDR h suffix",
     .Bytes = "PORT_ADDR 150h\r\n",
     .HaltCode = MSG,
     .Message = BAD_ADDR},
    {.Name = "PORT_ADDR dollar",
     .Bytes = "PORT_ADDR $150\r\n",
     .HaltCode = MSG,
     .Message = BAD_ADDR},
    {.Name = "PORT_ADDR tab", .Bytes = "PORT_ADDR \t150\r\n", .HaltCode = MSG, .Message = BAD_ADDR},
    {.Name = "PORT_ADDR empty", .Bytes = "PORT_ADDR   \r\n", .HaltCode = MSG, .Message = BAD_ADDR},
    {.Name = "PORT_ADDR after BOOT",
     .Bytes = "BOOT a\r\nPORT_ADDR 200\r\n",
     .Serve = true,
     .BootFileName = "a",
     .Base = 0x200},
};

TEST(ConfigFile, Table) {
  for (const TConfigCase& row : CONFIG_CASES) {
    SCOPED_TRACE(row.Name);
    TTempDir dir;
    TSimBoard board;
    TLinkInterface link(board);
    TConfiguration config;
    config.WholeCmdLine = dir.Write("test.cfg", row.Bytes);
    // Kept apart because WholeCmdLine is both input and output: it names the file to read, and a
    // SERVER_CMD_LINE line then replaces it.
    const std::string file_name = config.WholeCmdLine;
    const std::optional<THalt> halt = HaltOf([&] { ReadConfigFile(config, link); });
    if (row.HaltCode != 0) {
      ASSERT_TRUE(halt.has_value());
      EXPECT_EQ(halt->ExitCode, row.HaltCode);
      EXPECT_EQ(halt->ExitErrorMsg, row.Message);
      // An empty Reason in a row demands that the halt gives none. Otherwise the row holds only a
      // part to look for after the file's name, so it may stop short of the full wording.
      if (row.Reason.empty())
        EXPECT_EQ(halt->Reason, "");
      else
        EXPECT_NE(halt->Reason.find(file_name + row.Reason), std::string::npos) << halt->Reason;
      continue;
    }
    ASSERT_FALSE(halt.has_value()) << halt->ExitErrorMsg;
    EXPECT_EQ(config.WholeCmdLine, row.WholeCmdLine.empty() ? file_name : row.WholeCmdLine);
    EXPECT_EQ(config.NonServerCmdLine, row.NonServerCmdLine);
    EXPECT_EQ(config.MainWindowTitle, row.Title);
    EXPECT_EQ(config.Serve, row.Serve);
    // A BOOT line, even one with an empty value, sets both Serve and DoReset, so one expected
    // value serves for both.
    EXPECT_EQ(config.DoReset, row.Serve);
    EXPECT_EQ(config.BootFileName, row.BootFileName);
    EXPECT_EQ(board.Base(), row.Base);
    EXPECT_EQ(board.ResetPulses(), 0) << "the board is touched only after the file";
  }
}

TEST(ConfigFile, MissingAndUnreadableFiles) {
  TTempDir dir;
  TSimBoard board;
  TLinkInterface link(board);
  struct TRow {
    const char* Name;
    std::string File;
    std::string Message;
    std::string Reason;  // the line after the box
  };
  const std::string missing = dir.Path("none.cfg");
  // 240 characters stay within the usual 255-byte limit for a file name, so the error is still "No
  // such file", while the 32 characters before the path push the message past 255. Only the
  // message is cut; the reason keeps the whole path.
  const std::string long_name = dir.Path(std::string(240, 'n'));
  // The third row creates a.cfg and then asks for the name with a space added, which must not be
  // trimmed into a match. The directory gets past opening and fails on reading, hence its
  // different message.
  const std::vector<TRow> rows = {
      {"missing", missing, "Configuration file not found: \r\r" + missing,
       missing + ": No such file or directory"},
      {"message cut to 255", long_name,
       ("Configuration file not found: \r\r" + long_name).substr(0, 255),
       long_name + ": No such file or directory"},
      {"trailing space is part of the name", dir.Write("a.cfg", "BOOT x\r") + " ",
       "Configuration file not found: \r\r" + dir.Path("a.cfg") + " ",
       dir.Path("a.cfg") + " : No such file or directory"},
      {"a directory cannot be read", dir.Path(""), "Error reading configuartion file.",
       dir.Path("") + ": Is a directory"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TConfiguration config;
    config.WholeCmdLine = row.File;
    const std::optional<THalt> halt = HaltOf([&] { ReadConfigFile(config, link); });
    ASSERT_TRUE(halt.has_value());
    EXPECT_EQ(halt->ExitCode, MESSAGE_EXIT_ERROR);
    EXPECT_EQ(halt->ExitErrorMsg, row.Message);
    EXPECT_EQ(halt->Reason, row.Reason);
  }
}

TEST(Boot, SendsTheFileAsOneStreamAfterAPlainReset) {
  TTempDir dir;
  std::string bytes;
  // Since 256 * 7 is a multiple of 256, i * 7 alone would repeat every 256 bytes. Adding i / 256
  // shifts each block, so byte 0 is 0 and byte 256 is 1, and a lost, repeated or swapped block
  // shows up.
  for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  TSimBoard board;
  TLinkInterface link(board);
  // Forgets the port accesses made so far, so that the loop below judges only those of
  // BootNetwork.
  board.ClearAccesses();
  BootNetwork(dir.Write("net.btl", bytes), link);
  EXPECT_EQ(board.ResetPulses(), 1);
  EXPECT_EQ(std::string(board.Sent().begin(), board.Sent().end()), bytes);
  for (const TPortAccess& access : board.Accesses())
    EXPECT_FALSE(access.Write && access.Port == 0x150 + B008_ANALYSE && access.Value == 1)
        << "a plain reset does not assert analyse";
}

TEST(Boot, FileErrors) {
  TTempDir dir;
  struct TRow {
    const char* Name;
    std::string File;
    int HaltCode;  // 0: no halt
    size_t SentBytes;
    std::string Reason;  // the line after the box
  };
  const std::string read_only = dir.Write("ro.btl", "abc");
  // Reading is still permitted, yet the row expects "Permission denied" for an ordinary user:
  // opening the boot file asks for write access too.
  chmod(read_only.c_str(), 0444);
  const bool root = geteuid() == 0;  // root may write any file, so a read-only file boots
  const std::vector<TRow> rows = {
      {"missing file", dir.Path("none.btl"), BOOT_FILE_ERROR, 0,
       dir.Path("none.btl") + ": No such file or directory"},
      {"empty name", "", BOOT_FILE_ERROR, 0, "the BOOT line names no file"},
      {"a directory", dir.Path(""), BOOT_FILE_ERROR, 0, dir.Path("") + ": Is a directory"},
      {"empty file sends nothing", dir.Write("empty.btl", ""), 0, 0, ""},
      {"read-only file", read_only, root ? 0 : BOOT_FILE_ERROR, root ? 3u : 0u,
       root ? "" : read_only + ": Permission denied"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // Reset pulses and sent bytes add up on a board, so each row needs a new one. Rows that halt
    // must still show one pulse and no bytes sent.
    TSimBoard board;
    TLinkInterface link(board);
    const std::optional<THalt> halt = HaltOf([&] { BootNetwork(row.File, link); });
    EXPECT_EQ(halt ? halt->ExitCode : 0, row.HaltCode);
    EXPECT_EQ(halt ? halt->Reason : "", row.Reason);
    EXPECT_EQ(board.ResetPulses(), 1) << "the board is reset before the file is opened";
    EXPECT_EQ(board.Sent().size(), row.SentBytes);
  }
}

// A boot file that is a pipe (a named one, or /dev/stdin fed by the program that makes the boot
// image) ends when its writer is done.
TEST(Boot, FromAPipeEndsWithItsWriter) {
  TTempDir dir;
  const std::string fifo = dir.Path("net.btl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes(600, 'b');
  // Opening a named pipe for writing blocks until a reader opens it, so the writer needs its own
  // thread while BootNetwork reads on this one.
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, bytes.data(), bytes.size());
    (void)ignored;
    // Closing the only write end is what gives the reader its end of file; without it the boot
    // would wait for more bytes.
    close(fd);
  });
  TSimBoard board;
  TLinkInterface link(board);
  const std::optional<THalt> halt = HaltOf([&] { BootNetwork(fifo, link); });
  // HaltOf hands a halt back as a value, so this line is reached either way. Destroying a thread
  // that was not joined would terminate the program, and the thread uses fifo and bytes by
  // reference, so both must outlive it.
  writer.join();
  EXPECT_FALSE(halt);
  EXPECT_EQ(std::string(board.Sent().begin(), board.Sent().end()), bytes);
}

// Only leading spaces go: "   a b " becomes "a b ", and a leading tab stops the stripping, so the
// space after it stays.
TEST(Boot, StripSpaceRemovesOnlySpaces) {
  struct TRow {
    std::string In, Out;
  };
  for (const TRow& row :
       std::vector<TRow>{{"   a b ", "a b "}, {"", ""}, {"    ", ""}, {"\t a", "\t a"}}) {
    // StripSpace changes its argument in place; the copy keeps the row's input intact for the
    // failure message.
    std::string s = row.In;
    StripSpace(s);
    EXPECT_EQ(s, row.Out) << "[" << row.In << "]";
  }
}

}  // namespace
