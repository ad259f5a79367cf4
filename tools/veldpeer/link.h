// The peer's end of the link: a byte stream in and a byte stream out, with blocking I/O under a
// deadline. Standard input and output (as the server's exec: board starts us), one connection
// made to a listening server, or one connection taken on a socket we listen on.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace veldpeer {

enum class TReadResult { Ok, Eof, Timeout, Error };

class TPeerLink {
 public:
  // Takes the descriptors; they are closed with the link (standard input and output as well).
  TPeerLink(int read_fd, int write_fd, bool is_socket);
  ~TPeerLink();
  TPeerLink(const TPeerLink&) = delete;
  TPeerLink& operator=(const TPeerLink&) = delete;

  // Exactly count bytes appended to out; timeout_ms bounds the whole read, 0 waits for ever.
  // On Eof or Timeout, out holds what did come.
  TReadResult Read(size_t count, std::string& out, int timeout_ms);
  // Waits up to timeout_ms for the far end to close. Ok means bytes came first: they are in
  // came. Eof, Timeout and Error as they say.
  TReadResult WaitForEnd(int timeout_ms, std::string& came);
  // Ok: nothing came for timeout_ms, or the far end closed; otherwise the bytes are in came.
  bool StaysQuiet(int timeout_ms, std::string& came);

  // One write per call as far as the kernel takes it; false with error set when the far end
  // is gone.
  bool Write(std::string_view bytes, std::string& error);
  // The far end sees the end of the link; reading goes on.
  void CloseSending();
  bool SendingClosed() const { return write_fd_ < 0; }
  const std::string& LastError() const { return last_error_; }

 private:
  // Up to what the kernel has, into the buffer; waits until the deadline for at least one byte.
  TReadResult Fill(long long deadline_ms);

  int read_fd_;
  int write_fd_;
  bool is_socket_;
  bool reads_without_waiting_ = true;  // until the link shows it cannot
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string last_error_;
};

// --connect= and --listen= values: unix:PATH or tcp:HOST:PORT. Return a connected descriptor, or
// -1 with error set. Listening waits up to timeout_ms (0: for ever) for the one connection and
// tells report where it listens.
int ConnectTo(std::string_view target, int timeout_ms, std::string& error);
int ListenOn(std::string_view target, int timeout_ms, std::FILE* report, std::string& error);

}  // namespace veldpeer
