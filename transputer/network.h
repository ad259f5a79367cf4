// A network of processors joined link to link. Processor 0's link 0 is the host link: bytes the
// host sends are offered to it, bytes it sends collect in HostOutput. Each round every processor
// with work runs a slice, then every link whose ends changed moves what it can. The processors
// with work, the links to look at and the timers are kept in queues and a heap, so a round
// costs what moves in it, not the size of the network.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transputer/processor.h"
#include "transputer/workers.h"

namespace transputer {

struct TLinkEnd {
  int Processor = -1;
  int Link = -1;
};

struct TConnection {
  TLinkEnd From, To;
};

constexpr uint64_t MAX_PROCESSORS = 65536;
// Memory is reserved, not committed, but the reservation still needs address space.
constexpr uint64_t MAX_TOTAL_MEMORY = uint64_t{1} << 40;

struct TNetworkConfig {
  int Processors = 1;
  uint32_t MemoryBytes = 1u << 20;
  bool Deterministic = false;
  std::vector<TConnection> Connections;
  // Threads the processors run on (1: the caller's alone). The result is the same for any
  // count: see TNetwork::Step.
  int Threads = 1;
};

// A link that leaves this network for a processor of another one: "connect P.L tcp:HOST:PORT"
// connects to the far network, "connect P.L listen-tcp:[HOST:]PORT" waits for it to connect.
// The program that runs the network carries the link's bytes over the connection.
struct TExternalLink {
  TLinkEnd End;
  bool Listen = false;
  std::string Host;     // brackets taken off an IPv6 address; 127.0.0.1 when a listener names none
  unsigned Port = 0;    // 0 for a listener: any free port
  std::string Address;  // as written in the file
  int Line = 0;
};

// Parses a network description: '#' comments, then lines "processors N", "memory SIZE" (bytes,
// K or M suffix), "connect P.L P.L", "connect P.L ADDRESS" (a link that leaves the network,
// which may be processor 0's link 0) and the topologies "ring N", "grid W H", "hypercube D" and
// "tree N" (a topology without a processors line before it sets the count). Returns an empty
// string, or "LINE: message". Without external_links, links that leave are left unconnected.
std::string ParseNetwork(const std::string& text, TNetworkConfig* config,
                         std::vector<TExternalLink>* external_links);
std::string ParseNetwork(const std::string& text, TNetworkConfig* config);
// Parses a size in bytes with an optional K or M suffix; false if malformed or out of range.
bool ParseMemorySize(const std::string& text, uint32_t* bytes);

// Counts the packets of one direction of the host link: a 2-byte little-endian length, then
// that many bytes.
class TPacketCounter {
 public:
  void Feed(std::span<const uint8_t> bytes);
  uint64_t Packets() const { return packets_; }
  void Clear() { *this = {}; }

 private:
  uint64_t packets_ = 0;
  int header_bytes_ = 0;
  uint32_t length_ = 0;
  uint32_t left_ = 0;
};

class TNetwork {
 public:
  static constexpr uint64_t SLICE_CYCLES = 20000;  // one millisecond of a 20 MHz processor
  static constexpr size_t HOST_BUFFER_BYTES = 1 << 16;
  static constexpr size_t EXTERNAL_BUFFER_BYTES = 1 << 16;  // each way, on each external link
  static constexpr int EXTERNAL = -3;  // Peer's processor for an external link; Link is its number
  enum class TExternalState { WAITING, OPEN, ENDED };

  // external_links: the ends of the links that leave the network, numbered in that order.
  explicit TNetwork(const TNetworkConfig& config, const std::vector<TLinkEnd>& external_links = {});
  ~TNetwork();

  // A processor, brought to the network's clock; it is looked at again for work in the next
  // round, as whoever asked may have changed it.
  TProcessor& Processor(int index) const {
    Prepare(index);
    Touch(index);
    return *processors_[index];
  }
  int Size() const { return static_cast<int>(processors_.size()); }
  bool RootBooting() const { return processors_[0]->Booting(); }
  // Rounds whose processors were spread over several threads.
  uint64_t RoundsOnThreads() const { return rounds_on_threads_; }

  // One round; true if any processor ran or any byte moved. A round has two phases: every
  // processor with work runs a slice, each on its own (on several threads, as they share
  // nothing), then the links move their bytes in the order of their indices, on this thread.
  // A byte sent in one round is taken in the next, so no processor can see what another did in
  // the same round: the result does not depend on how the processors were spread.
  bool Step();
  // True when no processor can run and no link can move: the network waits for the host or a
  // timer.
  bool Quiet() const { return quiet_; }
  // Microseconds until the earliest timer of any processor, or -1 if none.
  int64_t NextTimerDueUs() const;
  // Deterministic mode: moves every clock to the earliest timer; false if there is none.
  bool SkipToNextTimer();

  // The error line: some processor's error flag was set after the last round.
  bool ErrorRaised() const { return error_raised_; }
  // No process on any processor can ever run again: nothing ready, no timer, nothing moving on
  // a link, every host byte taken and every byte up delivered, and no reply owed by the host.
  // A root processor that waits for host bytes before it has sent any waits for boot data:
  // that is not stopped.
  bool Stopped() const;
  // Complete packets sent up to the host that have no reply packet back yet. Bytes the host
  // sends before the network's first byte up are boot data.
  uint64_t RepliesOwed() const;
  // Deterministic mode: the next round must wait for bytes from the host, as a reply it owes
  // has not all come, or the root waits for boot bytes before it has sent any and not all of
  // them have come. The clocks stand still meanwhile, so that a run does not depend on how
  // quickly the host answers or how its bytes are split on the way.
  bool AwaitsHost() const;
  // What is at the other end of a link: processor -1 when nothing is connected, EXTERNAL (and
  // the external link's number) for a link that leaves. Processor 0's link 0 has the host there,
  // given as {-2, -2}, unless it leaves.
  TLinkEnd Peer(int processor, int link) const;
  // Analyse: every processor stops with its state kept and waits for a control byte; the host
  // link's traffic so far is forgotten.
  void Analyse();

  // The host side of the root link.
  size_t HostInputSpace() const { return HOST_BUFFER_BYTES - (host_in_.size() - host_in_read_); }
  void HostInput(const uint8_t* bytes, size_t count);
  std::vector<uint8_t>& HostOutput() { return host_out_; }

  // The network's side of an external link, as the host link's: bytes move only while it is
  // OPEN, and are acknowledged as they enter the buffer. An external link that has not ENDED
  // keeps the network from being stopped; ENDED drops what was still to go out.
  TExternalState ExternalState(int number) const { return external_[number].State; }
  void SetExternalState(int number, TExternalState state);
  size_t ExternalInputSpace(int number) const {
    const TExternal& e = external_[number];
    return EXTERNAL_BUFFER_BYTES - std::min(EXTERNAL_BUFFER_BYTES, e.In.size() - e.InRead);
  }
  void ExternalInput(int number, const uint8_t* bytes, size_t count);
  const std::vector<uint8_t>& ExternalOutput(int number) const { return external_[number].Out; }
  void ExternalOutputTaken(int number, size_t count);

 private:
  static constexpr uint64_t NO_TIMER = UINT64_MAX;
  struct TTimerEntry {
    uint64_t Key;
    int Processor;
    bool operator>(const TTimerEntry& other) const {
      return Key != other.Key ? Key > other.Key : Processor > other.Processor;
    }
  };

  uint64_t RunSlice(int index) const;
  void ShareOut(size_t threads);
  void RunReady();
  struct TExternal {
    int Index;  // processor * 4 + link
    TExternalState State = TExternalState::WAITING;
    std::vector<uint8_t> In;
    size_t InRead = 0;
    std::vector<uint8_t> Out;
  };

  bool Pump();
  bool PumpLink(int processor, int link);
  bool PumpExternal(int processor, int link, TExternal& external);
  // Brings a processor's clock to the network's before it is run, fed or asked.
  void Prepare(int processor) const;
  uint64_t Now() const { return config_.Deterministic ? now_cycles_ : wall_now_us_; }
  void Touch(int processor) const;
  void QueueLinks(int processor, int after);
  void QueueLink(int index, int after);
  void MakeReady(int processor);
  void UpdateTimer(int processor);
  void CollectDueTimers();
  void Settle();

  TNetworkConfig config_;
  std::vector<std::unique_ptr<TProcessor>> processors_;
  std::vector<TLinkEnd> peer_;  // [processor * 4 + link]
  std::vector<uint8_t> host_in_;
  size_t host_in_read_ = 0;
  std::vector<uint8_t> host_out_;
  bool quiet_ = false;
  bool error_raised_ = false;
  bool sent_up_ = false;  // a byte has gone up since the last reset

  uint64_t now_cycles_ = 0;   // deterministic: the one clock every processor catches up with
  uint64_t wall_now_us_ = 0;  // the wall clock, read once a round
  std::vector<int> ready_;    // processors to run in the next round
  mutable std::vector<int> touched_;  // processors that ran, had bytes moved or were handed out
  mutable std::vector<uint8_t> flags_;
  std::vector<int> pump_now_;  // link indices (processor * 4 + link), in order while pumping_
  bool pumping_ = false;
  std::vector<int> pump_next_;
  std::vector<uint8_t> pump_mark_;
  std::vector<TTimerEntry>
      timers_;  // a min-heap; an entry whose key differs from timer_key_ is old
  std::vector<uint64_t> timer_key_;
  std::vector<TExternal> external_;
  int errors_ = 0;  // processors with the error flag set
  std::unique_ptr<TWorkers> workers_;
  uint64_t last_round_cycles_ = 0;  // cycles the processors ran in the last round, in all
  uint64_t rounds_on_threads_ = 0;
  std::vector<size_t> share_bounds_, share_at_;  // the ready processors by thread (ShareOut)
  std::vector<int> shared_;
  TPacketCounter requests_, replies_;
};

}  // namespace transputer
