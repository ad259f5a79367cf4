// The network description, processors booting each other over links, a large transfer between
// two processors, and build/veldnet's command line and host link.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "transputer/network.h"
#include "transputer/tests/machine.h"

namespace transputer {
namespace {

using test::Assemble;

// Connections keep the order of their lines, so index 3 is "connect 2.1 3.3". The text also covers
// a comment on its own line, a comment after a connection, and the K suffix: 256K is 256 x 1024 =
// 262,144 bytes.
TEST(NetworkFile, ParsesPipelinesAndGrids) {
  TNetworkConfig config;
  EXPECT_EQ(ParseNetwork("# a 2x2 grid\nprocessors 4\nmemory 256K\n"
                         "connect 0.1 1.0   # right\nconnect 0.2 2.0\nconnect 1.2 3.0\n"
                         "connect 2.1 3.3\n",
                         &config),
            "");
  EXPECT_EQ(config.Processors, 4);
  EXPECT_EQ(config.MemoryBytes, 256u * 1024);
  // ASSERT rather than EXPECT, because the next lines index element 3, which a shorter list would
  // not have.
  ASSERT_EQ(config.Connections.size(), 4u);
  EXPECT_EQ(config.Connections[3].From.Processor, 2);
  EXPECT_EQ(config.Connections[3].To.Link, 3);
}

// Each topology's connections as "P.L-P.L" in the order they are made.
TEST(NetworkFile, TopologiesConnectTheirNeighbours) {
  // A ring joins link 1 to the next processor's link 2. A grid joins link 1 to link 3 on the right
  // and link 2 to link 0 below: in "grid 3 2" the processor below 0 is 0 + 3 = 3. A hypercube uses
  // the same link number at both ends, one per dimension. A tree's parent uses links 1 to 3 and
  // its child link 0, so processor 4 hangs from (4 - 1) / 3 = 1. The second row shows a topology
  // smaller than the processors line, which leaves processors 2 to 4 unconnected.
  struct TRow {
    const char* Text;
    int Processors;
    const char* Connections;
  } rows[] = {
      {"ring 3\n", 3, "0.1-1.2 1.1-2.2 2.1-0.2"},
      {"processors 5\nring 2\n", 5, "0.1-1.2 1.1-0.2"},
      {"grid 3 2\n", 6, "0.1-1.3 0.2-3.0 1.1-2.3 1.2-4.0 2.2-5.0 3.1-4.3 4.1-5.3"},
      {"hypercube 2\n", 4, "0.1-1.1 2.1-3.1 0.2-2.2 1.2-3.2"},
      {"tree 5\n", 5, "0.1-1.0 0.2-2.0 0.3-3.0 1.1-4.0"},
      {"tree 1\n", 1, ""},
  };
  for (const TRow& row : rows) {
    TNetworkConfig config;
    ASSERT_EQ(ParseNetwork(row.Text, &config), "") << row.Text;
    EXPECT_EQ(config.Processors, row.Processors) << row.Text;
    std::string made;
    for (const TConnection& c : config.Connections) {
      // The separator goes before each connection but the first, so a lone processor gives the
      // empty string that the "tree 1" row expects.
      made += (made.empty() ? "" : " ") + std::to_string(c.From.Processor) + "." +
              std::to_string(c.From.Link) + "-" + std::to_string(c.To.Processor) + "." +
              std::to_string(c.To.Link);
    }
    EXPECT_EQ(made, row.Connections) << row.Text;
  }
}

// Links that leave the network: their end, kind, host and port; processor 0's link 0 may be one.
TEST(NetworkFile, LinksThatLeaveForAnotherNetwork) {
  TNetworkConfig config;
  std::vector<TExternalLink> links;
  // The third argument receives the links that leave; the one connection between two processors
  // still goes to the configuration. The addresses cover a listener with no host, a name, and IPv6
  // hosts in brackets, which keep their own colons apart from the one before the port.
  ASSERT_EQ(ParseNetwork("processors 2\n"
                         "connect 0.0 listen-tcp:0          # the host link arrives here\n"
                         "connect 0.1 1.0\n"
                         "connect 1.1 tcp:far.example:40517\n"
                         "connect 1.2 tcp:[::1]:1\n"
                         "connect 1.3 listen-tcp:[::]:65535\n"
                         "connect 0.2 listen-tcp:0.0.0.0:7\n",
                         &config, &links),
            "");
  std::string made;
  for (const TExternalLink& l : links) {
    made += std::to_string(l.End.Processor) + "." + std::to_string(l.End.Link) +
            (l.Listen ? " listen " : " connect ") + l.Host + " " + std::to_string(l.Port) + " " +
            l.Address + " line " + std::to_string(l.Line) + "\n";
  }
  EXPECT_EQ(made,
            "0.0 listen 127.0.0.1 0 listen-tcp:0 line 2\n"
            "1.1 connect far.example 40517 tcp:far.example:40517 line 4\n"
            "1.2 connect ::1 1 tcp:[::1]:1 line 5\n"
            "1.3 listen :: 65535 listen-tcp:[::]:65535 line 6\n"
            "0.2 listen 0.0.0.0 7 listen-tcp:0.0.0.0:7 line 7\n");
  ASSERT_EQ(config.Connections.size(), 1u);
  // Read without a place for them (as the compiler does), they are links left unconnected.
  TNetworkConfig plain;
  EXPECT_EQ(ParseNetwork("processors 2\nconnect 0.1 1.0\nconnect 1.1 tcp:far:1\n", &plain), "");
  EXPECT_EQ(plain.Connections.size(), 1u);
}

TEST(NetworkFile, RejectsBadLinesWithTheirNumber) {
  // Error is the start of the message, so a row may give as much of it as matters. Some rows sit
  // just past a limit: 65,537 processors against 65,536, a grid of 300 x 300 = 90,000, and a
  // hypercube of dimension 4, which would need four links besides link 0. Those with a link used
  // twice expect the number of the later line.
  struct TRow {
    const char* Name;
    const char* Text;
    const char* Error;
  } rows[] = {
      {"no processors", "memory 1M\n", "1: no processors line"},
      {"unknown keyword", "processors 2\nwire 0.1 1.0\n", "2: unknown keyword 'wire'"},
      {"bad count", "processors 0\n", "1: processors needs"},
      {"link out of range", "processors 2\nconnect 0.4 1.0\n", "2: connect needs"},
      {"processor out of range", "processors 2\nconnect 0.1 2.0\n", "2: connect needs"},
      {"host link", "processors 2\nconnect 0.0 1.0\n", "2: link 0.0 is the host link"},
      {"link used twice", "processors 3\nconnect 0.1 1.0\nconnect 2.0 1.0\n",
       "3: link 1.0 is already connected"},
      {"bad memory", "processors 1\nmemory 12Q\n", "2: memory needs"},
      {"memory too small", "processors 1\nmemory 1K\n", "2: memory needs"},
      {"connect first", "connect 0.1 1.0\nprocessors 2\n", "1: connect before processors"},
      {"extra word", "processors 2\nconnect 0.1 1.0 2.0\n", "2: connect needs"},
      {"too many processors", "processors 65537\n", "1: processors needs a count from 1 to 65536"},
      {"too much memory", "processors 65536\nmemory 1024M\n", "2: the processors' memories"},
      {"ring of one", "ring 1\n", "1: ring needs a count from 2"},
      {"grid too large", "grid 300 300\n", "1: grid needs"},
      {"hypercube too deep", "hypercube 4\n", "1: hypercube needs a dimension from 1 to 3"},
      {"topology too large", "processors 4\nring 5\n", "2: ring needs 5 processors (there are 4)"},
      {"topology over a link", "processors 3\nconnect 0.1 1.0\nring 3\n",
       "3: link 0.1 is already connected"},
      {"address of no kind a link leaves by", "processors 2\nconnect 0.1 udp:h:1\n",
       "2: 'udp:h:1' is not an address a link can leave by (tcp:HOST:PORT or "
       "listen-tcp:[HOST:]PORT)"},
      {"no port", "processors 1\nconnect 0.1 tcp:far\n", "2: 'tcp:far' has no port"},
      {"port 0 to connect to", "processors 1\nconnect 0.1 tcp:far:0\n",
       "2: 'tcp:far:0' has a bad port '0' (1 to 65535)"},
      {"port too large", "processors 1\nconnect 0.1 listen-tcp:65536\n",
       "2: 'listen-tcp:65536' has a bad port '65536' (0 to 65535, 0 for any free one)"},
      {"port not a number", "processors 1\nconnect 0.1 tcp:far:http\n",
       "2: 'tcp:far:http' has a bad port 'http'"},
      {"no host", "processors 1\nconnect 0.1 tcp::5000\n", "2: 'tcp::5000' has no host"},
      {"empty brackets", "processors 1\nconnect 0.1 listen-tcp:[]:5000\n",
       "2: 'listen-tcp:[]:5000' has no host"},
      {"address first", "processors 1\nconnect tcp:far:1 0.1\n", "2: connect needs"},
      {"word after the address", "processors 1\nconnect 0.1 tcp:far:1 now\n", "2: connect needs"},
      {"link leaves twice", "processors 2\nconnect 1.1 tcp:far:1\nconnect 1.1 tcp:far:2\n",
       "3: link 1.1 is already connected"},
      {"link leaves and is joined", "processors 2\nconnect 1.1 tcp:far:1\nconnect 0.1 1.1\n",
       "3: link 1.1 is already connected"},
      {"host link leaves twice", "processors 2\nconnect 0.0 listen-tcp:1\nconnect 0.0 tcp:far:2\n",
       "3: link 0.0 is already connected"},
      {"host link leaves and is joined",
       "processors 2\nconnect 0.0 listen-tcp:1\nring 2\n"
       "connect 1.0 0.0\n",
       "4: link 0.0 is already connected"},
  };
  for (const TRow& row : rows) {
    TNetworkConfig config;
    std::string error = ParseNetwork(row.Text, &config);
    // rfind with position 0 can match at the start alone, which makes this a prefix test. A text
    // that is wrongly accepted fails too: its error is empty, and no row expects an empty one.
    EXPECT_EQ(error.rfind(row.Error, 0), 0u) << row.Name << ": " << error;
  }
}

// Makes a boot message: a length byte, then the code. The length has to fit one byte, so the code
// may be at most 255 bytes, and the transputer's boot protocol takes lengths 0 and 1 as poke and
// peek requests, so a program needs at least 2.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& code) {
  std::vector<uint8_t> out(code.size() + 1);
  out[0] = static_cast<uint8_t>(code.size());
  std::copy(code.begin(), code.end(), out.begin() + 1);
  return out;
}

// Runs a fixed number of rounds, whether or not the network goes quiet earlier, so that a test can
// look at a network that is still waiting. It does not move time on to the next timer; tests that
// need that step the network themselves.
void RunNetwork(TNetwork& net, int rounds = 200) {
  for (int i = 0; i < rounds; ++i) net.Step();
}

TEST(Network, TheRootBootsItsNeighbourOverALinkAndHearsBack) {
  // Two processors of 1 MiB, deterministic, with link 1 of processor 0 joined to link 2 of
  // processor 1. The link numbers fix the channel addresses in both programs: outputs are at
  // 0x80000000 + 4 x link and inputs at 0x80000010 + 4 x link.
  TNetworkConfig config{2, 1u << 20, true, {{{0, 1}, {1, 2}}}};
  TNetwork net(config);
  // Processor 1's program: answer with a word on its boot link (link 2) output.
  std::vector<uint8_t> child = Bytes(Assemble("ajw 8; ldc 0x80000008; ldc 0xCAFE; outword"));
  TProcessor& root = net.Processor(0);
  // The child's message lies at DATA + 0x100 = 0x80008100, the address the root's first ldc loads.
  // Its length byte goes over the link first, which is what makes the waiting neighbour boot from
  // the bytes after it.
  for (size_t i = 0; i < child.size(); ++i) root.Memory().SetByte(test::DATA + 0x100 + i, child[i]);
  std::vector<uint8_t> code =
      Assemble("ldc 0x80008100; ldc 0x80000004; ldc " + std::to_string(child.size()) +
               "; out; ldc 0x80008000; ldc 0x80000014; ldc 4; in");
  for (size_t i = 0; i < code.size(); ++i) root.Memory().SetByte(test::CODE + i, code[i]);
  // The root is started directly instead of being booted by the host, so its code can sit at CODE
  // and needs no length byte.
  root.StartProcess(test::CODE, test::WORKSPACE);
  RunNetwork(net);
  EXPECT_FALSE(net.Processor(1).Booting());
  // The answer comes in on link 1 (0x80000014) and is stored at 0x80008000, which is DATA.
  EXPECT_EQ(root.Memory().Word(test::DATA), 0xCAFEu);
  EXPECT_TRUE(net.Quiet());
}

// A tin wakes on the tick after its time (or the one after that) on either priority, whatever
// else waits or runs, on processor 1 of a network run the way veldnet runs it (time jumps when all
// wait).
TEST(Network, TimersWakeOnTheTickAfterTheirTime) {
  // The other process's timer is due long after the measured one: 1,000 low ticks are 64,000 us
  // against 5 us in the first row, and 100,000 us are about 1,562 low ticks against 1 in the
  // second. A wake that came with the other timer would therefore be far outside the limits
  // checked below.
  struct TRow {
    const char* Name;
    uint32_t Pri;
    const char* Other;
    uint32_t OtherPri;
    int Delay;  // in ticks of the priority: a high tick is 1 us, a low one 64
  } rows[] = {
      {"high while a low timer waits", HIGH, "ldtimer; adc 1000; tin", LOW, 5},
      {"low while a high timer waits", LOW, "ldtimer; adc 100000; tin", HIGH, 1},
      {"high while low computes", HIGH, "ldc 0; j -2", LOW, 5},
      {"high while a high timer waits", HIGH, "ldtimer; adc 5000; tin", HIGH, 5},
  };
  for (const TRow& row : rows) {
    TNetwork net(TNetworkConfig{2, 1u << 20, true, {{{0, 1}, {1, 0}}}});
    // Puts code straight into processor 1 and starts it there, with no boot. The caller gives each
    // process its own code address and workspace, as two of them share the memory.
    auto start = [&](const std::string& source, uint32_t pri, uint32_t at, uint32_t wptr) {
      std::vector<uint8_t> code = Assemble(source + "; stopp");
      for (size_t i = 0; i < code.size(); ++i) net.Processor(1).Memory().SetByte(at + i, code[i]);
      net.Processor(1).StartProcess(at, wptr, pri);
    };
    // The other process is started first, at addresses 0x400 and 0x1000 above those of the
    // measured one, so neither its code nor its workspace overlaps them.
    start(row.Other, row.OtherPri, test::CODE + 0x400, test::WORKSPACE + 0x1000);
    // W@1 keeps the time before the wait and W@2 the time after it. W@2 is cleared first because
    // the loop below takes a non-zero value there as the sign that the process has woken.
    start("ldc 0; stl 2; ldtimer; stl 1; ldl 1; adc " + std::to_string(row.Delay) +
              "; tin; ldtimer; stl 2",
          row.Pri, test::CODE, test::WORKSPACE);
    TProcessor& p = net.Processor(1);
    for (int round = 0; round < 400 && p.Memory().Word(test::WORKSPACE + 8) == 0; ++round) {
      net.Step();
      // Time may jump only when nothing can run. In the row where a low process loops for ever the
      // network does not go quiet, and the clock has to advance through the steps themselves.
      if (net.Quiet()) net.SkipToNextTimer();
    }
    // Unsigned subtraction gives the right difference even if the clock wraps between the two
    // readings.
    uint32_t waited = p.Memory().Word(test::WORKSPACE + 8) - p.Memory().Word(test::WORKSPACE + 4);
    // tin ends once the clock is after the time asked for, not when it equals it. With a delay of
    // 5 from time t it waits for t + 5 to pass, so 6 is the least difference; the second reading
    // may fall one tick later, which allows 7.
    EXPECT_GE(waited, static_cast<uint32_t>(row.Delay) + 1) << row.Name;
    EXPECT_LE(waited, static_cast<uint32_t>(row.Delay) + 2) << row.Name;
  }
}

// A word goes twice round a ring of 4,096 processors, each adding one, and comes back to the
// first as 2 x 4,096.
TEST(Network, AWordGoesRoundARingOf4096) {
  TNetworkConfig config;
  // With 4K each, memory ends at 0x80000FFF, so the code at 0x80000100 and the workspace at
  // 0x80000800 both have to fit below that.
  ASSERT_EQ(ParseNetwork("memory 4K\nring 4096\n", &config), "");
  config.Deterministic = true;
  TNetwork net(config);
  // One turn at passing: a word comes in on link 2 (0x80000018) to W@0, gains one, and leaves on
  // link 1 (0x80000004). These match the ring, which joins link 1 to the next processor's link 2.
  const std::string pass =
      "ldlp 0; ldc 0x80000018; ldc 4; in; ldl 0; adc 1; stl 0; ldlp 0; ldc 0x80000004; ldc 4; out";
  auto start = [&](int p, const std::string& source) {
    std::vector<uint8_t> code = Assemble(source);
    for (size_t i = 0; i < code.size(); ++i)
      net.Processor(p).Memory().SetByte(0x80000100 + i, code[i]);
    net.Processor(p).StartProcess(0x80000100, 0x80000800);
  };
  for (int p = 1; p < net.Size(); ++p) start(p, pass + "; " + pass + "; stopp");
  // Processor 0 sends 1, and the 4,095 others bring it back as 4,096. Its own pass makes that
  // 4,097, and the second lap adds 4,095 more: 8,192. The last input stores this in W@1 without
  // adding, and W@1 is the word at 0x80000804 read below.
  start(0, "ldc 1; stl 0; ldlp 0; ldc 0x80000004; ldc 4; out; " + pass +
               "; ldlp 0; ldc 0x80000018; ldc 4; in; ldl 0; stl 1; stopp");
  for (int round = 0; round < 20000 && !net.Quiet(); ++round) net.Step();
  EXPECT_TRUE(net.Quiet());
  EXPECT_EQ(net.Processor(0).Memory().Word(0x80000804), 2u * 4096);
}

// The host boots processor 0, and every processor boots the next round a ring of 4,096 with
// its own code, then tells it its number; the last one's link 1 leads back to processor 0. A
// word then goes round, each processor adding one, on one thread and on four.
TEST(Network, ARingOf4096BootsItselfAndPassesAWord) {
  constexpr int N = 4096;
  // The message does not depend on the number of threads, so both runs get the same bytes.
  const test::TRingBoot boot = test::RingBoot(N);
  for (int threads : {1, 4}) {
    TNetworkConfig config;
    ASSERT_EQ(ParseNetwork("memory 4K\nring 4096\n", &config), "");
    config.Deterministic = true;
    config.Threads = threads;
    TNetwork net(config);
    net.HostInput(boot.Message.data(), boot.Message.size());
    int rounds = 0;
    // The round limit only ends a run that hangs; the Quiet check after the loop then reports it.
    for (; rounds < 1000000 && !net.Quiet(); ++rounds) net.Step();
    EXPECT_TRUE(net.Quiet()) << threads << " threads";
    // Counted apart from the word's result, so that a failure shows whether the boot stopped part
    // of the way round or the word went wrong afterwards.
    int booted = 0;
    for (int p = 0; p < N; ++p) booted += !net.Processor(p).Booting();
    EXPECT_EQ(booted, N) << threads << " threads";
    // The word starts as 0 and processor 0 adds nothing, so it comes back as 4,095.
    EXPECT_EQ(net.Processor(0).Memory().Word(boot.Result), uint32_t{N - 1}) << threads;
  }
}

// Sixteen processors of a ring each compute for a while of their own length, wait on a timer
// and pass a word round: on four threads every processor ends exactly as on one, its clock,
// its registers and its memory, after the same number of rounds.
TEST(Network, ProcessorsOnSeveralThreadsEndAsOnOne) {
  // What two runs are compared by. Words holds 11 values for each processor in turn: cycles,
  // instructions, five registers and four workspace words. RoundsOnThreads is kept apart because
  // it must differ between the runs.
  struct TEnd {
    int Rounds = 0;
    uint64_t RoundsOnThreads = 0;
    std::vector<uint64_t> Words;
  };
  auto run = [](int threads) {
    TNetworkConfig config;
    // EXPECT, since ASSERT can be used only in a function that returns void and this lambda
    // returns its result.
    EXPECT_EQ(ParseNetwork("memory 64K\nring 16\n", &config), "");
    config.Deterministic = true;
    config.Threads = threads;
    TNetwork net(config);
    // W@2 holds the processor's own hash by the time this runs, so the word depends on the
    // computation of each processor it has passed. sum wraps on overflow, where add would set the
    // error flag.
    const std::string pass =
        "ldlp 0; ldc 0x80000018; ldc 4; in; ldl 0; ldl 2; sum; stl 0; "
        "ldlp 0; ldc 0x80000004; ldc 4; out";
    for (int p = 0; p < net.Size(); ++p) {
      // W@2 counts down from 5,000 + 700 p while W@3 takes a hash step; then a timer wait.
      std::vector<uint8_t> bytes =
          Assemble("ldc " + std::to_string(5000 + 700 * p) + "; stl 2; ldc 1; stl 3");
      // eqc 0 leaves 1 when the count reaches zero and 0 before that. cj jumps on 0, so the loop
      // repeats until W@2 is zero and then falls through.
      const std::vector<uint8_t> body = Assemble(
          "ldl 3; ldc 1103515245; prod; adc 12345; stl 3; ldl 2; adc -1; stl 2; ldl 2; eqc 0");
      bytes.insert(bytes.end(), body.begin(), body.end());
      // A jump counts from the byte after itself, so its operand depends on its own length, and
      // the length on the operand. Each length is tried until the encoding has just that many
      // bytes. The body is 21 bytes: with length 2 the operand is -21 - 2 = -23, which encodes as
      // 0x61 0xA9, two bytes, so the first try fits.
      for (int64_t length = 2;; ++length) {  // cj back to the loop's first byte
        std::vector<uint8_t> jump;
        test::Encode(0xA, -static_cast<int64_t>(body.size()) - length, jump);
        if (static_cast<int64_t>(jump.size()) != length) continue;
        bytes.insert(bytes.end(), jump.begin(), jump.end());
        break;
      }
      // The wait is 0 to 4 ticks, depending on the processor. Afterwards the hash moves from W@3
      // to W@2, where the passing code expects it.
      std::string rest = "ldtimer; adc " + std::to_string(p % 5) + "; tin; ldl 3; stl 2; ";
      // Processor 0 sends before it receives. If it began with an input like the others, all
      // sixteen would wait for a word that nobody sends.
      rest += p == 0 ? "ldc 0; stl 0; ldlp 0; ldc 0x80000004; ldc 4; out; "
                       "ldlp 0; ldc 0x80000018; ldc 4; in; stopp"
                     : pass + "; stopp";
      const std::vector<uint8_t> tail = Assemble(rest);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      for (size_t i = 0; i < bytes.size(); ++i)
        net.Processor(p).Memory().SetByte(0x80000100 + static_cast<uint32_t>(i), bytes[i]);
      net.Processor(p).StartProcess(0x80000100, 0x80000800);
    }
    TEnd end;
    for (; end.Rounds < 100000 && !net.Quiet(); ++end.Rounds) net.Step();
    end.RoundsOnThreads = net.RoundsOnThreads();
    for (int p = 0; p < net.Size(); ++p) {
      const TProcessor& processor = net.Processor(p);
      const TRegisters& r = processor.Registers();
      end.Words.insert(end.Words.end(),
                       {processor.Cycles(), processor.Instructions(), r.A, r.B, r.C, r.I, r.W});
      // The workspace words W@0 to W@3: the word passed on, the hash in both its places, and
      // whatever else the program left there.
      for (uint32_t a = 0x80000800; a < 0x80000810; a += 4)
        end.Words.push_back(processor.Memory().Word(a));
    }
    return end;
  };
  TEnd one = run(1), four = run(4);
  EXPECT_LT(one.Rounds, 100000);
  // Guards against a run that ends before the work is done. Processor 15 counts down from 5,000 +
  // 700 x 15 = 15,500, and at 15 cycles or more for each turn of the loop it must have spent over
  // 232,500.
  EXPECT_GT(one.Words[11 * 15], 15u * (5000 + 700 * 15));  // the last processor's cycles
  EXPECT_EQ(one.RoundsOnThreads, 0u);
  // Without this, equal results would prove nothing: a network that ran all its rounds on one
  // thread would pass the comparisons below.
  EXPECT_GT(four.RoundsOnThreads, 3u) << "the processors never ran on several threads";
  EXPECT_EQ(four.Rounds, one.Rounds);
  EXPECT_EQ(four.Words, one.Words);
}

TEST(Network, OneMebibyteCrossesALinkIntact) {
  constexpr uint32_t SIZE = 1u << 20;
  // Each memory is 4 MiB, to hold the source at 0x80100000 and the target at 0x80200000, each 1
  // MiB long, clear of the code and workspace lower down.
  TNetworkConfig config{2, 4u << 20, true, {{{0, 1}, {1, 0}}}};
  TNetwork net(config);
  TProcessor& a = net.Processor(0);
  TProcessor& b = net.Processor(1);
  // The multiplier is odd, so i times it, modulo 2^32, differs for each i. A piece that is lost,
  // repeated or moved therefore shows in the comparison.
  for (uint32_t i = 0; i < SIZE; i += 4) a.Memory().SetWord(0x80100000 + i, i * 2654435761u);
  auto load = [](TProcessor& p, const std::string& source) {
    std::vector<uint8_t> code = Assemble(source + "; stopp");
    for (size_t i = 0; i < code.size(); ++i) p.Memory().SetByte(test::CODE + i, code[i]);
    p.StartProcess(test::CODE, test::WORKSPACE);
  };
  load(a, "ldc 0x80100000; ldc 0x80000004; ldc 0x100000; out");
  // The receiver names link 0's input (0x80000010), the other end of the sender's link 1. Both
  // counts are 0x100000, equal to SIZE.
  load(b, "ldc 0x80200000; ldc 0x80000010; ldc 0x100000; in");
  // Fifty rounds also set a lower limit on speed: 1 MiB in 50 rounds is an average of about 21,000
  // bytes a round, or the network would not be quiet here.
  RunNetwork(net, 50);
  EXPECT_TRUE(net.Quiet());
  EXPECT_EQ(
      std::memcmp(a.Memory().Block(0x80100000, SIZE), b.Memory().Block(0x80200000, SIZE), SIZE), 0);
}

TEST(Network, HostLinkCarriesTheBootFileAndTheReplies) {
  TNetwork net(TNetworkConfig{});
  // mint gives 0x80000000, the address of link 0's output, so the byte goes to the host. ajw 8
  // first lifts the workspace, since outbyte uses the word at W@0.
  std::vector<uint8_t> boot = Bytes(Assemble("ajw 8; mint; ldc 0x21; outbyte"));
  net.HostInput(boot.data(), boot.size());
  RunNetwork(net, 10);
  ASSERT_EQ(net.HostOutput().size(), 1u);
  EXPECT_EQ(net.HostOutput()[0], 0x21);
}

// A deterministic network waits for the host's bytes while the root's boot needs more of them
// (at most a bufferful: a long input takes the buffer's worth at a time) and while a reply is
// owed, not otherwise.
TEST(Network, ADeterministicNetworkAwaitsTheHostsBytesItWants) {
  TNetwork net(TNetworkConfig{1, 1u << 20, true, {}});
  auto give = [&net](const std::vector<uint8_t>& bytes) {
    net.HostInput(bytes.data(), bytes.size());
  };
  EXPECT_TRUE(net.AwaitsHost()) << "no control byte yet";
  // The boot code reads 200,000 more bytes from the host, sends a request packet of one byte
  // up and waits for the reply.
  std::vector<uint8_t> boot = Bytes(
      Assemble("ajw 8; ldc 0x80010000; ldc 0x80000010; ldc 200000; in; ldc 0x210001; stl 0; "
               "ldlp 0; ldc 0x80000000; ldc 3; out; ldc 0x80010000; ldc 0x80000010; ldc 3; in"));
  // The length byte and two bytes of code: enough to begin the boot but not to finish it.
  give({boot.begin(), boot.begin() + 3});
  RunNetwork(net, 5);
  EXPECT_TRUE(net.AwaitsHost()) << "the boot code half there";
  give({boot.begin() + 3, boot.end()});
  RunNetwork(net, 5);
  EXPECT_TRUE(net.AwaitsHost()) << "the long input with nothing in the buffer";
  // As many bytes as the buffer takes. The network then has something to work on and need not
  // wait, although the input of 200,000 bytes is still far from complete.
  give(std::vector<uint8_t>(TNetwork::HOST_BUFFER_BYTES, 7));
  EXPECT_FALSE(net.AwaitsHost()) << "a full buffer is taken";
  RunNetwork(net, 5);
  EXPECT_TRUE(net.AwaitsHost()) << "the rest of the long input";
  give(std::vector<uint8_t>(200000 - TNetwork::HOST_BUFFER_BYTES, 7));
  RunNetwork(net, 5);
  // The request is the low three bytes of 0x210001, lowest first: 01 00 is the length 1, and 21
  // the packet's one byte.
  ASSERT_EQ(net.HostOutput().size(), 3u);
  EXPECT_TRUE(net.AwaitsHost()) << "the reply to the request";
  // The reply has the same form as the request: 1, 0 announces one byte. No step is run between
  // these calls, so the answer changes with the bytes given, before the processor has read them.
  give({1, 0});
  EXPECT_TRUE(net.AwaitsHost()) << "half the reply";
  give({9});
  EXPECT_FALSE(net.AwaitsHost()) << "the reply came";
  TNetwork wall(TNetworkConfig{1, 1u << 20, false, {}});
  EXPECT_FALSE(wall.AwaitsHost()) << "only a deterministic network waits";
}

// A link that leaves: bytes go out only once it is open, as far as its buffer has room, and come
// in as they are given; the network is not stopped while the link may still bring bytes.
TEST(Network, ALinkThatLeavesCarriesBytesWhileOpen) {
  // The second argument lists the links that leave, here link 1 of processor 0. The external calls
  // below name a link by its place in that list, so 0 means this one.
  TNetwork net(TNetworkConfig{}, {{0, 1}});
  EXPECT_EQ(net.Peer(0, 1).Processor, TNetwork::EXTERNAL);
  EXPECT_EQ(net.Peer(0, 0).Processor, -2);
  // 100000 bytes out on link 1, a word in on link 1 sent up to the host, then an input for
  // ever.
  std::vector<uint8_t> boot =
      Bytes(Assemble("ajw 16; ldc 0x80010000; ldc 0x80000004; ldc 100000; out; "
                     "ldlp 1; ldc 0x80000014; ldc 4; in; ldlp 1; ldc 0x80000000; ldc 4; out; "
                     "ldlp 1; ldc 0x80000014; ldc 4; in"));
  net.HostInput(boot.data(), boot.size());
  RunNetwork(net, 20);
  EXPECT_TRUE(net.ExternalOutput(0).empty());
  // Quiet and stopped differ here: no process can run, but the link could still open and let the
  // output go on.
  EXPECT_TRUE(net.Quiet());
  EXPECT_FALSE(net.Stopped());
  net.SetExternalState(0, TNetwork::TExternalState::OPEN);
  RunNetwork(net, 20);
  // The process is still inside its output of 100,000 bytes; the buffer's limit holds back the
  // rest until some are taken.
  EXPECT_EQ(net.ExternalOutput(0).size(), TNetwork::EXTERNAL_BUFFER_BYTES);
  net.ExternalOutputTaken(0, TNetwork::EXTERNAL_BUFFER_BYTES);
  RunNetwork(net, 20);
  // All that was left fits in the emptied buffer, so the output is complete and the process goes
  // on to its input.
  EXPECT_EQ(net.ExternalOutput(0).size(), 100000 - TNetwork::EXTERNAL_BUFFER_BYTES);
  net.ExternalOutputTaken(0, 100000);
  const uint8_t word[] = {1, 2, 3, 4};
  // Two bytes of the four the input asks for. The process stays in the input and nothing reaches
  // the host until the other two arrive.
  net.ExternalInput(0, word, 2);
  RunNetwork(net, 20);
  EXPECT_TRUE(net.HostOutput().empty());
  net.ExternalInput(0, word + 2, 2);
  RunNetwork(net, 20);
  EXPECT_EQ(net.HostOutput(), std::vector<uint8_t>(word, word + 4));
  // Emptied so that the bytes already checked do not stay in the output. The program now waits in
  // its last input, for which no bytes are given.
  net.HostOutput().clear();
  RunNetwork(net, 20);
  EXPECT_FALSE(net.Stopped());
  // Once the link has ended nothing can complete that input, so the same waiting process now
  // counts as stopped.
  net.SetExternalState(0, TNetwork::TExternalState::ENDED);
  RunNetwork(net, 20);
  EXPECT_TRUE(net.Stopped());
}

TEST(Network, TimersWakeInBothClockModes) {
  for (bool deterministic : {true, false}) {
    TNetwork net(TNetworkConfig{1, 1u << 20, deterministic, {}});
    std::vector<uint8_t> boot =
        Bytes(Assemble("ajw 8; ldtimer; adc 20; tin; mint; ldc 0x21; outbyte"));
    net.HostInput(boot.data(), boot.size());
    // A limit in real time, because without the deterministic clock the number of rounds before
    // the timer is due depends on the machine's speed.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (net.HostOutput().empty() && std::chrono::steady_clock::now() < give_up) {
      net.Step();
      // Only the deterministic clock is moved on to the timer; in the other mode the loop keeps
      // stepping until the time has passed.
      if (net.Quiet() && deterministic) net.SkipToNextTimer();
    }
    ASSERT_EQ(net.HostOutput().size(), 1u) << deterministic;
    EXPECT_EQ(net.HostOutput()[0], 0x21) << deterministic;
  }
}

// build/veldnet as a program: exit status and what it writes.
struct TRun {
  // The exit status, or -1 if the command ended in some way other than exiting.
  int Status;
  std::string Out, Err;
};

// Runs the program through the shell, with its three streams redirected to files. args is pasted
// into the command as it stands, so spaces separate options. Later calls in the same test
// overwrite the files, which is harmless as their contents are read before the function returns.
TRun Veldnet(const std::string& args, const std::string& input = "") {
  // Named after the test: CTest runs the tests of this file in parallel processes.
  std::string base = ::testing::TempDir() + "/veldnet_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string in = base + "_in", out = base + "_out", err = base + "_err";
  // The stream is a temporary that closes at the end of the statement, so the whole input is on
  // disk before the command starts.
  std::ofstream(in, std::ios::binary) << input;
  std::string command =
      std::string(VELDHOST_BUILD_DIR) + "/veldnet " + args + " <" + in + " >" + out + " 2>" + err;
  int status = std::system(command.c_str());
  // An empty file makes the insertion set the stream's fail bit, but str() still returns the empty
  // string.
  auto slurp = [](const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(Veldnet, CommandLine) {
  std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/bad.net") << "processors 2\nconnect 0.1 1.9\n";
  std::ofstream(dir + "/good.net") << "processors 2\nconnect 0.1 1.0\n";
  // Out and Err are the expected starts of the two outputs. Status 5 goes with a bad option or
  // option value and 15 with a network file that cannot be used.
  struct TRow {
    const char* Name;
    std::string Args;
    int Status;
    const char* Out;
    const char* Err;
  } rows[] = {
      {"help", "--help", 0, "usage: veldnet", ""},
      {"version", "--version", 0, "veldnet ", ""},
      {"unknown option", "--fast", 5, "", "veldnet: unknown option '--fast'"},
      {"bad memory", "--memory=3X", 5, "", "veldnet: --memory=3X"},
      {"memory too small", "--memory=100", 5, "", "veldnet: --memory=100"},
      {"missing network file", "--network=" + dir + "/none.net", 15, "", "veldnet: "},
      {"bad network file", "--network=" + dir + "/bad.net", 15, "", "veldnet: "},
      {"good network file, nothing to boot", "--network=" + dir + "/good.net --memory=64K", 0, "",
       ""},
      {"empty network name", "--network=", 5, "", "veldnet: --network= needs a file name"},
      {"unwritable trace", "--trace=/nonexistent/dir/t", 5, "", "veldnet: --trace="},
      {"unwritable post-mortem", "--post-mortem=/nonexistent/dir/pm", 5, "",
       "veldnet: --post-mortem=/nonexistent/dir/pm: cannot be written (No such file or "
       "directory)"},
      {"missing symbol file", "--symbols=/nonexistent/x.sym", 5, "",
       "veldnet: --symbols=/nonexistent/x.sym: No such file or directory"},
      {"symbol file that never ends", "--symbols=/dev/zero", 5, "",
       "veldnet: --symbols=/dev/zero: not a regular file"},
      {"one processor traced, no trace", "--trace-processor=0", 5, "",
       "veldnet: --trace-processor needs --trace=FILE"},
      {"traced processor out of range", "--trace-processor=2 --trace=/dev/null", 5, "",
       "veldnet: --trace-processor=2: the network has processors 0 to 0"},
      {"no threads", "--threads=0", 5, "",
       "veldnet: --threads=0: a number of threads from 1 to 1024"},
      {"threads not a number", "--threads=all", 5, "", "veldnet: --threads=all: a number"},
      {"more threads than processors", "--network=" + dir + "/good.net --memory=64K --threads=64",
       0, "", ""},
  };
  for (const TRow& row : rows) {
    TRun run = Veldnet(row.Args);
    EXPECT_EQ(run.Status, row.Status) << row.Name;
    EXPECT_EQ(run.Out.rfind(row.Out, 0), 0u) << row.Name << ": " << run.Out;
    EXPECT_EQ(run.Err.rfind(row.Err, 0), 0u) << row.Name << ": " << run.Err;
    // An empty Err is the start of any text, so the prefix test alone would let messages through.
    // The count of newlines requires none in that case and exactly one line otherwise.
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), row.Err[0] ? 1 : 0) << row.Name;
  }
  // The table checks just the program's name for this file; here the message must also give the
  // file and the line at fault.
  TRun bad = Veldnet("--network=" + dir + "/bad.net");
  EXPECT_NE(bad.Err.find("bad.net:2: connect needs"), std::string::npos) << bad.Err;
}

TEST(Veldnet, RunsABootFileFromStandardInputAndTracesIt) {
  // Writes "hi\n" on link 0 and stops; the message follows the code.
  const std::string boot("\x0d\xb4\x46\x21\xfb\x24\xf2\x43\xfb\x21\xf5hi\n", 14);
  // The boot string is given its length, 14: the first byte is 0x0d = 13, for ten bytes of code
  // and the three of "hi\n".
  std::string trace = ::testing::TempDir() + "/veldnet_trace";
  for (const char* mode : {"", "--deterministic"}) {
    TRun run = Veldnet(std::string(mode) + " --trace=" + trace, boot);
    EXPECT_EQ(run.Status, 0) << mode;
    EXPECT_EQ(run.Out, "hi\n") << mode;
    std::stringstream lines;
    lines << std::ifstream(trace).rdbuf();
    // The code is loaded at 0x80000070, so the out seven bytes in is traced at 80000077. The 0 and
    // L before it are the processor and the low priority.
    EXPECT_NE(lines.str().find("0 L 80000077 out"), std::string::npos) << lines.str();
  }
}

// The trace's columns: emulated microseconds, processor, priority, address, with a symbol file
// the address's label, then the instruction; --trace-processor keeps one processor's lines.
TEST(Veldnet, TraceColumnsAndOneProcessor) {
  const std::string boot("\x0d\xb4\x46\x21\xfb\x24\xf2\x43\xfb\x21\xf5hi\n", 14);
  std::string dir = ::testing::TempDir();
  // An address without its own label is shown as an offset from the label below it: 80000072 is
  // boot+#2, and 80000078, one past send, is send+#1.
  std::ofstream(dir + "/hi.sym") << "# the hand-made program\n80000070 boot\n80000077 send\n";
  std::ofstream(dir + "/two.net") << "processors 2\nconnect 0.1 1.0\n";
  std::string trace = dir + "/veldnet_columns";
  struct TRow {
    const char* Name;
    std::string Args;
    std::vector<std::string> Lines;  // the starts of lines the trace has, in this order
  } rows[] = {
      {"symbols",
       "--deterministic --symbols=" + dir + "/hi.sym",
       {"         0 0 boot from link 0, 13 bytes", "         0 0 L 80000070 boot ajw 4",
        "         0 0 L 80000072 boot+#2 ldpi", "         0 0 L 80000077 send out",
        "         1 0 L 80000078 send+#1 stopp"}},
      {"no symbols", "--deterministic", {"         0 0 L 80000077 out"}},
      {"processor 1 alone", "--network=" + dir + "/two.net --trace-processor=1", {}},
  };
  for (const TRow& row : rows) {
    // Removes the trace of the row before, so that old lines cannot satisfy this row or spoil the
    // one that expects an empty trace.
    std::remove(trace.c_str());
    TRun run = Veldnet(row.Args + " --trace=" + trace, boot);
    EXPECT_EQ(run.Status, 0) << row.Name << ": " << run.Err;
    std::stringstream text;
    text << std::ifstream(trace).rdbuf();
    // The added newline lets the first line be found like the others, as a newline followed by the
    // start wanted.
    std::string lines = "\n" + text.str();
    size_t at = 0;
    for (const std::string& want : row.Lines) {
      // The search goes on from the last match, so the lines must appear in the order given,
      // though others may lie between them.
      at = lines.find("\n" + want, at);
      EXPECT_NE(at, std::string::npos) << row.Name << ": " << want << "\n" << text.str();
      // Nothing can be found from npos, so going on would report each remaining line as missing
      // too.
      if (at == std::string::npos) break;
    }
    // The boot file starts a program on processor 0 alone. Processor 1 gets nothing over its link
    // and runs no instruction, so its trace is empty.
    if (row.Lines.empty()) {
      EXPECT_EQ(text.str(), "") << row.Name;
    }
  }
}

// A network file that cannot be read gives the system's reason; a connect to a processor the
// network does not have names it.
TEST(Veldnet, NetworkFileMessages) {
  std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/far.net") << "processors 2\nconnect 0.1 5.0\n";
  // Err is the whole output, not its start. /dev/zero has no end, so its row depends on the reader
  // stopping at a size limit, and the directory's row on a failed read being reported with the
  // system's reason.
  struct TRow {
    std::string Args;
    std::string Err;
  } rows[] = {
      {"--network=" + dir + "/none.net",
       "veldnet: " + dir + "/none.net: No such file or directory\n"},
      {"--network=" + dir, "veldnet: " + dir + ": Is a directory\n"},
      {"--network=/dev/zero", "veldnet: /dev/zero: larger than a network file can be\n"},
      {"--network=" + dir + "/far.net",
       "veldnet: " + dir +
           "/far.net:2: connect needs two links as PROCESSOR.LINK: there is no processor 5 "
           "(processors 0 to 1)\n"},
  };
  for (const TRow& row : rows) {
    TRun run = Veldnet(row.Args);
    EXPECT_EQ(run.Status, 15) << row.Args;
    EXPECT_EQ(run.Err, row.Err) << row.Args;
  }
}

}  // namespace
}  // namespace transputer

namespace transputer {
namespace {

// A hand-made boot file served by build/veldhost: SP_WRITE "hi\n" to standard output, then
// SP_EXIT, each reply read back from link 0.
TEST(Veldnet, ServedByTheServer) {
  // j over the two request packets (at MemStart + 2 and + 14) to the code.
  std::vector<uint8_t> code = {0x21, 0x04};
  // The jump before these is a prefix of 1 and an operand of 4, together 0x14 = 20, the size of
  // both packets: 12 + 8. Each begins with its length, low byte first, not counting those two
  // bytes: 10 for the write and 6 for the exit. In the write, 1 is the stream and 3, 0 the length
  // of the text.
  const uint8_t requests[] = {10, 0, 13, 1, 0, 0, 0, 3, 0, 'h', 'i', '\n',  // SP_WRITE stdout
                              6,  0, 35, 0, 0, 0, 0, 0};                    // SP_EXIT
  code.insert(code.end(), std::begin(requests), std::end(requests));
  // Reads a reply in two inputs, as its size is not known beforehand: two bytes of length into
  // W@1, then that many bytes from W@2 up.
  const std::string read_reply =
      "ldlp 1; ldc 0x80000010; ldc 2; in; ldlp 2; ldc 0x80000010; ldl 1; in; ";
  // The write packet is at 0x80000072, two bytes past the start of the code, and the exit packet
  // 12 bytes on, at 0x8000007E. ajw 32 raises the workspace 128 bytes, which leaves room for the
  // replies' inputs above the code.
  for (uint8_t b : Assemble("ajw 32; ldc 0x80000072; mint; ldc 12; out; " + read_reply +
                            "ldc 0x8000007E; mint; ldc 8; out; " + read_reply + "stopp")) {
    code.push_back(b);
  }
  // The length goes into a single byte of the boot file, so 255 is the most it can say.
  ASSERT_LT(code.size(), 256u);
  std::string dir = ::testing::TempDir();
  std::ofstream boot(dir + "/hand.btl", std::ios::binary);
  boot.put(static_cast<char>(code.size()));
  boot.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
  // Closed by hand because this stream has a name and would otherwise keep its bytes buffered
  // until the test ends, after the server has tried to read the file.
  boot.close();
  std::ofstream(dir + "/hand.cfg", std::ios::binary) << "BOOT " << dir << "/hand.btl\r\n";
  std::string out = dir + "/hand.out";
  // The server starts veldnet itself through the exec link, quoted to keep the shell from
  // splitting it. Errors go to the same file as the output, so a failure below prints what either
  // stream said.
  std::string command =
      std::string(VELDHOST_BUILD_DIR) + "/veldhost --link=\"exec:" + VELDHOST_BUILD_DIR +
      "/veldnet\" --console=stream " + dir + "/hand.cfg </dev/null >" + out + " 2>&1";
  int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_NE(text.str().find("hi"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace transputer
