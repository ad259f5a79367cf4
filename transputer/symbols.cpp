/*
 * Turns symbol text into ordered address-to-name maps, one shared and one for each processor
 * section, and names addresses from them. Load checks a file's kind and size, reads it whole and
 * hands the text to Parse, which fills the maps. Name asks Nearest for a label in the shared map
 * and in the processor's own, and keeps the closer one.
 */
#include "transputer/symbols.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace transputer {

size_t TSymbolTable::Parse(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  int section = -1;  // every processor
  size_t count = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const char* begin = line.data();
    const char* end = begin + line.size();
    if (line.rfind("processor ", 0) == 0) {
      int number = -1;
      auto [next, ec] = std::from_chars(begin + 10, end, number);
      if (ec == std::errc() && next == end && number >= 0) section = number;
      continue;
    }
    uint32_t address = 0;
    auto [next, ec] = std::from_chars(begin, end, address, 16);
    // Exactly eight digits, a space and at least one more character: "80000070 start" passes,
    // while "8070 start" stops short of begin + 8 and is skipped.
    if (ec != std::errc() || next != begin + 8 || next == end || *next != ' ' || next + 1 == end) {
      continue;
    }
    // The first label given for an address names it.
    TLabels& labels = section < 0 ? all_ : by_processor_[section];
    if (labels.emplace(address, std::string(next + 1, end)).second) ++count;
  }
  return count;
}

bool TSymbolTable::Load(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  struct stat info {};
  if (file == nullptr || fstat(fileno(file), &info) != 0) {
    *error = std::strerror(errno);
    if (file != nullptr) std::fclose(file);
    return false;
  }
  // Only a file of a size a symbol file can have: a device or a pipe could go on for ever.
  if (!S_ISREG(info.st_mode) || info.st_size > MAX_FILE_BYTES) {
    *error = S_ISREG(info.st_mode) ? "larger than a symbol file can be" : "not a regular file";
    std::fclose(file);
    return false;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  int reason = errno;
  std::fclose(file);
  if (failed) {
    *error = std::strerror(reason);
    return false;
  }
  Parse(text);
  return true;
}

const std::string* TSymbolTable::Nearest(const TLabels& labels, uint32_t address,
                                         uint32_t* base) const {
  // The first label above the address; the one before it is at or below. With labels at #100 and
  // #200, #1FF finds #200 and steps back to #100; an address under #100 finds the first label and
  // has no name.
  auto it = labels.upper_bound(address);
  if (it == labels.begin()) return nullptr;
  --it;
  *base = it->first;
  return &it->second;
}

std::string TSymbolTable::Name(uint32_t address, int processor) const {
  uint32_t base = 0, own_base = 0;
  const std::string* name = Nearest(all_, address, &base);
  auto section = by_processor_.find(processor);
  if (section != by_processor_.end()) {
    const std::string* own = Nearest(section->second, address, &own_base);
    // On a tie the processor's own label wins over the shared one.
    if (own != nullptr && (name == nullptr || own_base >= base)) {
      name = own;
      base = own_base;
    }
  }
  if (name == nullptr) return "";
  if (address == base) return *name;
  char offset[16];
  std::snprintf(offset, sizeof offset, "+#%X", address - base);
  return *name + offset;
}

}  // namespace transputer
