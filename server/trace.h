// The request trace: one line per request and one per reply, the command's name and its fields
// decoded, appended to a file as they pass. The aid for a network program that misbehaves.
#pragma once

#include <cstdint>
#include <string>

#include "linkinterface/linkinte.h"

class TTrace {
 public:
  // Appends to path; Open() is false when it cannot be opened, and OpenError() says why.
  explicit TTrace(const std::string& path);
  ~TTrace();
  TTrace(const TTrace&) = delete;
  TTrace& operator=(const TTrace&) = delete;

  bool Open() const { return fd_ >= 0; }
  int OpenError() const { return open_error_; }
  // The system's error number of the first line that could not be written whole (a full file
  // system, a file size limit); 0 while every line reached the file. From that line on nothing
  // more is written, so the file holds whole lines up to the first one lost.
  int WriteError() const { return write_error_; }

  // The request as it arrived.
  void Request(const TLinkPacket& packet);
  // The reply to the request with tag, before its padding.
  void Reply(uint8_t tag, const TLinkPacket& packet);

 private:
  void Write(const std::string& line);

  int fd_ = -1;
  int open_error_ = 0;  // the system's error number when the file did not open
  int write_error_ = 0;
};

// The lines without a file, for tests: the fields of a request, or of the reply to tag.
std::string DescribeRequest(const TLinkPacket& packet);
std::string DescribeReply(uint8_t tag, const TLinkPacket& packet);
