// The file stream commands, served as the dispatcher serves them: the handler the tag selects
// runs on a request packet, and the reply bytes it leaves in the packet are checked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/frontend.h"
#include "platform/runtime/localheap.h"
#include "server/commands.h"
#include "server/serverapp.h"
#include "server/serverprocess.h"
#include "server/streamtable.h"
#include "tests/support/headless.h"
#include "tests/support/request.h"
#include "tests/support/simboard.h"
#include "tests/support/tempdir.h"

namespace {

std::string Hex(const TBytes& bytes) {
  std::string out;
  // Room for two digits, a space and the terminating zero: 0x0A becomes "0A ".
  char digits[4];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", b);
    out += digits;
  }
  return out;
}

// The fixture hands requests to the handlers directly, so nothing has to travel over this board;
// it is there because the link interface is built on one.
class TNullBoard : public TBoard {
 public:
  uint8_t In(uint16_t) override { return 0; }
  void Out(uint16_t, uint8_t) override {}
};

// Keeps what the network wrote to its console streams.
class TTranscript : public TTranscriptSink {
 public:
  // A write is recorded as "1:abc|" and a put as "1:abc" with a line feed, so one string shows the
  // stream, the order and the kind of each output.
  void TranscribeOutput(int stream_id, std::span<const uint8_t> bytes, bool new_line) override {
    Text += std::to_string(stream_id) + ":" + std::string(bytes.begin(), bytes.end()) +
            (new_line ? "\n" : "|");
  }
  std::string Text;
};

// The text SP_ERROR sends for an open stream, whether or not its error code is zero. Ids without
// an open stream get an empty text instead.
constexpr std::string_view ERROR_TEXT = "unfinished - Think up some";

// Fixture that runs single handlers against a real stream table and real files, without the link's
// framing. Members are destroyed in reverse order of declaration, so the application, which closes
// the streams still open, goes before the link, the board, the directory and the process. Keep
// that order when adding members.
class FileCommands : public ::testing::Test {
 protected:
  FileCommands() : link_(board_), app_owner_(std::in_place, link_), app_(*app_owner_) {
    app_.Transcript = &transcript_;
  }

  // Serves one request and returns the reply's data bytes. Between requests no block may stay
  // locked.
  TBytes Serve(const TBytes& request_bytes) {
    bool running = true;
    TRequest request(running);
    // Requests must not exceed MAX_PACKET_SIZE bytes; LargestWritesAndPuts builds one of exactly
    // that size.
    std::memcpy(request.Packet.PacketData, request_bytes.data(), request_bytes.size());
    request.Packet.PacketSize = static_cast<uint16_t>(request_bytes.size());
    const TCommand* command = FindCommand(request_bytes.at(0));
    if (command == nullptr || command->Serve == nullptr) {
      ADD_FAILURE() << "no handler for tag " << int{request_bytes[0]};
      return {};
    }
    // The handler writes its reply over the request in the same packet and sets PacketSize to
    // match. No filler is added on this path, so replies have their exact length: a close answers
    // one byte here, but six over the link.
    command->Serve(app_, request);
    EXPECT_EQ(request.FileHandlePtr, nullptr) << command->Name << " kept its handle";
    for (const TStreamHandle& entry : app_.StreamHandles) {
      if (entry.StreamHdl == 0) continue;
      // LocalUnlock returns true while other locks remain. After this extra lock, false therefore
      // means that the handler had released all of its own, and the pair leaves the lock count as
      // it found it.
      LocalLock(entry.StreamHdl);
      EXPECT_FALSE(LocalUnlock(entry.StreamHdl)) << command->Name << " left a block locked";
    }
    return TBytes(request.Packet.PacketData, request.Packet.PacketData + request.Packet.PacketSize);
  }

  // Opens name and returns the stream id, failing the test when the open fails.
  int32_t Open(const std::string& name, uint8_t mode, uint8_t type = SPT_BINARY) {
    // On the wire the type byte comes before the mode byte, the reverse of this function's
    // parameters.
    TBytes reply = Serve(Tag(SP_OPEN).Str(name).Byte(type).Byte(mode));
    if (reply.size() != 5 || reply[0] != SPR_OK) {
      // ADD_FAILURE does not stop the test, so the caller goes on with NUL_STREAM_ID. Tests whose
      // later steps need the stream compare the result with ASSERT_EQ for that reason.
      ADD_FAILURE() << "open of " << name << " answered " << Hex(reply);
      return NUL_STREAM_ID;
    }
    int32_t id;
    // The id begins at offset 1, which is not aligned for an int32_t, so it is copied out. This
    // relies on a host that stores the low byte first, as the wire does.
    std::memcpy(&id, &reply[1], 4);
    return id;
  }

  TServerProcess process_{std::make_unique<THeadlessFrontEnd>()};
  TTempDir dir_;
  TNullBoard board_;
  TLinkInterface link_;
  // Optional so that a test can destroy the application before the fixture goes. After a reset
  // app_ refers to nothing, and Serve and Open must not be called any more.
  std::optional<ServerApplication> app_owner_;
  ServerApplication& app_;
  TTranscript transcript_;
};

// A macro, so that a failure is reported at the line of the test that made the request. Each use
// really serves the request: repeating a read moves the file position again.
#define EXPECT_REPLY(request, expected) EXPECT_EQ(Hex(Serve(request)), Hex(expected))

TEST_F(FileCommands, OpenTurnsModeAndTypeIntoTheModeString) {
  struct Row {
    const char* name;
    uint8_t mode, type;
    bool exists;  // the file holds "old" before the open
    TBytes reply;
    const char* contents;  // afterwards; nullptr: no file
    int32_t position;      // after the open
    TFileType file_type;
  };
  // Output and new update empty an existing file, append starts at its end (position 3 behind
  // "old"), and existing update needs the file to be there. A refused mode or type gets its own
  // result code, and the type is judged first: mode 7 with type 3 answers SPR_BAD_TYPE.
  const Row rows[] = {
      {"rb", SPM_INPUT, SPT_BINARY, true, Reply(SPR_OK).Long(3), "old", 0, BINARYFILE},
      {"rt", SPM_INPUT, SPT_TEXT, true, Reply(SPR_OK).Long(3), "old", 0, TEXTFILE},
      {"wb", SPM_OUTPUT, SPT_BINARY, true, Reply(SPR_OK).Long(3), "", 0, BINARYFILE},
      {"wt", SPM_OUTPUT, SPT_TEXT, false, Reply(SPR_OK).Long(3), "", 0, TEXTFILE},
      {"ab", SPM_APPEND, SPT_BINARY, true, Reply(SPR_OK).Long(3), "old", 3, BINARYFILE},
      {"at", SPM_APPEND, SPT_TEXT, false, Reply(SPR_OK).Long(3), "", 0, TEXTFILE},
      {"r+b", SPM_EXISTING_UPDATE, SPT_BINARY, true, Reply(SPR_OK).Long(3), "old", 0, BINARYFILE},
      {"r+t", SPM_EXISTING_UPDATE, SPT_TEXT, false, Reply(SPR_ERROR).Long(-1), nullptr, 0,
       TEXTFILE},
      {"w+b", SPM_NEW_UPDATE, SPT_BINARY, true, Reply(SPR_OK).Long(3), "", 0, BINARYFILE},
      {"w+t", SPM_NEW_UPDATE, SPT_TEXT, true, Reply(SPR_OK).Long(3), "", 0, TEXTFILE},
      {"a+b", SPM_APPEND_UPDATE, SPT_BINARY, true, Reply(SPR_OK).Long(3), "old", 3, BINARYFILE},
      {"a+t", SPM_APPEND_UPDATE, SPT_TEXT, true, Reply(SPR_OK).Long(3), "old", 3, TEXTFILE},
      {"missing file for reading", SPM_INPUT, SPT_TEXT, false, Reply(SPR_ERROR).Long(-1), nullptr,
       0, TEXTFILE},
      {"mode 7", 7, SPT_BINARY, false, Reply(SPR_BAD_MODE).Long(-1), nullptr, 0, BINARYFILE},
      {"mode 0", 0, SPT_BINARY, true, Reply(SPR_BAD_MODE).Long(-1), "old", 0, BINARYFILE},
      {"type 3", SPM_OUTPUT, 3, false, Reply(SPR_BAD_TYPE).Long(-1), nullptr, 0, BINARYFILE},
      {"mode 7 and type 3", 7, 3, false, Reply(SPR_BAD_TYPE).Long(-1), nullptr, 0, BINARYFILE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir_.Path("f");
    // All rows share one path, so the file of the row before has to go first; otherwise a row with
    // exists false would find one.
    std::filesystem::remove(path);
    if (row.exists) dir_.Write("f", "old");
    size_t blocks = LocalBlockCount();
    EXPECT_REPLY(Tag(SP_OPEN).Str(path).Byte(row.type).Byte(row.mode), row.reply);
    if (row.contents == nullptr)
      EXPECT_FALSE(FileExists(path));
    else
      EXPECT_EQ(Contents(path), row.contents);
    // A failed open must give back its memory block and leave entry 3 free for the next row.
    if (row.reply[0] != SPR_OK) {
      EXPECT_EQ(LocalBlockCount(), blocks);
      EXPECT_EQ(FindFreeStreamHandle(app_), 3);
      continue;
    }
    EXPECT_REPLY(Tag(SP_TELL).Long(3), Reply(SPR_OK).Long(row.position));
    // No reply carries the file type, so it is read from the handle itself. The unlock has to come
    // before the SP_CLOSE below, which frees the block.
    PFileHandle handle = LockStreamHandle(app_, 3);
    EXPECT_EQ(handle->FileType, row.file_type);
    UnlockStreamHandle(app_, 3);
    EXPECT_REPLY(Tag(SP_CLOSE).Long(3), Reply(SPR_OK));
    EXPECT_EQ(LocalBlockCount(), blocks);
  }
}

TEST_F(FileCommands, TableHandsOutTheLowestFreeIdAndReportsExhaustion) {
  std::string path = dir_.Write("f", "0123456789");
  // The table's ten entries, ids 3 to 12, are all taken here, each with its own open of the same
  // file.
  for (int32_t id = 3; id <= 12; ++id) EXPECT_EQ(Open(path, SPM_INPUT), id);
  // A full table answers with id 0, while an open that the host refuses answers with -1.
  EXPECT_REPLY(Tag(SP_OPEN).Str(path).Byte(SPT_BINARY).Byte(SPM_INPUT), Reply(SPR_ERROR).Long(0));
  EXPECT_REPLY(Tag(SP_READ).Long(12).Int(4), Reply(SPR_OK).Str("0123"));
  EXPECT_REPLY(Tag(SP_CLOSE).Long(7), Reply(SPR_OK));
  // Reading a closed id is not an error, it just delivers nothing. The close is the command that
  // reports an id without a stream.
  EXPECT_REPLY(Tag(SP_READ).Long(7).Int(4), Reply(SPR_OK).Str(""));
  EXPECT_REPLY(Tag(SP_CLOSE).Long(7), Reply(SPR_INVALID_STREAM_ID));
  EXPECT_EQ(Open(path, SPM_INPUT), 7);
  // Stream 12 goes on at byte 4 and the reopened 7 starts at byte 0: positions belong to the
  // stream, and closing 7 did not disturb its neighbour.
  EXPECT_REPLY(Tag(SP_READ).Long(12).Int(4), Reply(SPR_OK).Str("4567"));
  EXPECT_REPLY(Tag(SP_READ).Long(7).Int(4), Reply(SPR_OK).Str("0123"));
}

TEST_F(FileCommands, OpenWithoutMemoryAnswersErrorAndZero) {
  std::string path = dir_.Path("new");
  size_t blocks = LocalBlockCount();
  {
    // With a limit of 0 the open gets no block for its handle. The inner scope lifts the limit
    // again before the last open of the test, which has to succeed.
    TLocalHeapLimit limit(0);
    EXPECT_REPLY(Tag(SP_OPEN).Str(path).Byte(SPT_BINARY).Byte(SPM_OUTPUT),
                 Reply(SPR_ERROR).Long(0));
  }
  // SPM_OUTPUT would have created the file, so its absence shows that the open gave up before it
  // reached the host.
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(LocalBlockCount(), blocks);
  EXPECT_EQ(FindFreeStreamHandle(app_), 3);
  EXPECT_EQ(Open(path, SPM_OUTPUT), 3);
}

// Every stream command on every class of id that names no open stream: the standard ids, a free
// table id, ids outside the table and one whose low 16 bits are a table id. None of them may
// touch the open stream 3.
TEST_F(FileCommands, AnswersByIdClass) {
  std::string path = dir_.Write("open", "abcdef");
  ASSERT_EQ(Open(path, SPM_EXISTING_UPDATE), 3);
  // Moves stream 3 to position 2. The checks at the end expect exactly this position, so a command
  // that strayed onto stream 3 with a read, write or seek would show up.
  ASSERT_EQ(Serve(Tag(SP_READ).Long(3).Int(2)), TBytes(Reply(SPR_OK).Str("ab")));

  // The values index Command::answers, so the order here and the order of the three answers must
  // stay the same.
  enum TClass { STDIN, CONSOLE, OUTSIDE };
  struct Command {
    const char* name;
    std::function<TBytes(int32_t)> request;
    TBytes answers[3];  // for 0; for 1 and 2; for free and outside ids
  };
  const TBytes ok = Reply(SPR_OK);
  // SP_CLOSE is the one command that refuses an id outside the table. A write claims all 10 bytes
  // even where nothing receives them, while a put claims 0 there and 3 on the console, where its
  // new line is not counted. A gets fails on stream 0 but answers an empty line on the others.
  const Command commands[] = {
      {"SP_CLOSE",
       [](int32_t id) { return Tag(SP_CLOSE).Long(id); },
       {ok, ok, Reply(SPR_INVALID_STREAM_ID)}},
      {"SP_READ",
       [](int32_t id) { return Tag(SP_READ).Long(id).Int(10); },
       {Reply(SPR_OK).Str(""), Reply(SPR_OK).Str(""), Reply(SPR_OK).Str("")}},
      {"SP_WRITE",
       [](int32_t id) { return Tag(SP_WRITE).Long(id).Str("0123456789"); },
       {Reply(SPR_OK).Int(10), Reply(SPR_OK).Int(10), Reply(SPR_OK).Int(10)}},
      {"SP_GETS",
       [](int32_t id) { return Tag(SP_GETS).Long(id).Int(80); },
       {Reply(SPR_ERROR).Str(""), Reply(SPR_OK).Str(""), Reply(SPR_OK).Str("")}},
      {"SP_PUTS",
       [](int32_t id) { return Tag(SP_PUTS).Long(id).Str("abc"); },
       {Reply(SPR_OK).Int(0), Reply(SPR_OK).Int(3), Reply(SPR_OK).Int(0)}},
      {"SP_FLUSH", [](int32_t id) { return Tag(SP_FLUSH).Long(id); }, {ok, ok, ok}},
      {"SP_SEEK",
       [](int32_t id) { return Tag(SP_SEEK).Long(id).Long(0).Long(SPO_START); },
       {ok, ok, ok}},
      {"SP_TELL",
       [](int32_t id) { return Tag(SP_TELL).Long(id); },
       {Reply(SPR_OK).Long(0), Reply(SPR_OK).Long(0), Reply(SPR_OK).Long(0)}},
      {"SP_EOF", [](int32_t id) { return Tag(SP_EOF).Long(id); }, {ok, ok, ok}},
      {"SP_ERROR",
       [](int32_t id) { return Tag(SP_ERROR).Long(id); },
       {Reply(SPR_NOTOK).Long(0).Str(""), Reply(SPR_OK).Long(0).Str(""),
        Reply(SPR_NOTOK).Long(0).Str("")}},
  };
  struct Id {
    int32_t id;
    TClass id_class;
  };
  // With 3 open, 4 and 12 are the first and last free entries and 13 is one past the table.
  // 0x00010003 would reach the open stream 3 if an id were cut to 16 bits.
  const Id ids[] = {{0, STDIN},           {1, CONSOLE},        {2, CONSOLE},  {4, OUTSIDE},
                    {12, OUTSIDE},        {13, OUTSIDE},       {-1, OUTSIDE}, {0x00010003, OUTSIDE},
                    {INT32_MIN, OUTSIDE}, {INT32_MAX, OUTSIDE}};
  for (const Command& command : commands) {
    for (const Id& id : ids) {
      SCOPED_TRACE(std::string(command.name) + " on id " + std::to_string(id.id));
      EXPECT_EQ(Hex(Serve(command.request(id.id))), Hex(command.answers[id.id_class]));
    }
  }
  // Only 1 and 2 reach the console, with the new line of a put.
  EXPECT_EQ(transcript_.Text, "1:0123456789|2:0123456789|1:abc\n2:abc\n");
  EXPECT_REPLY(Tag(SP_TELL).Long(3), Reply(SPR_OK).Long(2));
  EXPECT_REPLY(Tag(SP_READ).Long(3).Int(10), Reply(SPR_OK).Str("cdef"));
  EXPECT_EQ(Contents(path), "abcdef");
}

// Files the network leaves open are closed when the application goes: what was written reaches
// the file, and no block stays taken.
TEST_F(FileCommands, OpenStreamsCloseWhenTheApplicationGoes) {
  // Counted before the opens, so the same number at the end means that both handles were freed.
  const size_t blocks = LocalBlockCount();
  const std::string written = dir_.Path("written");
  const std::string read = dir_.Write("read", "abc");
  ASSERT_EQ(Open(written, SPM_OUTPUT), 3);
  ASSERT_EQ(Open(read, SPM_INPUT), 4);
  EXPECT_REPLY(Tag(SP_WRITE).Long(3).Str("kept"), Reply(SPR_OK).Int(4));
  // No request has closed or flushed stream 3, so the checks below depend on what the
  // application's destructor does. From here on only the heap and the files may be looked at, not
  // app_.
  app_owner_.reset();
  EXPECT_EQ(LocalBlockCount(), blocks);
  EXPECT_EQ(Contents(written), "kept");
  EXPECT_EQ(Contents(read), "abc");
}

TEST_F(FileCommands, FileRoundTrip) {
  std::string path = dir_.Path("data");
  ASSERT_EQ(Open(path, SPM_NEW_UPDATE), 3);
  EXPECT_REPLY(Tag(SP_WRITE).Long(3).Str("0123456789"), Reply(SPR_OK).Int(10));
  // A put to a file counts its line end too: 3 bytes of text and the 2 bytes "\n\r" make 5, which
  // brings the file to 15 bytes.
  EXPECT_REPLY(Tag(SP_PUTS).Long(3).Str("abc"), Reply(SPR_OK).Int(5));
  EXPECT_EQ(Contents(path), "0123456789abc\n\r");
  EXPECT_REPLY(Tag(SP_ERROR).Long(3), Reply(SPR_OK).Long(0).Str(std::string(ERROR_TEXT)));
  EXPECT_REPLY(Tag(SP_TELL).Long(3), Reply(SPR_OK).Long(15));
  EXPECT_REPLY(Tag(SP_SEEK).Long(3).Long(0).Long(0), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_READ).Long(3).Int(100), Reply(SPR_OK).Str("0123456789abc\n\r"));
  // At the end of the file a read still answers SPR_OK, with no data. SP_GETS differs: further
  // down it answers SPR_ERROR at the same place.
  EXPECT_REPLY(Tag(SP_READ).Long(3).Int(100), Reply(SPR_OK).Str(""));
  // SPR_OK means that the stream is at its end, SPR_NOTOK that there is more to read.
  EXPECT_REPLY(Tag(SP_EOF).Long(3), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_SEEK).Long(3).Long(4).Long(SPO_START), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_EOF).Long(3), Reply(SPR_NOTOK));
  // From 4 the seek goes to 6, and the read of "67" ends at 8. The next seek counts back from the
  // end, 15 - 5 = 10, the first byte of the put.
  EXPECT_REPLY(Tag(SP_SEEK).Long(3).Long(2).Long(SPO_CURRENT), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_READ).Long(3).Int(2), Reply(SPR_OK).Str("67"));
  EXPECT_REPLY(Tag(SP_SEEK).Long(3).Long(-5).Long(SPO_END), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_TELL).Long(3), Reply(SPR_OK).Long(10));
  // The line stops before its end mark, and the mark is left out of the reply.
  EXPECT_REPLY(Tag(SP_GETS).Long(3).Int(80), Reply(SPR_OK).Str("abc"));
  EXPECT_REPLY(Tag(SP_SEEK).Long(3).Long(0).Long(SPO_END), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_TELL).Long(3), Reply(SPR_OK).Long(15));
  EXPECT_REPLY(Tag(SP_GETS).Long(3).Int(80), Reply(SPR_ERROR).Int(0));
  EXPECT_REPLY(Tag(SP_EOF).Long(3), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_FLUSH).Long(3), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_CLOSE).Long(3), Reply(SPR_OK));
  EXPECT_EQ(Contents(path), "0123456789abc\n\r");
}

// A line that reaches the end of the file is delivered, and leaves the error that SP_FLUSH and
// SP_ERROR then report until another operation replaces it.
TEST_F(FileCommands, LinesAndTheErrorState) {
  // The second line has no end mark, so reading it runs into the end of the file.
  ASSERT_EQ(Open(dir_.Write("lines", "abc\r\ndef"), SPM_INPUT, SPT_TEXT), 3);
  EXPECT_REPLY(Tag(SP_GETS).Long(3).Int(80), Reply(SPR_OK).Str("abc"));
  EXPECT_REPLY(Tag(SP_FLUSH).Long(3), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_GETS).Long(3).Int(80), Reply(SPR_OK).Str("def"));
  EXPECT_REPLY(Tag(SP_FLUSH).Long(3), Reply(SPR_ERROR));
  // Asked twice, because reporting the error must not clear it.
  EXPECT_REPLY(Tag(SP_ERROR).Long(3),
               Reply(SPR_ERROR).Long(FILE_GENERAL_ERROR).Str(std::string(ERROR_TEXT)));
  EXPECT_REPLY(Tag(SP_ERROR).Long(3),
               Reply(SPR_ERROR).Long(FILE_GENERAL_ERROR).Str(std::string(ERROR_TEXT)));
  // This gets fails, yet it leaves no error behind: it replaces the earlier code, and the flush
  // that follows answers SPR_OK.
  EXPECT_REPLY(Tag(SP_GETS).Long(3).Int(80), Reply(SPR_ERROR).Int(0));
  EXPECT_REPLY(Tag(SP_FLUSH).Long(3), Reply(SPR_OK));
}

TEST_F(FileCommands, CountsAreBoundedByTheReply) {
  // The three reads that deliver data take 3 * 509 = 1527 bytes, so 3000 keeps them clear of the
  // end of the file; what limits them is the reply.
  std::string bytes = Pattern(3000);
  std::string line(600, 'x');
  ASSERT_EQ(Open(dir_.Write("data", bytes), SPM_INPUT), 3);
  ASSERT_EQ(Open(dir_.Write("line", line + "\r"), SPM_INPUT, SPT_TEXT), 4);
  struct Row {
    const char* name;
    TBytes request;
    TBytes reply;
  };
  // A reply of 512 bytes holds the result byte, the 2-byte count and at most 509 bytes of data.
  // The rows run in order on the same two streams: the reads start at 0, 509 and 1018, and those
  // with a zero or negative count move nothing. The 600-byte line arrives as 509 and then 91
  // bytes.
  const Row rows[] = {
      {"read 510", Tag(SP_READ).Long(3).Int(510), Reply(SPR_OK).Str(bytes.substr(0, 509))},
      {"read 32767", Tag(SP_READ).Long(3).Int(32767), Reply(SPR_OK).Str(bytes.substr(509, 509))},
      {"read 0", Tag(SP_READ).Long(3).Int(0), Reply(SPR_OK).Str("")},
      {"read -1", Tag(SP_READ).Long(3).Int(-1), Reply(SPR_OK).Str("")},
      {"read -32768", Tag(SP_READ).Long(3).Int(-32768), Reply(SPR_OK).Str("")},
      {"read 509", Tag(SP_READ).Long(3).Int(509), Reply(SPR_OK).Str(bytes.substr(1018, 509))},
      {"gets 600", Tag(SP_GETS).Long(4).Int(600), Reply(SPR_OK).Str(line.substr(0, 509))},
      {"gets -1", Tag(SP_GETS).Long(4).Int(-1), Reply(SPR_OK).Str("")},
      {"gets the rest", Tag(SP_GETS).Long(4).Int(600), Reply(SPR_OK).Str(line.substr(0, 91))},
      {"gets at the end", Tag(SP_GETS).Long(4).Int(600), Reply(SPR_ERROR).Str("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Serve(row.request)), Hex(row.reply));
  }
}

// The largest data a request can carry: 505 bytes behind the tag, the id and the count. A put
// adds its two bytes behind them.
TEST_F(FileCommands, LargestWritesAndPuts) {
  std::string path = dir_.Path("big");
  std::string data = Pattern(505);
  ASSERT_EQ(Open(path, SPM_OUTPUT), 3);
  TBytes write = Tag(SP_WRITE).Long(3).Str(data);
  // Tag, id and count take 1 + 4 + 2 = 7 bytes, which with 505 of data fills the packet exactly.
  ASSERT_EQ(write.size(), MAX_PACKET_SIZE);
  EXPECT_REPLY(write, Reply(SPR_OK).Int(505));
  TBytes put = Tag(SP_PUTS).Long(3).Str(data);
  // The line end is written and counted although the request left no room for it: 505 + 2 = 507.
  EXPECT_REPLY(put, Reply(SPR_OK).Int(507));
  EXPECT_REPLY(Tag(SP_PUTS).Long(3).Str(""), Reply(SPR_OK).Int(2));
  EXPECT_EQ(Contents(path), data + data + "\n\r\n\r");
  // On the console the reply counts the text alone, so the same put answers 505.
  EXPECT_REPLY(Tag(SP_PUTS).Long(1).Str(data), Reply(SPR_OK).Int(505));
}

TEST_F(FileCommands, FailuresOfTheHostStayOnTheirStream) {
  std::filesystem::create_directory(dir_.Path("sub"));
  std::string other = dir_.Write("other", "keep");
  ASSERT_EQ(Open(other, SPM_EXISTING_UPDATE), 3);
  // /dev/full is a Linux device that can be opened but refuses every write for lack of space.
  ASSERT_EQ(Open("/dev/full", SPM_EXISTING_UPDATE), 4);
  struct Row {
    const char* name;
    TBytes request;
    TBytes reply;
  };
  // The rows build on one another and must keep their order. A lost write still answers SPR_OK,
  // with a count of 0, and the failure shows in the flush and in SP_ERROR. The seek to -1 leaves
  // position 0 but makes the next read deliver nothing; after the tell, reading works again and
  // ends at 4, which is where the "!" is written later.
  const Row rows[] = {
      {"write to a full device", Tag(SP_WRITE).Long(4).Str("abc"), Reply(SPR_OK).Int(0)},
      {"flush after the lost write", Tag(SP_FLUSH).Long(4), Reply(SPR_ERROR)},
      {"error state of the lost write", Tag(SP_ERROR).Long(4),
       Reply(SPR_ERROR).Long(FILE_GENERAL_ERROR).Str(std::string(ERROR_TEXT))},
      {"put to a full device", Tag(SP_PUTS).Long(4).Str("abc"), Reply(SPR_OK).Int(0)},
      {"the other stream is sound", Tag(SP_FLUSH).Long(3), Reply(SPR_OK)},
      {"seek before the start", Tag(SP_SEEK).Long(3).Long(-1).Long(SPO_START), Reply(SPR_ERROR)},
      {"reads stop after a failure", Tag(SP_READ).Long(3).Int(4), Reply(SPR_OK).Str("")},
      {"the full device is unaffected", Tag(SP_TELL).Long(4), Reply(SPR_OK).Long(0)},
      {"tell keeps the position", Tag(SP_TELL).Long(3), Reply(SPR_OK).Long(0)},
      {"reading again", Tag(SP_READ).Long(3).Int(4), Reply(SPR_OK).Str("keep")},
      {"unknown origin", Tag(SP_SEEK).Long(3).Long(0).Long(9), Reply(SPR_ERROR)},
      {"write to a read-only stream", Tag(SP_WRITE).Long(5).Str("x"), Reply(SPR_OK).Int(0)},
      {"directory for reading", Tag(SP_OPEN).Str(dir_.Path("sub")).Byte(SPT_BINARY).Byte(SPM_INPUT),
       Reply(SPR_ERROR).Long(-1)},
      {"directory for writing",
       Tag(SP_OPEN).Str(dir_.Path("sub")).Byte(SPT_BINARY).Byte(SPM_OUTPUT),
       Reply(SPR_ERROR).Long(-1)},
      {"directory for appending",
       Tag(SP_OPEN).Str(dir_.Path("sub")).Byte(SPT_TEXT).Byte(SPM_APPEND),
       Reply(SPR_ERROR).Long(-1)},
      {"empty name", Tag(SP_OPEN).Str("").Byte(SPT_TEXT).Byte(SPM_OUTPUT),
       Reply(SPR_ERROR).Long(-1)},
      {"missing directory", Tag(SP_OPEN).Str(dir_.Path("no/f")).Byte(SPT_TEXT).Byte(SPM_OUTPUT),
       Reply(SPR_ERROR).Long(-1)},
      {"close of the full device", Tag(SP_CLOSE).Long(4), Reply(SPR_OK)},
      {"the other stream still works", Tag(SP_WRITE).Long(3).Str("!"), Reply(SPR_OK).Int(1)},
  };
  // A second, read-only stream on the same file. The rows name it by number, so it has to be
  // opened before they run and has to get id 5.
  ASSERT_EQ(Open(other, SPM_INPUT), 5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(Serve(row.request)), Hex(row.reply));
  }
  // Entry 4 came free with its close while 3 is still open. The "!" is already in the file
  // although stream 3 has not been closed.
  EXPECT_EQ(FindFreeStreamHandle(app_), 4);
  EXPECT_EQ(Contents(other), "keep!");
}

TEST_F(FileCommands, CloseFreesTheEntryWhateverTheHostSays) {
  ASSERT_EQ(Open(dir_.Write("f", "x"), SPM_INPUT), 3);
  size_t blocks = LocalBlockCount();
  PFileHandle handle = LockStreamHandle(app_, 3);
  // The descriptor is closed without the stream knowing, so the host's close inside SP_CLOSE has
  // to fail.
  close(handle->FileRec.Handle);  // the host will refuse the close
  UnlockStreamHandle(app_, 3);
  EXPECT_REPLY(Tag(SP_CLOSE).Long(3), Reply(SPR_ERROR));
  // The count was taken with the stream open, so one block fewer means that the handle was freed
  // in spite of the error. The second close then finds an empty entry and answers
  // SPR_INVALID_STREAM_ID, not SPR_ERROR again.
  EXPECT_EQ(LocalBlockCount(), blocks - 1);
  EXPECT_FALSE(IsOpenStream(app_, 3));
  EXPECT_REPLY(Tag(SP_CLOSE).Long(3), Reply(SPR_INVALID_STREAM_ID));
}

TEST_F(FileCommands, RemoveAndRename) {
  std::string a = dir_.Write("a", "A");
  std::string b = dir_.Write("b", "B");
  std::string c = dir_.Path("c");
  // For these two commands the result byte of a failure is the file error code itself.
  EXPECT_REPLY(Tag(SP_REMOVE).Str(c), Reply(FILE_GENERAL_ERROR));
  EXPECT_REPLY(Tag(SP_RENAME).Str(a).Str(c), Reply(SPR_OK));
  EXPECT_REPLY(Tag(SP_RENAME).Str(a).Str(c), Reply(FILE_GENERAL_ERROR));
  // A rename never replaces an existing file, though a plain POSIX rename would. Both files must
  // keep their contents.
  EXPECT_REPLY(Tag(SP_RENAME).Str(c).Str(b), Reply(FILE_GENERAL_ERROR));
  EXPECT_EQ(Contents(b), "B");
  EXPECT_EQ(Contents(c), "A");
  EXPECT_REPLY(Tag(SP_REMOVE).Str(c), Reply(SPR_OK));
  EXPECT_FALSE(FileExists(c));
  EXPECT_REPLY(Tag(SP_REMOVE).Str(""), Reply(FILE_GENERAL_ERROR));
}

// A name longer than 255 bytes is refused, never cut: cut, this one would name report.txt.
TEST_F(FileCommands, NamesLongerThanTheLimitAreRefusedNotCut) {
  const std::string report = dir_.Write("report.txt", "keep");
  const std::string other = dir_.Write("other", "O");
  std::string name = dir_.Path("");
  // The last 4 of the 17 characters, ".new", are what a cut from 259 to 255 bytes would remove.
  // The "./" pairs and repeated slashes used as padding do not change which directory the path
  // leads to.
  const std::string tail = "///report.txt.new";
  while (name.size() + tail.size() + 2 <= 259) name += "./";
  // The loop stops at 241 or 242 bytes, so at most one slash is missing to bring the whole name to
  // 259.
  name += std::string(259 - name.size() - tail.size(), '/') + tail;
  ASSERT_EQ(name.size(), 259u);
  ASSERT_TRUE(name.substr(0, 255).ends_with("/report.txt")) << "cut, it names report.txt";
  // One byte over and the limit itself: the latter names the file as given.
  std::string at_limit = dir_.Path("");
  // "/report.txt" takes 11 bytes; slashes fill the gap between the directory and it, so the name
  // has exactly 255 bytes and still leads to the report.
  at_limit += std::string(255 - at_limit.size() - std::string("/report.txt").size(), '/');
  at_limit += "/report.txt";
  ASSERT_EQ(at_limit.size(), 255u);

  struct Row {
    const char* what;
    TFields request;
    TFields reply;
  };
  // Had the name been cut, the open for output would have emptied report.txt, the remove deleted
  // it and the rename moved it, so the contents checked after each row would differ.
  const Row rows[] = {
      {"open for output", Tag(SP_OPEN).Str(name).Byte(SPT_BINARY).Byte(SPM_OUTPUT),
       Reply(SPR_ERROR).Long(NUL_STREAM_ID)},
      {"open for update", Tag(SP_OPEN).Str(name).Byte(SPT_TEXT).Byte(SPM_NEW_UPDATE),
       Reply(SPR_ERROR).Long(NUL_STREAM_ID)},
      {"open for input", Tag(SP_OPEN).Str(name).Byte(SPT_BINARY).Byte(SPM_INPUT),
       Reply(SPR_ERROR).Long(NUL_STREAM_ID)},
      {"remove", Tag(SP_REMOVE).Str(name), Reply(FILE_GENERAL_ERROR)},
      {"rename from it", Tag(SP_RENAME).Str(name).Str(dir_.Path("moved")),
       Reply(FILE_GENERAL_ERROR)},
      {"rename onto it", Tag(SP_RENAME).Str(other).Str(name), Reply(FILE_GENERAL_ERROR)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Hex(Serve(row.request)), Hex(row.reply)) << row.what;
    EXPECT_EQ(Contents(report), "keep") << row.what;
    EXPECT_EQ(Contents(other), "O") << row.what;
    EXPECT_FALSE(FileExists(dir_.Path("moved"))) << row.what;
    for (int32_t id = MIN_STREAM_ID; id <= MAX_STREAM_ID; ++id)
      EXPECT_FALSE(IsOpenStream(app_, id)) << row.what;
  }
  // Getting id 3 also shows that none of the refused opens kept a table entry.
  EXPECT_EQ(Open(at_limit, SPM_INPUT), 3);
}

// Through ProcessLinkCmd on a simulated board: the framed reply that goes down the link, with its
// size raised to an even count of at least 6 (the filler bytes are not looked at).
TEST(FileCommandsOverTheLink, RepliesGoOutFramed) {
  TTempDir dir;
  // More than one reply can carry, so the file takes two reads, of 509 and 91 bytes.
  std::string data = Pattern(600);
  std::string path = dir.Write("f", data);
  TSimBoard board;
  TLinkInterface link(board);
  ServerApplication app(link);
  struct Row {
    const char* name;
    TBytes request;
    uint16_t sent_size;
    TBytes reply;  // the first data bytes sent
  };
  // The size sent is the reply rounded up to an even number and to at least 6. The second read has
  // 1 + 2 + 91 = 94 bytes and needs no filler, the open has 5 and goes out as 6, and the single
  // byte of a close also becomes 6.
  const Row rows[] = {
      {"open", Tag(SP_OPEN).Str(path).Byte(SPT_BINARY).Byte(SPM_INPUT), 6, Reply(SPR_OK).Long(3)},
      {"read of 509", Tag(SP_READ).Long(3).Int(509), 512, Reply(SPR_OK).Str(data.substr(0, 509))},
      {"read of the rest", Tag(SP_READ).Long(3).Int(509), 94, Reply(SPR_OK).Str(data.substr(509))},
      {"read from stream 0", Tag(SP_READ).Long(SPID_STDIN).Int(10), 6, Reply(SPR_OK).Int(0)},
      {"gets from stream 0", Tag(SP_GETS).Long(SPID_STDIN).Int(10), 6, Reply(SPR_ERROR).Int(0)},
      {"tell", Tag(SP_TELL).Long(3), 6, Reply(SPR_OK).Long(600)},
      {"close", Tag(SP_CLOSE).Long(3), 6, Reply(SPR_OK)},
      {"close again", Tag(SP_CLOSE).Long(3), 6, Reply(SPR_INVALID_STREAM_ID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TBytes framed = TFields().Int(static_cast<int16_t>(row.request.size()));
    framed.insert(framed.end(), row.request.begin(), row.request.end());
    board.AddInput(framed);
    // Drops the reply of the row before, so that the size bytes of this one are at the front of
    // Sent.
    board.ClearSent();
    bool running = true;
    app.ProcessLinkCmd(running);
    // None of these requests is an exit, so the dispatcher has to leave the flag set.
    EXPECT_TRUE(running);
    const std::vector<uint8_t>& sent = board.Sent();
    ASSERT_EQ(sent.size(), 2u + row.sent_size);
    EXPECT_EQ(sent[0] | sent[1] << 8, row.sent_size);
    EXPECT_EQ(Hex(TBytes(sent.begin() + 2, sent.begin() + 2 + row.reply.size())), Hex(row.reply));
  }
}

}  // namespace

// The error a stream's handle keeps, as the network sees it: SP_FLUSH and SP_ERROR tell only zero
// from non-zero in their result byte, and SP_ERROR hands the raw code on.
namespace {

// Serves one request on the stream id through the dispatcher and returns the reply's data bytes.
TBytes Serve(TSimBoard& board, ServerApplication& app, uint8_t tag, int32_t stream_id) {
  // Size 5 in two bytes, low byte first, then the tag; the loop adds the four bytes of the id.
  TBytes framed = {5, 0, tag};
  for (int i = 0; i < 4; ++i)
    framed.push_back(static_cast<uint8_t>(static_cast<uint32_t>(stream_id) >> (8 * i)));
  board.AddInput(framed);
  board.ClearSent();
  bool running = true;
  app.ProcessLinkCmd(running);
  const TBytes& sent = board.Sent();
  // Only the size bytes are taken off. A one-byte result such as that of SP_FLUSH comes back with
  // its filler, which is why the test looks at element 0.
  return TBytes(sent.begin() + 2, sent.end());
}

TEST(StreamErrorCodes, ZeroIsOkAnyOtherCodeIsAnError) {
  struct TRow {
    int32_t FileError;
    uint8_t Result;
  };
  const TRow rows[] = {
      {NO_FILE_ERROR, SPR_OK},
      {FILE_ERROR_NOT_EXIST, SPR_ERROR},
      {FILE_ERROR_BAD_MODE, SPR_ERROR},
      {FILE_GENERAL_ERROR, SPR_ERROR},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("FileError " + std::to_string(row.FileError));
    TTempDir dir;
    TSimBoard board;
    // Declared before the application, so it outlives it.
    TServerProcess process(std::make_unique<THeadlessFrontEnd>());
    TLinkInterface link(board);
    ServerApplication app(link);
    board.AddInput(Framed(Tag(SP_OPEN).Str(dir.Write("f", "x")).Byte(SPT_BINARY).Byte(SPM_INPUT)));
    bool running = true;
    app.ProcessLinkCmd(running);
    ASSERT_TRUE(IsOpenStream(app, 3));

    // Both calls are needed: the lock gives access to the handle's block, and the unlock releases
    // it before the dispatcher uses the stream.
    LockStreamHandle(app, 3)->FileError = row.FileError;
    UnlockStreamHandle(app, 3);

    // The flush comes before SP_ERROR, so the code expected next also shows that a flush reports
    // the error without clearing it.
    EXPECT_EQ(Serve(board, app, SP_FLUSH, 3)[0], row.Result) << "SP_FLUSH";
    const TBytes expected = Reply(row.Result).Long(row.FileError).Str(std::string(ERROR_TEXT));
    const TBytes error = Serve(board, app, SP_ERROR, 3);
    // Result, code, count and text make 1 + 4 + 2 + 26 = 33 bytes, sent as 34; the comparison
    // leaves the filler byte out.
    ASSERT_GE(error.size(), expected.size());
    EXPECT_EQ(TBytes(error.begin(), error.begin() + static_cast<long>(expected.size())), expected)
        << "SP_ERROR";
    EXPECT_EQ(Serve(board, app, SP_CLOSE, 3)[0], SPR_OK) << "the close replaces the error";
  }
}

}  // namespace
