#include "server/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/filedescriptor.h"

namespace {

constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint8_t CTRL_Z = 26;

constexpr std::string_view SERVER_CMD_LINE_KEY = "SERVER_CMD_LINE ";
constexpr std::string_view BOOT_KEY = "BOOT ";
constexpr std::string_view MAIN_WINDOW_TITLE_KEY = "MAIN_WINDOW_TITLE ";
constexpr std::string_view PORT_ADDR_KEY = "PORT_ADDR ";

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";
// The driver accepts bases up to 0x7FFF; a value above is reported like any other bad address.
constexpr uint16_t MAX_PORT_BASE = 0x7FFF;

constexpr const char* READ_ERROR_TEXT = "Error reading configuartion file.";
constexpr const char* BAD_ADDR_TEXT = "Bad Board Addr in configuration file.";

// The line after the box: the file's name and the system's reason for the failure just met.
std::string SystemReason(const std::string& file_name) {
  return file_name + ": " + std::strerror(errno != 0 ? errno : EIO);
}

[[noreturn]] void BootFileError(std::string reason) {
  Halt(BOOT_FILE_ERROR, {}, std::move(reason));
}

// The configuration file as text: a line ends at CR, at LF, or at a pair of them (CR LF, LF CR),
// and the file ends at its physical end or at its first Ctrl-Z.
class TTextFile {
 public:
  TTextFile(int fd, const std::string& name) : fd_(fd), name_(name) {}

  // False at the end; a read fault ends the program.
  bool AtEnd() { return Peek() < 0 || Peek() == CTRL_Z; }

  // One line of at most 255 characters; the rest of a longer line is skipped.
  std::string ReadLine() {
    std::string line;
    for (int c = Peek(); c >= 0 && c != CTRL_Z; c = Peek()) {
      Take();
      if (c == CR || c == LF) {
        // The other of the two right after it is the same line end: CR LF, or LF CR.
        if (Peek() == (c == CR ? LF : CR)) Take();
        break;
      }
      if (line.size() < MAX_STRING_LENGTH) line.push_back(static_cast<char>(c));
    }
    return line;
  }

 private:
  int Peek() {
    if (pos_ == end_) Fill();
    return pos_ == end_ ? -1 : buf_[pos_];
  }
  void Take() { ++pos_; }
  void Fill() {
    pos_ = end_ = 0;
    ssize_t got;
    do {
      got = read(fd_, buf_, sizeof buf_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) ErrorExit(READ_ERROR_TEXT, SystemReason(name_));
    end_ = static_cast<size_t>(got);
  }

  int fd_;
  const std::string& name_;
  uint8_t buf_[512];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Why a blank or comment line is refused, naming it, for after the box; nothing for a line whose
// text the box shows well enough.
std::string UnusableLineReason(const std::string& file_name, int line_number,
                               const std::string& line) {
  const std::string where = file_name + ": line " + std::to_string(line_number) + ": ";
  if (line.find_first_not_of(" \t") == std::string::npos)
    return where + "a blank line; every line must begin with a keyword";
  const char first = line[line.find_first_not_of(" \t")];
  if (first == '#' || first == ';')
    return where + "a comment; every line must begin with a keyword, the file has no comments";
  return {};
}

uint16_t ParsePortAddr(std::string value) {
  if (value.empty()) ErrorExit(BAD_ADDR_TEXT);
  value.push_back(' ');
  uint16_t k = 0;
  for (size_t i = 0; value[i] != ' '; ++i) {
    char c = value[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const size_t digit = HEX_DIGITS.find(c);
    if (digit == std::string_view::npos) ErrorExit(BAD_ADDR_TEXT);
    k = static_cast<uint16_t>((k << 4) + digit);
  }
  if (k > MAX_PORT_BASE) ErrorExit(BAD_ADDR_TEXT);
  return k;
}

// The value behind a keyword, or false when the line does not begin with it.
bool KeywordValue(const std::string& line, std::string_view keyword, std::string& value) {
  if (!std::string_view(line).starts_with(keyword)) return false;
  value = line.substr(keyword.size());
  StripSpace(value);
  return true;
}

// The symbol file beside the boot file (its name with the extension replaced by .sym), when there
// is one, for a network that names its addresses with it.
void SendSymbolFile(const std::string& boot_file_name, TLinkInterface& link) {
  TBoardControlLines* control = link.ControlLines();
  if (control == nullptr) return;
  std::error_code failed;
  std::filesystem::path symbols = std::filesystem::absolute(boot_file_name, failed);
  if (failed) return;
  symbols.replace_extension(".sym");
  if (std::filesystem::is_regular_file(symbols, failed)) control->NetworkSymbols(symbols.string());
}

}  // namespace

void StripSpace(std::string& line) { line.erase(0, line.find_first_not_of(' ')); }

void ReadConfigFile(TConfiguration& config, TLinkInterface& link) {
  config.NonServerCmdLine.clear();
  config.DoReset = false;
  config.Serve = false;
  config.BootFileName.clear();
  config.MainWindowTitle = "Server";

  const std::string file_name = config.WholeCmdLine;
  // The file closes however the reading ends, a halt included.
  TFileDescriptor file(open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
  // A name with a zero byte in it names no file the host can open.
  const bool zero_byte = file_name.find('\0') != std::string::npos;
  if (!file.Valid() || zero_byte) {
    std::string reason =
        zero_byte ? "the configuration file's name holds a zero byte" : SystemReason(file_name);
    ErrorExit(std::string("Configuration file not found: \r\r")
                  .append(file_name)
                  .substr(0, MAX_STRING_LENGTH),
              std::move(reason));
  }

  TTextFile text(file.Get(), file_name);
  for (int line_number = 1; !text.AtEnd(); ++line_number) {
    const std::string line = text.ReadLine();
    std::string value;
    if (KeywordValue(line, SERVER_CMD_LINE_KEY, value)) {
      config.NonServerCmdLine = value;
      config.WholeCmdLine = value;
    } else if (KeywordValue(line, BOOT_KEY, value)) {
      config.DoReset = true;
      config.Serve = true;
      config.BootFileName = value;
    } else if (KeywordValue(line, MAIN_WINDOW_TITLE_KEY, value)) {
      config.MainWindowTitle = value;
    } else if (KeywordValue(line, PORT_ADDR_KEY, value)) {
      link.SetPortAddresses(ParsePortAddr(value));
    } else {
      ErrorExit(std::string("Bad option in configuration file:\r\r")
                    .append(line)
                    .substr(0, MAX_STRING_LENGTH),
                UnusableLineReason(file_name, line_number, line));
    }
  }
}

void BootNetwork(const std::string& boot_file_name, TLinkInterface& link) {
  link.ResetB008Board(false);
  // An empty BOOT value names no file.
  if (boot_file_name.empty()) BootFileError("the BOOT line names no file");
  if (boot_file_name.find('\0') != std::string::npos)
    BootFileError("the boot file's name holds a zero byte");
  // Opened for reading and writing: a boot file that may not be written is a boot file error
  // too. A pipe is read through a reading end alone, since while the server held
  // a writing end of its own the pipe's end would never come (and, closing that end later, the
  // bytes already written could be lost); it must still be writable all the same.
  struct stat status;
  const bool pipe = stat(boot_file_name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  if (pipe && faccessat(AT_FDCWD, boot_file_name.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    BootFileError(SystemReason(boot_file_name));
  TFileDescriptor file;
  do {
    file.Reset(open(boot_file_name.c_str(), (pipe ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  } while (!file.Valid() && errno == EINTR);
  if (!file.Valid()) BootFileError(SystemReason(boot_file_name));
  // Named before the boot file's bytes go down, so that a network that traces from the first
  // instruction names the addresses from the first line.
  SendSymbolFile(boot_file_name, link);
  uint8_t buf[256];
  for (;;) {
    const ssize_t i = read(file.Get(), buf, sizeof buf);
    if (i < 0 && errno == EINTR) continue;
    if (i < 0) BootFileError(SystemReason(boot_file_name));
    if (i == 0) break;
    link.SendBlock(buf, static_cast<uint16_t>(i));
  }
  if (close(file.Release()) != 0) BootFileError(SystemReason(boot_file_name));
}
