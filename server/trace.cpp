#include "server/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "server/commands.h"
#include "server/sp.h"

namespace {

// Link strings longer than this are shown cut, with their full size.
constexpr size_t MAX_SHOWN_BYTES = 64;

std::string Quoted(const uint8_t* data, size_t size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = "\"";
  for (size_t i = 0; i < size && i < MAX_SHOWN_BYTES; ++i) {
    const uint8_t c = data[i];
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += HEX[c >> 4];
      text += HEX[c & 15];
    }
  }
  text += '"';
  if (size > MAX_SHOWN_BYTES) text += "...(" + std::to_string(size) + " bytes)";
  return text;
}

// Decodes the fields from data offset index on, within the bytes that arrived or were pushed.
std::string DescribeFields(const TLinkPacket& packet, size_t index, const TField* fields,
                           size_t count) {
  const size_t size = packet.PacketSize <= MAX_PACKET_SIZE ? packet.PacketSize : MAX_PACKET_SIZE;
  const uint8_t* d = packet.PacketData;
  std::string text;
  for (size_t f = 0; f < count && fields[f].Kind != TFieldKind::None; ++f) {
    text += ' ';
    text += fields[f].Name;
    text += '=';
    const size_t width = fields[f].Kind == TFieldKind::Byte      ? 1
                         : fields[f].Kind == TFieldKind::Int     ? 2
                         : fields[f].Kind == TFieldKind::LongInt ? 4
                                                                 : 2;
    if (index + width > size) return text + "(missing)";
    switch (fields[f].Kind) {
      case TFieldKind::Byte: text += std::to_string(d[index]); break;
      case TFieldKind::Int:
        text += std::to_string(static_cast<int16_t>(d[index] | d[index + 1] << 8));
        break;
      case TFieldKind::LongInt:
        text += std::to_string(static_cast<int32_t>(
            static_cast<uint32_t>(d[index]) | static_cast<uint32_t>(d[index + 1]) << 8 |
            static_cast<uint32_t>(d[index + 2]) << 16 | static_cast<uint32_t>(d[index + 3]) << 24));
        break;
      case TFieldKind::LinkString: {
        const int16_t length = static_cast<int16_t>(d[index] | d[index + 1] << 8);
        if (length < 0) return text + "(bad size " + std::to_string(length) + ")";
        if (index + 2 + static_cast<size_t>(length) > size)
          return text + "(cut: size " + std::to_string(length) + ")";
        text += Quoted(d + index + 2, static_cast<size_t>(length));
        index += static_cast<size_t>(length);
        break;
      }
      case TFieldKind::None: break;
    }
    index += width;
  }
  return text;
}

std::string ResultText(uint8_t result) {
  const char* name = ResultName(result);
  return name ? name : std::to_string(result);
}

}  // namespace

std::string DescribeRequest(const TLinkPacket& packet) {
  if (packet.PacketSize == 0) return "-> (empty packet, no tag)";
  const uint8_t tag = packet.PacketData[0];
  const TCommand* fields = FindCommand(tag);
  if (fields == nullptr) return "-> tag " + std::to_string(tag) + " (unknown)";
  return std::string("-> ") + fields->Name +
         DescribeFields(packet, 1, fields->Request, std::size(fields->Request));
}

std::string DescribeReply(uint8_t tag, const TLinkPacket& packet) {
  const TCommand* fields = FindCommand(tag);
  std::string text = std::string("<- ") + (fields ? fields->Name : "tag " + std::to_string(tag));
  if (packet.PacketSize == 0) return text + " (no result)";
  text += " result=" + ResultText(packet.PacketData[0]);
  if (fields) text += DescribeFields(packet, 1, fields->Reply, std::size(fields->Reply));
  return text;
}

// A new trace file is readable by its owner alone: it holds what the network read from the
// environment and the files it named.
TTrace::TTrace(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) open_error_ = errno;
}

TTrace::~TTrace() {
  if (fd_ >= 0) close(fd_);
}

void TTrace::Request(const TLinkPacket& packet) { Write(DescribeRequest(packet)); }

void TTrace::Reply(uint8_t tag, const TLinkPacket& packet) { Write(DescribeReply(tag, packet)); }

// Each line goes to the file in one write, at once: the run may end in a halt right after it. A
// line the file took only in part is taken back out, where the file allows it, so that no line
// stands cut in the trace.
void TTrace::Write(const std::string& line) {
  if (fd_ < 0 || write_error_ != 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", now.tv_nsec / 1000000);
  std::string text = stamp;
  text += line;
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd_, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      write_error_ = written < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (write_error_ != 0 && done > 0) {
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(done) && ftruncate(fd_, end - static_cast<off_t>(done)) != 0) {
      // A device or a pipe keeps what it took; the error already says the trace is incomplete.
    }
  }
}
