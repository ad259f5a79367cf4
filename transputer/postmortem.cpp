/*
 * Writes a text report of where each processor of a network stands and what its processes wait
 * for. PostMortem makes one TReport, whose Make writes the network's lines and then takes the
 * processors in order. Processor sets number_ and p_ first, as the helpers for addresses,
 * instructions and far ends read them. Its sections run from the registers through the queues to
 * the links and the remembered waits, and a set of processes already shown lets the last steps
 * skip those listed above.
 */
#include "transputer/postmortem.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <set>

#include "transputer/format.h"
#include "transputer/opcodes.h"

namespace transputer {
namespace {

class TReport {
 public:
  TReport(const TNetwork& network, const TSymbolTable* symbols)
      : network_(network), symbols_(symbols) {}

  std::string Make() {
    Line("post-mortem of %d processor%s\n", network_.Size(), network_.Size() == 1 ? "" : "s");
    Line("error line: %s\n", network_.ErrorRaised() ? "raised" : "low");
    Line("requests to the host without a reply: %" PRIu64 "\n", network_.RepliesOwed());
    for (int p = 0; p < network_.Size(); ++p) Processor(p);
    return text_;
  }

 private:
  // Appends the formatted text, however long (a queue's entries come as one argument).
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list arguments;
    va_start(arguments, format);
    AppendFormatV(text_, format, arguments);
    va_end(arguments);
  }

  // "80000185" or "80000185 start+#15".
  std::string Address(uint32_t address) const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08" PRIX32, address);
    std::string text = hex;
    if (symbols_ != nullptr) {
      std::string name = symbols_->Name(address, number_);
      if (!name.empty()) text += " " + name;
    }
    return text;
  }

  std::string Instruction(uint32_t address) const {
    // A 32-bit operand is built four bits a byte, so seven prefixes and the final function, 8
    // bytes in all, can give any value; 12 leaves room for redundant prefixes. A chain that fills
    // all 12 is shown as its first prefix alone.
    uint8_t bytes[12];
    for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = p_->Memory().Byte(address + i);
    return Disassemble(bytes, address).Text;
  }

  // A process as "W=80001190 (low) at 80000185 start+#15: ldc 0", its Iptr from W@-1.
  std::string Process(uint32_t wdesc) const {
    // Bit 0 of a descriptor is the priority and the rest the workspace address: 80001191 is the
    // low-priority process at 80001190, whose saved Iptr is read from 8000118C.
    uint32_t wptr = wdesc & ~3u;
    uint32_t iptr = p_->Memory().Word(wptr + PW_IPTR);
    char head[48];
    std::snprintf(head, sizeof head, "W=%08" PRIX32 " (%s) at ", wptr,
                  (wdesc & 1) == HIGH ? "high" : "low");
    return head + Address(iptr) + ": " + Instruction(iptr);
  }

  // What is at the far end of a link, seen from this processor's link and direction.
  std::string FarEnd(int link, bool output) const {
    TLinkEnd peer = network_.Peer(number_, link);
    // The host and external links are marked by -2 and -3, so they are tested before the general
    // check for a negative processor, which would report them as not connected.
    if (peer.Processor == -2) return "the host";
    if (peer.Processor == TNetwork::EXTERNAL) {
      switch (network_.ExternalState(peer.Link)) {
        case TNetwork::TExternalState::WAITING: return "another veldnet, not connected yet";
        case TNetwork::TExternalState::OPEN: return "another veldnet, connected";
        case TNetwork::TExternalState::ENDED: break;
      }
      return "another veldnet, whose connection has ended";
    }
    if (peer.Processor < 0) return "nothing (the link is not connected)";
    const TProcessor& far = network_.Processor(peer.Processor);
    std::string text =
        "processor " + std::to_string(peer.Processor) + " link " + std::to_string(peer.Link);
    if (far.Halted()) return text + ", which has halted";
    if (far.Booting()) return text + ", which waits to boot";
    // The direction is seen from this end, so an output here is matched with the far input side
    // under the far link's number: for a connection 0.1 to 3.2, processor 0's output on link 1
    // looks at the input state of processor 3's link 2.
    if (output) {
      const TLinkIn& in = far.LinkInState(peer.Link);
      if (in.Transfer.Wdesc != NOT_PROCESS) return text + ", where a process inputs";
      if (in.AltWdesc != NOT_PROCESS) return text + ", where an ALT waits";
      if (in.Held) return text + ", which holds a byte no process has taken";
      return text + ", where no process inputs";
    }
    const TLinkOut& out = far.LinkOutState(peer.Link);
    if (out.Transfer.Wdesc != NOT_PROCESS) return text + ", where a process outputs";
    return text + ", where no process outputs";
  }

  // Walks a queue from its head through the word at offset link_offset, at most MAX_SHOWN
  // entries (a queue corrupted into a loop or a long chain ends there); false if it went on.
  template <typename TVisit>
  bool Walk(uint32_t head, uint32_t last, uint32_t link_offset, TVisit visit) const {
    // The entry is visited before it is compared with last, so a queue of one is shown and the
    // last entry's link word is not followed. A queue of exactly 256 ends normally; with 257 the
    // limit is met before the final visit and the result is false.
    uint32_t entry = head;
    for (uint32_t n = 0; entry != NOT_PROCESS; ++n) {
      if (n == MAX_SHOWN) return false;
      visit(entry);
      if (entry == last) break;
      entry = p_->Memory().Word(entry + link_offset);
    }
    return true;
  }
  // MORE spells this number out, so the two have to change together.
  static constexpr uint32_t MAX_SHOWN = 256;
  static constexpr const char* MORE = "\n    and more (only the first 256 are shown)";

  // The block copy a process is inside (the instruction before its Iptr), if any.
  void CopyLine(const char* indent, const TBlockCopy& copy) {
    if (copy.Kind == TCopyKind::NONE) return;
    if (copy.Kind == TCopyKind::INPUT || copy.Kind == TCopyKind::OUTPUT) {
      Line("%sinside an %s of %" PRIu32 " bytes on %08" PRIX32 ", spending its time\n", indent,
           copy.Kind == TCopyKind::INPUT ? "in" : "out", copy.Count, copy.Channel);
      return;
    }
    // Rows leaves out the row in progress: a 2D move of 10 rows starts with 9 here.
    Line("%sinside a block copy: %" PRIu32 " bytes left of the row to %08" PRIX32 ", %" PRIu32
         " rows after it\n",
         indent, copy.Left, copy.To, copy.Rows);
  }

  void Processor(int number) {
    number_ = number;
    // Fetching a processor brings its clock up to the network's and has it looked at again in the
    // next round, although the network is const here.
    p_ = &network_.Processor(number);
    const TProcessor& p = *p_;
    const TMemory& m = p.Memory();
    const TRegisters& regs = p.Registers();
    // Descriptors, the workspace address with the priority in bit 0, of the processes shown so
    // far. Entries must keep that form, or the lookups with AltWdesc and the wait records miss
    // them.
    std::set<uint32_t> accounted;

    const char* state = "waiting";
    bool ready = p.Fptr(HIGH) != NOT_PROCESS || p.Fptr(LOW) != NOT_PROCESS || p.LowSaved();
    if (p.Halted()) {
      state = "halted";
    } else if (p.Booting()) {
      state = "waiting to boot (for a control byte on any link)";
    } else if (!p.Idle()) {
      state = "running";
    } else if (ready) {
      state = "ready";
    }
    Line("\nprocessor %d: %s\n", number, state);
    Line("  error flag %s, HaltOnError %s%s\n", p.ErrorFlag() ? "set" : "clear",
         p.HaltOnError() ? "set" : "clear", p.Analysed() ? ", analysed" : "");
    Line("  clocks: high %08" PRIX32 ", low %08" PRIX32 "\n", p.ClockReg(HIGH), p.ClockReg(LOW));
    if (!p.Booting()) {
      // After a halt the registers are taken as those of the process that was executing. On an
      // idle processor they are leftovers, and counting their process as shown would hide it from
      // the list of waits.
      bool current = !p.Idle() || p.Halted();
      if (current) accounted.insert(regs.W | regs.Pri);
      if (!current) Line("  no process runs; the registers as the last one left them:\n");
      Line("  Iptr %s: %s\n", Address(regs.I).c_str(), Instruction(regs.I).c_str());
      Line("  Wptr %08" PRIX32 " (%s)  A %08" PRIX32 "  B %08" PRIX32 "  C %08" PRIX32 "\n", regs.W,
           regs.Pri == HIGH ? "high" : "low", regs.A, regs.B, regs.C);
      if (current) CopyLine("  ", p.Copy());
    }
    if (p.LowSaved()) {
      // The preempted process has its Iptr read from a save location, not from W@-1 as Process
      // does, so Process cannot be used here.
      uint32_t w = m.Word(WDESC_INT_SAVE_LOC);
      accounted.insert(w);
      Line("  preempted: W=%08" PRIX32 " at %s\n", w & ~3u,
           Address(m.Word(IPTR_INT_SAVE_LOC)).c_str());
      CopyLine("    ", p.SavedCopy());
    }
    for (uint32_t pri : {HIGH, LOW}) {
      std::string entries;
      if (!Walk(p.Fptr(pri), p.Bptr(pri), PW_LINK, [&](uint32_t w) {
            accounted.insert(w | pri);
            entries += "\n    " + Process(w | pri);
          })) {
        entries += MORE;
      }
      Line("  run queue %s:%s\n", pri == HIGH ? "high" : "low",
           entries.empty() ? " empty" : entries.c_str());
    }
    for (uint32_t pri : {HIGH, LOW}) {
      std::string entries;
      // The heads of the timer queues are words in memory. No tail is kept beside them here, so
      // NOT_PROCESS is passed as last and the walk goes on to the end mark.
      uint32_t head = m.Word(pri == HIGH ? TPTR_LOC_0 : TPTR_LOC_1);
      if (!Walk(head, NOT_PROCESS, PW_TLINK, [&](uint32_t w) {
            accounted.insert(w | pri);
            char time[64];
            std::snprintf(time, sizeof time, "until %08" PRIX32 "%s: ", m.Word(w + PW_TIME),
                          m.Word(w + PW_STATE) == WAITING_P ? " (ALT)" : "");
            entries += "\n    " + std::string(time) + Process(w | pri);
          })) {
        entries += MORE;
      }
      Line("  timer queue %s%s:%s\n", pri == HIGH ? "high" : "low",
           p.TimerEnabled(pri) ? "" : " (timer disabled)",
           entries.empty() ? " empty" : entries.c_str());
    }
    std::string waits;
    for (int link = 0; link < LINK_COUNT; ++link) {
      const TLinkTransfer& out = p.LinkOutState(link).Transfer;
      if (out.Wdesc != NOT_PROCESS) {
        accounted.insert(out.Wdesc);
        waits += "\n    " + Process(out.Wdesc) + "\n      output on link " + std::to_string(link) +
                 " (" + std::to_string(out.Count) + " bytes left) to " + FarEnd(link, true);
      }
      const TLinkIn& in = p.LinkInState(link);
      if (in.Transfer.Wdesc != NOT_PROCESS) {
        accounted.insert(in.Transfer.Wdesc);
        waits += "\n    " + Process(in.Transfer.Wdesc) + "\n      input on link " +
                 std::to_string(link) + " (" + std::to_string(in.Transfer.Count) +
                 " bytes left) from " + FarEnd(link, false);
      }
      // The same ALT may stand on several links, or in a timer queue as well. It is listed at the
      // first place found, so one registered on links 1 and 3 appears under link 1.
      if (in.AltWdesc != NOT_PROCESS && !accounted.count(in.AltWdesc)) {
        accounted.insert(in.AltWdesc);
        waits += "\n    " + Process(in.AltWdesc) + "\n      ALT on link " + std::to_string(link) +
                 " input from " + FarEnd(link, false);
      }
    }
    // A record may outlive its wait, so it is checked against memory: the saved Iptr first, then
    // for a channel or an ALT the word that the wait leaves behind.
    for (const TWait& wait : p.Waits()) {
      if (wait.Kind == TWaitKind::NONE || accounted.count(wait.Wdesc)) continue;
      uint32_t w = wait.Wdesc & ~3u;
      if (m.Word(w + PW_IPTR) != wait.Iptr) continue;  // it has run since
      char channel[64];
      std::snprintf(channel, sizeof channel, "%08" PRIX32, wait.Channel);
      std::string what;
      switch (wait.Kind) {
        case TWaitKind::INPUT:
        case TWaitKind::OUTPUT:
          // A process waiting on a channel in memory leaves its descriptor in the channel word;
          // another value means this wait is over. The continue goes to the next record, so
          // nothing is marked or printed.
          if (m.Word(wait.Channel) != wait.Wdesc) continue;
          what = std::string(wait.Kind == TWaitKind::INPUT ? "input" : "output") + " on channel " +
                 channel + ", where no process " +
                 (wait.Kind == TWaitKind::INPUT ? "outputs" : "inputs") + " yet";
          break;
        case TWaitKind::ALT:
          if (m.Word(w + PW_STATE) != WAITING_P) continue;
          what = "ALT: none of its guards is ready";
          break;
        case TWaitKind::STOPPED: what = "stopped (stopp)"; break;
        case TWaitKind::FOREVER:
          what = std::string("on channel ") + channel + ", which can never be ready";
          break;
        case TWaitKind::NONE: break;
      }
      accounted.insert(wait.Wdesc);
      waits += "\n    " + Process(wait.Wdesc) + "\n      " + what;
    }
    Line("  waiting:%s\n", waits.empty() ? " none known" : waits.c_str());
  }

  const TNetwork& network_;
  const TSymbolTable* symbols_;
  std::string text_;
  int number_ = 0;
  const TProcessor* p_ = nullptr;
};

}  // namespace

std::string PostMortem(const TNetwork& network, const TSymbolTable* symbols) {
  return TReport(network, symbols).Make();
}

}  // namespace transputer
