#include "transputer/network.h"

#include <algorithm>
#include <charconv>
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

std::string ParseNetwork(const std::string& text, TNetworkConfig* config) {
  std::istringstream input(text);
  std::string line;
  int number = 0;
  bool have_processors = false;
  std::vector<bool> used;
  auto fail = [&](const std::string& message) { return std::to_string(number) + ": " + message; };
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
      if (!ParseNumber(a, &n) || n < 1 || n > 256 || !b.empty()) {
        return fail("processors needs a count from 1 to 256");
      }
      config->Processors = static_cast<int>(n);
      used.assign(n * LINK_COUNT, false);
      used[0] = true;  // processor 0's link 0 is the host link
      have_processors = true;
    } else if (keyword == "memory") {
      if (!ParseMemorySize(a, &config->MemoryBytes) || !b.empty()) {
        return fail("memory needs a size in bytes from 4K to 1024M (K or M suffix allowed)");
      }
    } else if (keyword == "connect") {
      if (!have_processors) return fail("connect before processors");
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
        return fail("connect needs two links as PROCESSOR.LINK (link 0 to 3)");
      }
      for (const TLinkEnd& end : {c.From, c.To}) {
        size_t index = static_cast<size_t>(end.Processor * LINK_COUNT + end.Link);
        if (used[index]) {
          return fail("link " + std::to_string(end.Processor) + "." + std::to_string(end.Link) +
                      (index == 0 ? " is the host link" : " is already connected"));
        }
        used[index] = true;
      }
      if (c.From.Processor == c.To.Processor && c.From.Link == c.To.Link) {
        return fail("a link cannot be connected to itself");
      }
      config->Connections.push_back(c);
    } else {
      return fail("unknown keyword '" + keyword + "' (processors, memory, connect)");
    }
  }
  if (!have_processors) return fail("no processors line");
  return "";
}

TNetwork::TNetwork(const TNetworkConfig& config) : config_(config) {
  TProcessorConfig pc{config.MemoryBytes, config.Deterministic};
  for (int i = 0; i < config.Processors; ++i)
    processors_.push_back(std::make_unique<TProcessor>(pc));
  peer_.assign(static_cast<size_t>(config.Processors) * LINK_COUNT, TLinkEnd{});
  for (const TConnection& c : config.Connections) {
    peer_[c.From.Processor * LINK_COUNT + c.From.Link] = c.To;
    peer_[c.To.Processor * LINK_COUNT + c.To.Link] = c.From;
  }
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
  const TProcessor& root = *processors_[0];
  if (!sent_up_ && !root.Halted() &&
      (root.Booting() || root.LinkInState(0).Transfer.Wdesc != NOT_PROCESS ||
       root.LinkInState(0).AltWdesc != NOT_PROCESS)) {
    return false;
  }
  return true;
}

TLinkEnd TNetwork::Peer(int processor, int link) const {
  if (processor == 0 && link == 0) return {-2, -2};
  return peer_[processor * LINK_COUNT + link];
}

void TNetwork::Analyse() {
  for (auto& p : processors_) p->Reset(true);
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

bool TNetwork::PumpLink(int processor, int link) {
  TProcessor& from = *processors_[processor];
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
    return moved;
  }
  TLinkEnd peer = peer_[processor * LINK_COUNT + link];
  if (peer.Processor < 0) return false;
  TProcessor& to = *processors_[peer.Processor];
  // Bounded per round so that a huge transfer from outside memory cannot hold up the network.
  for (int chunk = 0; chunk < 64; ++chunk) {
    std::span<const uint8_t> bytes = from.LinkOutputPending(link);
    if (bytes.empty()) break;
    size_t n = to.LinkInput(peer.Link, bytes);
    if (n == 0) break;
    from.LinkOutputTaken(link, n);
    moved = true;
  }
  return moved;
}

bool TNetwork::Pump() {
  bool moved = false;
  for (int p = 0; p < Size(); ++p) {
    for (int l = 0; l < LINK_COUNT; ++l) moved |= PumpLink(p, l);
  }
  return moved;
}

bool TNetwork::Step() {
  bool ran = false;
  for (auto& p : processors_) {
    if (p->HasWork() || p->TimerDue()) {
      p->Run(SLICE_CYCLES);
      ran = true;
    }
  }
  bool moved = Pump();
  if (config_.Deterministic && Size() > 1) {
    // One clock for the whole network: every processor catches up with the furthest.
    uint64_t latest = 0;
    for (auto& p : processors_) latest = std::max(latest, p->Cycles());
    for (auto& p : processors_) p->AdvanceTo(latest);
  }
  bool any_work = false;
  error_raised_ = false;
  for (auto& p : processors_) {
    any_work |= p->HasWork() || p->TimerDue();
    error_raised_ |= p->ErrorFlag();
  }
  quiet_ = !moved && !any_work;
  return ran || moved;
}

int64_t TNetwork::NextTimerDueUs() const {
  int64_t due = -1;
  for (const auto& p : processors_) {
    if (p->Halted()) continue;
    int64_t d = p->NextTimerDueUs();
    if (d >= 0 && (due < 0 || d < due)) due = d;
  }
  return due;
}

bool TNetwork::SkipToNextTimer() {
  uint64_t target = UINT64_MAX;
  for (auto& p : processors_) {
    if (!p->Halted()) target = std::min(target, p->NextTimerDueCycles());
  }
  if (target == UINT64_MAX) return false;
  for (auto& p : processors_) p->AdvanceTo(target);
  return true;
}

}  // namespace transputer
