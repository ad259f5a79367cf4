// A scripted far end for the peer's tests: it plays the server on one end of a socket or pipe,
// step by step, and keeps the requests it read.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace veldpeer::testing {

// "send HEX" writes the bytes; "reply HEX" writes them as one packet, padded as the server
// pads; "read" takes one whole packet (kept in hex); "close" closes the far end.
struct TFakeServer {
  int ReadFd;
  int WriteFd;
  std::vector<std::string> Requests;
  bool Closed = false;

  static std::string Bytes(const std::string& hex) {
    std::string out, digits;
    for (char c : hex) {
      if (c != ' ') digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
  }

  static std::string Hex(const std::string& bytes) {
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      if (!out.empty()) out.push_back(' ');
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 15]);
    }
    return out;
  }

  bool ReadExact(size_t count, std::string& out) {
    while (out.size() < count) {
      pollfd p{ReadFd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(ReadFd, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) return false;
      out.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void WriteAll(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(WriteFd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  void Close() {
    if (Closed) return;
    close(WriteFd);
    if (ReadFd != WriteFd) close(ReadFd);
    Closed = true;
  }

  // Runs the steps; a read that finds the link ended closes the far end, as a server would.
  void Play(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      if (step.starts_with("send ")) {
        WriteAll(Bytes(step.substr(5)));
      } else if (step.starts_with("reply ")) {
        std::string data = Bytes(step.substr(6));
        if (data.size() < 6) data.resize(6, '\0');
        if (data.size() % 2 != 0) data.push_back('\0');
        WriteAll(std::string{static_cast<char>(data.size() & 0xFF),
                             static_cast<char>(data.size() >> 8)} +
                 data);
      } else if (step == "read") {
        std::string header, data;
        if (!ReadExact(2, header)) return Close();
        const size_t count =
            static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8);
        if (!ReadExact(count, data)) return Close();
        Requests.push_back(Hex(data));
      } else if (step == "close") {
        return Close();
      }
    }
  }
};

}  // namespace veldpeer::testing
