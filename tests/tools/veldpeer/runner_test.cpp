// Scripts run in process against a scripted far end over a socket pair: what holds, what fails
// and how the failure reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/tools/veldpeer/fake_server.h"
#include "tools/veldpeer/runner.h"

namespace veldpeer {
namespace {

using testing::TFakeServer;

// A table of scripts is run through the parser and the runner, each row against a far end that
// plays its steps on a second thread. RunAgainst joins the two by a socket pair, catches the
// report in memory and returns it with the status and the requests received. A script that does
// not parse returns before any socket or thread exists. The far end's results are read only after
// its thread has been joined, and the test then compares each row with what came back.
struct TRunCase {
  const char* Name;
  const char* Script;
  // The far end stays open after its last step unless that step is "close" or a read met the end
  // of the link, so an empty list stands for a silent server that keeps the link up.
  std::vector<std::string> Server;
  int Status;
  const char* Report;                   // a part of what was reported; empty: anything
  std::vector<std::string> Requests{};  // what the server read, when given
};

struct TRunResult {
  // Stays -1 when the socket pair cannot be made and the script was never run.
  int Status = -1;
  std::string Report;
  std::vector<std::string> Requests;
};

// Parses the text, runs it on one end of a socket pair while the far end plays server_steps on the
// other, and gathers the outcome. variables is taken by value because it is moved into the runner
// at the end.
TRunResult RunAgainst(const std::string& text, const std::vector<std::string>& server_steps,
                      TVariables variables = {}) {
  TRunResult result;
  std::set<std::string, std::less<>> names;
  // The parser is given only the names defined from outside; the values go to RunScript later.
  for (const auto& [name, value] : variables) names.insert(name);
  TParseError error;
  const std::optional<TScript> script = ParseScript(text, names, error);
  if (!script) {
    // Scripts found bad while running end with the same status, so the "parse: " prefix is what
    // tells the two apart in a report.
    result.Status = EXIT_BAD_USE;
    result.Report = "parse: " + error.Message;
    return result;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return result;
  TFakeServer server{pair[1], pair[1], {}, false};
  // The runner blocks while it waits for replies, so the far end needs its own thread. The lambda
  // holds references to server and server_steps, and both have to live until the join.
  std::thread far_end([&] { server.Play(server_steps); });

  char* buffer = nullptr;
  size_t size = 0;
  // buffer and size are set by the stream and can be relied on only after a flush or close, so the
  // report is closed before it is copied. The memory is then the caller's to free.
  std::FILE* report = open_memstream(&buffer, &size);
  TRunOptions options;
  options.ScriptName = "t.peer";
  options.Report = report;
  // Applies until a script sets its own limit, as the row with "timeout 100" does. It is shorter
  // than the ten seconds the far end waits in a read, so a missing reply is reported by the runner
  // first.
  options.TimeoutMs = 2000;
  {
    // The block ends the link's life before the join. A far end still in a read goes on waiting
    // until the link ends or its own ten seconds are over.
    TPeerLink link(pair[0], pair[0], true);
    result.Status = RunScript(*script, link, std::move(variables), options);
  }
  far_end.join();
  // Closes the far end's socket only if no step did. A second close could hit a descriptor that
  // had meanwhile been given out again.
  if (!server.Closed) close(pair[1]);
  std::fclose(report);
  result.Report.assign(buffer, size);
  std::free(buffer);
  result.Requests = server.Requests;
  return result;
}

TEST(PeerRunner, ScriptsAgainstAScriptedServer) {
  // TempDir ends with a separator, so the file name can be appended directly.
  const std::string boot_path = ::testing::TempDir() + "peer_runner_boot.bin";
  {
    std::ofstream boot(boot_path, std::ios::binary);
    // These are the bytes 42 4f 4f 54. The row that sends 42 4f 58 54 first differs at byte 2,
    // counted from 0, with 4f expected and 58 received. The inner block closes the file before a
    // script reads it.
    boot << "BOOT";
  }
  // "reply" adds the size and the padding: 81 ffffffff is five bytes, so a zero makes six, and
  // that zero shows at the end of the report. Rows that need a bad or unfinished packet use "send"
  // and write the size themselves, low byte first, such as 0700 for 7. Numbers inside replies have
  // the same order: feff is read as -2, and 78563412 as 305419896, which is hex 12345678.
  const TRunCase cases[] = {
      {"open, capture the id, use it",
       "boot 2\nsend SP_OPEN \"f\" 2 1\nexpect 0 ->id\nsend SP_WRITE $id \"hi\"\nexpect SPR_OK "
       "2\nsend SP_CLOSE $id\nexpect 0\n",
       {"send 0102", "read", "reply 00 05000000", "read", "reply 00 0200", "read", "reply 00"},
       EXIT_HELD,
       "",
       {"0a 01 00 66 02 01", "0d 05 00 00 00 02 00 68 69", "0b 05 00 00 00"}},
      {"a wrong result names the line, the field and both values",
       "boot 2\nsend SP_OPEN \"f\" 1 1\nexpect 0 *\n",
       {"send 0102", "read", "reply 81 ffffffff"},
       EXIT_FAILED,
       "t.peer:3: expected SP_OPEN result 0 (SPR_OK), came 129 (SPR_ERROR) (reply 81 ff ff ff ff "
       "00)"},
      {"a wrong field",
       "send SP_TELL 3\nexpect 0 40\n",
       {"read", "reply 00 29000000"},
       EXIT_FAILED,
       "t.peer:2: expected SP_TELL position 40, came 41"},
      {"a wrong string",
       "send SP_READ 3 5\nexpect 0 \"abc\"\n",
       {"read", "reply 00 0200 6162"},
       EXIT_FAILED,
       "expected SP_READ data \"abc\", came \"ab\""},
      {"the server closes while a reply is awaited",
       "send SP_GETKEY\nexpect 0 *\n",
       {"read", "close"},
       EXIT_FAILED,
       "t.peer:2: expected a reply to SP_GETKEY, came the end of the link"},
      {"a reply cut short by the end of the link",
       "send SP_GETKEY\nexpect 0 *\n",
       {"read", "send 0600 0041", "close"},
       EXIT_FAILED,
       "expected a reply to SP_GETKEY of 6 bytes, came the end of the link after 2 bytes [00 41]"},
      {"no reply within the time",
       "timeout 100\nsend SP_GETKEY\nexpect 0 *\n",
       {"read"},
       EXIT_FAILED,
       "t.peer:3: expected a reply to SP_GETKEY, came nothing more within 100 ms"},
      {"too few boot bytes",
       "boot 4\n",
       {"send 0102", "close"},
       EXIT_FAILED,
       "expected 4 boot bytes, came the end of the link after 2 bytes [01 02]"},
      {"the boot file's bytes", "boot-file \"$BOOT\"\n", {"send 424f4f54"}, EXIT_HELD, ""},
      {"boot bytes that differ",
       "boot-file $BOOT\n",
       {"send 424f5854"},
       EXIT_FAILED,
       "(byte 2 4f), came 58"},
      {"a missing boot file is a bad script",
       "boot-file /nonexistent/boot.bin\n",
       {},
       EXIT_BAD_USE,
       "cannot read the boot file /nonexistent/boot.bin"},
      {"a reply of an odd size breaks the framing",
       "send SP_GETKEY\nexpect 0 *\n",
       {"read", "send 0700 00410000000000"},
       EXIT_FAILED,
       "expected a reply to SP_GETKEY with an even size of 6 to 512, came the size 7"},
      {"lax framing reads it all the same",
       "framing lax\nsend SP_GETKEY\nexpect 0 'A'\nexpect-size 2\n",
       {"read", "send 0700 00410000000000", "send 0200 0042"},
       EXIT_HELD,
       ""},
      {"expect-hex compares what it is given, the filler aside",
       "send SP_TIME\nexpect-hex 81 00 00 00 00 00 00 00 00\nsend SP_TIME\nexpect-hex 81 01\n",
       {"read", "reply 81 0000000000000000", "read", "reply 81 0000000000000000"},
       EXIT_FAILED,
       "t.peer:4: expected reply bytes 81 01, came 81 00 00"},
      {"expect-eof holds when the server closes",
       "send-raw 0100 29\nexpect-eof 1000\n",
       {"read", "close"},
       EXIT_HELD,
       "",
       {"29"}},
      {"expect-eof fails on bytes",
       "send-raw 0100 29\nexpect-eof 1000\n",
       {"read", "reply 00"},
       EXIT_FAILED,
       "t.peer:2: expected the end of the link, came bytes [06 00 00"},
      {"expect-eof fails when the link stays open",
       "expect-eof 50\n",
       {},
       EXIT_FAILED,
       "expected the end of the link within 50 ms, came an open link"},
      {"expect-quiet",
       "expect-quiet 50\nexpect-quiet 500\n",
       {"send 0600"},
       EXIT_FAILED,
       "t.peer:1: expected nothing for 50 ms, came bytes [06 00]"},
      {"an extended key in two requests, by branch",
       "send SP_GETKEY\nexpect 0 ->key\nif $key == 0\n send SP_GETKEY\n expect 0 ->code\n echo "
       "\"ext $code\"\n"
       "else\n echo \"plain ${key:c}\"\nendif\n",
       {"read", "reply 00 00", "read", "reply 00 3b"},
       EXIT_HELD,
       "ext 59"},
      {"a capture in a branch not taken is not set",
       "set k 1\nif $k == 2\n send SP_GETKEY\n expect 0 ->key\nendif\necho $key\n",
       {},
       EXIT_BAD_USE,
       "t.peer:6: bad script: $key is not set yet"},
      {"repeat, and end stops the script",
       "repeat 3\n send SP_POLLKEY\n expect SPR_NOT_IMPLEMENTED 0\nendrepeat\nend\nsend "
       "SP_GETKEY\nexpect 0 *\n",
       {"read", "reply 01 00", "read", "reply 01 00", "read", "reply 01 00", "close"},
       EXIT_HELD,
       "",
       {"1f", "1f", "1f"}},
      {"a repeated send follows its variables; one without any sends the same bytes",
       "set n 3\nrepeat 2\n send SP_CLOSE $n\n expect 0\n send SP_WRITE 1 \"a${n:c}\"\n expect 0 "
       "2\n"
       " send SP_WRITE 1 \"ab\"\n expect 0 2\n set n 4\nendrepeat\n",
       {"read", "reply 00", "read", "reply 00 0200", "read", "reply 00 0200", "read", "reply 00",
        "read", "reply 00 0200", "read", "reply 00 0200"},
       EXIT_HELD,
       "",
       {"0b 03 00 00 00", "0d 01 00 00 00 02 00 61 03", "0d 01 00 00 00 02 00 61 62",
        "0b 04 00 00 00", "0d 01 00 00 00 02 00 61 04", "0d 01 00 00 00 02 00 61 62"}},
      {"two requests before their replies keep their layouts",
       "send SP_TELL 3\nsend SP_READ 3 1\nexpect 0 7\nexpect 0 \"z\"\n",
       {"read", "read", "reply 00 07000000", "reply 00 0100 7a"},
       EXIT_HELD,
       ""},
      {"print-reply decodes the reply just checked",
       "send SP_ERROR 4\nexpect 0 *\nprint-reply\n",
       {"read", "reply 00 00000000 1a00 756e66696e6973686564202d205468696e6b20757020736f6d65"},
       EXIT_HELD,
       "t.peer:3: SP_ERROR reply: result 0 (SPR_OK), error number 0, message \"unfinished - Think "
       "up some\""},
      {"a send after close is a bad script",
       "close\nsend SP_GETKEY\n",
       {},
       EXIT_BAD_USE,
       "t.peer:2: bad script: a send after 'close'"},
      {"close ends what the server reads",
       "send-raw 0500 0a\nclose\nexpect-eof 1000\n",
       {"read", "close"},
       EXIT_HELD,
       ""},
      {"a field beyond the reply's layout needs its kind",
       "send SP_CLOSE 3\nexpect 0 0\n",
       {"read", "reply 00"},
       EXIT_BAD_USE,
       "t.peer:2: bad script: value 2 is beyond the layout of SP_CLOSE's reply"},
      {"typed values read a reply of unknown layout",
       "send 99\nexpect b:0 i:-2 l:->n\necho $n\n",
       {"read", "reply 00 feff 78563412 00"},
       EXIT_HELD,
       "305419896"},
      {"the server gone before a send",
       "sleep 100\nsend SP_GETKEY\n",
       {"close"},
       EXIT_FAILED,
       "t.peer:2: expected to send SP_GETKEY, came the server closed the link"},
  };
  for (const TRunCase& row : cases) {
    // Each row gets BOOT, though only the boot-file rows use it. A defined variable that a script
    // does not use is no error.
    const TRunResult result =
        RunAgainst(row.Script, row.Server, {{"BOOT", TValue::OfBytes(boot_path)}});
    EXPECT_EQ(result.Status, row.Status) << row.Name << "\n" << result.Report;
    // A row with an empty Report passes this with any text, so its status and, where given, its
    // requests carry the check.
    EXPECT_NE(result.Report.find(row.Report), std::string::npos)
        << row.Name << ": " << result.Report;
    // An empty list means the requests are not compared, not that none were sent. A row cannot
    // state here that the server received nothing.
    if (!row.Requests.empty()) {
      EXPECT_EQ(result.Requests, row.Requests) << row.Name;
    }
  }
}

}  // namespace
}  // namespace veldpeer
