#include "tools/veldasm/symbols.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace veldasm {

std::string SymbolText(const TAssembly& assembly) {
  std::vector<std::pair<uint32_t, std::string>> labels;
  for (auto it = assembly.Labels.rbegin(); it != assembly.Labels.rend(); ++it) {
    labels.emplace_back(static_cast<uint32_t>(it->second), it->first);
  }
  // By address; of labels at one address the one defined last comes first, as the one nearest
  // the code there names it.
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "# labels: address once booted, name\n";
  for (const auto& [address, name] : labels) {
    char hex[12];
    std::snprintf(hex, sizeof hex, "%08X ", address);
    text += hex + name + "\n";
  }
  return text;
}

}  // namespace veldasm
