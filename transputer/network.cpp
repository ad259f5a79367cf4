#include "transputer/network.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <sstream>

namespace transputer {
namespace {

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseLinkEnd(const std::string& text, int processors, TLinkEnd* end) {
  size_t dot = text.find('.');
  uint64_t p, l;
  if (dot == std::string::npos || !ParseNumber(text.substr(0, dot), &p) ||
      !ParseNumber(text.substr(dot + 1), &l) || p >= static_cast<uint64_t>(processors) ||
      l >= LINK_COUNT) {
    return false;
  }
  *end = {static_cast<int>(p), static_cast<int>(l)};
  return true;
}

// The address of a link that leaves: "tcp:HOST:PORT" or "listen-tcp:[HOST:]PORT", HOST an IPv6
// address in brackets or not; an empty string, or what is wrong.
std::string ParseAddress(const std::string& text, TExternalLink* link) {
  const std::string forms = " (tcp:HOST:PORT or listen-tcp:[HOST:]PORT)";
  size_t colon = text.find(':');
  std::string kind = text.substr(0, colon), rest = text.substr(colon + 1);
  if (kind != "tcp" && kind != "listen-tcp") {
    return "'" + text + "' is not an address a link can leave by" + forms;
  }
  link->Listen = kind == "listen-tcp";
  size_t port_colon = rest.rfind(':');
  std::string host = port_colon == std::string::npos ? "" : rest.substr(0, port_colon);
  std::string port = port_colon == std::string::npos ? rest : rest.substr(port_colon + 1);
  if (port_colon == std::string::npos) {
    if (!link->Listen) return "'" + text + "' has no port (tcp:HOST:PORT)";
    host = "127.0.0.1";  // this machine only, unless the file names a host
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return "'" + text + "' has no host";
  uint64_t number;
  uint64_t lowest = link->Listen ? 0 : 1;
  if (!ParseNumber(port, &number) || number < lowest || number > 65535) {
    return "'" + text + "' has a bad port '" + port + "' (" +
           (link->Listen ? "0 to 65535, 0 for any free one" : "1 to 65535") + ")";
  }
  link->Host = host;
  link->Port = static_cast<unsigned>(number);
  link->Address = text;
  return "";
}

}  // namespace

bool ParseMemorySize(const std::string& text, uint32_t* bytes) {
  std::string digits = text;
  uint64_t scale = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) scale = 1024;
  if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) scale = 1024 * 1024;
  if (scale != 1) digits.pop_back();
  uint64_t value;
  if (!ParseNumber(digits, &value) || value > (uint64_t{1} << 31) / scale) return false;
  value *= scale;
  if (value < 4096 || value > (uint64_t{1} << 30) || value % 4 != 0) return false;
  *bytes = static_cast<uint32_t>(value);
  return true;
}

namespace {

// The connections of a topology of count processors, or an error message.
std::string Topology(const std::string& keyword, const std::vector<uint64_t>& size,
                     std::vector<TConnection>* out, uint64_t* count) {
  auto link = [out](uint64_t p, int l, uint64_t q, int m) {
    out->push_back({{static_cast<int>(p), l}, {static_cast<int>(q), m}});
  };
  if (keyword == "ring") {
    if (size.size() != 1 || size[0] < 2 || size[0] > MAX_PROCESSORS) {
      return "ring needs a count from 2 to " + std::to_string(MAX_PROCESSORS);
    }
    *count = size[0];
    for (uint64_t i = 0; i < *count; ++i) link(i, 1, (i + 1) % *count, 2);
  } else if (keyword == "grid") {
    if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > MAX_PROCESSORS ||
        size[1] > MAX_PROCESSORS || size[0] * size[1] > MAX_PROCESSORS) {
      return "grid needs a width and a height of at most " + std::to_string(MAX_PROCESSORS) +
             " processors in all";
    }
    uint64_t w = size[0], h = size[1];
    *count = w * h;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        uint64_t p = y * w + x;
        if (x + 1 < w) link(p, 1, p + 1, 3);
        if (y + 1 < h) link(p, 2, p + w, 0);
      }
    }
  } else if (keyword == "hypercube") {
    if (size.size() != 1 || size[0] < 1 || size[0] > 3) {
      return "hypercube needs a dimension from 1 to 3";
    }
    *count = uint64_t{1} << size[0];
    for (int d = 0; d < static_cast<int>(size[0]); ++d) {
      for (uint64_t i = 0; i < *count; ++i) {
        if ((i & (uint64_t{1} << d)) == 0) link(i, d + 1, i | (uint64_t{1} << d), d + 1);
      }
    }
  } else {  // tree
    if (size.size() != 1 || size[0] < 1 || size[0] > MAX_PROCESSORS) {
      return "tree needs a count from 1 to " + std::to_string(MAX_PROCESSORS);
    }
    *count = size[0];
    for (uint64_t i = 1; i < *count; ++i)
      link((i - 1) / 3, static_cast<int>((i - 1) % 3) + 1, i, 0);
  }
  return "";
}

}  // namespace

std::string ParseNetwork(const std::string& text, TNetworkConfig* config) {
  std::vector<TExternalLink> external_links;
  return ParseNetwork(text, config, &external_links);
}

std::string ParseNetwork(const std::string& text, TNetworkConfig* config,
                         std::vector<TExternalLink>* external_links) {
  std::istringstream input(text);
  std::string line;
  int number = 0;
  bool have_processors = false;
  bool external_link_at_0 = false;
  std::vector<bool> used;
  auto fail = [&](const std::string& message) { return std::to_string(number) + ": " + message; };
  auto set_processors = [&](uint64_t n) {
    config->Processors = static_cast<int>(n);
    used.assign(n * LINK_COUNT, false);
    used[0] = true;  // processor 0's link 0 is the host link
    have_processors = true;
  };
  auto add = [&](const TConnection& c) -> std::string {
    for (const TLinkEnd& end : {c.From, c.To}) {
      size_t index = static_cast<size_t>(end.Processor * LINK_COUNT + end.Link);
      if (used[index]) {
        return fail(
            "link " + std::to_string(end.Processor) + "." + std::to_string(end.Link) +
            (index == 0 && !external_link_at_0 ? " is the host link" : " is already connected"));
      }
      used[index] = true;
    }
    if (c.From.Processor == c.To.Processor && c.From.Link == c.To.Link) {
      return fail("a link cannot be connected to itself");
    }
    config->Connections.push_back(c);
    return "";
  };
  while (std::getline(input, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string keyword, a, b, extra;
    if (!(words >> keyword)) continue;
    words >> a >> b >> extra;
    if (keyword == "processors") {
      uint64_t n;
      if (have_processors) return fail("processors given twice");
      if (!ParseNumber(a, &n) || n < 1 || n > MAX_PROCESSORS || !b.empty()) {
        return fail("processors needs a count from 1 to " + std::to_string(MAX_PROCESSORS));
      }
      set_processors(n);
    } else if (keyword == "memory") {
      if (!ParseMemorySize(a, &config->MemoryBytes) || !b.empty()) {
        return fail("memory needs a size in bytes from 4K to 1024M (K or M suffix allowed)");
      }
    } else if (keyword == "connect") {
      if (!have_processors) return fail("connect before processors");
      TExternalLink external;
      if (b.find(':') != std::string::npos && ParseLinkEnd(a, config->Processors, &external.End) &&
          extra.empty()) {
        if (std::string error = ParseAddress(b, &external); !error.empty()) return fail(error);
        size_t index = static_cast<size_t>(external.End.Processor * LINK_COUNT + external.End.Link);
        if (used[index] && index != 0) {  // processor 0's link 0 may leave instead of the host's
          return fail("link " + a + " is already connected");
        }
        if (index == 0 && external_link_at_0) return fail("link 0.0 is already connected");
        external_link_at_0 |= index == 0;
        used[index] = true;
        external.Line = number;
        external_links->push_back(external);
        continue;
      }
      TConnection c;
      if (!ParseLinkEnd(a, config->Processors, &c.From) ||
          !ParseLinkEnd(b, config->Processors, &c.To) || !extra.empty()) {
        for (const std::string& end : {a, b}) {
          uint64_t p;
          if (ParseNumber(end.substr(0, end.find('.')), &p) &&
              p >= static_cast<uint64_t>(config->Processors)) {
            return fail("connect needs two links as PROCESSOR.LINK: there is no processor " +
                        std::to_string(p) + " (processors 0 to " +
                        std::to_string(config->Processors - 1) + ")");
          }
        }
        return fail(
            "connect needs two links as PROCESSOR.LINK (link 0 to 3), or a link and an address");
      }
      if (std::string error = add(c); !error.empty()) return error;
    } else if (keyword == "ring" || keyword == "grid" || keyword == "hypercube" ||
               keyword == "tree") {
      std::vector<uint64_t> size;
      for (const std::string& word : {a, b, extra}) {
        uint64_t n;
        if (word.empty()) break;
        if (!ParseNumber(word, &n)) n = 0;  // refused as out of range below
        size.push_back(n);
      }
      std::vector<TConnection> connections;
      uint64_t count = 0;
      if (std::string error = Topology(keyword, size, &connections, &count); !error.empty()) {
        return fail(error);
      }
      if (!have_processors) set_processors(count);
      if (count > static_cast<uint64_t>(config->Processors)) {
        return fail(keyword + " needs " + std::to_string(count) + " processors (there are " +
                    std::to_string(config->Processors) + ")");
      }
      for (const TConnection& c : connections) {
        if (std::string error = add(c); !error.empty()) return error;
      }
    } else {
      return fail("unknown keyword '" + keyword +
                  "' (processors, memory, connect, ring, grid, hypercube, tree)");
    }
  }
  if (!have_processors) return fail("no processors line");
  if (static_cast<uint64_t>(config->Processors) * config->MemoryBytes > MAX_TOTAL_MEMORY) {
    return fail("the processors' memories come to more than 1024G in all");
  }
  return "";
}

namespace {
constexpr uint8_t READY = 1, TOUCHED = 2, ERROR = 4;
// A round is spread over the threads only when the last one ran at least this many cycles in
// all (a full slice, some tens of microseconds): less is quicker run here than handed out.
constexpr uint64_t PARALLEL_MIN_CYCLES = TNetwork::SLICE_CYCLES;
// The part of a processor's state a round reads first: registers, queues and link engines.
constexpr size_t PREFETCH_STATE_BYTES = 512;
constexpr uint8_t PUMP_NOW = 1, PUMP_NEXT = 2;
}  // namespace

TNetwork::TNetwork(const TNetworkConfig& config, const std::vector<TLinkEnd>& external_links)
    : config_(config) {
  TProcessorConfig pc{config.MemoryBytes, config.Deterministic};
  processors_.reserve(static_cast<size_t>(config.Processors));
  for (int i = 0; i < config.Processors; ++i)
    processors_.push_back(std::make_unique<TProcessor>(pc));
  peer_.assign(static_cast<size_t>(config.Processors) * LINK_COUNT, TLinkEnd{});
  for (const TConnection& c : config.Connections) {
    peer_[c.From.Processor * LINK_COUNT + c.From.Link] = c.To;
    peer_[c.To.Processor * LINK_COUNT + c.To.Link] = c.From;
  }
  for (const TLinkEnd& end : external_links) {
    int index = end.Processor * LINK_COUNT + end.Link;
    peer_[index] = {EXTERNAL, static_cast<int>(external_.size())};
    external_.emplace_back().Index = index;
  }
  flags_.assign(processors_.size(), 0);
  pump_mark_.assign(peer_.size(), 0);
  timer_key_.assign(processors_.size(), NO_TIMER);
  wall_now_us_ = TProcessor::WallClockUs();
  if (int threads = std::min(config.Threads, config.Processors); threads > 1) {
    workers_ = std::make_unique<TWorkers>(threads);
  }
}

TNetwork::~TNetwork() = default;

void TNetwork::Prepare(int processor) const {
  TProcessor& p = *processors_[processor];
  if (!config_.Deterministic) {
    p.SetWallClock(wall_now_us_);
  } else if (processors_.size() > 1) {
    p.AdvanceTo(now_cycles_);
  }
}

void TNetwork::Touch(int processor) const {
  if (flags_[processor] & TOUCHED) return;
  flags_[processor] |= TOUCHED;
  touched_.push_back(processor);
}

void TNetwork::MakeReady(int processor) {
  if (flags_[processor] & READY) return;
  flags_[processor] |= READY;
  ready_.push_back(processor);
}

// A link is looked at in this round's pass if it comes after the one being moved, else in the
// next round's, as a pass over every link in order would.
void TNetwork::QueueLink(int index, int after) {
  if (index > after) {
    if (pump_mark_[index] & PUMP_NOW) return;
    pump_mark_[index] |= PUMP_NOW;
    if (pumping_) {  // during the pass: in order among the links still to come
      pump_now_.insert(std::upper_bound(pump_now_.begin(), pump_now_.end(), index), index);
    } else {
      pump_now_.push_back(index);
    }
  } else if (!(pump_mark_[index] & PUMP_NEXT)) {
    pump_mark_[index] |= PUMP_NEXT;
    pump_next_.push_back(index);
  }
}

// The links whose state a change of this processor can change: its own outputs and the
// outputs of the processors at the other end of its links; only those with bytes waiting to
// leave, as a link with none would move nothing.
void TNetwork::QueueLinks(int processor, int after) {
  const TProcessor& p = *processors_[processor];
  for (int l = 0; l < LINK_COUNT; ++l) {
    int index = processor * LINK_COUNT + l;
    const TLinkEnd& peer = peer_[static_cast<size_t>(index)];
    if (peer.Processor >= 0) {
      if (p.LinkOutputWaiting(l)) QueueLink(index, after);
      if (processors_[peer.Processor]->LinkOutputWaiting(peer.Link)) {
        QueueLink(peer.Processor * LINK_COUNT + peer.Link, after);
      }
    } else if (index == 0 || peer.Processor == EXTERNAL) {
      QueueLink(index, after);  // the host link, or a link that leaves
    }
  }
}

void TNetwork::UpdateTimer(int processor) {
  TProcessor& p = *processors_[processor];
  uint64_t key = NO_TIMER;
  if (!p.Halted()) {
    if (config_.Deterministic) {
      key = p.NextTimerDueCycles();
    } else if (int64_t due = p.NextTimerDueUs(); due >= 0) {
      key = wall_now_us_ + static_cast<uint64_t>(due);
    }
  }
  if (key == timer_key_[processor]) return;
  timer_key_[processor] = key;
  if (key == NO_TIMER) return;
  timers_.push_back({key, processor});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
  if (timers_.size() > 4 * processors_.size() + 1024) {  // too many old entries: keep the live
    std::erase_if(timers_,
                  [this](const TTimerEntry& e) { return e.Key != timer_key_[e.Processor]; });
    std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
  }
}

// Moves the processors whose timers are due to the ready list, and leaves a live entry on top.
void TNetwork::CollectDueTimers() {
  while (!timers_.empty()) {
    TTimerEntry top = timers_.front();
    bool live = top.Key == timer_key_[top.Processor];
    if (live && top.Key > Now()) return;
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    timers_.pop_back();
    if (!live) continue;
    timer_key_[top.Processor] = NO_TIMER;
    Prepare(top.Processor);
    if (processors_[top.Processor]->TimerDue()) {
      MakeReady(top.Processor);
      Touch(top.Processor);  // its timer is looked at again after it runs
    } else {
      UpdateTimer(top.Processor);
    }
  }
}

// After a round: every processor that ran or had bytes moved is brought to the network's clock
// and looked at again for work, a timer and its error flag.
void TNetwork::Settle() {
  for (int index : touched_) {
    flags_[index] &= static_cast<uint8_t>(~TOUCHED);
    Prepare(index);
    TProcessor& p = *processors_[index];
    bool error = p.ErrorFlag();
    if (error != ((flags_[index] & ERROR) != 0)) {
      errors_ += error ? 1 : -1;
      flags_[index] ^= ERROR;
    }
    if (p.HasWork() || p.TimerDue()) MakeReady(index);
    UpdateTimer(index);
  }
  touched_.clear();
}

void TPacketCounter::Feed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (header_bytes_ < 2) {
      length_ |= uint32_t{bytes[i++]} << (8 * header_bytes_);
      if (++header_bytes_ < 2) continue;
      left_ = length_;
    } else {
      size_t n = std::min<size_t>(left_, bytes.size() - i);
      left_ -= static_cast<uint32_t>(n);
      i += n;
    }
    if (left_ == 0) {
      ++packets_;
      header_bytes_ = 0;
      length_ = 0;
    }
  }
}

uint64_t TNetwork::RepliesOwed() const {
  return requests_.Packets() > replies_.Packets() ? requests_.Packets() - replies_.Packets() : 0;
}

bool TNetwork::Stopped() const {
  if (!quiet_ || host_in_read_ < host_in_.size() || !host_out_.empty() || RepliesOwed() > 0) {
    return false;
  }
  if (NextTimerDueUs() >= 0) return false;
  // A far network may still send.
  for (const TExternal& e : external_) {
    if (e.State != TExternalState::ENDED) return false;
  }
  const TProcessor& root = *processors_[0];
  if (!sent_up_ && peer_[0].Processor != EXTERNAL && !root.Halted() &&
      (root.Booting() || root.LinkInState(0).Transfer.Wdesc != NOT_PROCESS ||
       root.LinkInState(0).AltWdesc != NOT_PROCESS)) {
    return false;
  }
  return true;
}

bool TNetwork::AwaitsHost() const {
  if (!config_.Deterministic) return false;
  if (RepliesOwed() > 0) return true;
  if (sent_up_) return false;
  const TProcessor& root = *processors_[0];
  // No more than the host buffer holds can be waited for: a long input takes it a bufferful at
  // a time.
  size_t wanted = std::min<size_t>(root.Halted() ? 0 : root.LinkInputWanted(0), HOST_BUFFER_BYTES);
  return wanted > 0 && host_in_.size() - host_in_read_ < wanted;
}

TLinkEnd TNetwork::Peer(int processor, int link) const {
  const TLinkEnd& peer = peer_[processor * LINK_COUNT + link];
  if (processor == 0 && link == 0 && peer.Processor != EXTERNAL) return {-2, -2};
  return peer;
}

void TNetwork::Analyse() {
  for (auto& p : processors_) p->Reset(true);
  ready_.clear();
  touched_.clear();
  timers_.clear();
  errors_ = 0;
  for (size_t i = 0; i < processors_.size(); ++i) {
    flags_[i] = processors_[i]->ErrorFlag() ? ERROR : 0;
    errors_ += processors_[i]->ErrorFlag();
    timer_key_[i] = NO_TIMER;
  }
  host_in_.clear();
  host_in_read_ = 0;
  host_out_.clear();
  requests_.Clear();
  replies_.Clear();
  sent_up_ = false;
  error_raised_ = false;
  quiet_ = false;
}

void TNetwork::HostInput(const uint8_t* bytes, size_t count) {
  if (sent_up_) replies_.Feed({bytes, count});
  if (host_in_read_ > 0 && host_in_read_ == host_in_.size()) {
    host_in_.clear();
    host_in_read_ = 0;
  }
  host_in_.insert(host_in_.end(), bytes, bytes + count);
}

void TNetwork::SetExternalState(int number, TExternalState state) {
  TExternal& e = external_[number];
  e.State = state;
  if (state == TExternalState::ENDED) e.Out.clear();
  QueueLink(e.Index, -1);
}

void TNetwork::ExternalInput(int number, const uint8_t* bytes, size_t count) {
  TExternal& e = external_[number];
  if (e.InRead > 0 && (e.InRead == e.In.size() || e.InRead >= EXTERNAL_BUFFER_BYTES)) {
    e.In.erase(e.In.begin(), e.In.begin() + static_cast<long>(e.InRead));
    e.InRead = 0;
  }
  e.In.insert(e.In.end(), bytes, bytes + count);
  QueueLink(e.Index, -1);
}

void TNetwork::ExternalOutputTaken(int number, size_t count) {
  TExternal& e = external_[number];
  e.Out.erase(e.Out.begin(), e.Out.begin() + static_cast<long>(std::min(count, e.Out.size())));
  QueueLink(e.Index, -1);
}

// A link that leaves: what the processor sends goes out while the connection is open, as far
// as the buffer has room (a slow far end holds back the acknowledges); what came is offered.
bool TNetwork::PumpExternal(int processor, int link, TExternal& external) {
  TProcessor& p = *processors_[processor];
  Prepare(processor);
  bool moved = false;
  while (external.State == TExternalState::OPEN) {
    std::span<const uint8_t> bytes = p.LinkOutputPending(link);
    size_t space = EXTERNAL_BUFFER_BYTES - std::min(EXTERNAL_BUFFER_BYTES, external.Out.size());
    size_t n = std::min(bytes.size(), space);
    if (n == 0) break;
    external.Out.insert(external.Out.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    p.LinkOutputTaken(link, n);
    moved = true;
  }
  while (external.InRead < external.In.size()) {
    size_t n = p.LinkInput(link, std::span<const uint8_t>(external.In).subspan(external.InRead));
    if (n == 0) break;
    external.InRead += n;
    moved = true;
  }
  if (moved) {
    // A booting processor's answer to a peek leaves on its links.
    int index = processor * LINK_COUNT + link;
    Touch(processor);
    QueueLinks(processor, index);
  }
  return moved;
}

bool TNetwork::PumpLink(int processor, int link) {
  if (const TLinkEnd& peer = peer_[processor * LINK_COUNT + link]; peer.Processor == EXTERNAL) {
    return PumpExternal(processor, link, external_[peer.Link]);
  }
  TProcessor& from = *processors_[processor];
  Prepare(processor);
  bool moved = false;
  if (processor == 0 && link == 0) {
    // Up to the host: limited by the host buffer, as a slow host holds back the acknowledges.
    for (;;) {
      std::span<const uint8_t> bytes = from.LinkOutputPending(0);
      size_t space = HOST_BUFFER_BYTES - std::min(HOST_BUFFER_BYTES, host_out_.size());
      size_t n = std::min(bytes.size(), space);
      if (n == 0) break;
      host_out_.insert(host_out_.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
      if (!from.Booting()) {  // a peek's answer is not a request
        requests_.Feed(bytes.first(n));
        sent_up_ = true;
      }
      from.LinkOutputTaken(0, n);
      moved = true;
    }
    // Down from the host.
    while (host_in_read_ < host_in_.size()) {
      size_t n = from.LinkInput(0, std::span<const uint8_t>(host_in_).subspan(host_in_read_));
      if (n == 0) break;
      host_in_read_ += n;
      moved = true;
    }
    if (moved) {
      Touch(0);
      QueueLinks(0, 0);
    }
    return moved;
  }
  TLinkEnd peer = peer_[processor * LINK_COUNT + link];
  if (peer.Processor < 0) return false;
  TProcessor& to = *processors_[peer.Processor];
  Prepare(peer.Processor);
  bool booting = to.Booting();
  uint32_t waiter = to.LinkInState(peer.Link).Transfer.Wdesc;
  // Bounded per round so that a huge transfer from outside memory cannot hold up the network.
  for (int chunk = 0; chunk < 64; ++chunk) {
    std::span<const uint8_t> bytes = from.LinkOutputPending(link);
    if (bytes.empty()) break;
    size_t n = to.LinkInput(peer.Link, bytes);
    if (n == 0) break;
    from.LinkOutputTaken(link, n);
    moved = true;
  }
  if (moved) {
    // Moving bytes changes only this link's engines (the processes it makes ready move nothing
    // until they run), and a booting receiver's, whose answer to a peek leaves on its links.
    int index = processor * LINK_COUNT + link;
    Touch(processor);
    Touch(peer.Processor);
    QueueLink(index, index);
    if (booting) QueueLinks(peer.Processor, index);
    if (waiter != NOT_PROCESS && to.LinkInState(peer.Link).Transfer.Wdesc == NOT_PROCESS) {
      // The receiver runs in the next round, and the links then looked at lead to its
      // neighbours. In a network too large for the caches (a ring of thousands) each of those
      // is a miss that waits for memory, so its next instruction and the first part of each
      // neighbour's state are fetched meanwhile.
      const TMemory& m = to.Memory();
      if (const uint8_t* code = m.Block(m.Word((waiter & ~3u) + PW_IPTR), 1)) {
        __builtin_prefetch(code);
      }
      for (int l = 0; l < LINK_COUNT; ++l) {
        int next = peer_[peer.Processor * LINK_COUNT + l].Processor;
        if (next < 0 || next == processor) continue;
        const char* state = reinterpret_cast<const char*>(processors_[next].get());
        for (size_t at = 0; at < PREFETCH_STATE_BYTES; at += 64) __builtin_prefetch(state + at);
      }
    }
  }
  return moved;
}

// One pass over the links that may move, in the order of their indices. The host link is
// always looked at: the host may have taken bytes or sent some.
bool TNetwork::Pump() {
  QueueLink(0, -1);
  for (int index : pump_next_) {
    pump_mark_[index] &= static_cast<uint8_t>(~PUMP_NEXT);
    QueueLink(index, -1);
  }
  pump_next_.clear();
  for (size_t i = 0, n = touched_.size(); i < n; ++i) QueueLinks(touched_[i], -1);
  bool moved = false;
  std::sort(pump_now_.begin(), pump_now_.end());
  pumping_ = true;
  for (size_t i = 0; i < pump_now_.size(); ++i) {
    int index = pump_now_[i];
    pump_mark_[index] &= static_cast<uint8_t>(~PUMP_NOW);
    moved |= PumpLink(index / LINK_COUNT, index % LINK_COUNT);
  }
  pumping_ = false;
  pump_now_.clear();
  return moved;
}

// Runs a processor a slice; the cycles it ran. Touches that processor alone, so that several
// can run at once on different threads.
uint64_t TNetwork::RunSlice(int index) const {
  Prepare(index);
  TProcessor& p = *processors_[index];
  uint64_t start = p.Cycles();
  p.Run(SLICE_CYCLES);
  return p.Cycles() - start;
}

// Puts the ready processors into the threads' shares: processor p is thread p mod threads' own,
// so that it keeps running where its memory and state are cached. In shared_, share t from
// share_bounds_[t], in the order of the processors.
void TNetwork::ShareOut(size_t threads) {
  share_bounds_.assign(threads + 1, 0);
  for (int index : ready_) ++share_bounds_[static_cast<size_t>(index) % threads + 1];
  for (size_t t = 1; t <= threads; ++t) share_bounds_[t] += share_bounds_[t - 1];
  share_at_.assign(share_bounds_.begin(), share_bounds_.end() - 1);
  shared_.resize(ready_.size());
  for (int index : ready_) shared_[share_at_[static_cast<size_t>(index) % threads]++] = index;
}

// Runs every ready processor a slice, in the order of the processors so that a trace is the
// same whatever made them ready. On several threads when there are several processors to run
// and the last round's work was worth waking the others for (each thread takes its own share
// first, then helps with the others'); the trace lines of those rounds are held and written in
// that same order afterwards.
void TNetwork::RunReady() {
  std::sort(ready_.begin(), ready_.end());
  uint64_t cycles = 0;
  if (!workers_ || ready_.size() < 2 || last_round_cycles_ < PARALLEL_MIN_CYCLES) {
    for (int index : ready_) cycles += RunSlice(index);
  } else {
    ++rounds_on_threads_;
    for (int index : ready_) processors_[index]->BufferTrace(true);
    const int threads = workers_->Threads();
    ShareOut(static_cast<size_t>(threads));
    std::atomic<uint64_t> total{0};
    auto run = [this, &total](size_t item) {
      total.fetch_add(RunSlice(shared_[item]), std::memory_order_relaxed);
    };
    workers_->ForEachInShares(share_bounds_.data(), share_bounds_.size(), threads, run);
    cycles = total.load(std::memory_order_relaxed);
    for (int index : ready_) processors_[index]->BufferTrace(false);
  }
  last_round_cycles_ = cycles;
  for (int index : ready_) {
    flags_[index] &= static_cast<uint8_t>(~READY);
    Touch(index);
  }
  ready_.clear();
}

bool TNetwork::Step() {
  bool early = false;
  if (!config_.Deterministic) {
    wall_now_us_ = TProcessor::WallClockUs();
    // On the wall clock, bytes the host sent since the last round are taken before this
    // round's processors run, so that the process waiting for a reply runs in this round rather
    // than the next: a lock-step request costs the host one round, not two.
    if (host_in_read_ < host_in_.size() && peer_[0].Processor != EXTERNAL) early = PumpLink(0, 0);
  }
  Settle();
  CollectDueTimers();
  bool ran = !ready_.empty();
  RunReady();
  bool moved = Pump() || early;
  if (config_.Deterministic) {
    // One clock for the whole network: every processor catches up with the furthest, when it
    // is next run, fed or asked.
    if (processors_.size() == 1) {
      now_cycles_ = processors_[0]->Cycles();
    } else {
      for (int index : touched_) now_cycles_ = std::max(now_cycles_, processors_[index]->Cycles());
    }
  }
  Settle();
  CollectDueTimers();
  error_raised_ = errors_ > 0;
  quiet_ = !moved && ready_.empty();
  return ran || moved;
}

int64_t TNetwork::NextTimerDueUs() const {
  if (timers_.empty()) return -1;
  uint64_t key = timers_.front().Key;
  if (config_.Deterministic) {
    return key <= now_cycles_ ? 0 : static_cast<int64_t>((key - now_cycles_) / CYCLES_PER_US);
  }
  uint64_t now = TProcessor::WallClockUs();
  return key <= now ? 0 : static_cast<int64_t>(key - now);
}

bool TNetwork::SkipToNextTimer() {
  if (timers_.empty()) return false;
  uint64_t target = timers_.front().Key;
  now_cycles_ = std::max(now_cycles_, target);
  if (processors_.size() == 1) processors_[0]->AdvanceTo(target);
  CollectDueTimers();
  return true;
}

}  // namespace transputer
