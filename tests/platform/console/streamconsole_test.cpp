/*
 * Drives the stream console through pipes and checks the key strokes, Close commands and output
 * bytes that result. Input runs from TPipe::Send through PollInput into a TStrokeSink, and Compact
 * turns the recorded strokes into a short form that compares and prints easily. Output is
 * collected with Drain once the console has written it. Polls are made with a wait of 0, so tests
 * repeat them, or sleep, instead of blocking. The signal tests change process-wide signal actions,
 * so the order of raising, polling and destroying the console matters there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/streamconsole.h"
#include "tests/platform/console/stroke_sink.h"

namespace {

// A key stroke written compactly: the virtual key and "S", "C", "A" for the modifiers.
struct TStroke {
  // 0 stands for a typed character that no US key types, as TStrokeSink records it.
  uint8_t VirtualKey;
  // Compared as text, so the letters must keep the order S, C, A: "SC" matches and "CS" would not.
  const char* Modifiers = "";
};

TStroke Compact(const TKeyStroke& key) {
  // Indexed by a sum of bits: Shift 1, Control 2, Alt 4. Shift+Alt is 1 + 4 = 5, and NAMES[5] is
  // "SA".
  static const char* const NAMES[8] = {"", "S", "C", "SC", "A", "SA", "CA", "SCA"};
  const int index =
      (key.Modifiers.Shift ? 1 : 0) | (key.Modifiers.Control ? 2 : 0) | (key.Modifiers.Alt ? 4 : 0);
  return {key.VirtualKey, NAMES[index]};
}

// googletest prints strokes through this when a comparison fails. The cast to int is needed
// because a uint8_t would be written as a character; Shift+F5 prints as {0x74 S}.
std::ostream& operator<<(std::ostream& out, const TStroke& s) {
  return out << "{0x" << std::hex << int(s.VirtualKey) << std::dec << " " << s.Modifiers << "}";
}
bool operator==(const TStroke& a, const TStroke& b) {
  // One side becomes a std::string so that the text is compared; comparing the two pointers could
  // fail for equal literals.
  return a.VirtualKey == b.VirtualKey && std::string(a.Modifiers) == b.Modifiers;
}

// Stream console input: one pipe per test console, closed when it goes.
struct TPipe {
  // -1 marks an end that is closed or was not opened. If pipe() fails both stay -1, and Send then
  // fails its assertion.
  int Read = -1;
  int Write = -1;
  TPipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      Read = fds[0];
      Write = fds[1];
    }
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (Read >= 0) ::close(Read);
    // Forgetting the number makes a second call harmless: the system may have given the same
    // descriptor to another file by then, which the destructor would otherwise close.
    Read = -1;
  }
  void CloseWrite() {
    if (Write >= 0) ::close(Write);
    Write = -1;
  }
  void Send(const std::string& bytes) const {
    // One write must take all the bytes. A failed ASSERT returns from Send only, so the calling
    // test goes on with the failure recorded.
    ASSERT_EQ(::write(Write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string Drain() {
    // The read loop below ends on 0 bytes, which a pipe gives only when its write end is closed;
    // with it open the last read would block. Nothing can be sent after a Drain.
    CloseWrite();
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(Read, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }
};

std::vector<TStroke> Compacted(const std::vector<TKeyStroke>& keys) {
  std::vector<TStroke> strokes;
  for (const TKeyStroke& key : keys) strokes.push_back(Compact(key));
  return strokes;
}

// The strokes the stream console makes of all of bytes, up to the end of its input, reading keys
// as a terminal of type term sends them.
std::vector<TStroke> DecodeAll(const std::string& bytes, const char* term = "xterm-256color") {
  TPipe input;
  TStreamConsole console(input.Read, -1, -1, term);
  // Sent before anything reads, which works because these texts fit in the pipe's buffer.
  input.Send(bytes);
  // Ends the input, so the start of a sequence at the end of bytes becomes keys without the pause
  // a lone ESC needs.
  input.CloseWrite();
  TStrokeSink sink;
  // Several polls, so the result does not depend on how the console spreads reading, meeting the
  // end and releasing held bytes over them.
  for (int k = 0; k < 5; ++k) console.PollInput(sink, 0);
  return Compacted(sink.Keys);
}

TEST(StreamConsoleKeys, SequencesBecomePcKeyStrokes) {
  struct TCase {
    const char* Name;
    // A std::string and not a C string, so that the row for NUL keeps its one byte.
    std::string Bytes;
    std::vector<TStroke> Strokes;
  };
  // In a sequence such as ESC [1;5A the second number is 1 plus Shift 1, Alt 2 and Control 4: 5 is
  // Control, 8 is all three. These are not the bits Compact uses. ESC 0 is written as two literals
  // because \x would take the 0 as another hex digit. A sequence broken by a bad byte is read
  // again as single keys, while a well-formed unknown one is dropped whole.
  const TCase cases[] = {
      {"letters", "aZ", {{'A'}, {'Z', "S"}}},
      {"digits and punctuation", "1!;:", {{'1'}, {'1', "S"}, {VK_OEM_1}, {VK_OEM_1, "S"}}},
      {"CR is Enter", "\r", {{VK_RETURN}}},
      {"LF is Enter", "\n", {{VK_RETURN}}},
      {"DEL is Backspace", "\x7f", {{VK_BACK}}},
      {"BS is Control+H, which types BS", "\b", {{'H', "C"}}},
      {"Tab", "\t", {{VK_TAB}}},
      {"Control+C", "\x03", {{'C', "C"}}},
      {"Control+\\", "\x1c", {{VK_OEM_5, "C"}}},
      {"NUL is Control+Space", std::string(1, '\0'), {{VK_SPACE, "C"}}},
      {"a lone ESC at the end is Esc", "\x1b", {{VK_ESCAPE}}},
      {"ESC ESC is Alt+Esc", "\x1b\x1b", {{VK_ESCAPE, "A"}}},
      {"ESC x is Alt+X", "\x1bx", {{'X', "A"}}},
      {"ESC 0 is Alt+0",
       "\x1b"
       "0",
       {{'0', "A"}}},
      {"ESC [ cut at the end is Alt+[", "\x1b[", {{VK_OEM_4, "A"}}},
      {"F1 SS3", "\x1bOP", {{VK_F1}}},
      {"F4 SS3", "\x1bOS", {{VK_F4}}},
      {"F1 CSI with Shift", "\x1b[1;2P", {{VK_F1, "S"}}},
      {"F5", "\x1b[15~", {{VK_F5}}},
      {"Shift+F5", "\x1b[15;2~", {{VK_F5, "S"}}},
      {"F6", "\x1b[17~", {{VK_F6}}},
      {"F10", "\x1b[21~", {{VK_F10}}},
      {"Control+F10", "\x1b[21;5~", {{VK_F10, "C"}}},
      {"F11", "\x1b[23~", {{VK_F11}}},
      {"F12", "\x1b[24~", {{VK_F12}}},
      {"Up", "\x1b[A", {{VK_UP}}},
      {"Down SS3", "\x1bOB", {{VK_DOWN}}},
      {"Right", "\x1b[C", {{VK_RIGHT}}},
      {"Left", "\x1b[D", {{VK_LEFT}}},
      {"Control+Up", "\x1b[1;5A", {{VK_UP, "C"}}},
      {"Alt+Left", "\x1b[1;3D", {{VK_LEFT, "A"}}},
      {"Shift+Control+Alt+Right", "\x1b[1;8C", {{VK_RIGHT, "SCA"}}},
      {"Home", "\x1b[H", {{VK_HOME}}},
      {"End", "\x1b[F", {{VK_END}}},
      {"Home SS3", "\x1bOH", {{VK_HOME}}},
      {"Home tilde", "\x1b[1~", {{VK_HOME}}},
      {"Control+Home", "\x1b[1;5H", {{VK_HOME, "C"}}},
      {"Insert", "\x1b[2~", {{VK_INSERT}}},
      {"Delete", "\x1b[3~", {{VK_DELETE}}},
      {"End tilde", "\x1b[4~", {{VK_END}}},
      {"Page Up", "\x1b[5~", {{VK_PRIOR}}},
      {"Control+Page Down", "\x1b[6;5~", {{VK_NEXT, "C"}}},
      {"rxvt Home", "\x1b[7~", {{VK_HOME}}},
      {"Shift+Tab", "\x1b[Z", {{VK_TAB, "S"}}},
      {"keypad Enter", "\x1bOM", {{VK_RETURN}}},
      {"an unknown sequence is skipped whole", "\x1b[99~a", {{'A'}}},
      {"an unknown final is skipped", "\x1b[1;5Xa", {{'A'}}},
      {"an escape with a bad byte: Alt+[ and characters",
       "\x1b[1\x01",
       {{VK_OEM_4, "A"}, {'1'}, {'A', "C"}}},
      {"e acute is typed, and no US key types it", "\xc3\xa9z", {{0}, {'Z'}}},
      {"a character code page 1252 lacks types nothing", "\xc4\x85z", {{'Z'}}},
      {"keys one after another", "\x1b[Aa\x1bOPb", {{VK_UP}, {'A'}, {VK_F1}, {'B'}}},
  };
  for (const TCase& c : cases) EXPECT_EQ(DecodeAll(c.Bytes), c.Strokes) << c.Name;
}

// The sequences of the terminal type the input comes from are known too.
TEST(StreamConsoleKeys, TheTerminalTypesOwnSequences) {
  // The Linux console sends F1 to F5 as ESC [[A to ESC [[E, which the default terminal type of
  // DecodeAll does not send.
  EXPECT_EQ(DecodeAll("\x1b[[A\x1b[[E", "linux"), (std::vector<TStroke>{{VK_F1}, {VK_F5}}));
}

// The start of a sequence is held back while more may come, and is a key once the input ends.
TEST(StreamConsoleKeys, PrefixesWaitForMoreUnlessInputIsComplete) {
  // Each of these begins a longer known sequence: ESC [1;5 needs only an A to be Control+Up.
  const std::string prefixes[] = {"\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1b[1;5", "\x1bO"};
  for (const std::string& prefix : prefixes) {
    TPipe input;
    TStreamConsole console(input.Read, -1, -1, "xterm-256color");
    input.Send(prefix);
    TStrokeSink sink;
    // The write end is still open here, so more bytes could follow and no key may be reported yet.
    console.PollInput(sink, 0);
    // substr(1) drops the ESC, which would otherwise reach the terminal showing the failure
    // message.
    EXPECT_TRUE(sink.Keys.empty()) << prefix.substr(1);
    input.CloseWrite();
    for (int k = 0; k < 3; ++k) console.PollInput(sink, 0);
    EXPECT_FALSE(sink.Keys.empty()) << prefix.substr(1) << ": nothing at the end of input";
  }
}

// ---- The stream console ------------------------------------------------------------------------

class StreamConsoleTest : public ::testing::Test {
 protected:
  // Declared before the console: members are built in order and destroyed in reverse, so the
  // descriptors exist before the console takes them and are closed after it has gone.
  TPipe input_, output_, error_;
  TStreamConsole console_{input_.Read, output_.Write, error_.Write, "xterm-256color"};
  TStrokeSink sink_;

  void PollUntilQuiet() {
    // A fixed number of polls without waiting; input that needs time to pass, such as a lone ESC,
    // needs a sleep as well.
    for (int k = 0; k < 5; ++k) console_.PollInput(sink_, 0);
  }
};

TEST_F(StreamConsoleTest, KeysComeFromStandardInput) {
  input_.Send("hi\r\x1b[A\x1b[15;2~");
  PollUntilQuiet();
  EXPECT_EQ(Compacted(sink_.Keys),
            (std::vector<TStroke>{{'H'}, {'I'}, {VK_RETURN}, {VK_UP}, {VK_F5, "S"}}));
  // The write end is still open, so there is no end of input to report.
  EXPECT_EQ(sink_.Closes, 0);
}

TEST_F(StreamConsoleTest, ASequenceSplitAcrossReadsIsJoined) {
  input_.Send("\x1b[1");
  // This poll makes the console read the first part alone; without it the pipe would hand over
  // both parts in one read.
  console_.PollInput(sink_, 0);
  EXPECT_TRUE(sink_.Keys.empty());
  input_.Send(";5A");
  PollUntilQuiet();
  EXPECT_EQ(Compacted(sink_.Keys), (std::vector<TStroke>{{VK_UP, "C"}}));
}

TEST_F(StreamConsoleTest, ALoneEscIsEscAfterAPause) {
  input_.Send("\x1b");
  console_.PollInput(sink_, 0);
  EXPECT_TRUE(sink_.Keys.empty());
  // The input stays open, so only the time passed can tell Esc from the start of a sequence. The
  // 10 ms extra keep the test off the exact limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(TStreamConsole::LONE_ESC_MS + 10));
  console_.PollInput(sink_, 0);
  EXPECT_EQ(Compacted(sink_.Keys), (std::vector<TStroke>{{VK_ESCAPE}}));
}

TEST_F(StreamConsoleTest, EndOfInputClosesOnlyWhileAKeyIsAwaited) {
  input_.Send("a\x1b");
  input_.CloseWrite();
  PollUntilQuiet();
  EXPECT_EQ(Compacted(sink_.Keys), (std::vector<TStroke>{{'A'}, {VK_ESCAPE}}));
  // The end has been reached, but no key is awaited, so a program still at work is not told to
  // close.
  EXPECT_EQ(sink_.Closes, 0);
  console_.KeyAwaited(true);
  PollUntilQuiet();
  EXPECT_EQ(sink_.Closes, 1);
  // A new key wait reports the end again, while the five polls within one wait gave a single
  // Close.
  console_.KeyAwaited(false);
  console_.KeyAwaited(true);
  PollUntilQuiet();
  EXPECT_EQ(sink_.Closes, 2);
}

TEST_F(StreamConsoleTest, OutputStreamsAreCopiedByteForByte) {
  // The length is given because the text holds a NUL, where a C string would end.
  const std::string out = std::string("line\r\n\x1b[2J\0end", 13);
  TTranscriptSink& transcript = *console_.Transcript();
  // The last argument adds a line end after the bytes: false here lets "put" follow directly, and
  // true turns "err" into "err\n".
  transcript.TranscribeOutput(
      1, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()), false);
  transcript.TranscribeOutput(2, std::span(reinterpret_cast<const uint8_t*>("err"), 3), true);
  transcript.TranscribeOutput(1, std::span(reinterpret_cast<const uint8_t*>("put"), 3), true);
  // A box is written to standard error with each CR as a line end, and answered without asking
  // anyone: OK for a plain box, No for a Yes/No one.
  EXPECT_EQ(console_.ShowMessageBox("Error", "first\rsecond", MB_ICONHAND), IDOK);
  EXPECT_EQ(console_.ShowMessageBox("Application Error", "Continue?", MB_YESNO), IDNO);
  EXPECT_EQ(output_.Drain(), out + "put\n");
  EXPECT_EQ(error_.Drain(), "err\nError: first\nsecond\nApplication Error: Continue?\n");
}

// Standard output can be a pipe that another process made non-blocking: a full pipe then waits
// for its reader instead of dropping the rest of the transcript.
TEST_F(StreamConsoleTest, ANonBlockingOutputThatFillsUpLosesNothing) {
  ::fcntl(output_.Write, F_SETFL, ::fcntl(output_.Write, F_GETFL) | O_NONBLOCK);
  // 256 KiB is more than a pipe holds by default on Linux (64 KiB), so the writer meets a full
  // pipe while the reader still sleeps.
  const std::string text(256 * 1024, 'x');
  size_t received = 0;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[4096];
    ssize_t n;
    // O_NONBLOCK was set on the write end only, so this read waits for data and the loop ends at
    // the end of the pipe, not when it is briefly empty.
    while ((n = ::read(output_.Read, buffer, sizeof buffer)) > 0)
      received += static_cast<size_t>(n);
  });
  console_.Transcript()->TranscribeOutput(
      1, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
  // Without this the reader's last read would not return and join would hang.
  output_.CloseWrite();
  reader.join();
  // received is read only after join, so it needs no lock. The 1 is the line end added to the
  // text.
  EXPECT_EQ(received, text.size() + 1);
}

TEST(StreamConsoleInput, AClosedStandardInputIsTheEndOfInput) {
  TStrokeSink sink;
  TStreamConsole console(-1, 1, 2);
  // Needed for the Close below, since the end of input is reported only while a key is awaited.
  console.KeyAwaited(true);
  console.PollInput(sink, 0);
  EXPECT_EQ(sink.Closes, 1);
}

// A box starts on a line of its own, whatever the network wrote last without a line end on
// standard error, or on standard output when both go to the same place (a terminal, 2>&1).
TEST(StreamConsoleBox, StartsOnALineOfItsOwn) {
  struct TRow {
    const char* Name;
    std::vector<std::pair<int, std::string>> Writes;  // stream id, bytes
    // When true, both streams get the write end of the output pipe, so the console sees one file
    // behind them.
    bool SameFile;
    std::string Error;  // what standard error receives (all of it when SameFile)
  };
  // A line counts as open when the last byte on it is not LF. With one file for both, "e" then
  // "o\n" leaves it closed and nothing is added, while "text\r" is still open and gets an LF
  // before the box.
  const std::vector<TRow> rows = {
      {"nothing written", {}, false, "Error: gone\n"},
      {"stderr open, separate stdout", {{2, "half"}}, false, "half\nError: gone\n"},
      {"stderr closed", {{2, "line\r\n"}}, false, "line\r\nError: gone\n"},
      {"stdout open, separate", {{1, "half"}}, false, "Error: gone\n"},
      {"stdout open, same file", {{1, "half"}}, true, "half\nError: gone\n"},
      {"stdout closed after stderr open, same file",
       {{2, "e"}, {1, "o\n"}},
       true,
       "eo\nError: gone\n"},
      {"cr only, same file", {{1, "text\r"}}, true, "text\r\nError: gone\n"},
  };
  for (const TRow& row : rows) {
    TPipe input, output, error;
    TStreamConsole console(input.Read, output.Write, row.SameFile ? output.Write : error.Write);
    TTranscriptSink& transcript = *console.Transcript();
    for (const auto& [stream_id, bytes] : row.Writes)
      transcript.TranscribeOutput(
          stream_id, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
          false);
    console.ShowMessageBox("Error", "gone", 0x10);
    EXPECT_EQ(row.SameFile ? output.Drain() : error.Drain(), row.Error) << row.Name;
  }
}

// SIGHUP, SIGTERM and SIGINT are each the window's Close while a stream console is live, once
// each; one the program was started with ignored stays ignored; the actions before come back
// when the console goes.
TEST(StreamConsoleSignals, EachIsACloseCommand) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction hangup_before {};
  // Set before the console is built, because the console must find SIGHUP ignored already, as
  // under nohup. The action before is kept for the end of the test.
  sigaction(SIGHUP, &ignore, &hangup_before);
  struct sigaction before {};
  // With no new action given, this only reads the present one.
  sigaction(SIGTERM, nullptr, &before);
  {
    TPipe input, output, error;
    TStreamConsole console(input.Read, output.Write, error.Write);
    TStrokeSink sink;
    console.PollInput(sink, 0);
    EXPECT_EQ(sink.Closes, 0);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      raise(signal_number);
      // Polling after each signal is essential: a second one raised before the first Close is
      // taken ends the process.
      console.PollInput(sink, 0);
    }
    EXPECT_EQ(sink.Closes, 2) << "SIGTERM and SIGINT; SIGHUP stays ignored";
    console.PollInput(sink, 0);
    EXPECT_EQ(sink.Closes, 2) << "each signal once";
  }
  struct sigaction after {};
  // The inner block has ended, so the console is gone and must have put the actions back.
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  // Signal actions belong to the whole process, so later tests would otherwise run with SIGHUP
  // ignored.
  sigaction(SIGHUP, &hangup_before, nullptr);
}

// A second signal before the first one's Close was taken (the run is stuck where no poll comes)
// ends the process as the signal would have without the console.
TEST(StreamConsoleSignalsDeathTest, ASecondSignalBeforeThePollEndsTheProcess) {
  // This style runs the test program afresh for the child instead of going on from a fork, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process. _Exit(0) is reached only if the second SIGTERM did not
  // kill it, and that normal exit then fails the KilledBySignal check.
  EXPECT_EXIT(
      {
        TStreamConsole console(-1, 1, 2);
        raise(SIGTERM);
        raise(SIGTERM);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
